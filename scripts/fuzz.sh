#!/usr/bin/env bash
# Builds the fuzz targets as real libFuzzer programs and runs each for a while.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]
#
# SECONDS (default 60) is the time each target runs; NAMEs pick targets by the
# <name> of fuzz/<name>_fuzz.cpp (default: all). FUZZ_JOBS (default 4) caps how
# many run at once.
#
# The build is clang 16 with libc++ 16 (GCC 12's libstdc++ has std::expected
# in a form Debian's older clang cannot compile), in build/fuzz, with every
# library instrumented for coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer. Only the fuzz targets are built there: the tests
# and benchmarks stay with GCC. The compiler packages are installed here when
# missing (the normal build and CI do not need them).
#
# Each target runs over its own working corpus, build/fuzz/work/<name>/corpus,
# seeded from a copy of fuzz/corpus/<name>/ (the committed corpus is never
# written) and kept between runs. Crash inputs land in
# build/fuzz/work/<name>/artifacts/, the last run's log in
# build/fuzz/work/<name>/fuzz.log. The script exits non-zero if any target
# found a crash.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
jobs="${FUZZ_JOBS:-4}"
case "$seconds" in '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS] [NAME...]" >&2; exit 2 ;; esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev)
missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "fuzz: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi

if [ "$#" -gt 0 ]; then
  names=("$@")
else
  names=()
  for src in fuzz/*_fuzz.cpp; do
    stem="$(basename "$src" .cpp)"
    names+=("${stem%_fuzz}")
  done
fi
for name in "${names[@]}"; do
  if [ ! -f "fuzz/${name}_fuzz.cpp" ]; then
    echo "fuzz: no target fuzz/${name}_fuzz.cpp" >&2
    exit 2
  fi
done

CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-stdlib=libc++" \
  -DCMAKE_EXE_LINKER_FLAGS="-stdlib=libc++" \
  -DVANTREL_FUZZ=ON -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF
targets=()
for name in "${names[@]}"; do targets+=("fuzz_${name}"); done
cmake --build build/fuzz --target "${targets[@]}"

# Targets that keep a library in a temporary folder commit to SQLite on every
# input; on a memory file system that is several times faster.
tmp_base="${TMPDIR:-/tmp}"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp_base=/dev/shm; fi
FUZZ_TMP="$(mktemp -d "$tmp_base/vantrel-fuzz.XXXXXX")"
trap 'rm -rf "$FUZZ_TMP"' EXIT
export FUZZ_TMP

run_one() {
  local name="$1" seconds="$2"
  local work="build/fuzz/work/$name"
  mkdir -p "$work/corpus" "$work/artifacts" "$FUZZ_TMP/$name"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -R "fuzz/corpus/$name/." "$work/corpus/"
  fi
  echo "fuzz: $name for ${seconds}s"
  # libFuzzer exits non-zero on a finding; the summary below reports it.
  TMPDIR="$FUZZ_TMP/$name" \
    "build/fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1 || true
}
export -f run_one
printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"

found=0
printf '%-22s %10s %10s %8s  %s\n' target runs exec/s corpus result
for name in "${names[@]}"; do
  work="build/fuzz/work/$name"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -1)"
  speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/fuzz.log" | tail -1)"
  corpus="$(find "$work/corpus" -type f | wc -l)"
  result="ok"
  if grep -q -E 'Test unit written to|ERROR: |runtime error:' "$work/fuzz.log"; then
    result="FINDING (see $work/fuzz.log)"
    found=1
  fi
  printf '%-22s %10s %10s %8s  %s\n' "$name" "${runs:--}" "${speed:--}" "$corpus" "$result"
done
exit "$found"
