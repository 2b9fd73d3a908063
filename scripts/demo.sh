#!/usr/bin/env bash
# The main job: builds the tool set and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The demo needs the programs only. scripts/test.sh sets its own options again,
# so the tests come back in build/ when it runs.
cmake -S . -B build -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_SANITIZE=OFF -DQEL_TSAN=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
echo "Built programs:"
ls build/bin 2>/dev/null || true
for d in scripts/demo.d/*.sh; do
  [ -e "$d" ] || continue
  echo
  echo "==== $(basename "$d" .sh) ===="
  bash "$d" || {
    rc=$?
    echo "demo: step $(basename "$d" .sh) failed (exit status $rc)" >&2
    exit "$rc"
  }
done
