/* Release 242: cluster quorum state and the cluster's periodic work.
 *
 * Names by class:
 *   real structure: __QEL_PATCH_MAGIC, quo_ctrl, clus_core, clus_val, cluster_periodic_work.0,
 *                   clus_quorum_update_pkt, clus_sched_run, cluster_my_node_id
 *   recording stub: clus_has_membership, clus_quorum_ok_to_join,
 *                   clus_wakeup_join_thr, hbeat_work, validate_periodic_work,
 *                   join_periodic_work, clus_quorum_broadcast, clus_quorum_req
 *   old body:       clus_quorum_init_info, cluster_periodic_work
 */
#include "host242.h"
#include "qelhost_rt.h"
#include "r242.h"

/* Live patches are accepted only while this holds 1. */
int __QEL_PATCH_MAGIC = 1;

/* This node is node 2 of a four-node cluster. */
clus_quo_ctrl_t quo_ctrl = {
    .qc_node = 2,
    .qc_slot = {1, 1, 1, 1, 0, 0, 0, 0},
    .qc_pkt = {.qp_state = 1, .qp_node = 2, .qp_slot = {7, 7, 7, 7, 0, 0, 0, 0}},
};
clus_core_t clus_core = {.cc_state = 0, .cc_period = 100, .cc_runs = 0};
clus_val_t clus_val = {.cv_version = 1, .cv_node = 2, .cv_nnodes = 4, .cv_members = 0xF};

/* Calls of the periodic work: the function's own static, made a global
 * symbol under its symbol-table name so that patches bind it. */
unsigned int periodic_calls __asm__("cluster_periodic_work.0");

HOST_FN node_t cluster_my_node_id(void) {
    return quo_ctrl.qc_node;
}

__thread int r242_last_pkt_state;
__thread qel_u32 r242_last_period;

/* Notes whether the caller holds the control block's mutex, as it must. */
HOST_FN void clus_quorum_update_pkt(void) {
    r242_last_pkt_state = quo_ctrl.qc_pkt.qp_state;
    qelhost_logf("clus_quorum_update_pkt(locked=%d)", qel_mutex_owned(&quo_ctrl.qc_mutex) ? 1 : 0);
}

HOST_STUB(int, clus_has_membership, (void))
HOST_STUB(int, clus_quorum_ok_to_join, (int force), force)
HOST_STUB_VOID(clus_wakeup_join_thr, (void))
HOST_STUB_VOID(hbeat_work, (void))
HOST_STUB(int, validate_periodic_work, (void))
HOST_STUB(int, join_periodic_work, (void))
HOST_STUB_VOID(clus_quorum_broadcast, (void))
HOST_STUB_VOID(clus_quorum_req, (int what), what)

/* Schedules fn after period ticks. The log names the host's own periodic
 * work entry; any other function shows as its address. */
HOST_FN int clus_sched_run(clus_work_fn_t fn, qel_u32 period) {
    if (fn == cluster_periodic_work)
        qelhost_logf("clus_sched_run(cluster_periodic_work, %u)", period);
    else
        qelhost_logf("clus_sched_run(%p, %u)", (void *)fn, period);
    r242_last_period = period;
    __atomic_add_fetch(&clus_core.cc_runs, 1, __ATOMIC_RELAXED);
    return 0;
}

/* Before the fix: the node's state goes to 2 and its counters stay. */
HOST_FN void clus_quorum_init_info(void) {
    HOST_OLD("clus_quorum_init_info");
    qel_mutex_enter(&quo_ctrl.qc_mutex);
    quo_ctrl.qc_pkt.qp_state = 2;
    quo_ctrl.qc_pkt.qp_node = quo_ctrl.qc_node;
    for (int i = 0; i < CLUS_MAX_NODES; i++) quo_ctrl.qc_slot[i] = 0;
    clus_quorum_update_pkt();
    qel_mutex_exit(&quo_ctrl.qc_mutex);
}

/* Before the fix: broadcasts on every eighth call and re-arms twice as
 * slowly. */
HOST_FN int cluster_periodic_work(void) {
    HOST_OLD("cluster_periodic_work");
    if (clus_core.cc_state & CLUS_ST_HBEAT) hbeat_work();
    if (periodic_calls++ % 8 == 0) clus_quorum_broadcast();
    return clus_sched_run(cluster_periodic_work, clus_core.cc_period * 2);
}
