#!/usr/bin/env bash
# The main job: builds the tool set and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
echo "Built programs:"
ls build/bin 2>/dev/null || true
for d in scripts/demo.d/*.sh; do
  [ -e "$d" ] || continue
  echo
  echo "==== $(basename "$d" .sh) ===="
  bash "$d"
done
