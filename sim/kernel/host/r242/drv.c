/* Release 242: drivers that play the module's own callers (the remote disk
 * receive path, the tunable commands, the cluster's timers) and print one
 * line per result.
 *
 * Names by class:
 *   real structure: every qelhost_* function here
 */
#include <pthread.h>
#include <string.h>

#include "qel_osdep_util.h"
#include "qelhost.h"
#include "qelhost_probes.h"
#include "qelhost_rt.h"
#include "r242.h"

/* ---- Remote disk server ------------------------------------------------------- */

/* The receive path: queues n requests for the server at once. */
HOST_FN long qelhost_rdsrv_submit(long n, long type, long op, long start, long count, long ldid) {
    rdsrv_req_t *reqs[64];
    if (n < 1 || n > 64) return -1;
    for (long i = 0; i < n; i++)
        reqs[i] = r242_rdsrv_req((int)type, (int)op, (qel_u64)start, (qel_u32)count, (qel_u32)ldid);
    qelhost_printf("rdsrv: submit n=%ld first=%llu type=%c op=%ld start=%ld count=%ld ld=%ld", n,
                   (unsigned long long)reqs[0]->rr_seq, (int)type, op, start, count, ldid);
    qel_mutex_enter(&rdsrv_mutex);
    __atomic_add_fetch(&r242_rdsrv_submitted, (qel_u64)n, __ATOMIC_RELAXED);
    for (long i = 0; i < n; i++) dlist_add_back(&rdsrv_list, &reqs[i]->rr_link);
    for (long i = 0; i < n; i++) qel_cv_signal(&rdsrv_condvar);
    qel_mutex_exit(&rdsrv_mutex);
    return n;
}

/* Wait predicate: every request handed to the server has ended. */
HOST_FN int qelhost_rdsrv_idle(void) {
    qel_mutex_enter(&rdsrv_mutex);
    int idle = dlist_empty(&rdsrv_list) && dlist_empty(&rdsrv_active) &&
               __atomic_load_n(&r242_rdsrv_ended, __ATOMIC_ACQUIRE) ==
                   __atomic_load_n(&r242_rdsrv_submitted, __ATOMIC_RELAXED);
    qel_mutex_exit(&rdsrv_mutex);
    return idle;
}

/* Wait predicate: the host's own worker has ended. */
HOST_FN int qelhost_rdsrv_host_worker_gone(void) {
    return __atomic_load_n(&r242_host_worker_exited, __ATOMIC_ACQUIRE);
}

HOST_FN long qelhost_rdsrv_stats(void) {
    long holds = r242_ld_holds();
    qelhost_printf("rdsrv: submitted=%llu ended=%llu holds=%ld tags=%ld workers=%d host_worker=%s",
                   (unsigned long long)__atomic_load_n(&r242_rdsrv_submitted, __ATOMIC_RELAXED),
                   (unsigned long long)__atomic_load_n(&r242_rdsrv_ended, __ATOMIC_ACQUIRE), holds,
                   __atomic_load_n(&r242_tags_live, __ATOMIC_RELAXED), r242_rdsrv_workers(),
                   qelhost_rdsrv_host_worker_gone() ? "exited" : "running");
    return holds;
}

struct inline_call {
    pthread_barrier_t *go;
    rdsrv_req_t *req;
};

static int inline_serve(void *arg) {
    struct inline_call *c = arg;
    r242_role = R242_ROLE_DRIVER;
    pthread_barrier_wait(c->go);
    rdsrv_process(c->req);
    return 0;
}

/* The receive path serving n requests inline, from n threads at once: a
 * read of 32 blocks of disk 0 each. */
HOST_FN long qelhost_rdsrv_inline(long n) {
    struct inline_call calls[16];
    qel_thread_handle_t th[16];
    pthread_barrier_t go;

    if (n < 1 || n > 16) return -1;
    pthread_barrier_init(&go, 0, (unsigned)n);
    __atomic_add_fetch(&r242_rdsrv_submitted, (qel_u64)n, __ATOMIC_RELAXED);
    for (long i = 0; i < n; i++) {
        calls[i].go = &go;
        calls[i].req = r242_rdsrv_req(drq_ld_io, DO_READ, 0, 32, 0);
        th[i] = qel_thread_create(inline_serve, &calls[i]);
    }
    for (long i = 0; i < n; i++) qel_thread_join(th[i], 0);
    pthread_barrier_destroy(&go);
    qelhost_printf("rdsrv: inline n=%ld", n);
    return n;
}

/* ---- Tunables ------------------------------------------------------------------------ */

static mkdef_t *kvar_row(const char *name) {
    for (mkdef_t *d = qel_kvar_table; d->mkd_name[0]; d++)
        if (strcmp(d->mkd_name, name) == 0) return d;
    return 0;
}

/* VACMD_LIST from row `first` into a buffer of `total` bytes, header
 * included. The bytes past what the reply may fill (past the header for a
 * buffer too short for any row) must be left as they were. */
HOST_FN long qelhost_kvar_list(long first, long total) {
    enum { SLACK = 256 };
    const size_t rows_at = offsetof(vacmd_list_buf_t, vl_rows);
    size_t size = ((size_t)total > rows_at ? (size_t)total : rows_at) + SLACK;
    size_t limit = (size_t)total < rows_at ? sizeof(iohdr_t) : (size_t)total;
    qel_u8 *raw = qel_alloc((int)size, 1, 0);
    qel_u8 *before = qel_alloc((int)size, 1, 0);
    vacmd_list_buf_t *b = (vacmd_list_buf_t *)raw;

    memset(raw, 0xA5, size);
    memset(raw, 0, sizeof(iohdr_t));
    b->vl_hdr.io_cmd = VACMD_LIST;
    b->vl_hdr.io_total = (unsigned)total;
    b->vl_first = (qel_u32)first;
    memcpy(before, raw, size);
    status_t st = vacmd_list(b);
    int intact = memcmp(raw + limit, before + limit, size - limit) == 0;
    if ((size_t)total < rows_at) {
        qelhost_printf("kvar: list first=%ld total=%ld status=%d len=%u ertxt='%s' beyond=%s", first, total, st,
                       b->vl_hdr.io_len, b->vl_hdr.io_ertxt, intact ? "intact" : "written");
    } else {
        qel_u32 n = b->vl_count;
        if (st != 0 || n > (qel_u32)(((size_t)total - rows_at) / sizeof(mkdef_t))) n = 0; /* no rows to show */
        qelhost_printf(
            "kvar: list first=%ld total=%ld status=%d len=%u left=%u count=%u rows=%s..%s "
            "ertxt='%s' beyond=%s",
            first, total, st, b->vl_hdr.io_len, b->vl_left, n, n ? b->vl_rows[0].mkd_name : "",
            n ? b->vl_rows[n - 1].mkd_name : "", b->vl_hdr.io_ertxt, intact ? "intact" : "written");
    }
    qel_free(before, (int)size);
    qel_free(raw, (int)size);
    return st;
}

/* The tunable set command. */
HOST_FN long qelhost_kvar_set(const char *name, long value) {
    char erbuf[QEL_ERBUFF_SIZE] = "";
    status_t st = qel_mkvar_set(qel_kvar_table, name, (qel_u32)value, erbuf);
    qelhost_printf("kvar: set %s=%lu status=%d erbuf='%s'", name, (unsigned long)(qel_u32)value, st, erbuf);
    return st;
}

/* The tunable get command: the value as its getter or variable has it,
 * with the recorded default. */
HOST_FN long qelhost_kvar_get(const char *name) {
    char erbuf[QEL_ERBUFF_SIZE] = "";
    mkdef_t *d = kvar_row(name);
    qel_u32 v = 0;
    int have = 0;

    if (!d) {
        qelhost_printf("kvar: get %s not found", name);
        return -1;
    }
    if (d->mkd_getfunc)
        have = d->mkd_getfunc(d, &v, erbuf) == 0;
    else if (d->mkd_addr)
        have = (v = *d->mkd_addr, 1);
    if (have)
        qelhost_printf("kvar: get %s value=%u default=%u", name, v, d->mkd_default);
    else
        qelhost_printf("kvar: get %s value=none default=%u", name, d->mkd_default);
    return have ? (long)v : -1;
}

/* The tunable reset command. */
HOST_FN long qelhost_kvar_reset(void) {
    qel_mkvar_reset(qel_kvar_table);
    qelhost_printf("kvar: reset");
    return 0;
}

/* Records the defaults, as the module does when it starts its tunables. */
HOST_FN long qelhost_kvar_defaults(void) {
    qel_mkvar_initialize_defaults(qel_kvar_table);
    qelhost_printf("kvar: defaults recorded");
    return 0;
}

/* ---- Cluster ---------------------------------------------------------------------------- */

/* Quorum reset of this node, as the cluster manager does on a membership
 * change. Prints this node's part of the quorum state. */
HOST_FN long qelhost_quorum_init(void) {
    clus_quo_ctrl_t *q = &quo_ctrl;
    int me = q->qc_node;

    clus_quorum_init_info();
    qel_mutex_enter(&q->qc_mutex);
    qelhost_printf(
        "quorum: init state=%u node=%u slots=%u%u%u%u%u%u%u%u pkt=%u,%u,%u,%u,%u,%u,%u,%u "
        "gen=%u resets=%u",
        q->qc_pkt.qp_state, q->qc_pkt.qp_node, q->qc_slot[0], q->qc_slot[1], q->qc_slot[2], q->qc_slot[3],
        q->qc_slot[4], q->qc_slot[5], q->qc_slot[6], q->qc_slot[7], q->qc_pkt.qp_slot[0], q->qc_pkt.qp_slot[1],
        q->qc_pkt.qp_slot[2], q->qc_pkt.qp_slot[3], q->qc_pkt.qp_slot[4], q->qc_pkt.qp_slot[5], q->qc_pkt.qp_slot[6],
        q->qc_pkt.qp_slot[7], q->qc_gen[me], q->qc_resets[me]);
    qel_mutex_exit(&q->qc_mutex);
    return q->qc_pkt.qp_state;
}

/* The cluster scheduler running the periodic work n times. */
HOST_FN long qelhost_cluster_periodic(long n) {
    long r = 0;
    for (long i = 0; i < n; i++) r = cluster_periodic_work();
    qelhost_printf("cluster: periodic runs=%ld result=%ld state=0x%x scheduled=%llu", n, r, clus_core.cc_state,
                   (unsigned long long)clus_core.cc_runs);
    return r;
}

/* ---- Probes ------------------------------------------------------------------------------ */

/* Each calls one patched entry the way the module's own code does and
 * returns what tells the old body from the replacement. */

/* Quorum state after this node's reset: 2 old, 3 patched. */
HOST_FN long qelhost_probe_quorum(void) {
    clus_quorum_init_info();
    return r242_last_pkt_state;
}

/* Period the periodic work re-armed with: twice the core's old, the
 * core's patched. */
HOST_FN long qelhost_probe_periodic(void) {
    (void)cluster_periodic_work();
    return (long)r242_last_period;
}

/* Setting a tunable that has only a getter: 0 old, 8 patched. */
HOST_FN long qelhost_probe_kvar_set(void) {
    char erbuf[QEL_ERBUFF_SIZE];
    return qel_mkvar_set(qel_kvar_table, "cache_state", 1, erbuf);
}

/* Listing from row 673: past the end of the old table (8), the last row
 * of the patched one (0). */
HOST_FN long qelhost_probe_kvar_list(void) {
    union {
        vacmd_list_buf_t b;
        qel_u8 raw[offsetof(vacmd_list_buf_t, vl_rows) + sizeof(mkdef_t)];
    } u;
    memset(&u, 0, sizeof u);
    u.b.vl_hdr.io_total = sizeof u.raw;
    u.b.vl_first = 673;
    return vacmd_list(&u.b);
}

/* A request of no blocks served inline: ended with 0 old, 8 patched. */
HOST_FN long qelhost_probe_rdsrv(void) {
    rdsrv_process(r242_rdsrv_req(drq_ld_io, DO_READ, 0, 0, 0));
    return r242_last_end_status;
}

/* A host thread's loop over its probes until s->stop. */
HOST_FN void qelhost_r242_spin(struct qelhost_spin *s) {
    while (!__atomic_load_n(&s->stop, __ATOMIC_RELAXED)) {
        qelhost_probe_pass(s);
        s->passes++;
    }
}
