/* kpatch_mirror, primary side of remote copy: the per-volume ticket
 * configuration, its return policy, and the passes that cancel, replay or
 * re-log tickets after a node goes down.
 *
 * Lock order: tick_disp_mtx, then a configuration's mutex;
 * rm_dtd_lockstep_critical_region (write) before a configuration's mutex
 * and a volume's vv_iocnt; rm_async_io_rw_lock (write) before a
 * configuration's mutex. No configuration mutex is held across
 * rm_synch_vv_enque, vv_owner_info or the asynchronous failover handlers.
 *
 * Before remote copy is set up there is no configuration table: the passes
 * over all volumes then have nothing to do per volume. */
#include "qel_list.h"
#include "rc_patch.h"

#define TKT_UNIT "tickets"
#define TKT_RECREATED 0x2
#define TKT_DROP_ON_DOWN 0x4
#define TKT_DTD 0x10
#define RANGES_ON_STACK 8

static rm_ticket_config_t *config_of(qel_u32 vid) {
    return rm_ticket_config ? rm_ticket_config[vid] : NULL;
}

/* The configuration's own mutex, when the tunable asks for it. */
static void cfg_lock(rm_ticket_config_t *c) {
    if (rcopy_vol_tktlock == 1) qel_mutex_enter(&c->tc_mtx);
}

static void cfg_unlock(rm_ticket_config_t *c) {
    if (rcopy_vol_tktlock == 1) qel_mutex_exit(&c->tc_mtx);
}

static void tkt_unlink(rm_ticket_t *t) {
    RC_ASSERT_AT(t->tkt_link.prev->next == &t->tkt_link, "dlist", 268);
    dlist_rm(&t->tkt_link);
}

rm_ticket_config_t *QEL_PATCHED(ticket_start)(qel_u32 vid, qel_u32 use_dtd) {
    RC_ASSERT_AT(rm_ticket_config != NULL, TKT_UNIT, 2782);
    rm_ticket_config_t *configp = rm_ticket_config[vid];
    if (configp) {
        configp->tc_counter[0] = 0;
        configp->tc_counter[1] = 0;
        return configp;
    }
    qel_print("[%s] vid: %u, use_dtd: %u\n", "ticket_start", vid, use_dtd);
    configp = qel_alloc(sizeof *configp, 0, 1);
    RC_ASSERT_AT(configp != NULL, TKT_UNIT, 2798);
    u_hash_init(&configp->tc_hash, 10000, tkt_hash_it, tkt_hash_cmp);
    qel_u32 first = qel_dev_env ? 0xFFFFF000u : 1;
    configp->tc_next_ticket = first;
    configp->tc_next_ticket2 = first;
    configp->tc_count = 0;
    configp->tc_counter[0] = 0;
    configp->tc_counter[1] = 0;
    dlist_init(&configp->tc_node_tickets);
    dlist_init(&configp->tc_tickets);
    dlist_init(&configp->tc_sync_list);
    dlist_init(&configp->tc_async_list);
    configp->tc_logent[0] = NULL;
    configp->tc_logent[1] = NULL;
    configp->tc_policy = use_dtd;
    qel_mutex_init(&configp->tc_mtx);
    rm_ticket_config[vid] = configp;
    return configp;
}

void QEL_PATCHED(ticket_transition)(qel_u32 vid, qel_u32 policy) {
    if (!rm_ticket_config) return;
    qel_mutex_enter(&tick_disp_mtx);
    rm_ticket_config_t *c = rm_ticket_config[vid];
    if (c) {
        cfg_lock(c);
        if (c->tc_policy != policy) {
            qel_print("%s: %u 0x%x\n", "ticket_transition", vid, policy);
            c->tc_policy = policy;
        }
        cfg_unlock(c);
    }
    qel_mutex_exit(&tick_disp_mtx);
}

int ticket_return_policy(qel_u32 vid) {
    if (!rm_ticket_config) return -1;
    int policy = -1;
    qel_mutex_enter(&tick_disp_mtx);
    rm_ticket_config_t *c = rm_ticket_config[vid];
    if (c) {
        cfg_lock(c);
        policy = (int)c->tc_policy;
        cfg_unlock(c);
    }
    qel_mutex_exit(&tick_disp_mtx);
    return policy;
}

int rm_dtd_ticket_return_policy(qel_u32 vid) {
    return ticket_return_policy(vid);
}

void QEL_PATCHED(rmm_cancel_logentries)(void) {
    RC_ASSERT_AT(backup_node == NONODE, TKT_UNIT, 4036);
    int released = 0;
    for (qel_u32 vid = 0; vid < MAX_VIRTVOLS; vid++) {
        rm_ticket_config_t *c = config_of(vid);
        if (!c) continue;
        cfg_lock(c);
        for (int i = 0; i < 2; i++) {
            if (c->tc_logent[i]) {
                rmm_rel_logentry(c->tc_logent[i], 0x100000);
                c->tc_logent[i] = NULL;
                released++;
            }
        }
        zr_dlist_t *l;
        dlist_for_each(l, &c->tc_tickets) {
            rm_ticket_t *t = dlist_entry(l, rm_ticket_t, tkt_link);
            if (t->tkt_logent && !(t->tkt_flags & TKT_DTD)) {
                rmm_rel_logentry(t->tkt_logent, 0x2000000);
                t->tkt_logent = NULL;
                released++;
            }
        }
        cfg_unlock(c);
    }
    qel_print("** RMM: canceled %d log entries to backup node\n", released);
}

/* The ranges gathered for one rm_synch_vv_enque: room for 8 on the stack,
 * then a heap array of the needed count plus 4, kept from volume to volume
 * and freed at the end. When the heap array cannot be had the ranges go
 * out 8 at a time. */
typedef struct rc_ranges {
    rm_synch_range_t stk[RANGES_ON_STACK];
    rm_synch_range_t *heap;
    int heap_cap;
    rm_synch_range_t *cur;
    int cap;
    int n;
} rc_ranges_t;

static void ranges_init(rc_ranges_t *r) {
    r->heap = NULL;
    r->heap_cap = 0;
    r->cur = r->stk;
    r->cap = RANGES_ON_STACK;
    r->n = 0;
}

/* Makes room for `need` ranges; 0 when the array stays as it is. */
static int ranges_reserve(rc_ranges_t *r, int need) {
    if (need <= r->cap) return 1;
    int cap = need + 4;
    rm_synch_range_t *h = qel_alloc(cap * (int)sizeof *h, 0, 0);
    if (!h) return 0;
    memcpy(h, r->cur, (size_t)r->n * sizeof *h);
    if (r->heap) qel_free(r->heap, r->heap_cap * (int)sizeof *h);
    r->heap = h;
    r->heap_cap = cap;
    r->cur = h;
    r->cap = cap;
    return 1;
}

static void ranges_done(rc_ranges_t *r) {
    if (r->heap) qel_free(r->heap, r->heap_cap * (int)sizeof *r->heap);
    ranges_init(r);
}

/* Hands the gathered ranges to the volume's target, when the volume is
 * known and has one; `fn` names the pass in the line printed, if any. */
static void ranges_enqueue(rc_ranges_t *r, qel_u32 vid, const char *fn) {
    if (r->n == 0) return;
    vv_hdr_t *vhdr = mvid2vhdr(vid);
    vv_rm_target_info_t *t = vhdr ? rcopy_get_vhdr_target(vhdr, 0, 1) : NULL;
    if (t) {
        if (fn) qel_print("%s: Enqueu synch %d\n", fn, (int)vid);
        rm_synch_vv_enque(vhdr, 0, 0, 0, 0, 0, r->n, r->cur, t->vvrm_target_id, 0, qel_cputicks(), 1, 0, 0);
        rcopy_vv_target_in_use_decr(t);
    }
    r->n = 0;
}

static int dlist_count(const zr_dlist_t *head) {
    int n = 0;
    for (const zr_dlist_t *l = head->next; l != head; l = l->next) n++;
    return n;
}

/* Moves the synchronous I/O list of one volume into ranges and hands them
 * on. Entered and left with the configuration unlocked. */
static void replay_sync_list(qel_u32 vid, rm_ticket_config_t *c, rc_ranges_t *r) {
    static const char fn[] = "rmm_replay_backup_taglog";
    cfg_lock(c);
    if (dlist_empty(&c->tc_sync_list)) {
        cfg_unlock(c);
        return;
    }
    ranges_reserve(r, dlist_count(&c->tc_sync_list));
    zr_dlist_t *l;
    while ((l = dlist_rm_front(&c->tc_sync_list)) != NULL) {
        if (r->n == r->cap) {
            /* No room to grow: send what is gathered without the lock. */
            cfg_unlock(c);
            ranges_enqueue(r, vid, fn);
            cfg_lock(c);
        }
        rm_sync_io_t *e = dlist_entry(l, rm_sync_io_t, sio_link);
        memcpy(&r->cur[r->n++], e->sio_range, sizeof e->sio_range);
        qel_free(e, sizeof *e);
    }
    cfg_unlock(c);
    ranges_enqueue(r, vid, fn);
}

int QEL_PATCHED(rmm_replay_backup_taglog)(int deadnode) {
    RC_ASSERT_AT(deadnode != cluster_my_node_id(), TKT_UNIT, 3926);
    int count = 0;
    zr_dlist_t *recs = rec_ret_rec_lists(4, 0);
    zr_dlist_t *l;
    dlist_for_each(l, recs) {
        rlg_rec_t *rec = dlist_entry(l, rlg_rec_t, rec_link);
        if (rec->rec_type == RLG_TY_RM_TICK_DISP) {
            const rm_tkt_log_t *tl = rec->rec_data;
            if (!(tl->tl_flags & TKT_DTD)) {
                rmm_replay_tkt_disp_logentry(rec->rec_data, rec->rec_key);
                count++;
            }
        } else if (rec->rec_type == RLG_TY_RCPY_CMP) {
            count++;
        } else {
            qel_panic("wrong log type in RMM queue?\n");
        }
    }
    rc_ranges_t r;
    ranges_init(&r);
    for (qel_u32 vid = 0; vid < MAX_VIRTVOLS; vid++) {
        rm_ticket_config_t *c = config_of(vid);
        if (c) replay_sync_list(vid, c, &r);
    }
    ranges_done(&r);
    return count;
}

/* Drops or takes over the tickets of one volume held by nodes that are
 * down, gathering the taken-over ones as ranges. */
static void node_down_volume(qel_u32 vid, rm_ticket_config_t *c, rc_ranges_t *r) {
    cfg_lock(c);
    zr_dlist_t *l, *next;
    for (l = c->tc_node_tickets.next; l != &c->tc_node_tickets; l = next) {
        next = l->next;
        rm_ticket_t *t = dlist_entry(l, rm_ticket_t, tkt_link);
        if (!cluster_node_up(t->tkt_node)) {
            tkt_unlink(t);
            rm_freelist_put(&dispenser_ticket_bufs, t);
        }
    }
    ranges_reserve(r, (int)c->tc_count);
    vv_hdr_t *vhdr = mvid2vhdr(vid);
    RC_ASSERT_AT(vhdr != NULL, TKT_UNIT, 3807);
    int me = cluster_my_node_id();
    for (l = c->tc_tickets.next; l != &c->tc_tickets; l = next) {
        rm_ticket_t *t = dlist_entry(l, rm_ticket_t, tkt_link);
        if ((t->tkt_flags & TKT_DTD) || cluster_node_up(t->tkt_node)) {
            next = l->next;
            continue;
        }
        if (qel_rmm_log_level & 0x10)
            impl_qel_log(RMM_DISP_REXMIT, NULL, vid, t->tkt_num, t->tkt_node, t->tkt_start, t->tkt_len, 0);
        if (t->tkt_flags & TKT_DROP_ON_DOWN) {
            if (qel_rmm_log_level & 0x1)
                impl_qel_log(RMM_DISP_TICKET_REC_DROP, NULL, vid, t->tkt_num, t->tkt_start, t->tkt_node, 2, 1);
            rmm_tkt_entry_free(vid, t);
            next = l->next;
            tkt_unlink(t);
            rm_freelist_put(&dispenser_ticket_bufs, t);
            continue;
        }
        /* The ticket count need not match the tickets listed: check the
         * room before every append. */
        if (r->n == r->cap && !ranges_reserve(r, r->n + 1)) {
            cfg_unlock(c);
            ranges_enqueue(r, vid, NULL);
            cfg_lock(c);
        }
        rm_synch_range_t *s = &r->cur[r->n++];
        s->sr_ticket = t->tkt_num;
        s->sr_vid = vid;
        s->sr_start = t->tkt_start;
        s->sr_len = t->tkt_len;
        t->tkt_node = (qel_u8)me;
        t->tkt_flags |= TKT_RECREATED;
        t->tkt_sent_ts = 0;
        t->tkt_sent_cnt = 0;
        rm_nodedown_recreate_logentry(vid, t);
        next = l->next;
    }
    cfg_unlock(c);
    ranges_enqueue(r, vid, NULL);
}

void QEL_PATCHED(rmm_tkt_disp_handle_node_down)(void) {
    rc_ranges_t r;
    ranges_init(&r);
    for (qel_u32 vid = 0; vid < MAX_VIRTVOLS; vid++) {
        rm_ticket_config_t *c = config_of(vid);
        if (c) node_down_volume(vid, c, &r);
    }
    ranges_done(&r);
}

void QEL_PATCHED(rmm_relog_dtd_logentries)(int node) {
    static const char fn[] = "rmm_relog_dtd_logentries";
    qel_u64 t0 = qel_cputicks();
    int relogged = 0;
    qel_rw_enter(&rm_dtd_lockstep_critical_region, RW_WRITE);
    for (qel_u32 vid = 0; vid < MAX_VIRTVOLS; vid++) {
        rm_ticket_config_t *c = config_of(vid);
        if (!c) continue;
        list_t mine;
        list_init(&mine);
        int n = 0;
        qel_mutex_enter(&c->tc_mtx);
        zr_dlist_t *l;
        dlist_for_each(l, &c->tc_tickets) {
            rm_ticket_t *t = dlist_entry(l, rm_ticket_t, tkt_link);
            if ((t->tkt_flags & TKT_DTD) && t->tkt_replica == node) {
                list_add_back(&mine, t);
                n++;
            }
        }
        qel_mutex_exit(&c->tc_mtx);
        if (!n) continue;
        vv_hdr_t *vhdr = mvid2vhdr(vid);
        if (!vhdr) {
            qel_print("%s: vv %u is gone, %d log entries left as they are\n", fn, vid, n);
            list_free(&mine, 0);
            continue;
        }
        qel_rw_enter(&vhdr->vv_iocnt, RW_READ);
        rm_ticket_t *t;
        while ((t = list_rm_front(&mine)) != NULL) {
            qel_u32 len32 = (qel_u32)t->tkt_len;
            int owner = 0, spare = 0;
            vv_owner_info(vhdr, t->tkt_start, &len32, &owner, 0, &spare);
            t->tkt_replica = (qel_u8)owner;
            write_dtd_log_entry(vhdr, t);
            relogged++;
        }
        qel_rw_exit(&vhdr->vv_iocnt);
        list_free(&mine, 0);
    }
    qel_rw_exit(&rm_dtd_lockstep_critical_region);
    if (xtsc_running) tsc_stat(125, t0);
    qel_print("** %s: Relogged %d log entries to new replicate nodes\n", fn, relogged);
}

void QEL_PATCHED(rmm_dtd_replay_backup_taglog)(int deadnode) {
    qel_u64 t0 = qel_cputicks();
    int count = 0;
    zr_dlist_t *recs = rec_ret_rec_lists(4, 0);
    zr_dlist_t *l;
    dlist_for_each(l, recs) {
        rlg_rec_t *rec = dlist_entry(l, rlg_rec_t, rec_link);
        const rm_tkt_log_t *tl = rec->rec_data;
        if (rec->rec_type == RLG_TY_RM_TICK_DISP && (tl->tl_flags & TKT_DTD)) {
            rmm_replay_dtd_logentry(rec->rec_data, rec->rec_key, deadnode);
            count++;
        }
    }
    qel_rw_enter(&rm_async_io_rw_lock, RW_WRITE);
    for (qel_u32 vid = 0; vid < MAX_VIRTVOLS; vid++) {
        rm_ticket_config_t *c = config_of(vid);
        if (!c) continue;
        qel_mutex_enter(&c->tc_mtx);
        rm_dtd_handle_failover_sync_io_list(vid, &c->tc_sync_list);
        qel_mutex_exit(&c->tc_mtx);
        rm_handle_failover_async_io_list(vid, &c->tc_async_list);
    }
    for (qel_u32 vid = 0; vid < MAX_VIRTVOLS; vid++) {
        rm_ticket_config_t *c = config_of(vid);
        if (c) rm_handle_failover_async_io_list_complete(vid, &c->tc_async_list);
    }
    qel_rw_exit(&rm_async_io_rw_lock);
    for (qel_u32 vid = 0; vid < MAX_VIRTVOLS; vid++) {
        rm_ticket_config_t *c = config_of(vid);
        if (c) rm_handle_failover_async_io_list_cleanup(vid, &c->tc_async_list);
    }
    if (xtsc_running) tsc_stat(127, t0);
    qel_print("  %s: %d log entries in dirty_RMM queue\n", "rmm_dtd_replay_backup_taglog", count);
}
