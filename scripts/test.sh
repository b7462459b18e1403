#!/usr/bin/env bash
# Fresh machine to a full test run: install; build the release flavour, every
# benchmark (built, not run) and the Debian package; build the test flavour;
# then run every test through CTest, which prints one summary: C++ unit and
# integration, front end, extension, window end-to-end, and the checks of the
# release program and the package made here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/package.sh
cmake --build build/release --target benchmarks
scripts/build.sh test
cd build/test
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
