/* kpatch_quorum: the replacements of release 242's functions and the
 * patch's own functions and variables. */
#ifndef KPATCH_QUORUM_H
#define KPATCH_QUORUM_H

#include "host242.h"
#include "kpatch.h"

void QEL_PATCHED(clus_quorum_init_info)(void);
int QEL_PATCHED(cluster_periodic_work)(void);
void QEL_PATCHED(qel_mkvar_initialize_defaults)(mkdef_t *table);
void QEL_PATCHED(qel_mkvar_reset)(mkdef_t *table);
status_t QEL_PATCHED(qel_mkvar_set)(mkdef_t *table, const char *name, qel_u32 data, char *erbuf);
status_t QEL_PATCHED(vacmd_list)(void *buffer);
void QEL_PATCHED(rdsrv_process)(rdsrv_req_t *req);
int QEL_PATCHED(rdsrv_work)(void *arg);
void rdsrv_process_requests(void);

/* Rows of the patched tunable table: its definitions and the end row. */
#define KVAR_PATCH_DEFS 674

extern mkdef_t QEL_PATCHED_DATA(qel_kvar_table)[QEL_KVAR_ROWS];
extern qel_u32 mkvar_defaults_initialized_P07;
extern qel_u32 rdsrv_max_work_ms;

#endif
