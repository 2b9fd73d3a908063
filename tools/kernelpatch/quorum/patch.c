/* Tables of kpatch_quorum. */
#include "quorum.h"

/* Each row pairs a host function's name with the replacement that takes over its calls; the tables
   after it name the patch's new functions, the data it replaces and its new variables. The names
   are plain strings that the compiler does not check, so renaming a symbol means changing its row
   too. */
funupd qel_update_fu[] = {
    {"clus_quorum_init_info", 0, (void *)QEL_PATCHED(clus_quorum_init_info), 0, 0},
    {"cluster_periodic_work", 0, (void *)QEL_PATCHED(cluster_periodic_work), 0, 0},
    {"qel_mkvar_initialize_defaults", 0, (void *)QEL_PATCHED(qel_mkvar_initialize_defaults), 0, 0},
    {"qel_mkvar_reset", 0, (void *)QEL_PATCHED(qel_mkvar_reset), 0, 0},
    {"qel_mkvar_set", 0, (void *)QEL_PATCHED(qel_mkvar_set), 0, 0},
    {"rdsrv_process", 0, (void *)QEL_PATCHED(rdsrv_process), 0, 0},
    {"rdsrv_work", 0, (void *)QEL_PATCHED(rdsrv_work), 0, 0},
    {"vacmd_list", 0, (void *)QEL_PATCHED(vacmd_list), 0, 0},
};
const int qel_update_fu_count = sizeof qel_update_fu / sizeof qel_update_fu[0];

funnew qel_update_fn[] = {
    {"rdsrv_process_requests"},
};
const int qel_update_fn_count = sizeof qel_update_fn / sizeof qel_update_fn[0];

datupd qel_update_du[] = {
    {"qel_kvar_table", 0, (qel_u8 *)QEL_PATCHED_DATA(qel_kvar_table), sizeof QEL_PATCHED_DATA(qel_kvar_table), 0},
};
const int qel_update_du_count = sizeof qel_update_du / sizeof qel_update_du[0];

/* The last is the request processor's own static, under its symbol-table
 * name. */
datnew qel_update_dn[] = {
    {"mkvar_defaults_initialized_P07"},
    {"rdsrv_max_work_ms"},
    {"rdsrv_patched.0"},
};
const int qel_update_dn_count = sizeof qel_update_dn / sizeof qel_update_dn[0];

/* 675 rows of 136 bytes make 91800, so a change to either the row count or the layout of mkdef_t
   stops the build here. */
_Static_assert(sizeof QEL_PATCHED_DATA(qel_kvar_table) == 91800, "tunable table size");
