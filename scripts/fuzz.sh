#!/usr/bin/env bash
# Runs the cage decoder fuzzer for a short while (default 30 s) when clang is
# installed.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: no clang++ installed, fuzzing skipped"
  exit 0
fi
dir=build-asan
# The fuzz target is part of the test tree.
cmake -S . -B "$dir" -DQEL_SANITIZE=ON -DQEL_TSAN=OFF -DQEL_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" --target jbod_fuzz
mkdir -p "$dir/fuzz/jbod_corpus"
"$dir/fuzz/jbod_fuzz" -max_total_time="$secs" -max_len=160 -print_final_stats=1 "$dir/fuzz/jbod_corpus"
