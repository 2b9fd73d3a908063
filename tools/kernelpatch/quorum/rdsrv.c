/* kpatch_quorum: the remote disk server. Requests are validated before they
 * start, and the server's worker is replaced by one that bounds the time
 * spent per batch by rdsrv_max_work_ms. */
#include "qel_krt.h"
#include "qel_osdep_print.h"
#include "qel_osdep_util.h"
#include "quorum.h"

/* The assertion of the list header's unlink. */
#define DLST_ASSERT(cond)                                                   \
    do {                                                                    \
        if (!(cond)) {                                                      \
            qel_print_no_evt("Assertion failed: %s\n", #cond);              \
            qel_panic("Assertion point: file: %s, line: %d\n", "dlst", 56); \
        }                                                                   \
    } while (0)

/* DLST_ASSERT prints its condition as written, before macro expansion, so this alias decides the
   name that appears in the failure text. */
#define dlst_empty(e) dlist_empty(e)

/* Unlinks and returns the first element. The caller must hold the list's lock and have checked
   that the list is not empty: on an empty list head->next is the head itself, which the assertion
   stops. */
static zr_dlist_t *dlst_rm_front(zr_dlist_t *head) {
    zr_dlist_t *elem = head->next;

    DLST_ASSERT(!dlst_empty(elem));
    elem->prev->next = elem->next;
    elem->next->prev = elem->prev;
    /* An unlinked element points to itself, which is the state the assertion above tests for. */
    elem->next = elem->prev = elem;
    return elem;
}

/* Marks the cache page tags with the blocks the request covers. */
static void fill_tags(diorq_t *drq, ld_t *ld) {
    qel_u64 start = drq->drq_offset;
    qel_u32 left = drq->drq_reqblks;

    for (qel_u32 i = 0; i < drq->drq_npages && left; i++) {
        cmp_t *t = drq->drq_tags[i];
        /* For start 40 and 60 blocks, the first page has in_page 8, k 24, offset 32 and mask
           0xFFFFFF00; the second is full at offset 64; the third takes the last 4 blocks at offset
           96 with mask 0xF. */
        qel_u32 in_page = (qel_u32)(start % CMP_BLKS);
        qel_u32 k = CMP_BLKS - in_page < left ? CMP_BLKS - in_page : left;

        t->cmp_lid = ld->ld_id;
        t->cmp_loff = (qel_u32)(start - in_page);
        /* A full page is handled apart because shifting a 32-bit value by 32 is undefined in C. */
        t->cmp_dmsk = k == CMP_BLKS ? 0xFFFFFFFFu : ((1u << k) - 1) << in_page;
        start += k;
        left -= k;
    }
}

/* Takes a request already moved to rdsrv_active, and must be entered without rdsrv_mutex, which
   the first call locks. A refused request ends through rdsrv_end; an accepted one is only started
   here, and its callbacks or the reply to its message carry it on. */
void QEL_PATCHED(rdsrv_process)(rdsrv_req_t *req) {
    diorq_t *drq = &req->rr_diorq;
    rdsrv_msg_t *msg = &req->rr_msg;
    ld_t *ld = 0;
    qel_u64 pages;
    qel_u8 owner;

    /* Set to 1 once the patch's worker exists; under a fixed symbol-table
     * name, so the patch's tables can list it. */
    static int rdsrv_patched __asm__("rdsrv_patched.0") __attribute__((used));
    int unclaimed = 0;

    /* The first request starts the patch's worker and retires the host's.
     * The flag is claimed before the thread is created, so callers racing
     * on their first request start one worker between them; a failed
     * creation gives it back for the next request to try again. */
    if (!__atomic_load_n(&rdsrv_patched, __ATOMIC_ACQUIRE) &&
        __atomic_compare_exchange_n(&rdsrv_patched, &unclaimed, 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        /* The thread starts at the host's rdsrv_work entry, which leads to the replacement while
           the patch is in. The replacement does not test rdsrv_exit, so setting it below does not
           stop the new worker. */
        if (qel_thread_create(rdsrv_work, 0)) {
            qel_mutex_enter(&rdsrv_mutex);
            rdsrv_exit = 1;
            qel_cv_signal(&rdsrv_condvar);
            qel_mutex_exit(&rdsrv_mutex);
        } else {
            __atomic_store_n(&rdsrv_patched, 0, __ATOMIC_RELEASE);
        }
    }
    /* Cleared before the checks, because a refused request reaches rdsrv_end without any mirroring
       context having been set up. */
    req->rr_mirror = 0;

    if (msg->rm_op != DO_READ && msg->rm_op != DO_WRITE) {
        rdsrv_end(req, TE_INVALID, 0);
        return;
    }
    if (msg->rm_count == 0) {
        rdsrv_end(req, TE_INVALID, 0);
        return;
    }
    pages = dblk_to_ncmppg(msg->rm_start, msg->rm_count);
    /* rr_tags has room for RDSRV_MAX_PAGES entries, so a larger request must be refused before
       tags are allocated into it. */
    if (pages > RDSRV_MAX_PAGES) {
        rdsrv_end(req, TE_INVALID, 0);
        return;
    }

    switch (drq->drq_type) {
        case drq_pd_io: {
            status_t r = pdio_validate(drq);
            if (r) {
                rdsrv_end(req, r, 0);
                return;
            }
            break;
        }
        case drq_ld_io: {
            qel_u64 size;

            ld = ld_hold_ld_remoteio(drq, 1);
            if (!ld) {
                rdsrv_end(req, TE_INVALID, 0);
                return;
            }
            size = ld_blocks(ld);
            /* Testing the offset first keeps the unsigned subtraction from wrapping. With 1000
               blocks and offset 990, 10 blocks remain, so a request for 20 is refused. */
            if (size <= drq->drq_offset || size - drq->drq_offset < drq->drq_reqblks) {
                ld_release_remoteio(ld);
                rdsrv_end(req, TE_INVALID, 0);
                return;
            }
            /* The disk exists but this node does not serve it remotely, so the answer is TE_RETRY
               rather than TE_INVALID. As above, the hold is released before the request ends. */
            if ((ld->ld_flags & LD_F_NOREMOTE) || ld->ld_owner != cluster_my_node_id()) {
                ld_release_remoteio(ld);
                rdsrv_end(req, TE_RETRY, 0);
                return;
            }
            break;
        }
        /* These types leave ld null, which later skips the disk's queue, the tag marking and the
           mirroring setup. */
        case drq_dg_io:
        case drq_ip_io:
        case drq_fcrc_io:
            break;
        default:
            qel_panic("rdsrv_process:  That type (%d) is invalid.", drq->drq_type);
    }

    owner = (drq->drq_type == drq_pd_io || drq->drq_type == drq_ld_io || drq->drq_type == drq_dg_io)
                ? req->rr_reply.za_node
                : 0xCC;
    tag_allocate(req->rr_tags, (qel_u32)pages, owner, 0);

    drq->drq_npages = (qel_u32)pages;
    req->rr_cb.cb_total = 1;
    req->rr_cb.cb_remaining = 1;
    req->rr_cb.cb_flags = 0;
    req->rr_cb.cb_error = 0;
    req->rr_cb.cb_logged = 0;
    /* Leads from the completion block back to the whole request, since the callback is handed only
       the block. */
    req->rr_cb.cb_local = req;
    req->rr_cb.cb_func = rdsrv_iodn;
    drq->drq_tags = req->rr_tags;
    drq->drq_cb = &req->rr_cb;
    drq->drq_prio = drq_prio_normal;

    if (ld) {
        ldio_canq_setup(ld, drq);
        /* The request may be queued here and run later, so its completion block, tags and priority
           have to be in place before this call. */
        if (ldio_canq(ld, drq) == 0) return; /* queued: the disk's queue carries it out */
        fill_tags(drq, ld);
    }

    if (drq->drq_op == DO_READ) {
        rdccs_t *rc = rdccs_fillin(&req->rr_reply, drq, (qel_u32)pages, &req->rr_rdcc);

        /* Set before any I/O is issued, because a read may complete before the issuing call
           returns. */
        rc->rc_func = rdsrv_cpdn;
        rc->rc_arg = req;
        switch (drq->drq_type) {
            case drq_pd_io:
                pdio_local(drq);
                break;
            case drq_ld_io:
                drq_split(drq, ld->ld_split, 1, ldio_issue_local);
                break;
            case drq_dg_io:
                drq_done(drq, 0, drq->drq_reqblks);
                break;
            case drq_ip_io:
                ipio_local(drq);
                break;
            case drq_fcrc_io:
                fcrc_io_local(drq);
                break;
            default:
                qel_panic("rdsrv_process:  The type changed!");
        }
        return;
    }

    /* The check at the top looked at the message's rm_op; drq_op is a separate field, so it is
       tested before the request is treated as a write. */
    if (drq->drq_op != DO_WRITE) {
        qel_print_no_evt("Assertion failed: %s\n", "drq->drq_op == DO_WRITE");
        qel_panic("Assertion point: file: %s, line: %d\n", "diorq", 2553);
    }
    if (ld) {
        qel_u32 raid = ld->ld_raid & LD_RAID_MASK;

        if ((raid == LD_RAID_5 || raid == LD_RAID_6) && !(drq->drq_flags & DRQ_F_NOFILL))
            ldr_remote_fillin(drq, &req->rr_reply);
        req->rr_mirror = ldio_remote_setup_mirroring(drq, ld, &req->rr_reply);
    }
    {
        /* A write issues no disk I/O in this function. It sends the requesting node a message that
           describes the transfer and carries that node's own cookie, with req passed along for the
           later steps. */
        zmbuf_t *mb = zorn_get_64xn_mbuf(RDSRV_WRCPY_MSG, 4, 0);

        mb->mb_cookie = msg->rm_cookie;
        mb->mb_type = RDSRV_WRCPY_MSG;
        lmzr_fillin(drq, mb->mb_area);
        if (qel_log_level == 0)
            impl_qel_log(QEL_LOG_WRCPY_BEG, drq, drq->drq_id, drq->drq_op, drq->drq_offset, drq->drq_reqblks,
                         (qel_u64)(qel_i64)drq->drq_status, 0);
        drq->drq_flags &= ~DRQ_F_LOGGED;
        zorn_send_request_incn(&req->rr_reply, mb, req, 0);
    }
}

int QEL_PATCHED(rdsrv_work)(void *arg) {
    (void)arg;
    qel_set_thread_high_priority();
    for (;;) {
        /* The mutex covers both the test and the wait, so a request queued under it in between
           cannot be missed. It stays held into rdsrv_process_requests, which releases it, so the
           loop locks it afresh each time. */
        qel_mutex_enter(&rdsrv_mutex);
        while (dlist_empty(&rdsrv_list)) qel_cv_wait(&rdsrv_condvar, &rdsrv_mutex);
        rdsrv_process_requests();
    }
    return 0;
}

/* Called with rdsrv_mutex held; returns with it released. */
void rdsrv_process_requests(void) {
    qel_u64 start = qel_sftick();
    /* Read once per batch, so a new rdsrv_max_work_ms takes effect from the next batch. At 50 ms,
       with requests of 20 ms each, the batch stops after the third, at 60 ms. */
    qel_u64 budget = qel_ms_to_sftick(rdsrv_max_work_ms);

    while (!dlist_empty(&rdsrv_list)) {
        zr_dlist_t *e = dlst_rm_front(&rdsrv_list);

        /* Moved to the active list under the same lock that took it off the waiting list, so other
           holders of the mutex see it on one list or the other. */
        dlist_add_back(&rdsrv_active, e);
        qel_mutex_exit(&rdsrv_mutex);
        rdsrv_process(dlist_entry(e, rdsrv_req_t, rr_link));
        /* Tested after a request, not before, so even a zero budget handles one per batch. The
           mutex is already released here; requests still waiting stay on rdsrv_list, and the
           worker finds them without sleeping. */
        if (qel_sftick() - start >= budget) {
            qel_yield_cpu();
            return;
        }
        qel_mutex_enter(&rdsrv_mutex);
    }
    qel_mutex_exit(&rdsrv_mutex);
}
