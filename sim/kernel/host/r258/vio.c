/* Release 258: the volume I/O layer under a host read - cache pages named
 * or anonymous, a small map from volume blocks to logical disks with a
 * hole, batches of logical-disk requests, and their completion.
 *
 * Names by class:
 *   real structure: the tunables (enable_readahead ... vio_rec_timelimit),
 *     qel_get_vio_thr_volreq (the thread's request, vio_thr_volreq),
 *     alloc_diorq (batches of vio_diorq_batch), free_diorq, alloc_diocb,
 *     free_diocb, alloc_vio_priv, drq_dcb_init, drq_init, vol_ldio_cb,
 *     chk_cmp_vblk (volume blocks 0-39 on LD 1 at 1000 + block, 40-47 a
 *     hole, from 48 LD 2 at 2000 + block), ldio (fails the request number
 *     vio_ldio_fail_at with error 5), vol_wait_ldio, fd_err_blk,
 *     vol_cleanup_async_ldio, vio_name_rd_cmp (page error vio_name_cerr,
 *     vio_name_short blocks short), vio_alloc_anonymous_cmp,
 *     vio_free_anonymous_cmp, vio_inval_cmps, vio_unlock_cmps,
 *     alloc_io_entry, vio_reap (the completion of asynchronous batches)
 *   recording stub (scripted): vio_ldio_fastrd (blocks short),
 *     vio_req_rmt_rd (error of each call: 37 a node down), vol_cmp_rd_vhost
 *     (blocks short), drq_verify_prio, xvrfy_drq_cmp,
 *     cmp_add_to_vv_ldio_wait_list, vv_nid2nhd, vio_chk_for_rdahead,
 *     vol_cmp_downgrade, vol_write_mv_wc
 *   old body: vol_io_read, vio_ldio_pvio, cur_snap_diff_result */
#include <string.h>

#include "host258.h"
#include "qel_krt.h"
#include "qel_osdep_print.h"
#include "qel_osdep_util.h"
#include "qelhost_rt.h"

int enable_readahead = 1;
int cmp_name_one;
int vol_enable_async_read;
int vio_enable_df;
int vio_ld_enable_qlimit;
qel_u32 vio_syncr_timelimit = 30000;
qel_u32 vio_syncw_timelimit = 40000;
qel_u32 vio_flush_timelimit = 50000;
qel_u32 vio_rec_timelimit = 60000;

/* Requests per batch, and the request (counted from 1 since start) that fails. */
int vio_diorq_batch = 4;
int vio_ldio_fail_at;
int vio_ldio_issued; /* LD requests since the last driver call */

/* What naming pages answers. */
int vio_name_cerr;
int vio_name_short;

/* Page arrays and asynchronous batches not yet given back. */
int vio_pagearr_live;
int vio_async_live;

__thread volreq_t *vio_thr_volreq;

HOST_FN volreq_t *qel_get_vio_thr_volreq(void) {
    return vio_thr_volreq;
}

/* ---- Batches of LD requests ---- */

typedef struct dio_batch {
    int n;
    int pad;
    diorq_t d[];
} dio_batch_t;

HOST_FN void alloc_diorq(diorq_t **first, diorq_t **last) {
    int n = vio_diorq_batch > 0 ? vio_diorq_batch : 1;
    dio_batch_t *b = qel_alloc((int)(sizeof *b + (size_t)n * sizeof(diorq_t)), 1, 1);

    b->n = n;
    *first = &b->d[0];
    *last = &b->d[n - 1];
}

HOST_FN void free_diorq(diorq_t *first) {
    dio_batch_t *b = (dio_batch_t *)((char *)first - offsetof(dio_batch_t, d));

    qel_free(b, (int)(sizeof *b + (size_t)b->n * sizeof(diorq_t)));
}

HOST_FN diocb_t *alloc_diocb(void) {
    return qel_alloc(sizeof(diocb_t), 1, 1);
}

HOST_FN void free_diocb(diocb_t *dcb) {
    qel_free(dcb, sizeof *dcb);
}

HOST_FN vio_priv_t *alloc_vio_priv(void) {
    vio_priv_t *p = qel_alloc(sizeof(vio_priv_t), 1, 1);

    __atomic_add_fetch(&vio_async_live, 1, __ATOMIC_RELAXED);
    return p;
}

HOST_FN void drq_dcb_init(diocb_t *dcb, diocb_fn_t cb, void *arg, qel_u64 extra) {
    memset(dcb, 0, sizeof *dcb);
    dcb->dcb_cb = cb;
    dcb->dcb_arg = arg;
    dcb->dcb_extra = extra;
}

HOST_FN void drq_init(diorq_t *drq, int op, int type, qel_u64 ld_start, qel_u32 len, diocb_t *dcb, int prio,
                      qel_u32 tlimit, qel_u64 extra) {
    memset(drq, 0, sizeof *drq);
    drq->drq_op = op;
    drq->drq_type = type;
    drq->drq_blk = ld_start;
    drq->drq_len = len;
    drq->drq_dcb = dcb;
    drq->drq_prio = prio;
    drq->drq_tlimit = tlimit;
    drq->drq_extra = extra;
}

/* Asynchronous batches whose requests all completed, waiting for the
 * completion work (vio_reap). */
#define VIO_REAP_MAX 64
static struct reap {
    vio_priv_t *priv;
    diocb_t *dcb;
    int moved; /* its requests ran: the read-ahead's hold goes with it */
} reap_list[VIO_REAP_MAX];
static int reap_n;

static void reap_later(vio_priv_t *p, diocb_t *dcb, int moved) {
    QEL_ASSERT(reap_n < VIO_REAP_MAX);
    reap_list[reap_n++] = (struct reap){p, dcb, moved};
}

/* The last request of a batch completed. */
HOST_FN void vol_ldio_cb(diocb_t *dcb, void *arg) {
    qelhost_logf("vol_ldio_cb(%u, %u)", dcb->dcb_total, dcb->dcb_err);
    if (dcb->dcb_flags & VIO_ASYNC) reap_later(arg, dcb, 1);
}

HOST_FN void vol_cleanup_async_ldio(struct vv_hdr *vhdr, diocb_t *dcb, vio_priv_t *ppriv, int x, int op) {
    (void)vhdr;
    qelhost_logf("vol_cleanup_async_ldio(%d, %d)", x, op);
    reap_later(ppriv, dcb, 0);
}

/* ---- Volume blocks to logical disks ---- */

HOST_FN qel_u32 chk_cmp_vblk(struct vv_hdr *vhdr, cmp_t **page, qel_u32 off, qel_u32 len, int op, qel_u32 *lid,
                             qel_u64 *ld_start, qel_u64 *ld_end, qel_u32 *caller_off, qel_u32 *invlen, void **tags,
                             int *skip) {
    qel_u64 v = (*page)->cmp_vblk + off, seg_end;
    qel_u32 clen;

    (void)vhdr;
    (void)op;
    if (v < 40) {
        *lid = 1;
        seg_end = 40;
        *ld_start = 1000 + v;
    } else if (v < 48) {
        *lid = NODSK;
        seg_end = 48;
        *ld_start = 0;
    } else {
        *lid = 2;
        seg_end = ~0ULL;
        *ld_start = 2000 + v;
    }
    clen = seg_end - v < len ? (qel_u32)(seg_end - v) : len;
    *ld_end = *ld_start + clen;
    *caller_off = (qel_u32)v;
    *invlen = clen;
    *tags = NULL;
    *skip = 0;
    return clen;
}

HOST_FN void ldio(diorq_t *drq) {
    diocb_t *dcb = drq->drq_dcb;
    int k = __atomic_add_fetch(&vio_ldio_issued, 1, __ATOMIC_RELAXED);

    qelhost_logf("ldio(%d, %lu, %u, 0x%x)", drq->drq_op, (unsigned long)drq->drq_blk, drq->drq_len, drq->drq_flags);
    if (k == vio_ldio_fail_at) {
        drq->drq_err = 5;
        dcb->dcb_err = 5;
    }
    QEL_ASSERT(dcb->dcb_remaining > 0);
    if (--dcb->dcb_remaining == 0) dcb->dcb_cb(dcb, dcb->dcb_arg);
}

HOST_FN void vol_wait_ldio(diocb_t *dcb) {
    QEL_ASSERT(dcb->dcb_remaining == 0);
}

/* Blocks of the batch before its first failed request. */
HOST_FN qel_u64 fd_err_blk(diorq_t *first, qel_u32 total, qel_u64 *errblk) {
    qel_u64 before = 0;

    for (qel_u32 i = 0; i < first->drq_dcb->dcb_total; i++) {
        if (first[i].drq_err) {
            if (errblk) *errblk = first[i].drq_blk;
            break;
        }
        before += first[i].drq_len;
    }
    return before < total ? before : total;
}

/* ---- Cache pages ---- */

typedef struct page_arr {
    int n;
    int entry;            /* an I/O entry copying another array */
    struct page_arr *src; /* for an entry: the array it copies */
    cmp_t *p[];
} page_arr_t;

static page_arr_t *arr_of(cmp_t **pages) {
    return (page_arr_t *)((char *)pages - offsetof(page_arr_t, p));
}

static int arr_bytes(int n, int with_pages) {
    return (int)(sizeof(page_arr_t) + (size_t)n * sizeof(cmp_t *) + (with_pages ? (size_t)n * sizeof(cmp_t) : 0));
}

static cmp_t **new_pages(qel_u64 start, qel_u32 blocks) {
    int n = (int)((start % DPG_SZ + blocks + DPG_SZ - 1) / DPG_SZ);
    page_arr_t *a = qel_alloc(arr_bytes(n, 1), 1, 1);
    cmp_t *pg = (cmp_t *)&a->p[n];

    a->n = n;
    for (int i = 0; i < n; i++) {
        pg[i].cmp_vblk = (start / DPG_SZ + (qel_u64)i) * DPG_SZ;
        a->p[i] = &pg[i];
    }
    __atomic_add_fetch(&vio_pagearr_live, 1, __ATOMIC_RELAXED);
    return a->p;
}

static void drop_pages(cmp_t **pages) {
    page_arr_t *a = arr_of(pages);

    if (a->entry) {
        page_arr_t *src = a->src;

        qel_free(a, arr_bytes(a->n, 0));
        a = src;
    }
    qel_free(a, arr_bytes(a->n, 1));
    __atomic_sub_fetch(&vio_pagearr_live, 1, __ATOMIC_RELAXED);
}

/* Page arrays for drivers that play a caller owning its pages. */
cmp_t **vio_driver_pages(qel_u64 start, qel_u32 blocks) {
    return new_pages(start, blocks);
}

void vio_driver_drop(cmp_t **pages) {
    drop_pages(pages);
}

HOST_FN qel_u32 vio_name_rd_cmp(vioreq_t *vr, qel_u64 start, qel_u32 blocks, cmp_t ***pages, qel_u32 *cerr) {
    qel_u32 got = vio_name_short >= (int)blocks ? 0 : blocks - (qel_u32)vio_name_short;

    (void)vr;
    qelhost_logf("vio_name_rd_cmp(%lu, %u) = %u", (unsigned long)start, blocks, got);
    *cerr = (qel_u32)vio_name_cerr;
    *pages = got ? new_pages(start, got) : NULL;
    return got;
}

HOST_FN qel_u32 vio_alloc_anonymous_cmp(vioreq_t *vr, qel_u64 start, qel_u32 blocks, cmp_t ***pages) {
    (void)vr;
    qelhost_logf("vio_alloc_anonymous_cmp(%lu, %u)", (unsigned long)start, blocks);
    *pages = new_pages(start, blocks);
    return blocks;
}

HOST_FN void vio_free_anonymous_cmp(cmp_t **pages, qel_u32 blocks) {
    qelhost_logf("vio_free_anonymous_cmp(%u)", blocks);
    drop_pages(pages);
}

HOST_FN void vio_inval_cmps(cmp_t **pages, qel_u32 blocks) {
    qelhost_logf("vio_inval_cmps(%u)", blocks);
    drop_pages(pages);
}

HOST_FN void vio_unlock_cmps(cmp_t **pages, qel_u32 blocks) {
    qelhost_logf("vio_unlock_cmps(%u)", blocks);
    drop_pages(pages);
}

HOST_FN cmp_t **alloc_io_entry(cmp_t **pages, int copy) {
    page_arr_t *src = arr_of(pages);
    page_arr_t *a = qel_alloc(arr_bytes(src->n, 0), 1, 1);

    (void)copy;
    a->n = src->n;
    a->entry = 1;
    a->src = src;
    memcpy(a->p, src->p, (size_t)src->n * sizeof(cmp_t *));
    return a->p;
}

/* The completion work of asynchronous batches: their requests, completion
 * blocks, private records and pages go, and a read-ahead lets go of its
 * volume. Returns the batches reaped. */
HOST_FN long vio_reap(void) {
    int n = reap_n;

    for (int i = 0; i < n; i++) {
        vio_priv_t *p = reap_list[i].priv;

        free_diorq(p->vio_dio);
        drop_pages(p->vio_pages);
        if (reap_list[i].moved) qel_rw_exit(&p->vio_vhdr->vv_iocnt);
        free_diocb(reap_list[i].dcb);
        qel_free(p, sizeof *p);
        __atomic_sub_fetch(&vio_async_live, 1, __ATOMIC_RELAXED);
    }
    reap_n = 0;
    return n;
}

/* ---- Scripted and recording host operations ---- */

HOST_FN qel_u32 vio_ldio_fastrd(vioreq_t *vr, qel_u64 start, qel_u32 blocks, int async, qel_u32 *count, int *handled) {
    long args[3] = {(long)start, (long)blocks, async};
    long short_by = qelhost_stub_call("vio_ldio_fastrd", 3, args);
    qel_u32 got = short_by >= (long)blocks ? 0 : blocks - (qel_u32)short_by;

    (void)vr;
    *count = got;
    /* An asynchronous fast read hands its data over itself. */
    *handled = async;
    return got;
}

HOST_FN qel_u32 vio_req_rmt_rd(vioreq_t *vr, qel_u64 start, qel_u32 blocks, int sel, qel_u32 flags) {
    long args[4] = {(long)start, (long)blocks, sel, (long)flags};
    long e = qelhost_stub_call("vio_req_rmt_rd", 4, args);

    if (e) {
        vr->vr_err = (qel_u32)e;
        return 0;
    }
    return blocks;
}

HOST_FN qel_u32 vol_cmp_rd_vhost(vioreq_t *vr, qel_u64 start, qel_u32 blocks, qel_u32 done, int async) {
    long args[4] = {(long)start, (long)blocks, (long)done, async};
    long short_by = qelhost_stub_call("vol_cmp_rd_vhost", 4, args);

    (void)vr;
    return short_by >= (long)done ? 0 : done - (qel_u32)short_by;
}

#define UNUSED __attribute__((unused))
HOST_STUB_VOID(drq_verify_prio, (int prio), prio)
HOST_STUB_VOID(xvrfy_drq_cmp, (diorq_t * drq), drq->drq_blk)
HOST_STUB_VOID(cmp_add_to_vv_ldio_wait_list,
               (cmp_t * page UNUSED, int op, qel_u32 flags, qel_u32 len, qel_u32 off, struct vv_hdr *vhdr UNUSED), op,
               flags, len, off)
HOST_STUB(void *, vv_nid2nhd, (qel_u8 nid, struct vv_hdr *vhdr UNUSED), nid)
HOST_STUB_VOID(vio_chk_for_rdahead, (struct vv_hdr * vhdr UNUSED, qel_u64 start, qel_u32 blocks), start, blocks)
HOST_STUB_VOID(vol_cmp_downgrade, (struct vv_hdr * vhdr UNUSED, cmp_t **pages UNUSED, qel_u64 start, qel_u32 blocks),
               start, blocks)
HOST_STUB_VOID(vol_write_mv_wc,
               (struct vv_hdr * vhdr UNUSED, cmp_t **pages UNUSED, qel_u64 start, qel_u32 blocks, qel_u32 done), start,
               blocks, done)

/* ---- Old bodies ---- */

HOST_FN qel_u32 vol_io_read(vioreq_t *vr) {
    HOST_OLD("vol_io_read");
    vr->vr_err = VV_LD_RD;
    return 0;
}

HOST_FN qel_u32 vio_ldio_pvio(int op, struct vv_hdr *vhdr, qel_u64 start, cmp_t **pages, qel_u32 blocks, int prio,
                              qel_u32 flags, vio_priv_t *cpriv, qel_u64 *errblk, qel_u32 *tlimit_cap, int *completed,
                              qel_u64 extra) {
    HOST_OLD("vio_ldio_pvio");
    (void)op, (void)vhdr, (void)start, (void)pages, (void)blocks, (void)prio, (void)flags, (void)cpriv;
    (void)errblk, (void)tlimit_cap, (void)completed, (void)extra;
    return 0;
}

/* Before the fix a first range was merged with an empty one. */
HOST_FN void cur_snap_diff_result(snap_diff_ctx_t *ctx, qel_u64 *start, qel_u64 *len) {
    HOST_OLD("cur_snap_diff_result");
    *start = ctx->sd_start;
    *len = ctx->sd_len;
}
