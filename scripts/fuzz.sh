#!/usr/bin/env bash
# Runs every fuzz target for a short while each (default 30 s) when clang is
# installed: first over the inputs that once found a fault (regressions/),
# then from its seed corpus (seeds/) plus what earlier runs kept.
#   scripts/fuzz.sh [SECONDS-PER-TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: no clang++ installed, fuzzing skipped"
  exit 0
fi

# The cage decoder target is part of the test tree.
dir=build-asan
cmake -S . -B "$dir" -DQEL_SANITIZE=ON -DQEL_TSAN=OFF -DQEL_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" --target jbod_fuzz
mkdir -p "$dir/fuzz/jbod_corpus"
"$dir/fuzz/jbod_fuzz" -max_total_time="$secs" -max_len=160 -print_final_stats=1 "$dir/fuzz/jbod_corpus"

# The others are built whole by clang, instrumented throughout.
fdir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$fdir" -DQEL_FUZZ=ON -DQEL_WERROR=OFF -DQEL_BUILD_TESTS=OFF \
  -DQEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$fdir" -j4 --target fuzz_all
for src in fuzz/*/; do
  name=$(basename "$src")
  bin="$fdir/fuzz/${name}_fuzz"
  [ -x "$bin" ] || continue
  opts=()
  [ -f "$src/options" ] && read -r -a opts <"$src/options"
  regs=("$src"regressions/*)
  if [ -e "${regs[0]}" ]; then
    echo "fuzz.sh: $name: replaying regressions"
    "$bin" "${opts[@]}" "${regs[@]}"
  fi
  corpus="$fdir/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz.sh: $name: fuzzing for ${secs}s"
  "$bin" "${opts[@]}" -max_total_time="$secs" -print_final_stats=1 "$corpus" "$src/seeds"
done
