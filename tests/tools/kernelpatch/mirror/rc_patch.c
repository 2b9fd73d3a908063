/* Tables of kpatch_mirror_rc: the remote-copy rows of kpatch_mirror's tables
 * alone, in their order. */
#include "rc_patch.h"
#include "rc_tables.inc"

funupd qel_update_fu[] = {RC_FU_RECEIVE, RC_FU_TICKETS, RC_FU_VVCONFIG};
const int qel_update_fu_count = sizeof qel_update_fu / sizeof qel_update_fu[0];

funnew qel_update_fn[] = {RC_FN};
const int qel_update_fn_count = sizeof qel_update_fn / sizeof qel_update_fn[0];

datupd qel_update_du[1];
const int qel_update_du_count = 0;

datnew qel_update_dn[1];
const int qel_update_dn_count = 0;
