/* What the remote-copy replacements of kpatch_mirror share. */
#ifndef QEL_RC_PATCH_H
#define QEL_RC_PATCH_H

#include "host258.h"
#include "kpatch.h"
#include "evt_text.h"
#include "qel_inj.h"
#include "qel_krt.h"
#include "qel_osdep_print.h"
#include "qel_osdep_util.h"

#include <string.h>

/* The release's assertion, reported with the source unit and line of the
 * release's own code so that the report reads the same after the patch. */
#define RC_ASSERT_AT(cond, unit, line)                                          \
    do {                                                                        \
        if (__builtin_expect(!(cond), 0)) {                                     \
            qel_print_no_evt("Assertion failed: %s\n", #cond);                  \
            qel_panic("Assertion point: file: %s, line: %d\n", (unit), (line)); \
        }                                                                       \
    } while (0)

#ifdef QEL_PATCH_ID
int QEL_PATCHED(rm_mreq_hash_func)(int num_buckets, void *mreq);
int QEL_PATCHED(rmm_rmt_timeout)(void);
void QEL_PATCHED(add_mirror_packet)(rm_hdr_t *hdr, rm_bufflist_t *bufflist, rm_link_t *link);
void QEL_PATCHED(ticket_transition)(qel_u32 vid, qel_u32 policy);
void QEL_PATCHED(rmm_cancel_logentries)(void);
rm_ticket_config_t *QEL_PATCHED(ticket_start)(qel_u32 vid, qel_u32 use_dtd);
int QEL_PATCHED(rmm_replay_backup_taglog)(int deadnode);
void QEL_PATCHED(rmm_tkt_disp_handle_node_down)(void);
void QEL_PATCHED(rmm_relog_dtd_logentries)(int node);
void QEL_PATCHED(rmm_dtd_replay_backup_taglog)(int deadnode);
int QEL_PATCHED(rmcmd_vv_config)(rmcmd_vv_config_msg_t *msg);
#endif

#endif
