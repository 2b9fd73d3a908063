/* Release 242: the remote disk server, which carries out disk I/O requests
 * sent by other nodes, and the logical disks and cache page tags it uses.
 *
 * Names by class:
 *   real structure: rdsrv_mutex, rdsrv_condvar, rdsrv_exit, rdsrv_list,
 *                   rdsrv_active, ld_table, ld_hold_ld_remoteio, ld_blocks,
 *                   ld_release_remoteio, dblk_to_ncmppg, tag_allocate,
 *                   rdsrv_end, rdsrv_iodn, rdsrv_cpdn, rdccs_fillin,
 *                   ldio_canq, drq_split, ldio_issue_local, pdio_local,
 *                   drq_done, ipio_local, fcrc_io_local,
 *                   zorn_get_64xn_mbuf, zorn_send_request_incn, qelhost_init,
 *                   qelhost_rdsrv_io_ms, qelhost_rdsrv_drq_flags
 *   recording stub: pdio_validate, ldio_canq_setup, ldr_remote_fillin,
 *                   ldio_remote_setup_mirroring, lmzr_fillin
 *   old body:       rdsrv_process, rdsrv_work
 */
#include <string.h>
#include <unistd.h>

#include "qel_osdep_print.h"
#include "qel_osdep_util.h"
#include "qelhost_rt.h"
#include "r242.h"

qel_mutex_t rdsrv_mutex;
qel_cv_t rdsrv_condvar;
int rdsrv_exit;
zr_dlist_t rdsrv_list = {&rdsrv_list, &rdsrv_list};
zr_dlist_t rdsrv_active = {&rdsrv_active, &rdsrv_active};

/* Disk 0 is served here, 1 belongs to node 3, 2 is not served remotely,
 * 3 and 4 are RAID 5 and 6 (4 is small); 5 to 7 do not exist. */
ld_t ld_table[R242_LDS] = {
    {.ld_id = 0, .ld_raid = 0x08, .ld_split = 256, .ld_nblocks = 100000, .ld_owner = 2},
    {.ld_id = 1, .ld_raid = 0x08, .ld_split = 256, .ld_nblocks = 100000, .ld_owner = 3},
    {.ld_id = 2, .ld_flags = LD_F_NOREMOTE, .ld_raid = 0x08, .ld_split = 256, .ld_nblocks = 100000, .ld_owner = 2},
    {.ld_id = 3, .ld_raid = LD_RAID_5, .ld_split = 128, .ld_nblocks = 100000, .ld_owner = 2},
    {.ld_id = 4, .ld_raid = LD_RAID_6, .ld_split = 128, .ld_nblocks = 64, .ld_owner = 2},
};

/* Soft-clock milliseconds each disk I/O takes. */
long qelhost_rdsrv_io_ms;
/* Disk request flags the receive path gives new requests. */
unsigned int qelhost_rdsrv_drq_flags;

__thread int r242_role;
__thread status_t r242_last_end_status;
qel_u64 r242_rdsrv_submitted, r242_rdsrv_ended;
int r242_host_worker_exited;
long r242_tags_live;

#define R242_MAX_WORKERS 32
static int worker_tids[R242_MAX_WORKERS];
static int worker_count;

/* Under rdsrv_mutex. */
static void note_worker(void) {
    int tid = qel_gettid();
    for (int i = 0; i < worker_count; i++)
        if (worker_tids[i] == tid) return;
    if (worker_count < R242_MAX_WORKERS) worker_tids[worker_count++] = tid;
}

int r242_rdsrv_workers(void) {
    qel_mutex_enter(&rdsrv_mutex);
    int n = worker_count;
    qel_mutex_exit(&rdsrv_mutex);
    return n;
}

long r242_ld_holds(void) {
    long n = 0;
    for (int i = 0; i < R242_LDS; i++) n += __atomic_load_n(&ld_table[i].ld_holds, __ATOMIC_RELAXED);
    return n;
}

static ld_t *ld_find(qel_u32 id) {
    return id < R242_LDS && ld_table[id].ld_nblocks ? &ld_table[id] : 0;
}

static rdsrv_req_t *req_of(diorq_t *drq) {
    return dlist_entry(drq, rdsrv_req_t, rr_diorq);
}

rdsrv_req_t *r242_rdsrv_req(int type, int op, qel_u64 start, qel_u32 count, qel_u32 ldid) {
    static qel_u64 seq;
    rdsrv_req_t *r = qel_alloc(sizeof *r, 1, 1);
    qel_u64 id = __atomic_add_fetch(&seq, 1, __ATOMIC_RELAXED);

    r->rr_seq = id;
    dlist_init(&r->rr_link);
    r->rr_msg.rm_type = 0x21;
    r->rr_msg.rm_op = (qel_u8)op;
    r->rr_msg.rm_target = (qel_u8)type;
    r->rr_msg.rm_count = count;
    r->rr_msg.rm_start = start;
    r->rr_msg.rm_cookie = 0x5000 + id;
    r->rr_msg.rm_ldid = ldid;
    r->rr_reply.za_node = 5;
    r->rr_reply.za_port = 1;
    r->rr_diorq.drq_id = id;
    r->rr_diorq.drq_type = (qel_u8)type;
    r->rr_diorq.drq_op = (qel_u8)op;
    r->rr_diorq.drq_ldid = ldid;
    r->rr_diorq.drq_offset = start;
    r->rr_diorq.drq_reqblks = count;
    r->rr_diorq.drq_flags = qelhost_rdsrv_drq_flags;
    return r;
}

/* ---- Disks, pages and tags ---------------------------------------------- */

HOST_FN qel_u64 dblk_to_ncmppg(qel_u64 start, qel_u64 count) {
    if (count == 0) return 0;
    /* Blocks from the start of the first page, without overflow. */
    qel_u64 first = start % CMP_BLKS;
    if (count > ~(qel_u64)0 - first) return ~(qel_u64)0 / CMP_BLKS + 1;
    return (first + count - 1) / CMP_BLKS + 1;
}

HOST_FN status_t tag_allocate(cmp_t **tags, qel_u32 pages, qel_u8 owner, int wait) {
    qelhost_logf("tag_allocate(%u, %u, %d)", pages, owner, wait);
    QEL_ASSERT(pages <= RDSRV_MAX_PAGES);
    for (qel_u32 i = 0; i < pages; i++) {
        tags[i] = qel_alloc(sizeof(cmp_t), 1, 1);
        tags[i]->cmp_owner = owner;
        __atomic_add_fetch(&r242_tags_live, 1, __ATOMIC_RELAXED);
    }
    return 0;
}

HOST_FN ld_t *ld_hold_ld_remoteio(diorq_t *drq, int remote) {
    ld_t *ld = ld_find(drq->drq_ldid);
    qelhost_logf("ld_hold_ld_remoteio(%u, %d)%s", drq->drq_ldid, remote, ld ? "" : " none");
    if (ld) __atomic_add_fetch(&ld->ld_holds, 1, __ATOMIC_RELAXED);
    return ld;
}

HOST_FN qel_u64 ld_blocks(ld_t *ld) {
    return ld->ld_nblocks;
}

HOST_FN void ld_release_remoteio(ld_t *ld) {
    qelhost_logf("ld_release_remoteio(%u)", ld->ld_id);
    QEL_ASSERT(__atomic_load_n(&ld->ld_holds, __ATOMIC_RELAXED) > 0);
    __atomic_sub_fetch(&ld->ld_holds, 1, __ATOMIC_RELAXED);
}

/* ---- Ending requests -------------------------------------------------------- */

HOST_FN void rdsrv_end(rdsrv_req_t *req, status_t status, int flags) {
    (void)flags;
    qel_mutex_enter(&rdsrv_mutex);
    if (!dlist_empty(&req->rr_link)) dlist_rm(&req->rr_link);
    if (r242_role == R242_ROLE_OTHER) note_worker();
    qel_mutex_exit(&rdsrv_mutex);
    for (int i = 0; i < RDSRV_MAX_PAGES; i++)
        if (req->rr_tags[i]) {
            qel_free(req->rr_tags[i], sizeof(cmp_t));
            __atomic_sub_fetch(&r242_tags_live, 1, __ATOMIC_RELAXED);
        }
    r242_last_end_status = status;
    qelhost_printf("rdsrv: end id=%llu status=%d", (unsigned long long)req->rr_seq, status);
    qel_free(req, sizeof *req);
    __atomic_add_fetch(&r242_rdsrv_ended, 1, __ATOMIC_RELEASE);
}

/* Read data has gone back to the requester. */
HOST_FN void rdsrv_cpdn(void *arg) {
    rdsrv_req_t *req = arg;
    rdsrv_end(req, req->rr_cb.cb_error, 0);
}

/* The disk I/O of a request completed. */
HOST_FN void rdsrv_iodn(diocb_t *cb) {
    rdsrv_req_t *req = cb->cb_local;
    diorq_t *drq = &req->rr_diorq;

    if (drq->drq_type == drq_ld_io) ld_release_remoteio(ld_find(drq->drq_ldid));
    if (drq->drq_op == DO_READ && req->rr_rdcc.rc_func) {
        if (req->rr_rdcc.rc_func != rdsrv_cpdn || req->rr_rdcc.rc_arg != req) {
            qelhost_printf("rdsrv: id=%llu read copy does not complete the request", (unsigned long long)req->rr_seq);
            rdsrv_end(req, cb->cb_error, 0);
            return;
        }
        req->rr_rdcc.rc_func(req->rr_rdcc.rc_arg);
        return;
    }
    rdsrv_end(req, cb->cb_error, 0);
}

/* Completes a request's disk I/O through its completion block. */
static void complete(diorq_t *drq, status_t status) {
    rdsrv_req_t *req = req_of(drq);
    diocb_t *cb = drq->drq_cb;

    if (!cb || cb->cb_func != rdsrv_iodn || cb->cb_local != req || cb->cb_remaining != 1) {
        qelhost_printf("rdsrv: id=%llu completion block is not the server's", (unsigned long long)req->rr_seq);
        rdsrv_end(req, status, 0);
        return;
    }
    cb->cb_error = status;
    cb->cb_remaining--;
    cb->cb_func(cb);
}

/* Carries out a request's disk I/O: prints it with its tags, completes it. */
static int issue(const char *how, diorq_t *drq) {
    char tags[RDSRV_MAX_PAGES * 32] = "";
    size_t len = 0;

    for (qel_u32 i = 0; i < drq->drq_npages && i < RDSRV_MAX_PAGES && drq->drq_tags; i++) {
        cmp_t *t = drq->drq_tags[i];
        len += (size_t)qel_snprintf(tags + len, (int)(sizeof tags - len), "%s%u:%u:%x", i ? " " : "",
                                    t ? t->cmp_lid : 0, t ? t->cmp_loff : 0, t ? t->cmp_dmsk : 0);
    }
    qelhost_printf("rdsrv: issue %s id=%llu type=%c op=%u start=%llu count=%u pages=%u prio=%u tags=[%s]", how,
                   (unsigned long long)drq->drq_id, drq->drq_type, drq->drq_op, (unsigned long long)drq->drq_offset,
                   drq->drq_reqblks, drq->drq_npages, drq->drq_prio, tags);
    if (qelhost_rdsrv_io_ms) qelhost_clock_advance(qelhost_rdsrv_io_ms);
    complete(drq, 0);
    return 0;
}

/* ---- Disk I/O -------------------------------------------------------------- */

HOST_FN status_t pdio_validate(diorq_t *drq) {
    const long a[] = {(long)drq->drq_id};
    return (status_t)qelhost_stub_call("pdio_validate", 1, a);
}

HOST_FN void ldio_canq_setup(ld_t *ld, diorq_t *drq) {
    qelhost_logf("ldio_canq_setup(%u, %llu)", ld->ld_id, (unsigned long long)drq->drq_id);
}

/* 0: the request waits in the disk's queue, which serves it itself. */
HOST_FN int ldio_canq(ld_t *ld, diorq_t *drq) {
    const long a[] = {(long)ld->ld_id, (long)drq->drq_id};
    int r = (int)qelhost_stub_call("ldio_canq", 2, a);
    if (r == 0) issue("ldio_canq", drq);
    return r;
}

HOST_FN rdccs_t *rdccs_fillin(zaddr_t *to, diorq_t *drq, qel_u32 pages, rdccs_t *area) {
    qelhost_logf("rdccs_fillin(%u, %llu, %u)", to->za_node, (unsigned long long)drq->drq_id, pages);
    memset(area, 0, sizeof *area);
    area->rc_to = *to;
    area->rc_pages = pages;
    return area;
}

HOST_FN int ldio_issue_local(diorq_t *drq) {
    return issue("ldio_issue_local", drq);
}

HOST_FN int drq_split(diorq_t *drq, qel_u32 split, int flags, drq_issue_fn_t fn) {
    qelhost_logf("drq_split(%llu, %u, %d, %s)", (unsigned long long)drq->drq_id, split, flags,
                 fn == ldio_issue_local ? "ldio_issue_local" : "?");
    return fn(drq);
}

HOST_FN int pdio_local(diorq_t *drq) {
    return issue("pdio_local", drq);
}

HOST_FN int ipio_local(diorq_t *drq) {
    return issue("ipio_local", drq);
}

HOST_FN int fcrc_io_local(diorq_t *drq) {
    return issue("fcrc_io_local", drq);
}

HOST_FN void drq_done(diorq_t *drq, status_t status, qel_u32 blocks) {
    qelhost_logf("drq_done(%llu, %d, %u)", (unsigned long long)drq->drq_id, status, blocks);
    issue("drq_done", drq);
}

HOST_FN void ldr_remote_fillin(diorq_t *drq, zaddr_t *to) {
    qelhost_logf("ldr_remote_fillin(%llu, %u)", (unsigned long long)drq->drq_id, to->za_node);
}

HOST_FN void *ldio_remote_setup_mirroring(diorq_t *drq, ld_t *ld, zaddr_t *to) {
    const long a[] = {(long)drq->drq_id, (long)ld->ld_id, (long)to->za_node};
    return (void *)qelhost_stub_call("ldio_remote_setup_mirroring", 3, a);
}

HOST_FN void lmzr_fillin(diorq_t *drq, void *area) {
    qelhost_logf("lmzr_fillin(%llu)", (unsigned long long)drq->drq_id);
    memcpy(area, &drq->drq_id, sizeof drq->drq_id);
}

HOST_FN zmbuf_t *zorn_get_64xn_mbuf(int type, int n64, int wait) {
    qelhost_logf("zorn_get_64xn_mbuf(%d, %d, %d)", type, n64, wait);
    QEL_ASSERT(n64 * 64 == (int)sizeof(zmbuf_t));
    return qel_alloc(sizeof(zmbuf_t), 1, 1);
}

/* Sends the write-copy request; the requester's data arrives at once and
 * the write is carried out. */
HOST_FN int zorn_send_request_incn(zaddr_t *to, zmbuf_t *mb, void *arg, int flags) {
    rdsrv_req_t *req = arg;
    qelhost_printf("rdsrv: wrcpy id=%llu to=%u type=0x%x cookie=0x%llx flags=0x%x mirror=0x%lx",
                   (unsigned long long)req->rr_seq, to->za_node, mb->mb_type, (unsigned long long)mb->mb_cookie,
                   req->rr_diorq.drq_flags, (unsigned long)req->rr_mirror);
    (void)flags;
    qel_free(mb, sizeof *mb);
    return issue("write", &req->rr_diorq);
}

/* ---- The server ---------------------------------------------------------------- */

/* Before the fix: starts every request without a check and ends it. */
HOST_FN void rdsrv_process(rdsrv_req_t *req) {
    HOST_OLD("rdsrv_process");
    rdsrv_end(req, 0, 0);
}

static int host_worker_started;

/* The host's worker: serves the list until told to exit. */
HOST_FN int rdsrv_work(void *arg) {
    (void)arg;
    HOST_OLD("rdsrv_work");
    r242_role = R242_ROLE_HOST_WORKER;
    qel_mutex_enter(&rdsrv_mutex);
    __atomic_store_n(&host_worker_started, 1, __ATOMIC_RELEASE);
    for (;;) {
        while (dlist_empty(&rdsrv_list) && !rdsrv_exit) qel_cv_wait(&rdsrv_condvar, &rdsrv_mutex);
        if (rdsrv_exit) break;
        zr_dlist_t *e = dlist_rm_front(&rdsrv_list);
        dlist_add_back(&rdsrv_active, e);
        qel_mutex_exit(&rdsrv_mutex);
        rdsrv_process(dlist_entry(e, rdsrv_req_t, rr_link));
        qel_mutex_enter(&rdsrv_mutex);
    }
    __atomic_store_n(&r242_host_worker_exited, 1, __ATOMIC_RELEASE);
    qel_mutex_exit(&rdsrv_mutex);
    qelhost_printf("rdsrv: host worker exits");
    return 0;
}

/* Starts the server's worker and returns once it runs its loop, so that no
 * patch can meet it before its first instruction. The worker is the
 * module's own thread: nobody joins it. */
int qelhost_init(void) {
    qel_cv_init(&rdsrv_condvar);
    /* The disks' queues take nothing unless a test scripts it. */
    qelhost_script("ldio_canq", "1");
    if (!qel_thread_create_detached(rdsrv_work, 0)) return -1;
    while (!__atomic_load_n(&host_worker_started, __ATOMIC_ACQUIRE)) qel_milli_sleep(1);
    return 0;
}
