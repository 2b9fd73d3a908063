#!/usr/bin/env bash
# A live patch going into a running node's storage module and out again,
# while four host threads keep calling the patched functions.
set -euo pipefail
cd "$(dirname "$0")/../.."
build/bin/qelsim-livepatch --host-threads 4 build/lib/kpatch_sample.so \
  status call qel_release_level call vol_check_request call vol_queue_depth \
  uninstall status call qel_release_level call vol_check_request call vol_queue_depth
