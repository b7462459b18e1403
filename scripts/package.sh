#!/usr/bin/env bash
# Builds the release flavour and the Debian package of it:
# build/release/package/vantrel_<version>_<arch>.deb (CPack's DEB generator;
# what it holds and depends on is set in cmake/install.cmake).
#
#   scripts/package.sh            then: sudo apt install ./build/release/package/vantrel_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release
rm -rf build/release/package
(cd build/release && cpack -G DEB)
ls build/release/package/*.deb
