/* Tables of kpatch_sample. */
#include "sample.h"

funupd qel_update_fu[] = {
    {"qel_release_level", 0, (void *)QEL_PATCHED(qel_release_level), 0, 0},
    {"vol_check_request", 0, (void *)QEL_PATCHED(vol_check_request), 0, 0},
    {"vol_io_limit", 0, (void *)QEL_PATCHED(vol_io_limit), 0, 0},
};
const int qel_update_fu_count = sizeof qel_update_fu / sizeof qel_update_fu[0];

funnew qel_update_fn[] = {
    {"vol_request_valid"},
};
const int qel_update_fn_count = sizeof qel_update_fn / sizeof qel_update_fn[0];

datupd qel_update_du[] = {
    {"qel_queue_depth", 0, (qel_u8 *)QEL_PATCHED_DATA(qel_queue_depth),
     sizeof QEL_PATCHED_DATA(qel_queue_depth), 0},
};
const int qel_update_du_count = sizeof qel_update_du / sizeof qel_update_du[0];

/* The call counter of the patched release level, a function-local static
 * listed under its symbol-table name. */
datnew qel_update_dn[] = {
    {"level_calls.0"},
};
const int qel_update_dn_count = sizeof qel_update_dn / sizeof qel_update_dn[0];
