/* Release 258: the XCOPY LITE copy worker's surroundings - asynchronous
 * cache reads completed by a host thread, cache-page tags, sense data, and
 * the SCSI target's answers.
 *
 * Names by class:
 *   real structure: dblk_to_ncmppg, init_rmt_rwait, get_vio_req_qos (refuses
 *     by script: 0 grant, 1 refuse, 2 refuse by QoS), enque_vio_req and its
 *     completion thread, cmp_vio_cb, align_cmp_vio_cb,
 *     vio_xcopy_lite_rd_async_cb, tag_allocate (fails on script value 1),
 *     tag_release, sdt_generate_sense, sdt_status, bdev_vvolcm_cmp (script value: blocks
 *     short of the request, -1 a QoS refusal), kvar_sdt_xcopy_lite_debug,
 *     kvar_sdt_xcopy_debug, vio_complete_delay_ms
 *   recording stub: xcopy_lite_xfer_count_update, sdt_done,
 *     sdt_copy_status_remove, scsi_handleid_release, sdt_write_same_zcmp
 *   old body: sdt_xcopy_lite_thread, bdev_vvolcm_async */
#include <pthread.h>
#include <sched.h>

#include "host258.h"
#include "qel_krt.h"
#include "qel_osdep_util.h"
#include "qelhost_rt.h"

int kvar_sdt_xcopy_lite_debug;
int kvar_sdt_xcopy_debug;
/* How long the completion thread takes per read. */
int vio_complete_delay_ms = 1;

/* Cache reads granted, completed, and cache-page lists out. */
int vio_reads_granted;
int vio_reads_completed;
int vio_tags_out;

/* What the last read asked for: its first page and whether it completes
 * as an aligned read. */
void *vio_last_cmp0;
int vio_last_aligned;

HOST_FN qel_u32 dblk_to_ncmppg(qel_u64 start, qel_u64 blocks) {
    if (blocks == 0) return 0;
    return (qel_u32)((start + blocks + DPG_SZ - 1) / DPG_SZ - start / DPG_SZ);
}

HOST_FN void init_rmt_rwait(cm_rwait_t *tag) {
    tag->cmct_rwait = 0x52574154; /* "RWAT" */
}

/* ---- Completion thread of volume I/O requests ---- */

static pthread_mutex_t cq_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cq_cv = PTHREAD_COND_INITIALIZER;
static vio_req_t *cq_head, *cq_tail;
static pthread_once_t cq_once = PTHREAD_ONCE_INIT;
static int cq_running;

static int completion_thread(void *unused) {
    (void)unused;
    __atomic_store_n(&cq_running, 1, __ATOMIC_RELEASE);
    for (;;) {
        vio_req_t *vr;

        pthread_mutex_lock(&cq_mu);
        while (!cq_head) pthread_cond_wait(&cq_cv, &cq_mu);
        vr = cq_head;
        cq_head = vr->vreq_next;
        if (!cq_head) cq_tail = NULL;
        pthread_mutex_unlock(&cq_mu);
        if (vio_complete_delay_ms > 0) qel_milli_sleep((unsigned int)vio_complete_delay_ms);
        vr->vreq_cb(vr);
    }
    return 0;
}

static void start_completion_thread(void) {
    qel_thread_create_detached(completion_thread, NULL);
}

/* The host's start-up starts the completion thread, before any patch or
 * busy thread, so that no thread is being born while the machine stops,
 * and returns once it runs (its start block given back). */
void r258_io_init(void);
void r258_io_init(void) {
    pthread_once(&cq_once, start_completion_thread);
    while (!__atomic_load_n(&cq_running, __ATOMIC_ACQUIRE)) sched_yield();
}

HOST_FN vio_req_t *get_vio_req_qos(cm_rwait_t *tag, int mode, int prio, qel_u64 caller, qel_u64 vol_word, qel_u64 start,
                                   qel_u64 blocks, int src, void (*cb)(vio_req_t *), qel_u8 *nid, qel_u64 a, qel_u64 b,
                                   qel_u64 c, int *qos_refused) {
    long args[6] = {mode, prio, (long)start, (long)blocks, src, *nid};
    long answer = qelhost_stub_call("get_vio_req_qos", 6, args);
    vio_req_t *vr;

    vio_last_cmp0 = tag->cmct_cmps ? tag->cmct_cmps[0] : NULL;
    vio_last_aligned = cb == align_cmp_vio_cb;
    (void)caller;
    (void)vol_word;
    (void)a;
    (void)b;
    (void)c;
    if (answer == 2) *qos_refused = 1;
    if (answer != 0) return NULL;
    vr = qel_alloc(sizeof *vr, 1, 1);
    vr->vreq_tag = tag;
    vr->vreq_cb = cb;
    vr->vreq_mode = mode;
    vr->vreq_start = start;
    vr->vreq_blocks = (qel_u32)blocks;
    vr->vreq_src = (qel_u16)src;
    __atomic_add_fetch(&vio_reads_granted, 1, __ATOMIC_RELAXED);
    return vr;
}

HOST_FN void enque_vio_req(vio_req_t *vr) {
    pthread_once(&cq_once, start_completion_thread);
    pthread_mutex_lock(&cq_mu);
    vr->vreq_next = NULL;
    if (cq_tail)
        cq_tail->vreq_next = vr;
    else
        cq_head = vr;
    cq_tail = vr;
    pthread_cond_signal(&cq_cv);
    pthread_mutex_unlock(&cq_mu);
}

/* A read is done: its page-pointer array goes, then the reader hears. */
static void complete_read(vio_req_t *vr) {
    cm_rwait_t *tag = vr->vreq_tag;

    qel_free(tag->cmct_cmps, (int)(tag->cmct_npages * sizeof(void *)));
    tag->cmct_cmps = NULL;
    qel_free(vr, sizeof *vr);
    __atomic_add_fetch(&vio_reads_completed, 1, __ATOMIC_RELAXED);
    tag->cmct_cb(tag);
}

HOST_FN void cmp_vio_cb(vio_req_t *vr) {
    complete_read(vr);
}

HOST_FN void align_cmp_vio_cb(vio_req_t *vr) {
    complete_read(vr);
}

/* A slice's read is in the cache: its pages go to the destination and its
 * bit is cleared. */
HOST_FN void vio_xcopy_lite_rd_async_cb(cm_rwait_t *tag) {
    xcl_slice_t *s = (xcl_slice_t *)((char *)tag - offsetof(xcl_slice_t, xs_wait));
    xcopy_lite_req_t *req = s->xs_req;

    tag_release(s->xs_cmps, (int)s->xs_npages, 1);
    qel_mutex_enter(&req->xr_mutex);
    req->xr_mask &= ~(1ULL << s->xs_index);
    qel_cv_signal(&req->xr_cv);
    qel_mutex_exit(&req->xr_mutex);
}

HOST_FN void **tag_allocate(void *pool, int pages, int flags, int wait) {
    long args[4] = {(long)pool, pages, flags, wait};
    void **list;

    if (qelhost_stub_call("tag_allocate", 4, args) == 1 || pages <= 0) return NULL;
    list = qel_alloc(pages * (int)sizeof(void *), 1, 1);
    for (int i = 0; i < pages; i++) list[i] = (char *)list + 1 + i; /* stands for a cache page */
    __atomic_add_fetch(&vio_tags_out, 1, __ATOMIC_RELAXED);
    return list;
}

HOST_FN void tag_release(void **list, int pages, int flags) {
    (void)flags;
    qel_free(list, pages * (int)sizeof(void *));
    __atomic_sub_fetch(&vio_tags_out, 1, __ATOMIC_RELAXED);
}

/* Fixed-format sense data. */
HOST_FN void sdt_generate_sense(qel_u8 *sense, int key, int asc, int ascq) {
    qel_set_memory(sense, 0, SCSI_SENSE_LEN);
    sense[0] = 0x70;
    sense[2] = (qel_u8)(key & 0x0F);
    sense[7] = SCSI_SENSE_LEN - 8;
    sense[12] = (qel_u8)asc;
    sense[13] = (qel_u8)ascq;
}

HOST_FN qel_u64 bdev_vvolcm_cmp(int mode, struct vv_hdr *vol, qel_u64 start, int (*pagefn)(void *, int),
                                qel_u32 *npages, qel_u64 blocks, qel_u32 flags, int src, qel_u32 *zero_count, int x,
                                int *qos_refused) {
    long args[6] = {mode, (long)start, (long)blocks, (long)flags, src, pagefn == sdt_write_same_zcmp ? 1 : 0};
    long short_by = qelhost_stub_call("bdev_vvolcm_cmp", 6, args);

    (void)vol;
    (void)npages;
    (void)x;
    if (short_by < 0) {
        *qos_refused = 1;
        return 0;
    }
    if ((qel_u64)short_by > blocks) short_by = (long)blocks;
    *zero_count = (qel_u32)(blocks - (qel_u64)short_by);
    return blocks - (qel_u64)short_by;
}

/* Answers a command with a bare status. */
HOST_FN void sdt_status(scsi_cmnd_t *sc, int status) {
    qelhost_logf("sdt_status(%d)", status);
    sc->sc_rsp_status = (qel_u8)status;
}

HOST_STUB_VOID(xcopy_lite_xfer_count_update, (xcopy_lite_req_t * req), req)
HOST_STUB_VOID(sdt_done, (void *handle), handle)
HOST_STUB_VOID(sdt_copy_status_remove, (sdt_lun_t * lun, qel_u32 listid), lun, listid)
HOST_STUB_VOID(scsi_handleid_release, (qel_u32 id), id)
HOST_STUB(int, sdt_write_same_zcmp, (void *cmp, int page), cmp, page)

/* ---- Old bodies ---- */

/* Before the fix the worker answered nothing: it only let go. */
HOST_FN void sdt_xcopy_lite_thread(xcopy_lite_req_t *req) {
    HOST_OLD("sdt_xcopy_lite_thread");
    scsi_handleid_release(req->xr_lun->lu_handleid);
    scsi_handleid_release(req->xr_src.xv_handleid);
    scsi_handleid_release(req->xr_dst.xv_handleid);
    qel_free(req, XCL_REQ_SIZE);
}

HOST_FN int bdev_vvolcm_async(int mode, struct vv_hdr *vol, qel_u64 start, cm_pgsrc_t *pgsrc, void **cmp_list,
                              qel_u32 blocks, void (*cb)(cm_rwait_t *), cm_rwait_t *tag, qel_u64 caller, int src,
                              qel_u64 caller_val, int aligned, int *qos_refused) {
    HOST_OLD("bdev_vvolcm_async");
    (void)mode, (void)vol, (void)start, (void)pgsrc, (void)cmp_list, (void)blocks, (void)cb, (void)tag;
    (void)caller, (void)src, (void)caller_val, (void)aligned, (void)qos_refused;
    return 0;
}
