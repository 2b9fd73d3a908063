#!/usr/bin/env bash
# Builds and runs the whole test suite.
#   scripts/test.sh           plain build in build/
#   scripts/test.sh --asan    AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh --tsan    ThreadSanitizer build in build-tsan/, threaded tests only
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

mode="${1:-plain}"
jobs="$(nproc)"
case "$mode" in
  plain)  dir=build;      opts=(-DQEL_SANITIZE=OFF -DQEL_TSAN=OFF); filter=() ;;
  --asan) dir=build-asan; opts=(-DQEL_SANITIZE=ON -DQEL_TSAN=OFF);  filter=() ;;
  --tsan) dir=build-tsan; opts=(-DQEL_SANITIZE=OFF -DQEL_TSAN=ON);  filter=(-L threaded) ;;
  *) echo "usage: $0 [--asan|--tsan]" >&2; exit 2 ;;
esac

# Every option this command relies on is set here, whatever an earlier demo
# or hand-made configuration left in the directory's cache.
cmake -S . -B "$dir" -DQEL_BUILD_TESTS=ON -DQEL_BUILD_BENCH=ON "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
# The live-patch stress test runs its full 10,000 rounds in the plain build;
# the instrumented builds are several times slower and run fewer.
if [ "$mode" != plain ]; then export QEL_STRESS_ROUNDS="${QEL_STRESS_ROUNDS:-2000}"; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$dir" --no-tests=error --output-on-failure -j "$jobs" "${filter[@]}"
