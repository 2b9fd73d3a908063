/* Tables of kpatch_mirror (host release 3.1.3.258): 17 host functions
 * redirected, 3 functions of its own, no variables. */
#include "kpatch.h"
#include "mirror_io.h"
#include "rc_patch.h"

#include "rc_tables.inc"

#define MIRROR_FU(fn) \
    { #fn, 0, (void *)QEL_PATCHED(fn), 0, 0 }

funupd qel_update_fu[] = {
    RC_FU_RECEIVE,
    RC_FU_TICKETS,
    MIRROR_FU(do_upload),
    MIRROR_FU(sdt_xcopy_lite_thread),
    MIRROR_FU(cur_snap_diff_result),
    MIRROR_FU(bdev_vvolcm_async),
    RC_FU_VVCONFIG,
    MIRROR_FU(vio_ldio_pvio),
    MIRROR_FU(vol_io_read),
};
const int qel_update_fu_count = sizeof qel_update_fu / sizeof qel_update_fu[0];

funnew qel_update_fn[] = {RC_FN};
const int qel_update_fn_count = sizeof qel_update_fn / sizeof qel_update_fn[0];

/* Nothing of the host's data is replaced, and the patch adds no variable. */
datupd qel_update_du[1];
const int qel_update_du_count = 0;
datnew qel_update_dn[1];
const int qel_update_dn_count = 0;
