/* XCOPY LITE: the copy worker of one request and the asynchronous read of
 * one slice into the cache. The copy itself is done by the host's
 * callbacks; the worker issues the slice reads, waits for all of them,
 * writes zeros over the residual range and answers. */
#include "evt.h"
#include "evt_text.h"
#include "evt_types.h"
#include "host258.h"
#include "kpatch.h"
#include "mirror_io.h"
#include "qel_inj.h"
#include "qel_osdep_print.h"
#include "qel_osdep_util.h"

#define SK_ABORTED_COMMAND 0x0B
#define SK_COPY_ABORTED 0x0A
#define SAM_GOOD 0
#define SAM_CHECK_CONDITION 2
#define SAM_BUSY 8
#define SAM_TASK_SET_FULL 0x28

/* The do/while form makes the macro a single statement, so it can stand in an unbraced if/else.
   Arguments are evaluated only while the debug switch is on and must therefore have no side
   effects. */
#define XCL_DEBUG(...)                                                                                  \
    do {                                                                                                \
        if (kvar_sdt_xcopy_lite_debug)                                                                  \
            evt_comp_printf(EVT_SEV_DEBUG, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, 0, 0, 0, 0, __VA_ARGS__); \
    } while (0)

/* Returns 1 once the read is queued and 0 if no request could be had, in which case nothing was
   queued and the caller must undo its own bookkeeping. Through qos_refused the caller can tell a
   refusal from another failure. */
int QEL_PATCHED(bdev_vvolcm_async)(int mode, struct vv_hdr *vol, qel_u64 start, cm_pgsrc_t *pgsrc, void **cmp_list,
                                   qel_u32 blocks, void (*cb)(cm_rwait_t *), cm_rwait_t *htag, qel_u64 caller, int src,
                                   qel_u64 caller_val, int aligned, int *qos_refused) {
    qel_u8 nid = LOCAL_NID_VAL;
    qel_u32 npages, i;
    vio_req_t *vr;

    htag->cmct_npages = 0;
    htag->cmct_start = start;
    htag->cmct_blocks = blocks;
    htag->cmct_vol = vol;
    htag->cmct_cb = cb;
    htag->cmct_caller = caller;
    htag->cmct_caller_val = caller_val;
    htag->cmct_src = (qel_u32)src;
    htag->cmct_cmps = NULL;
    init_rmt_rwait(htag);
    htag->cmct_pending = 0;

    /* The aligned form counts pages from the real start block, the other as if the range began at
       block 0. The same flag picks the completion callback below. */
    npages = aligned ? dblk_to_ncmppg(start, blocks) : dblk_to_ncmppg(0, blocks);
    /* Called where sleeping is not allowed. */
    htag->cmct_cmps = qel_alloc((int)(npages * sizeof(void *)), 0, 0);
    RC_ASSERT_AT(htag->cmct_cmps != NULL, "rmt_vio", 9077);
    htag->cmct_npages = npages;
    /* A page source takes precedence and cmp_list is then ignored. Without one, the list must hold
       at least npages entries, none of them null. The pointers are copied, so the wait record has
       an array separate from the caller's. */
    if (pgsrc) {
        for (i = 0; i < npages; i++) htag->cmct_cmps[i] = pgsrc->ps_ent[i].pe_cmp;
    } else {
        RC_ASSERT_AT(cmp_list != NULL, "rmt_vio", 9085);
        for (i = 0; i < npages; i++) {
            RC_ASSERT_AT(cmp_list[i] != NULL, "rmt_vio", 9088);
            htag->cmct_cmps[i] = cmp_list[i];
        }
    }

    vr = get_vio_req_qos(htag, mode, drq_prio_normal, caller, *(const qel_u64 *)vol, start, blocks, src,
                         aligned ? align_cmp_vio_cb : cmp_vio_cb, &nid, 0, 0, 0, qos_refused);
    if (!vr) {
        qel_free(htag->cmct_cmps, (int)(npages * sizeof(void *)));
        /* The wait record must not lead anyone to the freed array. */
        htag->cmct_cmps = NULL;
        return 0;
    }
    /* From here the read can complete at any time, even before this function returns, so the wait
       record is not touched again. */
    enque_vio_req(vr);
    return 1;
}

/* The port of a command as node:slot:port; a command without a port, and a
 * background copy, print as 253:-7:-8. */
static void port_triple(qel_u16 lpid, int *node, int *slot, int *port) {
    /* Tested first, because the bits of this value are not a real port. Other ids split into three
       fields: 0x1A3 gives node 3, slot 4, port 3. */
    if (lpid == QEL_NO_PORT) {
        *node = 253;
        *slot = -7;
        *port = -8;
        return;
    }
    *node = (lpid >> 7) & 0x7;
    *slot = (lpid >> 3) & 0xF;
    *port = lpid & 0x7;
}

static unsigned int cmnd_lun(const scsi_cmnd_t *sc) {
    /* With 0xD2 in the third byte the number is the 24 bits that follow: 0x0000D20001230000 gives
       0x123. Otherwise it is the top 16 bits: 0x0005000000000000 gives 5. */
    if (((sc->sc_lun >> 40) & 0xFF) == 0xD2) return (unsigned int)((sc->sc_lun >> 16) & 0xFFFFFF);
    return (unsigned int)(sc->sc_lun >> 48);
}

/* Records the outcome that answer later reports; a key of 0 means a status without sense data. It
   takes xr_mutex itself, so the caller must not hold it. */
static void fail_with(xcopy_lite_req_t *req, int status, int key, int asc, int ascq) {
    qel_mutex_enter(&req->xr_mutex);
    req->xr_status = (qel_u8)status;
    if (key) sdt_generate_sense(req->xr_sense, key, asc, ascq);
    qel_mutex_exit(&req->xr_mutex);
}

/* Issues the slice reads until one cannot be issued or the copy must stop. */
static void issue_slices(xcopy_lite_req_t *req, scsi_cmnd_t *sc) {
    sdt_lun_t *lun = req->xr_lun;
    int i;

    for (i = 0; i < req->xr_nslices; i++) {
        xcl_slice_t *s = &req->xr_slices[i];
        qel_u8 abort_flag, status;
        void **list;

        s->xs_npages = dblk_to_ncmppg(s->xs_start, s->xs_blocks);
        qel_mutex_enter(&lun->lu_mutex);
        /* The abort flag belongs to the LUN's mutex and the status to the request's. They are
           taken one after the other, not nested. */
        abort_flag = req->xr_cs->xcs_abort;
        qel_mutex_exit(&lun->lu_mutex);
        qel_mutex_enter(&req->xr_mutex);
        status = req->xr_status;
        qel_mutex_exit(&req->xr_mutex);
        QEL_INJ_CHECK(KIP_XCOPY_LITE_THREAD, req);

        /* Every failure inside this loop returns at once, so a status found here was set elsewhere
           while earlier reads were under way. Those reads stay outstanding; the worker waits for
           them. */
        if (status) {
            XCL_DEBUG("XCOPY LITE Copy Operation Error: 0x%X\n", status);
            return;
        }
        if (abort_flag) {
            XCL_DEBUG("XCOPY LITE Copy Operation Abort (List ID: 0x%X)\n", req->xr_cs->xcs_listid);
            fail_with(req, SAM_CHECK_CONDITION, SK_ABORTED_COMMAND, 0x4B, 0x81);
            return;
        }
        /* A background copy has no command, so only the abort flag and the status can stop it. */
        if (sc && (sc->sc_state != SC_STATE_NORMAL || sc->sc_tmf_cnt != 0)) {
            int node, slot, port;

            port_triple(sc->sc_lpid, &node, &slot, &port);
            XCL_DEBUG("XCOPY LITE [%d:%d:%d] %s, LUN %u, VV ID %d:Command aborted during processing\n", node, slot,
                      port, lun->lu_name, cmnd_lun(sc), sc->sc_vv ? sc->sc_vv->vv_io.vv_mangler_id : -1);
            fail_with(req, SAM_CHECK_CONDITION, SK_ABORTED_COMMAND, 0x4B, 0x81);
            return;
        }
        list = tag_allocate(NULL, (int)s->xs_npages, 0xCC, 0);
        if (!list) {
            XCL_DEBUG("XCOPY LITE Failed to allocate CMP list\n");
            fail_with(req, SAM_BUSY, 0, 0, 0);
            return;
        }
        s->xs_cmps = list;
        /* The slice is filled in before the read is issued, because its callback may run before
           the call returns. */
        s->xs_req = req;
        s->xs_index = i;
        qel_mutex_enter(&req->xr_mutex);
        /* Set before the read is issued: were it set afterwards, a read that had already finished
           would leave a bit nobody clears and the worker would wait forever. Slice 3 uses 0x8; the
           64-bit constant is needed for slices from 32 up. */
        req->xr_mask |= 1ULL << i;
        qel_mutex_exit(&req->xr_mutex);

        if (!QEL_PATCHED(bdev_vvolcm_async)(1, req->xr_src.xv_vv, s->xs_start, NULL, list, s->xs_blocks,
                                            vio_xcopy_lite_rd_async_cb, &s->xs_wait, 0, vreq_src_xcopy_read, 0, 0,
                                            &req->xr_qos_refused)) {
            /* No read was queued, so no callback will come: the page list and the mask bit have to
               be taken back here, or the worker's wait would not end. */
            tag_release(list, (int)s->xs_npages, 1);
            qel_mutex_enter(&req->xr_mutex);
            req->xr_mask &= ~(1ULL << i);
            qel_mutex_exit(&req->xr_mutex);
            if (req->xr_qos_refused) {
                XCL_DEBUG("XCOPY LITE Rejected by QoS %p\n", (void *)req);
                fail_with(req, SAM_TASK_SET_FULL, 0, 0, 0);
            } else {
                XCL_DEBUG("XCOPY LITE Copy read failed %p", (void *)req);
                fail_with(req, SAM_CHECK_CONDITION, SK_COPY_ABORTED, 0x0D, 0x02);
            }
            return;
        }
    }
}

static void residual_zero_write(xcopy_lite_req_t *req, scsi_cmnd_t *sc) {
    qel_u64 start = req->xr_resid_start, blocks = req->xr_resid_blocks, done;
    qel_u32 npages = 0, zeroed = 0;

    XCL_DEBUG("XCOPY LITE Residual zero write 0x%llX blocks from 0x%llX\n", (unsigned long long)blocks,
              (unsigned long long)start);
    done = bdev_vvolcm_cmp(2, req->xr_dst.xv_vv, start, sdt_write_same_zcmp, &npages, blocks, 0x3000000,
                           vreq_src_xcopy_write, &zeroed, 0, &req->xr_qos_refused);
    /* The call reports how many blocks it wrote; anything other than the full range counts as
       failure, even if part of it has been zeroed. */
    if (done == blocks) return;
    if (req->xr_qos_refused) {
        /* This message hangs on a different debug switch from the one XCL_DEBUG tests. */
        if (kvar_sdt_xcopy_debug) {
            int node, slot, port;

            port_triple(sc ? sc->sc_lpid : QEL_NO_PORT, &node, &slot, &port);
            evt_comp_printf(EVT_SEV_DEBUG, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, 0, 0, 0, 0,
                            "XCOPY [%d:%d:%d]rejected by QoS\n", node, slot, port);
        }
        fail_with(req, SAM_TASK_SET_FULL, 0, 0, 0);
    } else {
        XCL_DEBUG("XCOPY LITE Residual zero write 0x%llX/0x%llX: %u\n", (unsigned long long)start,
                  (unsigned long long)blocks, zeroed);
        fail_with(req, SAM_CHECK_CONDITION, SK_COPY_ABORTED, 0x0D, 0x02);
    }
}

static void answer(xcopy_lite_req_t *req, scsi_cmnd_t *sc) {
    sdt_lun_t *lun = req->xr_lun;
    xcopy_status_t *cs = req->xr_cs;
    qel_u8 status = req->xr_status;

    if (status == SAM_GOOD) {
        XCL_DEBUG("XCOPY LITE Copy request successfully completed: %s\n", sc ? "Foreground" : "Background");
        /* The copy status is marked finished before the command is completed, so an initiator that
           has seen the completion finds the final state. On success the entry stays on the LUN's
           list. */
        qel_mutex_enter(&lun->lu_mutex);
        cs->xcs_status = 0;
        cs->xcs_state = XCL_CS_FINISHED;
        qel_mutex_exit(&lun->lu_mutex);
        if (sc) {
            sc->sc_rsp_status = 0;
            sc->sc_port->sp_ops->po_complete(sc->sc_handle, 4, 0, 0, NULL, 0, sdt_done);
        }
        return;
    }
    if (sc) {
        XCL_DEBUG("XCOPY LITE Foreground Copy request completed with error\n");
        if (status == SAM_CHECK_CONDITION) {
            sc->sc_rsp_status = SAM_CHECK_CONDITION;
            /* Completion gets the command's own copy of the sense data, because the worker frees
               the request soon after this function returns. */
            qel_copy(sc->sc_sense, req->xr_sense, SCSI_SENSE_LEN);
            sc->sc_port->sp_ops->po_complete(sc->sc_handle, 12, 0, 0, sc->sc_sense, 0, sdt_done);
        } else {
            sdt_status(sc, status);
        }
        qel_mutex_enter(&lun->lu_mutex);
        /* A failed foreground copy has reported its error through the command, so its status entry
           is dropped. From the completion on, the command itself is no longer touched. */
        sdt_copy_status_remove(lun, cs->xcs_listid);
        qel_mutex_exit(&lun->lu_mutex);
        return;
    }
    XCL_DEBUG("XCOPY LITE Background Copy request completed with error\n");
    qel_mutex_enter(&lun->lu_mutex);
    /* With no command to answer, the error is kept in the status entry. Status, sense and state
       change under one hold of the mutex, so a reader holding it sees them together. */
    cs->xcs_status = status;
    qel_copy(cs->xcs_sense, req->xr_sense, SCSI_SENSE_LEN);
    cs->xcs_state = XCL_CS_FINISHED;
    qel_mutex_exit(&lun->lu_mutex);
}

/* Owns the request and frees it at the end. Every path, an invalid slice count included, runs
   through the same wait, answer and release steps, so an early return would leak the request and
   its three handles. */
void QEL_PATCHED(sdt_xcopy_lite_thread)(xcopy_lite_req_t *req) {
    scsi_cmnd_t *sc = NULL;
    int has_residual;

    req->xr_status = SAM_GOOD;
    qel_mutex_init(&req->xr_mutex);
    qel_cv_init(&req->xr_cv);
    req->xr_mask = 0;
    req->xr_mask2 = 0;
    if (!req->xr_background) {
        sc = req->xr_sc;
        RC_ASSERT_AT(req->xr_sc, "sdt_cmnds", 10013);
        if (sc->sc_id != SCSI_CMND_ID) qel_panic("Scsi command struct ID mismatch %p (%08x)\n", (void *)sc, sc->sc_id);
    } else {
        req->xr_sc = NULL;
    }
    XCL_DEBUG("XCOPY LITE Starting copy from %s (%u slices) from VV 0x%llX (0x%llX) to VV 0x%llX (0x%llX)\n",
              req->xr_lun->lu_name, (unsigned int)req->xr_nslices, (unsigned long long)req->xr_src.xv_id,
              (unsigned long long)req->xr_src.xv_wwn, (unsigned long long)req->xr_dst.xv_id,
              (unsigned long long)req->xr_dst.xv_wwn);

    /* Each slice's read is tracked by one bit of the 64-bit mask: a count
     * the mask cannot hold is refused before any read is issued. */
    if (req->xr_nslices < 0 || req->xr_nslices > XCL_MAX_SLICES) {
        XCL_DEBUG("XCOPY LITE Invalid slice count %d\n", req->xr_nslices);
        fail_with(req, SAM_CHECK_CONDITION, SK_COPY_ABORTED, 0x0D, 0x02);
    } else {
        issue_slices(req, sc);
    }

    qel_mutex_enter(&req->xr_mutex);
    while (req->xr_mask) qel_cv_wait(&req->xr_cv, &req->xr_mutex);
    qel_mutex_exit(&req->xr_mutex);
    /* Runs whatever the status, and before the residual range is written. */
    xcopy_lite_xfer_count_update(req);

    qel_mutex_enter(&req->xr_mutex);
    /* Decided under the mutex, which is released before the write because a failing write calls
       fail_with, and that takes it again. After a failed copy the residual range is left alone. */
    has_residual = req->xr_resid_blocks != 0 && req->xr_status == SAM_GOOD;
    qel_mutex_exit(&req->xr_mutex);
    if (has_residual) residual_zero_write(req, sc);

    answer(req, sc);
    /* The handles go only after answer, which still uses the LUN, and before the free, since they
       are reached through the request. */
    scsi_handleid_release(req->xr_lun->lu_handleid);
    scsi_handleid_release(req->xr_src.xv_handleid);
    scsi_handleid_release(req->xr_dst.xv_handleid);
    qel_free(req, XCL_REQ_SIZE);
}
