/* Cluster queries and controls of the storage kernel module, each a numbered
 * kernel hook (qel_krn_hook). A failing hook request ends the process. */
#ifndef QEL_CLUSTER_H
#define QEL_CLUSTER_H

#include "qel_types.h"
#include "sc_cluster.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The cluster state record the module fills in (112 bytes). */
typedef ci_cstate_t cstate_t;

enum cluster_hook {
    CLUSTER_HOOK_MY_NODE_ID = 30,
    CLUSTER_HOOK_MY_INCN = 31,
    CLUSTER_HOOK_MASTER_NODE = 32,
    CLUSTER_HOOK_PREV_MASTER_NODE = 33,
    CLUSTER_HOOK_START_TIME = 34,
    CLUSTER_HOOK_READ_NODE_CSTATE = 35,
    CLUSTER_HOOK_HW_NODES_UP = 36,
    CLUSTER_HOOK_NUM_NODES_ALIVE = 37,
    CLUSTER_HOOK_INNER_NUM_NODES_ALIVE = 38,
    CLUSTER_HOOK_GET_STATE = 39,
    CLUSTER_HOOK_GET_INCN = 40,
    CLUSTER_HOOK_GET_RECN = 41,
    CLUSTER_HOOK_HW_MANUFACTURING = 42,
    CLUSTER_HOOK_HW_NODES_PON = 43,
    CLUSTER_HOOK_GET_RECN_MASK = 44,
    CLUSTER_HOOK_WAIT_UPGRADE_DONE = 45,
    CLUSTER_HOOK_IN_UPGRADE_MODE = 46,
    CLUSTER_HOOK_START_UPGRADE = 47,
    CLUSTER_HOOK_ABORT_UPGRADE = 48,
    CLUSTER_HOOK_BLOCK_UNTIL_BE_MASTER = 49,
    CLUSTER_HOOK_WAIT_FOR_LCKSTEP = 50
};

node_t cluster_my_node_id(void);
qel_u32 cluster_my_incn(void);
node_t cluster_master_node(void);
node_t cluster_prev_master_node(void);
usec_time_t cluster_start_time(void);
void cluster_read_node_cstate(cstate_t *cs);
cluster_t cluster_hw_nodes_up(void);
/* The member mask; *num receives the number of members. */
cluster_t cluster_num_nodes_alive(int *num);
cluster_t cluster_inner_num_nodes_alive(int *num);
qel_u32 cluster_get_state(void);
void cluster_get_incn(int target, int channel);
qel_u32 cluster_get_recn(node_t node);
int clus_hw_manufacturing(void);
cluster_t cluster_hw_nodes_pon(void);
cluster_t cluster_get_recn_mask(void);
void cluster_wait_upgrade_done(void);
int cluster_in_upgrade_mode(void);
/* Puts the nodes of exp_msk into the expedition group of a rolling upgrade. */
void cluster_start_upgrade(cluster_t exp_msk);
int cluster_abort_upgrade(void);
/* Returns once this node is the cluster master. */
void cluster_block_until_be_master(void);
void cluster_wait_for_lckstep(int lockstep, int nodeup);

/* Masks without the count, and single-node tests of them (0 or 1; a node
 * number outside the mask is never up). */
cluster_t cluster_nodes_alive(void);
cluster_t cluster_inner_nodes_alive(void);
int cluster_node_up(node_t node);
int cluster_hw_node_up(node_t node);
int cluster_inner_node_up(node_t node);

#ifdef __cplusplus
}
#endif

#endif
