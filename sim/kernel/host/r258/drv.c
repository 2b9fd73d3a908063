/* Release 258: drivers of the I/O path, playing the host's own callers -
 * the SCSI target starting an XCOPY LITE worker, the port driver loading
 * a controller's firmware image, the volume layer reading. Each builds the
 * records, calls the function through its entry and prints one line per
 * result.
 *
 * Names by class:
 *   real structure: qelhost_xcopy_run, qelhost_mpt_upload,
 *     qelhost_mpt_request, and the port's completion entry */
#include <stdio.h>
#include <string.h>

#include "host258.h"
#include "qel_krt.h"
#include "qel_osdep_thread.h"
#include "qel_osdep_util.h"
#include "qelhost_rt.h"

extern int vio_reads_granted, vio_reads_completed, vio_tags_out;

/* ---- XCOPY LITE ---- */

/* What the port driver was last asked to complete. */
static int xcl_completed_len = -1;

static int xcl_port_start(void *handle) {
    (void)handle;
    return 0;
}

static int xcl_port_complete(void *handle, int len, int a, int b, void *sense, int c, void (*done)(void *)) {
    (void)a, (void)b, (void)c;
    xcl_completed_len = len;
    qelhost_logf("port_complete(%d, %s, %s)", len, sense ? "sense" : "0", done == sdt_done ? "sdt_done" : "?");
    (void)handle;
    return 0;
}

static const scsi_port_ops_t xcl_port_ops = {xcl_port_start, xcl_port_complete};

static int xcl_worker(void *req) {
    sdt_xcopy_lite_thread(req);
    return 0;
}

enum {
    XR_BACKGROUND = 0x1, /* no SCSI command */
    XR_ABORTED = 0x2,    /* the initiator aborted the copy before it started */
    XR_CMD_STATE = 0x4,  /* the command left its normal state */
    XR_CMD_TMF = 0x8,    /* a task-management function hit the command */
    XR_NO_VOLUME = 0x10, /* the command's volume cannot be reached */
    XR_BAD_ID = 0x20,    /* the command record is not one */
};

/* Runs one copy of nslices slices of `blocks` blocks each and a residual
 * of `resid` blocks through the worker's entry, on a thread of its own as
 * the SCSI target starts it, and reports the answer. */
HOST_FN long qelhost_xcopy_run(long nslices, long blocks, long resid, long flags) {
    static vv_hdr_t src_vv, dst_vv;
    static scsi_port_t port;
    static scsi_cmnd_t sc;
    static sdt_lun_t lun;
    static xcopy_status_t cs;
    xcopy_lite_req_t *req = qel_alloc(XCL_REQ_SIZE, 1, 1);
    const qel_u8 *sense;
    qel_thread_handle_t t;
    long handles_before = qelhost_called("scsi_handleid_release");
    long removed_before = qelhost_called("sdt_copy_status_remove");
    int granted = vio_reads_granted, completed = vio_reads_completed;

    src_vv.vv_io.vv_mangler_id = 17;
    dst_vv.vv_io.vv_mangler_id = 18;
    memset(&port, 0, sizeof port);
    port.sp_ops = &xcl_port_ops;
    memset(&sc, 0, sizeof sc);
    sc.sc_id = flags & XR_BAD_ID ? 0x3D3D000C : SCSI_CMND_ID;
    sc.sc_state = flags & XR_CMD_STATE ? 5 : SC_STATE_NORMAL;
    sc.sc_tmf_cnt = flags & XR_CMD_TMF ? 1 : 0;
    sc.sc_lpid = (2 << 7) | (3 << 3) | 1; /* 2:3:1 */
    sc.sc_lun = 0x0000D20000000000ULL | (0x000123ULL << 16);
    sc.sc_handle = &sc;
    sc.sc_port = &port;
    sc.sc_vv = flags & XR_NO_VOLUME ? NULL : &dst_vv;
    sc.sc_rsp_status = 0xFF;
    memset(&lun, 0, sizeof lun);
    qel_mutex_init(&lun.lu_mutex);
    strcpy(lun.lu_name, "xlun0");
    lun.lu_handleid = 101;
    memset(&cs, 0, sizeof cs);
    cs.xcs_abort = flags & XR_ABORTED ? 1 : 0;
    cs.xcs_listid = 0x2A;
    cs.xcs_status = 0xFF;

    req->xr_src = (xcl_vol_t){&src_vv, 0x1011, 0x50002AC000000011ULL, 102, 0};
    req->xr_dst = (xcl_vol_t){&dst_vv, 0x1012, 0x50002AC000000012ULL, 103, 0};
    req->xr_background = flags & XR_BACKGROUND ? 1 : 0;
    req->xr_sc = flags & XR_BACKGROUND ? NULL : &sc;
    req->xr_nslices = (qel_i32)nslices;
    for (long i = 0; i < nslices && i < XCL_MAX_SLICES; i++) {
        req->xr_slices[i].xs_start = 0x1000 + (qel_u64)(i * blocks);
        req->xr_slices[i].xs_blocks = (qel_u32)blocks;
    }
    req->xr_resid_start = 0x1000 + (qel_u64)(nslices * blocks);
    req->xr_resid_blocks = (qel_u64)resid;
    req->xr_cs = &cs;
    req->xr_lun = &lun;

    xcl_completed_len = -1;
    t = qel_thread_create(xcl_worker, req);
    qel_thread_join(t, NULL);

    sense = flags & XR_BACKGROUND ? cs.xcs_sense : sc.sc_sense;
    qelhost_printf(
        "xcopy: run answer=%d rsp=0x%x sense=%02x/%02x/%02x cs=%u/0x%x removed=%ld reads=%d/%d "
        "tags=%d handles=%ld\n",
        xcl_completed_len, sc.sc_rsp_status, sense[2], sense[12], sense[13], cs.xcs_state, cs.xcs_status,
        qelhost_called("sdt_copy_status_remove") - removed_before, vio_reads_granted - granted,
        vio_reads_completed - completed, vio_tags_out, qelhost_called("scsi_handleid_release") - handles_before);
    return qelhost_allocs(XCL_REQ_SIZE);
}

/* ---- Port firmware ---- */

extern int dma_live, mpt_handshakes, mpt_handshake_rc, mpt_reply_status, mpt_reply_loginfo, mpt_reply_short;
extern unsigned int dma_last_gfp;
extern qel_u8 mpt_last_request[];
extern int mpt_last_request_bytes;

/* Loads the firmware image of one port whose controller reports `size`
 * bytes, with the controller answering status, log information and an
 * image short by `short_by` bytes, or the hand-shake failing with hs_rc.
 * The port keeps its image from one call to the next. */
HOST_FN long qelhost_mpt_upload(long size, long status, long loginfo, long short_by, long hs_rc) {
    static struct pci_dev pdev = {0x10, 0, {0xFFFFFFFFULL}};
    static mpt_port_t port = {"ioc0", 0, 0, NULL, 0, &pdev};
    int rc;

    if (!port.mp_cached_fw) port.mp_fw_image_size = (qel_u32)size;
    mpt_reply_status = (int)status;
    mpt_reply_loginfo = (int)loginfo;
    mpt_reply_short = (int)short_by;
    mpt_handshake_rc = (int)hs_rc;
    rc = do_upload(&port, 1);
    qelhost_printf("mpt: upload rc=%d cached=%s handshakes=%d dma_live=%d gfp=0x%x\n", rc,
                   port.mp_cached_fw ? "yes" : "no", mpt_handshakes, dma_live, dma_last_gfp);
    return rc;
}

/* Prints the bytes of the last request sent to a controller. */
HOST_FN long qelhost_mpt_request(void) {
    char line[3 * 64 + 1];
    int n = mpt_last_request_bytes < 64 ? mpt_last_request_bytes : 64;

    for (int i = 0; i < n; i++) snprintf(line + 3 * i, 4, " %02x", mpt_last_request[i]);
    line[3 * n] = 0;
    qelhost_printf("mpt: request%s\n", line);
    return n;
}

/* ---- Volume reads and LD I/O ---- */

extern int vio_pagearr_live, vio_async_live, vio_ldio_fail_at, vio_ldio_issued;
extern __thread volreq_t *vio_thr_volreq;
long vio_reap(void);
cmp_t **vio_driver_pages(qel_u64 start, qel_u32 blocks);
void vio_driver_drop(cmp_t **pages);

/* Merges the range (start, len) with a walk's current range. */
HOST_FN long qelhost_vio_merge(long cur_start, long cur_len, long start, long len, long record) {
    snap_diff_ctx_t ctx = {(qel_u64)cur_start, (qel_u64)cur_len, (qel_i32)record, 0};
    qel_u64 s = (qel_u64)start, l = (qel_u64)len;

    cur_snap_diff_result(&ctx, &s, &l);
    qelhost_printf("vio: merge result=%lu+%lu ctx=%lu+%lu\n", (unsigned long)s, (unsigned long)l,
                   (unsigned long)ctx.sd_start, (unsigned long)ctx.sd_len);
    return (long)l;
}

static vv_hdr_t vio_volume;

/* The volume request a thread serves while it reads or writes. */
static volreq_t vio_volreq = {VOLREQ_MARK1, 0x5A, {0}, (void *)0x7100, VOLREQ_MARK2, 0};

enum {
    VP_CALLER = 0x1,    /* the caller gives its own private record */
    VP_NO_VOLREQ = 0x2, /* the thread's volume request lacks its markers */
};

/* One vio_ldio_pvio of op (1 read, 2 write) over blocks from start, with
 * the LD request number fail_at failing (0: none). */
HOST_FN long qelhost_vio_pvio(long op, long start, long blocks, long flags, long fail_at, long how) {
    static vio_data_t data;
    static vio_priv_t cpriv;
    cmp_t **pages = vio_driver_pages((qel_u64)start, (qel_u32)blocks);
    qel_u64 errblk = 0;
    int completed = 0;
    qel_u32 done;

    qel_rw_init(&vio_volume.vv_iocnt);
    vio_volume.vv_io.vv_mangler_id = 21;
    memset(&data, 0, sizeof data);
    memset(&cpriv, 0, sizeof cpriv);
    cpriv.vio_data = &data;
    vio_ldio_fail_at = (int)fail_at;
    vio_ldio_issued = 0;
    vio_volreq.vq_mark2 = how & VP_NO_VOLREQ ? 0 : VOLREQ_MARK2;
    vio_thr_volreq = &vio_volreq;
    if (flags & VIO_ASYNC) qel_rw_enter(&vio_volume.vv_iocnt, RW_READ); /* let go by the completion */
    done = vio_ldio_pvio((int)op, &vio_volume, (qel_u64)start, pages, (qel_u32)blocks, 70, (qel_u32)flags,
                         how & VP_CALLER ? &cpriv : NULL, &errblk, NULL, &completed, 0);
    vio_thr_volreq = NULL;
    if (!(flags & VIO_ASYNC)) vio_driver_drop(pages);
    vio_reap();
    qelhost_printf("vio: pvio done=%u errblk=%lu completed=%d data_complete=%u async_live=%d pages_live=%d\n", done,
                   (unsigned long)errblk, completed, data.vd_complete, vio_async_live, vio_pagearr_live);
    return done;
}

/* One part of a host read of blocks from start, of a request owned by node
 * handle `owner` (0xEE this node), with vio_flags. The volume is held for
 * I/O as the volume layer holds it; the line tells whether every hold was
 * let go in the end. */
HOST_FN long qelhost_vio_read(long start, long blocks, long vio_flags, long owner, long vv_flag, long vid_hi) {
    static vio_req_t vreq;
    vioreq_t vr;
    qel_u32 got;
    int balanced;

    qel_rw_init(&vio_volume.vv_iocnt);
    vio_volume.vv_io.vv_mangler_id = 21;
    vio_volume.vv_io.vv_flag = (qel_u32)vv_flag;
    vio_volume.vv_io.vv_vid_hi = (qel_u16)vid_hi;
    memset(&vreq, 0, sizeof vreq);
    vreq.vreq_dnhd = (qel_u8)owner;
    vreq.vreq_snhd = LOCAL_NID_VAL;
    vreq.vreq_va = (qel_u64)start;
    vreq.vreq_len = (qel_u64)blocks;
    memset(&vr, 0, sizeof vr);
    vr.vr_vreq = &vreq;
    vr.vr_vhdr = &vio_volume;
    vr.vr_va = (qel_u64)start;
    vr.vr_len = (qel_u32)blocks;
    vr.vr_flags = (qel_u32)vio_flags;
    vr.vr_prio = 70;
    vr.vr_tlh = (void *)0x7100;
    vio_thr_volreq = &vio_volreq;
    vio_volreq.vq_mark2 = VOLREQ_MARK2;

    qel_rw_enter(&vio_volume.vv_iocnt, RW_READ);
    got = vol_io_read(&vr);
    vio_thr_volreq = NULL;
    vio_reap();
    /* A read-ahead gives its hold up itself; any other read leaves it to
     * its caller. */
    if (!(vio_flags & VIO_READ_AHEAD)) qel_rw_exit(&vio_volume.vv_iocnt);
    balanced = qel_rw_try_enter(&vio_volume.vv_iocnt, RW_WRITE);
    if (balanced) qel_rw_exit(&vio_volume.vv_iocnt);
    qelhost_printf("vio: read got=%u err=0x%x owner=0x%x iocnt=%s async_live=%d pages_live=%d\n", got, vr.vr_err,
                   vreq.vreq_dnhd, balanced ? "balanced" : "held", vio_async_live, vio_pagearr_live);
    return got;
}

/* ---- Cache reads ---- */

enum {
    CR_ALIGNED = 0x1,    /* pages counted from the start block */
    CR_PGSRC = 0x2,      /* pages from a page-source record */
    CR_NO_LIST = 0x4,    /* neither a page source nor a page list */
    CR_NULL_ENTRY = 0x8, /* the page list has a hole */
};

static cm_rwait_t *cr_done_tag;
extern void *vio_last_cmp0;
extern int vio_last_aligned;

static void cr_done(cm_rwait_t *tag) {
    __atomic_store_n(&cr_done_tag, tag, __ATOMIC_RELEASE);
}

/* One asynchronous read of `blocks` from `start` into the cache, as a
 * copy or a mirror resync asks for it, waited for when it was queued. */
HOST_FN long qelhost_vio_cmread(long start, long blocks, long how) {
    static char pages[4][1];
    static vv_hdr_t vol;
    void *list[4] = {pages[0], pages[1], pages[2], pages[3]};
    struct {
        cm_pgsrc_t src;
        cm_pgent_t ent[4];
    } ps = {{4, 0}, {{pages[3], 0}, {pages[2], 0}, {pages[1], 0}, {pages[0], 0}}};
    cm_rwait_t tag;
    int qos = 0, queued;

    memset(&tag, 0, sizeof tag);
    if (how & CR_NULL_ENTRY) list[1] = NULL;
    __atomic_store_n(&cr_done_tag, NULL, __ATOMIC_RELAXED);
    vio_last_cmp0 = NULL;
    queued =
        bdev_vvolcm_async(1, &vol, (qel_u64)start, how & CR_PGSRC ? &ps.src : NULL, how & CR_NO_LIST ? NULL : list,
                          (qel_u32)blocks, cr_done, &tag, 7, vreq_src_xcopy_read, 9, how & CR_ALIGNED ? 1 : 0, &qos);
    if (queued)
        while (__atomic_load_n(&cr_done_tag, __ATOMIC_ACQUIRE) != &tag) qel_yield_cpu();
    qelhost_printf("cmread: queued=%d npages=%u first=%s cb=%s cmps=%s qos=%d start=%lu blocks=%lu caller=%lu/%lu\n",
                   queued, tag.cmct_npages,
                   vio_last_cmp0 == pages[0]   ? "page0"
                   : vio_last_cmp0 == pages[3] ? "page3"
                   : vio_last_cmp0             ? "?"
                                               : "-",
                   vio_last_aligned ? "aligned" : "plain", tag.cmct_cmps ? "kept" : "null", qos,
                   (unsigned long)tag.cmct_start, (unsigned long)tag.cmct_blocks, (unsigned long)tag.cmct_caller,
                   (unsigned long)tag.cmct_caller_val);
    return queued;
}
