/* Release 258 host: the ticket dispenser of remote copy - ticket
 * configurations, ticket records, synchronous I/O entries and the
 * recovery log, with the ticket starters the configuration command calls.
 *
 * real structure: rm_ticket_config (null until remote copy is set up),
 *   tick_disp_mtx, rcopy_vol_tktlock, rm_dtd_lockstep_critical_region,
 *   rm_async_io_rw_lock, backup_node, dispenser_ticket_bufs (with its
 *   count), tkt_hash_it, tkt_hash_cmp, rec_ret_rec_lists over records a
 *   driver adds, rm_synch_vv_enque (copies and logs the ranges it gets),
 *   the four failover handlers (log whether the write lock and the
 *   configuration's mutex are held), rm_dtd_ticket_start, rmt_ticket_start,
 *   rm_dtd_ticket_transition (through the ticket entries),
 *   rm_dtd_ticket_stop, rmt_ticket_stop (free the configuration)
 * recording stub: rmm_rel_logentry, rmm_replay_tkt_disp_logentry,
 *   rmm_replay_dtd_logentry, rmm_tkt_entry_free,
 *   rm_nodedown_recreate_logentry, write_dtd_log_entry
 * old body: ticket_start, ticket_transition, rmm_cancel_logentries,
 *   rmm_replay_backup_taglog, rmm_tkt_disp_handle_node_down,
 *   rmm_relog_dtd_logentries, rmm_dtd_replay_backup_taglog
 * drivers: qelhost_tkt_* */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host258.h"
#include "qel_osdep_print.h"
#include "qel_osdep_util.h"
#include "qelhost_rt.h"
#include "r258.h"

rm_ticket_config_t **rm_ticket_config;
qel_mutex_t tick_disp_mtx;
int rcopy_vol_tktlock = 1;
qel_rw_t rm_dtd_lockstep_critical_region;
qel_rw_t rm_async_io_rw_lock;
int backup_node = NONODE;
rm_freelist_t dispenser_ticket_bufs;

static rm_ticket_t ticket_pool[R258_TICKETS];
static zr_dlist_t rec_list4;

void r258_freelist_fill(rm_freelist_t *fl, void *pool, int n, int size);

void r258_tickets_init(void) {
    qel_mutex_init(&tick_disp_mtx);
    qel_rw_init(&rm_dtd_lockstep_critical_region);
    qel_rw_init(&rm_async_io_rw_lock);
    r258_freelist_fill(&dispenser_ticket_bufs, ticket_pool, R258_TICKETS, sizeof ticket_pool[0]);
    dlist_init(&rec_list4);
}

HOST_FN int tkt_hash_it(int num_buckets, void *elm) {
    return (int)(((rm_ticket_t *)elm)->tkt_num % (qel_u32)num_buckets);
}

HOST_FN int tkt_hash_cmp(void *key, void *elm) {
    return ((rm_ticket_t *)key)->tkt_num != ((rm_ticket_t *)elm)->tkt_num;
}

HOST_STUB_VOID(rmm_rel_logentry, (void *entry, qel_u32 why), entry, why)
HOST_STUB_VOID(rmm_replay_tkt_disp_logentry, (void *data, qel_u32 key), ((rm_tkt_log_t *)data)->tl_ticket, key)
HOST_STUB_VOID(rmm_replay_dtd_logentry, (void *data, qel_u32 key, int deadnode), ((rm_tkt_log_t *)data)->tl_ticket, key,
               deadnode)
HOST_STUB_VOID(rmm_tkt_entry_free, (qel_u32 vid, rm_ticket_t *ticket), vid, ticket->tkt_num)
HOST_STUB_VOID(rm_nodedown_recreate_logentry, (qel_u32 vid, rm_ticket_t *ticket), vid, ticket->tkt_num)
HOST_STUB_VOID(write_dtd_log_entry, (vv_hdr_t * vhdr, rm_ticket_t *ticket), vhdr->vv_vid, ticket->tkt_num,
               ticket->tkt_replica)

static rm_ticket_config_t *config_of(qel_u32 vid) {
    return rm_ticket_config && vid < MAX_VIRTVOLS ? rm_ticket_config[vid] : NULL;
}

HOST_FN zr_dlist_t *rec_ret_rec_lists(int list, int flags) {
    qelhost_logf("rec_ret_rec_lists(%d, %d)", list, flags);
    return &rec_list4;
}

HOST_FN void rm_synch_vv_enque(vv_hdr_t *vhdr, void *a1, void *a2, void *a3, int a4, int a5, int count,
                               rm_synch_range_t *ranges, qel_u16 target_id, int a9, qel_u64 ticks, int a11, int a12,
                               int a13) {
    (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a9, (void)ticks, (void)a11, (void)a12, (void)a13;
    rm_ticket_config_t *c = config_of(vhdr->vv_vid);
    qelhost_logf("rm_synch_vv_enque(%u, %d, %d, mtx=%d)", vhdr->vv_vid, count, target_id,
                 c ? qel_mutex_owned(&c->tc_mtx) : -1);
    for (int i = 0; i < count; i++)
        qelhost_logf("synch_range(%u, %u, %lu, %lu)", ranges[i].sr_ticket, ranges[i].sr_vid,
                     (unsigned long)ranges[i].sr_start, (unsigned long)ranges[i].sr_len);
}

static void failover_log(const char *name, qel_u32 vid) {
    rm_ticket_config_t *c = config_of(vid);
    qelhost_logf("%s(%u, wr=%d, mtx=%d)", name, vid, qel_rw_owned(&rm_async_io_rw_lock, RW_WRITE),
                 c ? qel_mutex_owned(&c->tc_mtx) : -1);
}

#define FAILOVER_HANDLER(name)                         \
    HOST_FN void name(qel_u32 vid, zr_dlist_t *list) { \
        (void)list;                                    \
        failover_log(#name, vid);                      \
    }
FAILOVER_HANDLER(rm_dtd_handle_failover_sync_io_list)
FAILOVER_HANDLER(rm_handle_failover_async_io_list)
FAILOVER_HANDLER(rm_handle_failover_async_io_list_complete)
FAILOVER_HANDLER(rm_handle_failover_async_io_list_cleanup)

/* ---- Old bodies ------------------------------------------------------------ */

HOST_FN rm_ticket_config_t *ticket_start(qel_u32 vid, qel_u32 use_dtd) {
    HOST_OLD("ticket_start");
    (void)use_dtd;
    return config_of(vid);
}

HOST_FN void ticket_transition(qel_u32 vid, qel_u32 policy) {
    HOST_OLD("ticket_transition");
    (void)vid, (void)policy;
}

HOST_FN void rmm_cancel_logentries(void) {
    HOST_OLD("rmm_cancel_logentries");
}

HOST_FN int rmm_replay_backup_taglog(int deadnode) {
    HOST_OLD("rmm_replay_backup_taglog");
    (void)deadnode;
    return -1;
}

HOST_FN void rmm_tkt_disp_handle_node_down(void) {
    HOST_OLD("rmm_tkt_disp_handle_node_down");
}

HOST_FN void rmm_relog_dtd_logentries(int node) {
    HOST_OLD("rmm_relog_dtd_logentries");
    (void)node;
}

HOST_FN void rmm_dtd_replay_backup_taglog(int deadnode) {
    HOST_OLD("rmm_dtd_replay_backup_taglog");
    (void)deadnode;
}

/* ---- Ticket starters and stoppers ----------------------------------------- */

HOST_FN void rm_dtd_ticket_start(qel_u32 vid, qel_u32 use_dtd) {
    qelhost_logf("rm_dtd_ticket_start(%u, 0x%x)", vid, use_dtd);
    (void)ticket_start(vid, use_dtd);
}

HOST_FN void rmt_ticket_start(qel_u32 vid, qel_u16 param) {
    qelhost_logf("rmt_ticket_start(%u, %u)", vid, param);
    (void)ticket_start(vid, 0);
}

HOST_FN void rm_dtd_ticket_transition(qel_u32 vid, qel_u32 policy) {
    qelhost_logf("rm_dtd_ticket_transition(%u, 0x%x)", vid, policy);
    ticket_transition(vid, policy);
}

static void free_config(qel_u32 vid) {
    rm_ticket_config_t *c = config_of(vid);
    if (!c) return;
    rm_ticket_config[vid] = NULL;
    zr_dlist_t *lists[] = {&c->tc_node_tickets, &c->tc_tickets};
    for (int i = 0; i < 2; i++) {
        zr_dlist_t *l;
        while ((l = dlist_rm_front(lists[i])) != NULL)
            rm_freelist_put(&dispenser_ticket_bufs, dlist_entry(l, rm_ticket_t, tkt_link));
    }
    zr_dlist_t *l;
    while ((l = dlist_rm_front(&c->tc_sync_list)) != NULL)
        qel_free(dlist_entry(l, rm_sync_io_t, sio_link), sizeof(rm_sync_io_t));
    hash_free(&c->tc_hash, NULL, 0);
    qel_free(c, sizeof *c);
}

HOST_FN void rm_dtd_ticket_stop(qel_u32 vid) {
    qelhost_logf("rm_dtd_ticket_stop(%u)", vid);
    free_config(vid);
}

HOST_FN void rmt_ticket_stop(vv_hdr_t *vhdr) {
    qelhost_logf("rmt_ticket_stop(%u)", vhdr->vv_vid);
    free_config(vhdr->vv_vid);
}

void r258_tickets_teardown(void) {
    for (qel_u32 vid = 0; rm_ticket_config && vid < MAX_VIRTVOLS; vid++) free_config(vid);
    zr_dlist_t *l;
    while ((l = dlist_rm_front(&rec_list4)) != NULL) {
        rlg_rec_t *r = dlist_entry(l, rlg_rec_t, rec_link);
        free(r->rec_data);
        free(r);
    }
}

/* ---- Drivers --------------------------------------------------------------- */

/* Creates or clears volume vid's ticket configuration through its entry. */
HOST_FN long qelhost_tkt_start(long vid, long use_dtd) {
    rm_ticket_config_t *before = config_of((qel_u32)vid);
    rm_ticket_config_t *c = ticket_start((qel_u32)vid, (qel_u32)use_dtd);
    if (!c) {
        qelhost_printf("tkt: start vid=%ld none", vid);
        return -1;
    }
    qelhost_printf("tkt: start vid=%ld %s policy=0x%x next=0x%x counters=%u,%u", vid, before ? "same" : "new",
                   c->tc_policy, c->tc_next_ticket, c->tc_counter[0], c->tc_counter[1]);
    return 0;
}

/* Sets the two counters of volume vid's configuration. */
HOST_FN long qelhost_tkt_counters(long vid, long a, long b) {
    rm_ticket_config_t *c = config_of((qel_u32)vid);
    if (!c) return -1;
    c->tc_counter[0] = (qel_u32)a;
    c->tc_counter[1] = (qel_u32)b;
    return 0;
}

/* Changes volume vid's return policy through the entry and prints it. */
HOST_FN long qelhost_tkt_transition(long vid, long policy) {
    ticket_transition((qel_u32)vid, (qel_u32)policy);
    rm_ticket_config_t *c = config_of((qel_u32)vid);
    qelhost_printf("tkt: policy vid=%ld %s0x%x", vid, c ? "" : "none ", c ? c->tc_policy : 0);
    return 0;
}

/* Adds ticket num held by node to volume vid: on its ticket list (list 2)
 * or its list of records tied to other nodes (list 1). A DTD ticket's
 * replica is on `node` too. */
HOST_FN long qelhost_tkt_ticket(long vid, long list, long num, long node, long flags) {
    rm_ticket_config_t *c = config_of((qel_u32)vid);
    rm_ticket_t *t = c ? rm_freelist_get(&dispenser_ticket_bufs) : NULL;
    if (!t) return -1;
    memset(t, 0, sizeof *t);
    t->tkt_num = (qel_u32)num;
    t->tkt_vid = (qel_u32)vid;
    t->tkt_node = (qel_u8)node;
    t->tkt_replica = (qel_u8)node;
    t->tkt_flags = (qel_u32)flags;
    t->tkt_start = (qel_u64)num * 100;
    t->tkt_len = 8;
    t->tkt_sent_ts = 77;
    t->tkt_sent_cnt = 3;
    if (list == 2) {
        t->tkt_logent = (void *)(0x1000 + num);
        dlist_add_back(&c->tc_tickets, &t->tkt_link);
        c->tc_count++;
    } else {
        dlist_add_back(&c->tc_node_tickets, &t->tkt_link);
    }
    return 0;
}

/* Sets volume vid's ticket count (the node-down pass sizes its array by it). */
HOST_FN long qelhost_tkt_count(long vid, long count) {
    rm_ticket_config_t *c = config_of((qel_u32)vid);
    if (!c) return -1;
    c->tc_count = (qel_u32)count;
    return 0;
}

/* Gives volume vid's configuration a held log entry in place i. */
HOST_FN long qelhost_tkt_logent(long vid, long i, long cookie) {
    rm_ticket_config_t *c = config_of((qel_u32)vid);
    if (!c || i < 0 || i > 1) return -1;
    c->tc_logent[i] = (void *)cookie;
    return 0;
}

/* Appends n synchronous I/O entries (tickets first..first+n-1) to volume vid. */
HOST_FN long qelhost_tkt_sync(long vid, long n, long first) {
    rm_ticket_config_t *c = config_of((qel_u32)vid);
    if (!c) return -1;
    for (long i = 0; i < n; i++) {
        rm_sync_io_t *e = qel_alloc(sizeof *e, 1, 1);
        rm_synch_range_t r = {(qel_u32)(first + i), (qel_u32)vid, (qel_u64)(first + i) * 100, 8};
        memcpy(e->sio_range, &r, sizeof r);
        dlist_add_back(&c->tc_sync_list, &e->sio_link);
    }
    return 0;
}

/* Adds a record of `type` to recovery-log list 4 (a DTD one when dtd). */
HOST_FN long qelhost_tkt_rec(long type, long vid, long ticket, long dtd) {
    rlg_rec_t *r = calloc(1, sizeof *r);
    rm_tkt_log_t *d = calloc(1, sizeof *d);
    d->tl_flags = dtd ? 0x10 : 0;
    d->tl_vid = (qel_u32)vid;
    d->tl_ticket = (qel_u32)ticket;
    r->rec_type = (qel_u32)type;
    r->rec_key = (qel_u32)(1000 + ticket);
    r->rec_data = d;
    dlist_add_back(&rec_list4, &r->rec_link);
    return 0;
}

/* Prints volume vid's tickets (number@holder/flags), node records and
 * synchronous entries. */
HOST_FN long qelhost_tkt_show(long vid) {
    rm_ticket_config_t *c = config_of((qel_u32)vid);
    if (!c) {
        qelhost_printf("tkt: vid=%ld no configuration", vid);
        return -1;
    }
    char buf[512];
    int n = 0;
    buf[0] = 0;
    zr_dlist_t *l;
    dlist_for_each(l, &c->tc_tickets) {
        rm_ticket_t *t = dlist_entry(l, rm_ticket_t, tkt_link);
        n += snprintf(buf + n, sizeof buf - (size_t)n, " %u@%u/0x%x%s", t->tkt_num, t->tkt_node, t->tkt_flags,
                      t->tkt_sent_ts || t->tkt_sent_cnt ? "" : "/cleared");
        if (n >= (int)sizeof buf) break;
    }
    int nodes = 0, sync = 0;
    dlist_for_each(l, &c->tc_node_tickets) nodes++;
    dlist_for_each(l, &c->tc_sync_list) sync++;
    qelhost_printf("tkt: vid=%ld tickets:%s node_records=%d sync=%d free_tickets=%d", vid, buf, nodes, sync,
                   dispenser_ticket_bufs.fl_count);
    return 0;
}

/* The four recovery passes and the cancel, through their entries. */
HOST_FN long qelhost_tkt_replay(long deadnode) {
    int n = rmm_replay_backup_taglog((int)deadnode);
    qelhost_printf("tkt: replay dead=%ld = %d", deadnode, n);
    return n;
}

HOST_FN long qelhost_tkt_node_down(void) {
    rmm_tkt_disp_handle_node_down();
    return 0;
}

HOST_FN long qelhost_tkt_cancel(void) {
    rmm_cancel_logentries();
    return 0;
}

HOST_FN long qelhost_tkt_relog(long node) {
    rmm_relog_dtd_logentries((int)node);
    return 0;
}

HOST_FN long qelhost_tkt_dtd_replay(long deadnode) {
    rmm_dtd_replay_backup_taglog((int)deadnode);
    return 0;
}
