// Cluster queries and controls: thin wrappers over the cluster kernel hooks.
// Unused hook arguments travel as 0.
#include "qel_cluster.h"

#include "zripc.h"

namespace {

// The hook's int answer comes back unchanged; each wrapper casts it to its own type or drops it.
int hook(int number, qel_uintptr a1 = 0, qel_uintptr a2 = 0, qel_uintptr a3 = 0, qel_uintptr a4 = 0) {
    return qel_krn_hook(number, a1, a2, a3, a4);
}

qel_uintptr address(const void *p) { return reinterpret_cast<qel_uintptr>(p); }

// Bit `node` of `mask`; node numbers beyond the mask's width are never set.
int has_node(cluster_t mask, node_t node) {
    // The range test has to come first, since shifting by the type's width or more is undefined.
    // With mask 5, node 2 gives 5 >> 2 = 1 and so 1, while node 1 gives 2, whose low bit is 0.
    return node < 8 * sizeof(cluster_t) && ((mask >> node) & 1) ? 1 : 0;
}

}  // namespace

extern "C" {

node_t cluster_my_node_id(void) { return static_cast<node_t>(hook(CLUSTER_HOOK_MY_NODE_ID)); }

qel_u32 cluster_my_incn(void) { return static_cast<qel_u32>(hook(CLUSTER_HOOK_MY_INCN)); }

node_t cluster_master_node(void) { return static_cast<node_t>(hook(CLUSTER_HOOK_MASTER_NODE)); }

node_t cluster_prev_master_node(void) { return static_cast<node_t>(hook(CLUSTER_HOOK_PREV_MASTER_NODE)); }

usec_time_t cluster_start_time(void) {
    // The time comes back through the pointer and the hook's own result is dropped, so 0 is what
    // the caller gets when nothing is written.
    usec_time_t t = 0;
    hook(CLUSTER_HOOK_START_TIME, address(&t), sizeof t);
    return t;
}

void cluster_read_node_cstate(cstate_t *cs) { hook(CLUSTER_HOOK_READ_NODE_CSTATE, address(cs)); }

cluster_t cluster_hw_nodes_up(void) { return static_cast<cluster_t>(hook(CLUSTER_HOOK_HW_NODES_UP)); }

// Two answers in one call: the node mask is the hook's result and the count goes out through num.
// A null num travels as 0, like an unused argument.
cluster_t cluster_num_nodes_alive(int *num) {
    return static_cast<cluster_t>(hook(CLUSTER_HOOK_NUM_NODES_ALIVE, address(num)));
}

cluster_t cluster_inner_num_nodes_alive(int *num) {
    return static_cast<cluster_t>(hook(CLUSTER_HOOK_INNER_NUM_NODES_ALIVE, address(num)));
}

qel_u32 cluster_get_state(void) { return static_cast<qel_u32>(hook(CLUSTER_HOOK_GET_STATE)); }

void cluster_get_incn(int target, int channel) {
    hook(CLUSTER_HOOK_GET_INCN, static_cast<qel_uintptr>(target), static_cast<qel_uintptr>(channel));
}

qel_u32 cluster_get_recn(node_t node) { return static_cast<qel_u32>(hook(CLUSTER_HOOK_GET_RECN, node)); }

int clus_hw_manufacturing(void) { return hook(CLUSTER_HOOK_HW_MANUFACTURING); }

cluster_t cluster_hw_nodes_pon(void) { return static_cast<cluster_t>(hook(CLUSTER_HOOK_HW_NODES_PON)); }

cluster_t cluster_get_recn_mask(void) { return static_cast<cluster_t>(hook(CLUSTER_HOOK_GET_RECN_MASK)); }

void cluster_wait_upgrade_done(void) { hook(CLUSTER_HOOK_WAIT_UPGRADE_DONE); }

int cluster_in_upgrade_mode(void) { return hook(CLUSTER_HOOK_IN_UPGRADE_MODE); }

void cluster_start_upgrade(cluster_t exp_msk) { hook(CLUSTER_HOOK_START_UPGRADE, exp_msk); }

int cluster_abort_upgrade(void) { return hook(CLUSTER_HOOK_ABORT_UPGRADE); }

// Coming back from the hook is not taken as proof of mastership: the master is asked for again,
// and the wait is repeated until it is this node. The hook is called at least once, even when this
// node is master already.
void cluster_block_until_be_master(void) {
    do {
        hook(CLUSTER_HOOK_BLOCK_UNTIL_BE_MASTER);
    } while (cluster_master_node() != cluster_my_node_id());
}

void cluster_wait_for_lckstep(int lockstep, int nodeup) {
    hook(CLUSTER_HOOK_WAIT_FOR_LCKSTEP, static_cast<qel_uintptr>(lockstep), static_cast<qel_uintptr>(nodeup));
}

cluster_t cluster_nodes_alive(void) { return cluster_num_nodes_alive(nullptr); }

cluster_t cluster_inner_nodes_alive(void) { return cluster_inner_num_nodes_alive(nullptr); }

// The mask is fetched anew on each call, so two calls in a row can disagree. A caller that tests
// several nodes against one state should take the mask once.
int cluster_node_up(node_t node) { return has_node(cluster_nodes_alive(), node); }

int cluster_hw_node_up(node_t node) { return has_node(cluster_hw_nodes_up(), node); }

int cluster_inner_node_up(node_t node) { return has_node(cluster_inner_nodes_alive(), node); }

}  // extern "C"
