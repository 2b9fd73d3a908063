/* update against a live cluster: membership checks, the system manager's
 * shutdown and the rolling-upgrade export inventory. */
#ifndef QEL_UPDATE_CLUSTER_H
#define QEL_UPDATE_CLUSTER_H

#include <stddef.h>

#include "update.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Membership checks. getthisnode and getnodesonline are declared in
 * update.h. */
int query_nodes_state(int node_mask);

/* The membership checks without ending the run. Each problem is reported
 * with its step and its message, in the order a run meets them. With `all`
 * clear the checks stop after the first failing step, as getnodesonline
 * does; with it set every step that can run does. Returns the member mask
 * (0: no master), or -1 when the control device cannot be opened. */
enum { CLUSTER_MASTER, CLUSTER_INTEGRATION, CLUSTER_PAIRS, CLUSTER_REACH };
typedef void (*cluster_report_fn)(int step, const char *message, void *arg);
int cluster_fitness(int all, cluster_report_fn report, void *arg);

/* System manager shutdown. */
int mcall_shutdown(int node, int toc_version, int switch_root, char *err_txt, size_t len);
int mangler_shutdown(int old_toc_version, int toc_version);
void display_sysmgr_failure(const char *mc_ertxt, int status);

/* Rolling-upgrade export inventory; prepare_vlun_info is declared in
 * update.h. */
#define PRESENT_VLUNS_FILE "/tmp/present_vluns"
int iscsi_name_compare(const char *name1, const char *name2);
int iscsi_name_match(const char *name1, const char *name2);

#ifdef __cplusplus
}
#endif

#endif
