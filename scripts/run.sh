#!/usr/bin/env bash
# Fresh machine to running program: install, build the release flavour, start it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
exec build/release/vantrel "$@"
