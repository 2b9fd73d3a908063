/* The I/O part of kpatch_mirror's tables alone: volume reads and LD I/O,
 * XCOPY LITE and port firmware upload, in the module's order. */
#include "mirror_io.h"
#include "../modules/tables.h"

funupd qel_update_fu[] = {
    FU("do_upload", QEL_PATCHED(do_upload)),
    FU("sdt_xcopy_lite_thread", QEL_PATCHED(sdt_xcopy_lite_thread)),
    FU("cur_snap_diff_result", QEL_PATCHED(cur_snap_diff_result)),
    FU("bdev_vvolcm_async", QEL_PATCHED(bdev_vvolcm_async)),
    FU("vio_ldio_pvio", QEL_PATCHED(vio_ldio_pvio)),
    FU("vol_io_read", QEL_PATCHED(vol_io_read)),
};
const int qel_update_fu_count = COUNT(qel_update_fu);
NO_FN;
NO_DU;
NO_DN;
