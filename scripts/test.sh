#!/usr/bin/env bash
# Fresh machine to a full test run: install, build the test flavour, run every
# test (C++ unit and integration, front end, extension, window end-to-end)
# through CTest, which prints one summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh test
cd build/test
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
