/* kpatch_mirror, secondary side of remote copy: taking in received mirror
 * packets, the hash of the mirror-request tables and the cleanup thread
 * that expires old requests.
 *
 * Lock order: rmt_ticket_rw (read), the volume's mirror-queue lock (read;
 * only the cleanup thread upgrades it, to remove requests), the queue's
 * mutex. */
#include "rc_patch.h"

/* Set while the outstanding I/O is over its limit (the release's
 * function-local static of add_mirror_packet). */
extern int over_outstanding_host __asm__("over_outstanding.0");

#define RX_FN "add_mirror_packet"
#define RX_UNIT "rmt_mirror"

/* Packet flags (field 0x04). */
#define PF_RESTART 0x0002
/* PF_RESTART and PF_DATA are tested in the packet's flags and in htag_flags alike, so each bit
   must mean the same in both. */
#define PF_DATA 0x0010
#define PF_CSS 0x2000
/* Tag flag: the write belongs to an ordered set. */
#define TAG_ORDERED 0x1000
/* rm_config: remote copy is being torn down. */
#define RMC_SHUTDOWN 0x2000

/* Bits of rx.held, set right after each lock is taken, in lock order. */
enum { HELD_TKT = 1, HELD_Q = 2, HELD_MTX = 4 };

/* One packet on its way in. */
struct rx {
    rm_hdr_t *hdr;
    rm_bufflist_t *bufflist;
    rm_link_t *link;
    /* Stays NULL until rmt_ticket_rw is held; the HELD_Q and HELD_MTX bits may be set only once it
       points to a queue. */
    rm_mirror_q_t *q;
    int held;
    qel_u32 tick, vid;
    qel_u16 flags, subseq;
};

/* Unlocks in the reverse of the lock order and clears held, so a second call does nothing and a
   path that gave up the mutex early can still end here. */
static void rx_release(struct rx *p) {
    if (p->held & HELD_MTX) qel_mutex_exit(&p->q->rmq_mtx);
    if (p->held & HELD_Q) qel_rw_exit(&p->q->rmq_rw);
    if (p->held & HELD_TKT) qel_rw_exit(&rmt_ticket_rw);
    p->held = 0;
}

/* Releases the locks held and frees the packet's buffers. */
static void rx_drop(struct rx *p) {
    /* Meant for a packet whose buffers no tag has taken yet; after rx_start or rm_add_htag_data
       they belong to the request. */
    rx_release(p);
    rm_rmt_free_bufflist(p->bufflist);
}

/* Answers the packet on its link; line is where the release asserts that a
 * reply request could be had. */
static void rx_reply(struct rx *p, int line, int status, int with_error, int error) {
    rm_rreq_t *rreq = rm_freelist_get(&free_rreqs);
    RC_ASSERT_AT(rreq != NULL, RX_UNIT, line);
    /* The reply gets its own copy of the header. The packet's buffers are left alone, so the
       caller still has to free them. */
    rreq->rr_hdr = rm_hdr_duplicate(p->hdr);
    rm_hdr_set_flag(rreq->rr_hdr, 4);
    rm_hdr_set_field_value(rreq->rr_hdr, 0x07, (qel_u64)status);
    if (with_error) rm_hdr_set_field_value(rreq->rr_hdr, 0x28, (qel_u64)error);
    rreq->rr_ts = xtsc_running ? qel_cputicks() : 0;
    queue_enque(&p->link->lk_replyq, rreq);
}

/* Answers a packet that this node refuses, with a debug event. */
static void rx_refuse(struct rx *p, int failover) {
    /* Runs with the locks already released and looks the volume up afresh: one that has gone since
       the caller's lookup is answered with status 2 and RM_NO_VV instead of status 4. */
    vv_hdr_t *vhdr = mvid2vhdr(p->vid);
    const char *fmt;
    int status = 4, error;
    if (!vhdr) {
        rx_reply(p, 752, 2, 1, RM_NO_VV);
        evt_comp_printf(EVT_SEV_DEBUG, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, 0, 0, 0, 0,
                        "%s: no matching volume for vid %d\n", RX_FN, (int)p->vid);
        return;
    }
    if (!rcopy_is_secondary(vhdr)) {
        error = RM_VV_NOT_SEC;
        fmt = "%s: Volume %s is not configured as secondary\n";
    } else if (failover) {
        error = RM_VV_NOT_SEC;
        fmt = "%s: Volume %s is in the process of automatic failover\n";
    } else {
        /* What remains is a secondary volume that has no mirror queue or whose rmq_state is 1. */
        error = RM_STOPPED_VV;
        fmt = "%s: Volume %s is stopped\n";
    }
    rx_reply(p, 752, status, 1, error);
    evt_comp_printf(EVT_SEV_DEBUG, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, 0, 0, 0, 0, fmt, RX_FN, vhdr->vv_name);
}

/* (Re)starts a request for this packet: a fresh tag takes the buffers. */
static void rx_start(struct rx *p, rm_mreq_t *curr, vv_rm_target_info_t *target) {
    /* Serves new and restarted requests alike, hence the reset of all progress marks. Tick,
       subsequence, arrival time and place in the table are not touched, so a restarted request
       keeps its original age for the cleanup thread. An old tag must be freed beforehand, because
       mreq_htag is overwritten. */
    curr->mreq_started = 0;
    curr->mreq_applying = 0;
    curr->mreq_subset = 0;
    curr->mreq_acked = 0;
    curr->mreq_ack_status = 0;
    rm_htag_t *tag = rm_new_htag(p->hdr, curr, p->bufflist);
    tag->target = p->link;
    curr->mreq_htag = tag;
    curr->mreq_target = target;
    curr->mreq_flags = 0;
    curr->mreq_prio = tag->htag_prio;
    tag->htag_groupID = target->rm_groupID;
    if (p->flags & PF_CSS) {
        rm_hdr_t *sub = rm_hdr_get_subheader(p->hdr, 0x0F);
        if (!sub) sub = p->hdr;
        rm_hdr_get_field(sub, 0x703, curr->mreq_css, sizeof curr->mreq_css);
        qel_print("%s: Async CSS request received with ID %d\n", RX_FN, (int)rm_hdr_get_field_u32(sub, 0x702));
        qel_print("%s: set ASYNC_ORDER_CSS for tick %x\n", RX_FN, p->tick);
        curr->mreq_flags |= ASYNC_ORDER_CSS;
    }
}

/* Hands a request whose data is all in to its ordered set or to the
 * completion; returns with every lock released. */
static void rx_complete(struct rx *p, rm_mreq_t *curr) {
    rm_htag_t *tag = curr->mreq_htag;
    /* With 3 expected and 2 received the request just stays in the table; the packet that brings
       the count to 3 passes. A queue in any state but 0 keeps even a full request from going on. */
    if (tag->htag_received < tag->htag_expected || p->q->rmq_state != 0) {
        rx_release(p);
        return;
    }
    if (((tag->htag_flags & TAG_ORDERED) || (p->flags & PF_CSS)) && tag->htag_subset) {
        if (curr->mreq_target->vvrm_stopping) {
            rx_release(p);
            return;
        }
        /* Set before the mutex is dropped: timeout_queue checks it under that mutex and leaves
           such a request alone. The queue lock stays held for reading during the call, which also
           keeps the cleanup thread from upgrading. */
        curr->mreq_subset = 1;
        qel_mutex_exit(&p->q->rmq_mtx);
        p->held &= ~HELD_MTX;
        sssm_add_io_to_subset(curr);
        rx_release(p);
        return;
    }
    tag->htag_pending = 0;
    /* Called with all three locks held, and they must still be held on return, since rx_release
       drops them afterwards. */
    process_complete_ticket_req(curr);
    rx_release(p);
}

/* A packet for a request already in the table. Returns 1 when the request
 * is to be (re)started, 0 when the packet has been dealt with. */
static int rx_existing(struct rx *p, rm_mreq_t *curr) {
    if (curr->mreq_acked) {
        if (p->flags & PF_RESTART) {
            /* The acknowledged write is sent again from its start: its old
             * tag and buffers go before the new tag is built. */
            if (curr->mreq_htag) {
                rm_free_htag(curr->mreq_htag);
                curr->mreq_htag = NULL;
            }
            /* A return of 1 leaves every lock held and the buffers unclaimed, as rx_start needs
               them. */
            return 1;
        }
        int no_resend = 0;
        QEL_INJ_CHECK(KIP_RCOPY_RESEND_ACK, &no_resend);
        if (no_resend == 1) {
            qel_print("Not resending ACK\n");
            rx_drop(p);
            return 0;
        }
        /* Copied while the mutex still protects the request; curr is not used after the mutex is
           released. */
        int status = curr->mreq_ack_status;
        qel_mutex_exit(&p->q->rmq_mtx);
        p->held &= ~HELD_MTX;
        rx_reply(p, 865, status, 0, 0);
        if (qel_rmm_log_level & 0x10)
            impl_qel_log(RMM_RMT_REXMIT_ACK, NULL, rm_hdr_get_field_u32(p->hdr, 0x20), p->tick, p->flags,
                         rm_hdr_get_field_u64(p->hdr, 0x23), rm_hdr_get_field_u64(p->hdr, 0x24), 0);
        rx_drop(p);
        return 0;
    }
    /* The data is already being applied, so a repeat is dropped without an answer. */
    if (curr->mreq_applying) {
        rx_drop(p);
        return 0;
    }
    rm_htag_t *tag = curr->mreq_htag;
    qel_u16 f = tag->htag_flags;
    /* Comes before the restart tests, so a PF_DATA packet cannot replace the tag of an ordered
       write even if it carries PF_RESTART too. */
    if ((p->flags & PF_DATA) && (f & TAG_ORDERED)) {
        rx_drop(p);
        return 0;
    }
    /* The packet has a flag that the tag lacks, so it supersedes what was gathered. Packet 0x0010
       against tag 0x0000 frees the tag and starts over with this packet's buffers. */
    if (((p->flags & PF_RESTART) && !(f & PF_RESTART)) || ((p->flags & PF_DATA) && !(f & PF_DATA))) {
        rm_free_htag(tag);
        curr->mreq_htag = NULL;
        return 1;
    }
    /* The reverse case: packet 0x0000 against tag 0x0010 is dropped and the tag keeps its data. If
       each side has a flag the other lacks, the test above has already chosen the restart. */
    if (((f & PF_RESTART) && !(p->flags & PF_RESTART)) || ((f & PF_DATA) && !(p->flags & PF_DATA))) {
        rx_drop(p);
        return 0;
    }
    rm_link_t *target = p->link;
    RC_ASSERT_AT(curr->mreq_htag->target == target, RX_UNIT, 945);
    void *held_payload = tag->htag_bufs ? tag->htag_bufs->bl_payload : NULL;
    /* Buffers with and without a payload cannot be joined in one tag. Both the request and the
       packet are discarded, so the next packet with this tick and subsequence begins a new
       request. */
    if ((p->bufflist->bl_payload == NULL) != (held_payload == NULL)) {
        rm_free_htag(tag);
        curr->mreq_htag = NULL;
        hash_yank_elm(&p->q->rmq_hash, curr);
        p->q->rmq_count--;
        rm_freelist_put(&free_mreqs, curr);
        rx_drop(p);
        return 0;
    }
    rm_add_htag_data(tag, p->hdr, p->bufflist);
    rx_complete(p, curr);
    return 0;
}

/* Filters the packet without locks first, then takes the locks in order, checks queue, role and
   link, and finds or creates the request. Each way out has to release what is held and either free
   the buffers or leave them to a tag. */
void QEL_PATCHED(add_mirror_packet)(rm_hdr_t *hdr, rm_bufflist_t *bufflist, rm_link_t *link) {
    struct rx pk = {hdr, bufflist, link, NULL, 0, 0, 0, 0, 0};
    struct rx *p = &pk;
    p->tick = rm_hdr_get_field_u32(hdr, 0x22);
    p->vid = rm_hdr_get_field_u32(hdr, 0x21);
    p->flags = (qel_u16)rm_hdr_get_field_u32(hdr, 0x04);
    qel_u32 vid = p->vid;
    /* vid comes from the packet and indexes rm_mirror_q below. */
    RC_ASSERT_AT(vid < MAX_VIRTVOLS, RX_UNIT, 643);
    qel_u8 seq[20] = {0};
    if (hdr->rh_len > 19) rm_hdr_get_field(hdr, 0x2A, seq, sizeof seq);
    /* Low byte first: seq[14] = 0x34 and seq[15] = 0x12 give 0x1234. A header of 19 or less leaves
       seq zeroed and the subsequence 0. */
    p->subseq = (qel_u16)(seq[14] | (seq[15] << 8));

    QEL_INJ_CHECK(KIP_RCOPY_RCV_ADD_PACKET, NULL);

    if (rcopy_fake_ack) {
        if (rcopy_fake_ack != 4) {
            /* Nothing is applied in this mode: 2 answers status 1, 3 answers status 2, 4 sends no
               answer, and other nonzero values answer status 0. */
            int status = rcopy_fake_ack == 2 ? 1 : rcopy_fake_ack == 3 ? 2 : 0;
            rx_reply(p, 662, status, 0, 0);
        }
        rm_rmt_free_bufflist(bufflist);
        return;
    }
    if ((p->flags & PF_CSS) && (p->flags & PF_DATA)) {
        qel_print("%s: tick %x rexmitted, just return\n", RX_FN, p->tick);
        rx_drop(p);
        return;
    }
    /* Over the limit the packet is dropped without a reply; the flag limits the console message to
       one per episode. */
    if (rmm_vv_io_outstanding >= rmm_vv_io_max_out) {
        if (!over_outstanding_host) {
            qel_print("This io exceeds remote copy max data len at vv layercurr len %d blocks, max len %d blocks\n",
                      (int)rmm_vv_io_outstanding, (int)rmm_vv_io_max_out);
            over_outstanding_host = 1;
        }
        if (qel_rmm_log_level & 0x1)
            impl_qel_log(RMM_RMT_DROP_PKT, NULL, rm_hdr_get_field_u32(hdr, 0x20), p->tick, p->flags,
                         rm_hdr_get_field_u64(hdr, 0x23), rm_hdr_get_field_u64(hdr, 0x25),
                         rm_hdr_get_field_u64(hdr, 0x24));
        rx_drop(p);
        return;
    }
    /* The flag clears only below half the limit. With a limit of 1000 the message appears at 1000
       and can appear again only after the load was seen under 500, though packets are accepted
       again from 999 down. */
    if (over_outstanding_host && rmm_vv_io_outstanding < rmm_vv_io_max_out / 2) over_outstanding_host = 0;

    vv_hdr_t *vhdr = mvid2vhdr(p->vid);
    if (!vhdr) {
        qel_print("vhdr is NULL, mihgt because of corrupted packet\n");
        rx_drop(p);
        return;
    }
    int failover = 0;
    vv_rm_target_info_t *target = rcopy_get_secondary_target(vhdr, &failover);
    qel_rw_enter(&rmt_ticket_rw, RW_READ);
    p->held |= HELD_TKT;

    p->q = rm_mirror_q ? rm_mirror_q[p->vid] : NULL;
    int refused = p->q == NULL;
    if (p->q) {
        qel_rw_enter(&p->q->rmq_rw, RW_READ);
        p->held |= HELD_Q;
        /* Only state 1 is refused. In another nonzero state the request is stored, but rx_complete
           does not pass it on and the cleanup thread skips the queue. */
        refused = p->q->rmq_state == 1;
    }
    if (refused || !rcopy_is_secondary(vhdr) || failover) {
        rx_release(p);
        /* During shutdown the sender gets no answer; the buffers are freed either way. */
        if (!(rm_config & RMC_SHUTDOWN)) rx_refuse(p, failover);
        rm_rmt_free_bufflist(bufflist);
        return;
    }
    if (!target || target->vvrm_target != link) {
        rx_release(p);
        rx_reply(p, 793, 0x16, 1, RM_WRONG_TARGET);
        qel_print("Remote Copy packet received for vv %d from wrong target.\n", (int)p->vid);
        rm_rmt_free_bufflist(bufflist);
        return;
    }

    /* The queue lock is shared among readers, so it is this mutex that makes lookup and insertion
       one step; otherwise two packets of one tick could each add a request. */
    qel_mutex_enter(&p->q->rmq_mtx);
    p->held |= HELD_MTX;
    rm_mreq_t *curr = rm_find_mreq(p->q, p->tick, p->subseq);
    if (curr) {
        if (!rx_existing(p, curr)) return;
    } else {
        curr = rm_freelist_get(&free_mreqs);
        RC_ASSERT_AT(curr != NULL, RX_UNIT, 1012);
        memset(curr, 0, sizeof *curr);
        curr->mreq_tick = p->tick;
        curr->mreq_subseq = p->subseq;
        curr->mreq_arrival = qel_sftick();
        /* New requests go to the front, which keeps the list sorted by arrival; timeout_queue
           relies on this when it walks from the back. */
        hash_add_front(&p->q->rmq_hash, curr);
        p->q->rmq_count++;
    }
    rx_start(p, curr, target);
    rx_complete(p, curr);
}

int QEL_PATCHED(rm_mreq_hash_func)(int num_buckets, void *mreq) {
    /* Tick 1000 in 64 buckets gives 40. The subsequence is left out, so requests that differ only
       in it share a bucket and the lookup must compare both. */
    return (int)(((rm_mreq_t *)mreq)->mreq_tick % (qel_u32)num_buckets);
}

void *hash_get_prev_from_list(zr_hash_t *table, void *elm) {
    if (!table) return NULL;
    /* A NULL elm starts at the tail, the oldest entry. The list head itself marks the end and must
       not be converted to an element. */
    zr_dlist_t *link = elm ? ((zr_hash_elm_t *)elm)->list_link.prev : table->list.prev;
    if (!link || link == &table->list) return NULL;
    return dlist_entry(link, zr_hash_elm_t, list_link);
}

/* One round over a queue: moves the requests older than max_age that may
 * go to *expired. Called with the queue's lock held for reading. */
static void timeout_queue(qel_u32 vid, rm_mirror_q_t *q, qel_u64 now, qel_u64 max_age, zr_dlist_t *expired) {
    qel_mutex_enter(&q->rmq_mtx);
    rm_mreq_t *m = hash_get_prev_from_list(&q->rmq_hash, NULL);
    /* Oldest first, so the walk ends at the first request young enough: with max_age 10000 and
       ages 12000, 10500 and 9000, the third stops it. */
    while (m && now - m->mreq_arrival > max_age) {
        /* Fetched before m can be unlinked, because its list link is then reused for the expired
           list. */
        rm_mreq_t *newer = hash_get_prev_from_list(&q->rmq_hash, m);
        if (rcopy_slow_secondary_timeout && m->mreq_applying && !m->mreq_acked) {
            const char *fmt = "%s: slow to apply: vid=%d, tick=0x%x, error=%d, mtag=0x%p\n";
            evt_comp_printf(EVT_SEV_MINOR, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, 0, 0, 0, 0, fmt, "rmm_rmt_timeout",
                            (int)vid, m->mreq_tick, (int)m->mreq_ack_status, (void *)m->mreq_htag);
            if (qel_dev_env) {
                /* The locks are given up before the panic; outside a development environment the
                   slow request is only reported and stays in the table. */
                qel_mutex_exit(&q->rmq_mtx);
                qel_rw_exit(&q->rmq_rw);
                qel_rw_exit(&rmt_ticket_rw);
                panic_all_nodes = 1;
                qel_panic(fmt, "rmm_rmt_timeout", (int)vid, m->mreq_tick, (int)m->mreq_ack_status,
                          (void *)m->mreq_htag);
            }
        }
        /* A request being applied or placed in an ordered set is still in use elsewhere, whatever
           its age. */
        if (!m->mreq_applying && !m->mreq_subset) {
            if (m->mreq_acked) {
                if (qel_rmm_log_level & 0x4)
                    impl_qel_log(RMM_RMT_TICK_DONE, NULL, vid, m->mreq_tick, m->mreq_started, 0, 0, 0);
            } else if (qel_rmm_log_level & 0x1) {
                rm_htag_t *t = m->mreq_htag;
                impl_qel_log(RMM_RMT_TICKET_TIMEOUT, NULL, vid, m->mreq_tick, t ? t->htag_expected : 0,
                             t ? t->htag_received : 0, t ? t->htag_pending : 0, 0);
            }
            /* Removal needs the queue for writing; another reader keeps
             * the request for the next round. */
            if (qel_rw_tryupgrade(&q->rmq_rw)) {
                hash_yank_elm(&q->rmq_hash, m);
                q->rmq_count--;
                /* Back to a read hold, which is what the caller releases and what the rest of the
                   walk expects. */
                qel_rw_downgrade(&q->rmq_rw);
                dlist_add_back(expired, &m->mreq_link.list_link);
            }
        }
        m = newer;
    }
    qel_mutex_exit(&q->rmq_mtx);
}

static void free_expired(zr_dlist_t *expired) {
    zr_dlist_t *l;
    while ((l = dlist_rm_front(expired)) != NULL) {
        /* The cast from the hash element holds only while mreq_link is the first member of
           rm_mreq_t. */
        rm_mreq_t *m = (rm_mreq_t *)dlist_entry(l, zr_hash_elm_t, list_link);
        if (m->mreq_htag) rm_free_htag(m->mreq_htag);
        m->mreq_htag = NULL;
        rm_freelist_put(&free_mreqs, m);
    }
}

int QEL_PATCHED(rmm_rmt_timeout)(void) {
    zr_dlist_t expired;
    dlist_init(&expired);
    qel_allow_wakeup_by_sigalrm();
    int nap = rcopy_cleanup_period_in_millisecs;
    for (;;) {
        if (nap > 0) {
            qel_milli_sleep(nap);
        } else {
            qel_print("%s: !!! WARNING: not sleeping !!!\n", "rmm_rmt_timeout");
            qel_yield_cpu();
        }
        qel_u64 start = qel_sftick();
        if (rm_config & RMC_SHUTDOWN) {
            free_expired(&expired);
            return 0;
        }
        if (rm_mirror_q) {
            /* Recomputed each round, so changed settings take effect: 10 visits at a period of
               1000 allow an age of 10000. */
            qel_u64 max_age = (qel_u64)rm_mreq_max_visits * (qel_u64)rcopy_cleanup_period_in_millisecs;
            qel_rw_enter(&rmt_ticket_rw, RW_READ);
            for (qel_u32 vid = 0; vid < MAX_VIRTVOLS; vid++) {
                rm_mirror_q_t *q = rm_mirror_q[vid];
                if (!q) continue;
                qel_rw_enter(&q->rmq_rw, RW_READ);
                if (q->rmq_state == 0) timeout_queue(vid, q, qel_sftick(), max_age, &expired);
                qel_rw_exit(&q->rmq_rw);
            }
            qel_rw_exit(&rmt_ticket_rw);
        }
        /* Done after all locks are released, so freeing tags and buffers does not hold up incoming
           packets. */
        free_expired(&expired);
        /* The time spent is taken off the next sleep: a period of 1000 and a round of 300 leave
           700. A round of 1200 gives -200, and the loop then warns and only yields the CPU. */
        nap = rcopy_cleanup_period_in_millisecs - (int)(qel_sftick() - start);
    }
}
