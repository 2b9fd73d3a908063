// Which node this is, which nodes are members, and whether every member is
// integrated, paired and reachable before update touches the cluster.
#include <stdio.h>
#include <stdlib.h>

#include "sc_cluster.h"
#include "update_cluster.h"

namespace {

// Bit n of a node mask stands for node n, so nodes 0 and 2 together give mask 5.
constexpr int kMaxNodes = 8;

[[noreturn]] void not_fit(void)
{
    update_failed();
    exit(1);
}

bool has(int mask, int n)
{
    return (mask >> n) & 1;
}

} // namespace

extern "C" {

// Gives -1 both when sc_open_try fails and when the request fails.
int getthisnode(void)
{
    if (!sc_open_try())
        return -1;
    auto *req = static_cast<cinfo_t *>(ioctl_alloc(SCCMD_GETCINFO, sizeof(cinfo_t)));
    int node = ioctl_check(req) == 0 ? req->ci_cstate.cs_mynode : -1;
    ioctl_free(&req);
    return node;
}

// Asks about each node of the mask in its own request. A node whose request fails counts as not
// ready: for mask 3, if only node 1 fails, the result is 1.
int query_nodes_state(int node_mask)
{
    auto *req = static_cast<sccmd_query_log_t *>(ioctl_alloc(SCCMD_QUERY_LOG, sizeof(sccmd_query_log_t)));
    req->ql_nodes = (qel_u32)node_mask;
    int state = 0;
    for (int n = 0; n < kMaxNodes; n++) {
        if (!has(node_mask, n))
            continue;
        req->hdr.io_node = (node_t)n;
        // The same request buffer serves every node, so flags left from the previous reply must
        // not be read as this node's.
        for (auto &flags : req->ql_taglog_flags)
            flags = 0;
        if (ioctl_check(req) == 0 && (req->ql_taglog_flags[n] & 1))
            state |= 1 << n;
    }
    ioctl_free(&req);
    return state;
}

// Problems reach the caller only through report: the member mask is returned even when a check
// failed. With all zero, a failed integration or pair check ends the run before the later ones.
int cluster_fitness(int all, cluster_report_fn report, void *arg) {
    if (!sc_open_try())
        return -1;

    auto *dc = static_cast<cd_info_t *>(ioctl_alloc(SCCMD_GETDCINFO, sizeof(cd_info_t)));
    (void)ioctl_check(dc);
    int members = dc->cd_outer_mask;
    ioctl_free(&dc);
    if (members == 0) {
        report(CLUSTER_MASTER, "Cluster master not determined.", arg);
        return 0;
    }

    char text[128];
    bool failed = false;
    if (!nosysmgr) {
        int state = query_nodes_state(members);
        if (state != members) {
            for (int n = 0; n < kMaxNodes; n++) {
                if (has(members, n) && !has(state, n)) {
                    snprintf(text, sizeof text, "Node %d not fully integrated and not ready to be updated", n);
                    report(CLUSTER_INTEGRATION, text, arg);
                }
            }
            failed = true;
        }
        // Past a failed integration check (only when all steps run), the
        // pairs are those of the members.
        const int paired = failed ? members : state;
        // Nodes pair up as 0-1, 2-3 and so on. For mask 7, the pair 2-3 has only node 2, so node 3
        // is reported.
        for (int n = 0; n < kMaxNodes && !(failed && !all); n += 2) {
            if (has(paired, n) != has(paired, n + 1)) {
                snprintf(text, sizeof text, "Node %d is not present and can not be updated.",
                         has(paired, n) ? n + 1 : n);
                report(CLUSTER_PAIRS, text, arg);
                failed = true;
                break;
            }
        }
        if (failed && !all) return members;
    }

    // Gains bits of members only, so a member where the remote command does not return 0 makes the
    // masks differ.
    int reachable = 0;
    for (int n = 0; n < kMaxNodes; n++)
        if (has(members, n) &&
            ulog_execl(rsh, nodehostnames_zrnet[n], "true", (char *)nullptr, (ulog_func_t) nullptr) == 0)
            reachable |= 1 << n;
    if (reachable != members) report(CLUSTER_REACH, "Not all nodes are currently accessible.", arg);
    return members;
}

// Any reported problem is logged and ends the process with status 1. A failed sc_open_try reports
// nothing, so -1 reaches the caller.
int getnodesonline(void) {
    bool unfit = false;
    int members = cluster_fitness(
        0,
        [](int, const char *message, void *flag) {
            ulog_message("%s", message);
            *static_cast<bool *>(flag) = true;
        },
        &unfit);
    if (unfit) not_fit();
    return members;
}

} // extern "C"
