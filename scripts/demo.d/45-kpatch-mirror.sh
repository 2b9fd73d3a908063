#!/usr/bin/env bash
# kpatch_mirror going into a running release-258 node (its I/O completion
# and remote-copy cleanup threads at work) and out again. The node's own
# callers show the fixes: a copy of 40 slices (more than a 32-bit slice mask
# holds), a cached firmware image, merged ranges and a remote read whose
# owner went down redone on this node.
set -euo pipefail
cd "$(dirname "$0")/../.."
build/bin/qelsim-livepatch --host r258 build/lib/kpatch_mirror.so \
  status \
  call qelhost_vio_merge 10 5 15 3 1 \
  call qelhost_mpt_upload 0x20000 0 0 0 0 \
  call qelhost_xcopy_run 40 8 16 0 \
  call/i qelhost_script "'vio_req_rmt_rd'" "'37,0'" set qelhost_vv_owner=238 \
  call qelhost_vio_read 0 64 0 1 0 0 \
  uninstall status \
  call qelhost_vio_merge 10 5 15 3 1 \
  call qelhost_mpt_upload 0x20000 0 0 0 0
