/* The volume read path: one part of a host read served from the cache, the
 * node's own logical disks or the owning node; the cache pages of a range
 * turned into batches of logical-disk requests; and the range merging of
 * the snapshot difference walk. */
#include "host258.h"
#include "kpatch.h"
#include "mirror_io.h"
#include "qel_inj.h"
#include "qel_krt.h"
#include "qel_osdep_print.h"

/* Takes a pointer, so each test in vol_io_read rereads vr_err and sees an error that a callee
   stored through the request. */
#define E_NO_ERR(e) (*(e) == 0)
#define IS_DBLK32(b) ((b) <= 0xFFFFFFFFull)

/* Timing statistics. */
#define TSC_LD_READ 1
#define TSC_VOL_READ 3
#define TSC_NAME_CMP 0x10
#define TSC_ANON_CMP 0x11
#define TSC_FAST_READ 0x12
#define TSC_RMT_READ 0x13
#define TSC_LD_WRITE 0x2F

static inline qel_u64 tsc_now(void) {
    return __builtin_ia32_rdtsc();
}

/* The caller takes t0 whether or not statistics run; xtsc_running is looked at only here, when the
   interval ends. */
static inline void tsc_note(int id, qel_u64 t0) {
    if (xtsc_running) tsc_stat(id, t0);
}

/* A trace with the request's handle is written at level 3 and below;
 * without one, only at `bare_level` and below. */
static void trace(int point, const void *tlh, int bare_level, qel_u64 a1, qel_u64 a2, qel_u64 a3, qel_u64 a4,
                  qel_u64 a5, qel_u64 a6) {
    /* At level 4, a point with bare_level 4 is written when tlh is NULL but not when a handle is
       given, because a handle fixes the limit at 3. */
    if (qel_log_level <= (tlh ? 3 : bare_level)) impl_qel_log(point, tlh, a1, a2, a3, a4, a5, a6);
}

/* Orders the recorded range and the new one by start and joins them if they overlap or touch: 100
   long 50 with 150 long 20 gives 100 long 70. If a gap separates them, the lower range alone is
   returned. A recorded length of 0 means there is no current range. */
void QEL_PATCHED(cur_snap_diff_result)(snap_diff_ctx_t *ctx, qel_u64 *start, qel_u64 *len) {
    if (ctx->sd_len != 0) {
        qel_u64 lo_s = ctx->sd_start, lo_l = ctx->sd_len, hi_s = *start, hi_l = *len;

        if (hi_s < lo_s) {
            lo_s = *start;
            lo_l = *len;
            hi_s = ctx->sd_start;
            hi_l = ctx->sd_len;
        }
        if (hi_s <= lo_s + lo_l) {
            /* The later end wins, because the range that starts higher may lie wholly inside the
               lower one: 100 long 50 with 110 long 10 must still end at 150. */
            qel_u64 end = lo_s + lo_l > hi_s + hi_l ? lo_s + lo_l : hi_s + hi_l;

            lo_l = end - lo_s;
        }
        *start = lo_s;
        *len = lo_l;
    }
    /* With no current range the new range stands as it is. */
    if (ctx->sd_record) {
        /* Recording the result makes it the current range for the next call, so a run of adjacent
           ranges grows step by step. Without sd_record the context is left untouched. */
        ctx->sd_start = *start;
        ctx->sd_len = *len;
    }
}

/* Walks the pages of the range, gathers disk requests into one array and starts them whenever the
   array is full or the range ends. A synchronous call waits for each batch and reuses the array,
   so it covers the whole range unless a batch fails. An asynchronous call without VIO_PRIVDATA
   returns after its first started batch, and the result may then be less than blocks. */
qel_u32 QEL_PATCHED(vio_ldio_pvio)(int op, vv_hdr_t *vhdr, qel_u64 start, cmp_t **opvio, qel_u32 blocks, int prio,
                                   qel_u32 flags, vio_priv_t *cpriv, qel_u64 *errblk, qel_u32 *tlimit_cap,
                                   int *completed, qel_u64 extra) {
    const int sync = !(flags & (VIO_ASYNC | VIO_PRIVDATA));
    volreq_t *vq = qel_get_vio_thr_volreq();
    const void *tlh;
    vio_priv_t lpriv, *ppriv;
    diocb_t ldcb, *dcb;
    diorq_t *start_dio, *end_dio, *pdio;
    cmp_t **curpvio = opvio, **lastpvio;
    qel_u32 tlimit, off = (qel_u32)(start % DPG_SZ), left = blocks, len = 0;
    qel_u32 total = 0;  /* blocks of the pages in the open batch */
    qel_u32 walked = 0; /* blocks of the pages walked */
    qel_u32 done = 0, lid = NODSK, run_flags;
    int last_chunk = 0, failed = 0;

    /* The thread's request is used only if both marks match. Otherwise the traces go out without a
       handle and drq_vrb is 0. */
    if (vq && (vq->vq_mark1 != VOLREQ_MARK1 || vq->vq_mark2 != VOLREQ_MARK2)) vq = NULL;
    tlh = vq ? vq->vq_tlh : NULL;
    trace(TLG_VIO_LDIO_PVIO, tlh, 4, (qel_u64)op, (qel_u64)(qel_i64)vhdr->vv_io.vv_mangler_id, start, blocks, flags,
          (qel_u64)(qel_i64)prio);
    drq_verify_prio(prio);
    alloc_diorq(&start_dio, &end_dio);
    pdio = start_dio;
    /* One past the last page, rounding up: an offset of DPG_SZ - 1 with 2 blocks touches 2 pages.
       Zero blocks is handled apart, since a nonzero offset would otherwise still count one page. */
    lastpvio = opvio + (blocks ? (off + blocks + DPG_SZ - 1) / DPG_SZ : 0);

    /* A synchronous call waits before it returns, so its control blocks may live on the stack. An
       asynchronous one needs allocated blocks that outlive this frame. With VIO_PRIVDATA the
       caller must pass cpriv with vio_data set, as both are dereferenced here. */
    if (sync) {
        ppriv = cpriv ? cpriv : &lpriv;
        dcb = &ldcb;
        tlimit = op == LDIO_READ ? vio_syncr_timelimit : vio_syncw_timelimit;
    } else {
        dcb = alloc_diocb();
        if (flags & VIO_PRIVDATA) {
            ppriv = cpriv;
            ppriv->vio_data->vd_dcb = dcb;
        } else {
            ppriv = alloc_vio_priv();
        }
        tlimit = flags & VIO_REC_TLIMIT ? vio_rec_timelimit : vio_flush_timelimit;
    }
    /* The caller's cap can only shorten the time limit, not extend it. */
    if (tlimit_cap && *tlimit_cap < tlimit) tlimit = *tlimit_cap;

    ppriv->vio_vhdr = vhdr;
    ppriv->vio_dio = start_dio;
    ppriv->vio_pages = opvio;
    ppriv->vio_start = start;
    ppriv->vio_blocks = blocks;
    /* lpriv is uninitialised stack memory, so the pointer must be cleared before the test of
       vio_data near the end. */
    if (!cpriv) ppriv->vio_data = NULL;
    qel_mutex_init(&ppriv->vio_mtx);
    qel_cv_init(&ppriv->vio_cv);
    ppriv->vio_nwait = -1;
    ppriv->vio_debug = 0;
    drq_dcb_init(dcb, vol_ldio_cb, ppriv, 0);
    dcb->dcb_flags = (qel_u8)flags;

    if (!sync) {
        run_flags = DRQ_ASYNC;
        if (op == LDIO_WRITE && vio_ld_enable_qlimit && !(flags & VIO_NO_QLIMIT)) run_flags = DRQ_ASYNC_QLIMIT;
    } else {
        run_flags = flags & VIO_PRIVDATA ? 0 : DRQ_SYNC;
    }
    if (flags & VIO_DRQ_400) run_flags |= 0x400;
    if (flags & VIO_DRQ_80) run_flags |= 0x80;

    while (left > 0) {
        qel_u32 poff, plen;

        QEL_ASSERT(curpvio >= opvio && curpvio < lastpvio);
        /* Only the first page can start at an offset; off is cleared after it. The last page may
           be cut short by left. */
        len = DPG_SZ - off < left ? DPG_SZ - off : left;
        if (vio_enable_df) cmp_add_to_vv_ldio_wait_list(*curpvio, op, flags, len, off, vhdr);
        if (curpvio + 1 == lastpvio) {
            last_chunk++;
            QEL_ASSERT(last_chunk <= 1);
        }
        /* One page may map to several disk extents. Each turn handles the clen blocks that
           chk_cmp_vblk reports and goes on behind them until the page's share is covered. */
        for (poff = off, plen = len; plen > 0;) {
            qel_u64 ld_start = 0, ld_end = 0;
            qel_u32 caller_off = 0, invlen = 0, clen;
            void *tags = NULL;
            int skip = 0;

            clen = chk_cmp_vblk(vhdr, curpvio, poff, plen, op, &lid, &ld_start, &ld_end, &caller_off, &invlen, &tags,
                                &skip);
            QEL_ASSERT(clen >= invlen);
            if (clen > plen) QEL_ASSERT(clen == DPG_SZ);
            /* Blocks without a disk, or marked to skip, get no request but still count in total
               and walked below. */
            if (lid != NODSK && !skip) {
                QEL_ASSERT(pdio >= start_dio && pdio <= end_dio);
                drq_init(pdio, op, drq_ld_io, ld_start, (qel_u32)(ld_end - ld_start), dcb, prio, tlimit, extra);
                pdio->drq_vrb = vq ? vq->vq_vrb : 0;
                pdio->drq_flags |= run_flags;
                pdio->drq_caller_off = caller_off;
                pdio->drq_tags = tags;
                (*curpvio)->cmp_dio = pdio;
                dcb->dcb_total++;
                pdio++;
            }
            /* Cleared so that one extent's disk is not carried into the next lookup; the assert
               after the loop relies on it too. */
            lid = NODSK;
            if (clen >= plen) break;
            poff += clen;
            plen -= clen;
        }
        total += len;
        walked += len;
        left -= len;
        curpvio++;
        off = 0;
        /* end_dio is the last usable slot, not one past it, so the array is full once pdio has
           moved beyond it. The test comes after a whole page, so a page's requests stay in one
           batch. */
        if (pdio <= end_dio && left > 0) continue;

        /* The batch is full or the range is finished. */
        if (pdio == start_dio) {
            /* Nothing to move for these pages. */
            if (sync) done += total;
            /* A synchronous call has already counted these pages as done. An asynchronous one
               keeps them in walked and reports them with the next batch it starts. */
            total = 0;
            continue;
        }
        /* The full count must stand before the first ldio, since a request can complete while
           later ones are still being started. */
        dcb->dcb_remaining = dcb->dcb_total;
        if (sync && cpriv && curpvio == lastpvio) {
            QEL_ASSERT(ppriv->vio_data);
            ppriv->vio_data->vd_complete = 1;
            if (completed) *completed = 1;
        }
        {
            const long n = pdio - start_dio;

            for (long i = 0; i < n; i++) {
                diorq_t *d = start_dio + i;
                qel_u64 t0 = tsc_now();

                xvrfy_drq_cmp(d);
                trace(TLG_LDIO_START, tlh, 4, (qel_u64)op, d->drq_blk, d->drq_len, d->drq_flags, (qel_u64)i,
                      (qel_u64)n);
                QEL_ASSERT(ppriv->vio_nwait == -1);
                QEL_ASSERT(i > 0 || ppriv->vio_debug == 0);
                ppriv->vio_debug = 0x10;
                d->drq_volreq = vq;
                ldio(d);
                tsc_note(op == LDIO_READ ? TSC_LD_READ : TSC_LD_WRITE, t0);
            }
        }
        if (!sync) {
            /* Completion comes later; report what was handed out. */
            qel_u32 async_rblk = walked;

            /* walked also includes earlier pages that needed no request, so it must be nonzero
               here and cannot exceed the range. */
            if (async_rblk == 0 || async_rblk > blocks)
                qel_panic("1 async_rblk 0x%x, total 0x%x, len 0x%x, tlen2 0x%x\n", async_rblk, blocks, len, total);
            if (curpvio == lastpvio && async_rblk != blocks)
                qel_panic("2 async_rblk 0x%x, total 0x%x, len 0x%x, tlen2 0x%x\n", async_rblk, blocks, len, total);
            if (!(flags & VIO_PRIVDATA) || curpvio != lastpvio) return async_rblk;
            done = blocks;
            pdio = start_dio;
            break;
        }
        vol_wait_ldio(dcb);
        trace(TLG_LDIO_END, NULL, 0, (qel_u64)op, start, blocks, dcb->dcb_total, dcb->dcb_err, 0);
        /* Earlier batches count in full and the failed one only up to what fd_err_blk reports: 64
           blocks done before and 10 of this batch give 74. */
        if (dcb->dcb_err) {
            qel_u64 tmp = fd_err_blk(start_dio, total, errblk);
            qel_u32 rtotal;

            QEL_ASSERT(IS_DBLK32(tmp));
            rtotal = (qel_u32)tmp;
            QEL_ASSERT(rtotal <= total);
            done += rtotal;
            failed = 1;
            break;
        }
        done += total;
        total = 0;
        /* The same control block serves the next batch, so its request count, flags and wait state
           go back to their starting values. */
        dcb->dcb_total = 0;
        dcb->dcb_flags = (qel_u8)flags;
        ppriv->vio_nwait = -1;
        ppriv->vio_debug = 0;
        pdio = start_dio;
    }

    /* After a failure the walk stopped early and pdio still points into the batch, so these checks
       hold only for a full walk. */
    if (!failed) {
        QEL_ASSERT(curpvio == lastpvio);
        QEL_ASSERT(lid == NODSK);
        QEL_ASSERT(pdio == start_dio);
    }

    if (sync || (flags & VIO_PRIVDATA)) {
        free_diorq(start_dio);
        if (flags & VIO_PRIVDATA) free_diocb(ppriv->vio_data->vd_dcb);
    }
    if (cpriv && done == blocks && cpriv->vio_data && cpriv->vio_data->vd_complete) return done;
    /* An asynchronous call gets here only if it started no request. No completion will follow, so
       the cleanup is done now and 0 is returned. For synchronous reads the downgrade is skipped
       only when both bits of 0x10040 are set. */
    if (!sync && !(flags & VIO_PRIVDATA))
        vol_cleanup_async_ldio(vhdr, dcb, ppriv, 0, op);
    else if (sync && op == LDIO_READ && (flags & 0x10040) != 0x10040)
        vol_cmp_downgrade(vhdr, opvio, start, done);
    else if (sync && op == LDIO_WRITE)
        vol_write_mv_wc(vhdr, opvio, start, blocks, done);
    return done;
}

/* Serves the range part by part until it is finished or vr_err is set, and returns the blocks
   handed to the host. vr_err must be 0 on entry. A read-ahead makes one pass and hands nothing
   over; its paths that return 0 release vv_iocnt here, while one that was started returns with it
   still held. */
qel_u32 QEL_PATCHED(vol_io_read)(vioreq_t *vioreq) {
    vv_hdr_t *vhdr = vioreq->vr_vhdr;
    vio_req_t *vreq = vioreq->vr_vreq;
    const qel_u32 vio_flags = vioreq->vr_flags;
    const void *tlh = vioreq->vr_tlh;
    qel_u32 *err = &vioreq->vr_err;
    qel_u64 va = vioreq->vr_va, t_read = tsc_now();
    qel_u32 left = vioreq->vr_len, cerr = 0;
    int owner, local_owned;

    QEL_ASSERT(E_NO_ERR(err));
    owner = vreq->vreq_dnhd;
    (void)vv_nid2nhd(LOCAL_NID_VAL, vhdr);
    local_owned = LOCAL_NID(owner);

    if (vio_flags & VIO_READ_AHEAD) {
        if (!local_owned || (vhdr->vv_io.vv_flag & 0x1)) {
            qel_rw_exit(&vhdr->vv_iocnt);
            *err = VV_LD_RD;
            return 0;
        }
    } else if (local_owned && enable_readahead && vhdr->vv_io.vv_vid_hi && !(vio_flags & VIO_NO_RA_INVAL)) {
        vio_chk_for_rdahead(vhdr, va, left);
    }

    while (left > 0 && E_NO_ERR(err)) {
        qel_u32 tfrcnt, rlen = 0, handed, count = 0;
        cmp_t **pages = NULL;
        int async = 0, handled = 0;
        qel_u64 t0 = tsc_now();

        /* cerr is not cleared between rounds, so an error that came with usable blocks must belong
           to the last round. */
        if (cerr) qel_panic("cerr 0x%x\n", cerr);
        if (local_owned) {
            qel_u32 want = left;

            /* With cmp_name_one a part stops at the page end: 3 blocks before it with 10 left,
               want is 3. */
            if (cmp_name_one && DPG_SZ - va % DPG_SZ < want) want = (qel_u32)(DPG_SZ - va % DPG_SZ);
            tfrcnt = vio_name_rd_cmp(vioreq, va, want, &pages, &cerr);
            tsc_note(TSC_NAME_CMP, t0);
        } else {
            tfrcnt = vio_alloc_anonymous_cmp(vioreq, va, left, &pages);
            QEL_ASSERT(tfrcnt);
            tsc_note(TSC_ANON_CMP, t0);
        }
        trace(TLG_VIO_BEG_READ, tlh, 0, va, tfrcnt, left, vio_flags, (qel_u64)owner, cerr);

        if (tfrcnt == 0 || cerr == VV_ABORTED) {
            QEL_ASSERT(local_owned);
            QEL_ASSERT(!E_NO_ERR(&cerr));
            if (vio_flags & VIO_READ_AHEAD) {
                QEL_ASSERT(cerr != VV_ABORTED);
                QEL_ASSERT(tfrcnt == 0);
                qel_rw_exit(&vhdr->vv_iocnt);
                return 0;
            }
            /* An abort can come with pages already named, and these must be unlocked before
               leaving. */
            if (tfrcnt) vio_unlock_cmps(pages, tfrcnt);
            *err = cerr;
            break;
        }

        if (vio_flags & VIO_READ_AHEAD) {
            cmp_t **entry = alloc_io_entry(pages, 1);
            qel_u32 sel = VIO_TLIMIT_SEL_RA;

            QEL_INJ_CHECK(KIP_VIO_RD_LOC_BEF_RA, vioreq);
            rlen = vio_ldio_pvio(LDIO_READ, vhdr, va, entry, tfrcnt, vioreq->vr_prio, VIO_ASYNC, NULL, NULL, &sel, NULL,
                                 0);
            QEL_INJ_CHECK(KIP_VIO_RD_LOC_AFT_RA, vioreq);
            if (rlen) return rlen;
            qel_print("Zero len rd ahead \n");
            qel_rw_exit(&vhdr->vv_iocnt);
            return 0;
        }

        if (local_owned) {
            /* Only the part that ends the host request may complete later. For a request at 1000
               of 64 blocks, a part 1000 to 1032 is synchronous and one ending at 1064 may be
               asynchronous. The reference is taken before the read starts. */
            if (vol_enable_async_read && !(vio_flags & VIO_NO_ASYNC_CB) &&
                va + tfrcnt == vreq->vreq_va + vreq->vreq_len) {
                async = 1;
                vioreq->vr_async = 1;
                __atomic_add_fetch(&vreq->vreq_refcnt, 1, __ATOMIC_SEQ_CST);
            }
            t0 = tsc_now();
            QEL_INJ_CHECK(KIP_VIO_RD_LOC_BEF, vioreq);
            rlen = vio_ldio_fastrd(vioreq, va, tfrcnt, async, &count, &handled);
            QEL_INJ_CHECK(KIP_VIO_RD_LOC_AFT, vioreq);
            tsc_note(TSC_FAST_READ, t0);
            /* A short read becomes VV_LD_RD, except that type 4 volumes keep an error already set. */
            if (rlen < tfrcnt && !(!E_NO_ERR(err) && vhdr->vv_io.vv_tptype == 4)) *err = VV_LD_RD;
        } else {
            QEL_ASSERT((vio_flags & VIO_READ_AHEAD) == 0);
            QEL_ASSERT(LOCAL_NID(vioreq->vr_vreq->vreq_snhd));
            t0 = tsc_now();
            QEL_INJ_CHECK(KIP_VIO_RD_RMT_BEF, vioreq);
            rlen = vio_req_rmt_rd(vioreq, va, tfrcnt, VIO_RMT_RD_SEL, vio_flags);
            QEL_INJ_CHECK(KIP_VIO_RD_RMT_AFT, vioreq);
            tsc_note(TSC_RMT_READ, t0);
            /* The owning node went down, so ownership is looked up again and the part retried. va
               and left have not moved, so no blocks are skipped. */
            if (rlen < tfrcnt && *err == ZR_NODE_DOWN) {
                qel_u32 own_len = tfrcnt;
                int new_owner = NO_OWNER_NID, spare = 0;

                vv_owner_info(vhdr, va, &own_len, &new_owner, 0, &spare);
                QEL_ASSERT(own_len == tfrcnt);
                vreq->vreq_dnhd = (qel_u8)new_owner;
                owner = new_owner;
                *err = 0;
                /* Both the retry and the break bypass the release at the end of the round, so the
                   pages are freed here. */
                vio_free_anonymous_cmp(pages, tfrcnt);
                if (owner == NO_OWNER_NID) {
                    trace(TLG_VIO_HST_RD, tlh, 3, va, tfrcnt, (qel_u64)owner, ZR_NODE_DOWN, 0, 0);
                    *err = VV_LD_RD;
                    break;
                }
                /* This node owns the range now: the round is redone here. */
                local_owned = LOCAL_NID(owner);
                continue;
            }
        }

        /* When handled is set, the fast read has already dealt with the host side and left the
           block count in count. */
        if (handled) {
            handed = count;
        } else {
            handed = vol_cmp_rd_vhost(vioreq, va, tfrcnt, rlen, async);
        }
        if (!E_NO_ERR(err) && rlen == tfrcnt && handed == tfrcnt) {
            QEL_ASSERT((va + rlen) != (vioreq->vr_vreq->vreq_va + vioreq->vr_vreq->vreq_len));
            (void)vol_cmp_rd_vhost(vioreq, va, tfrcnt, 0, async);
        }

        /* Pages are released by how they were obtained: anonymous ones are freed, named ones
           invalidated or unlocked. An asynchronous part is not unlocked here. */
        if (!local_owned)
            vio_free_anonymous_cmp(pages, tfrcnt);
        else if (vio_flags & VIO_NO_RA_INVAL)
            vio_inval_cmps(pages, tfrcnt);
        else if (!async)
            vio_unlock_cmps(pages, tfrcnt);

        trace(TLG_VIO_END_READ, tlh, 0, va, rlen, handed, tfrcnt, *err, 0);
        va += handed;
        left -= handed;
        /* The host took less than was read. With 16 read and 12 handed over, the 12 still count in
           the result, and VV_HST_RD replaces any earlier error. */
        if (handed < rlen) {
            *err = VV_HST_RD;
            trace(TLG_VIO_HST_RD2, tlh, 3, va, rlen, handed, 0, 0, 0);
            break;
        }
        /* Without progress the next round would repeat the same part, so the loop ends even if no
           error is set. */
        if (handed == 0) break;
    }
    tsc_note(TSC_VOL_READ, t_read);
    return vioreq->vr_len - left;
}
