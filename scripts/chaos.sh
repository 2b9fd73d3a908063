#!/usr/bin/env bash
# Runs the killed-run test and the chaos run of the rolling upgrade at full
# length (the suite runs a few of each) and prints their tallies.
#   scripts/chaos.sh [KILLS [RUNS]]     default 100 kills and 50 chaos runs
# QEL_CHAOS_SEED=N replays a run (each test prints the seed it used);
# QEL_CHAOS_BUILD=build-asan runs the sanitizer build instead of build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
dir="${QEL_CHAOS_BUILD:-build}"
cmake -S . -B "$dir" -DQEL_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target chaos_test
export QEL_CHAOS_KILLS="${1:-100}" QEL_CHAOS_RUNS="${2:-50}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}"
"$dir/tests/chaos_test"
