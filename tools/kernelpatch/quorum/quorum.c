/* kpatch_quorum: cluster quorum. The node's quorum reset clears the whole
 * slot of every node and counts the reset; the periodic work dispatches by
 * the cluster's state bits and broadcasts the quorum on every 16th run. */
#include "quorum.h"

/* The periodic work's call counter, the host function's own static. */
extern unsigned int cluster_periodic_calls __asm__("cluster_periodic_work.0");

void QEL_PATCHED(clus_quorum_init_info)(void) {
    clus_quo_ctrl_t *q = &quo_ctrl;
    int me;

    qel_mutex_enter(&q->qc_mutex);
    me = q->qc_node;
    q->qc_pkt.qp_state = 3;
    q->qc_pkt.qp_node = q->qc_node;
    for (int i = 0; i < CLUS_MAX_NODES; i++) {
        q->qc_slot[i] = 0;
        q->qc_pkt.qp_slot[i] = 0;
    }
    q->qc_gen[me]++;
    q->qc_resets[me]++;
    clus_quorum_update_pkt();
    qel_mutex_exit(&q->qc_mutex);
    if (clus_has_membership() == 0 && clus_quorum_ok_to_join(0) != 0) clus_wakeup_join_thr();
}

int QEL_PATCHED(cluster_periodic_work)(void) {
    qel_u32 *state = &clus_core.cc_state;

    if (*state & CLUS_ST_HBEAT) hbeat_work();
    if ((*state & CLUS_ST_VALIDATE) && validate_periodic_work() == 0) *state &= ~CLUS_ST_VALIDATE;
    if ((*state & CLUS_ST_JOIN) && join_periodic_work() == 0) *state &= ~CLUS_ST_JOIN;
    if (!(clus_val.cv_flags & CLUS_VF_NOBCAST)) {
        if (cluster_periodic_calls++ % 16 == 0) {
            clus_quorum_broadcast();
            clus_quorum_req(8);
        }
    }
    /* Re-armed through the host's entry, which leads back here while the
     * patch is in. */
    return clus_sched_run(cluster_periodic_work, clus_core.cc_period);
}
