#!/usr/bin/env bash
# Configures and builds one flavour: "release" (build/release, what users run)
# or "test" (build/test, with the test-only seams and every test). Either puts
# the program at build/<kind>/vantrel, with ffmpeg and extension/ beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DVANTREL_TEST_BUILD=OFF -DVANTREL_BUILD_TESTS=OFF) ;;
  test) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TEST_BUILD=ON -DVANTREL_BUILD_TESTS=ON) ;;
  *) echo "usage: scripts/build.sh release|test" >&2; exit 2 ;;
esac
# The C++ build runs `npm run build` in web/ and embeds its output; it needs
# the front end's packages (scripts/setup.sh installs them the same way).
if [ ! -d web/node_modules ]; then
  (cd web && npm ci --no-audit --no-fund)
fi
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}"
cmake --build "build/$kind"
