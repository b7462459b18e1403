#!/usr/bin/env bash
# Configures and builds one flavour: "release" (build/release, what users run)
# or "test" (build/test, with the test-only seams and every test).
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DVANTREL_TEST_BUILD=OFF -DVANTREL_BUILD_TESTS=OFF) ;;
  test) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TEST_BUILD=ON -DVANTREL_BUILD_TESTS=ON) ;;
  *) echo "usage: scripts/build.sh release|test" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}"
cmake --build "build/$kind"
