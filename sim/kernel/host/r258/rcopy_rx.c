/* Release 258 host: the secondary side of remote copy - packet headers,
 * mirror queues and requests, data tags, buffer lists, freelists and the
 * links' reply queues.
 *
 * linked: zr_hash_t, dlist, rw locks, mutexes (through host258.h)
 * real structure: rm_hdr_* (fields at fixed places, bounded by the
 *   header's length), rm_mirror_q, free_mreqs, free_rreqs, rm_find_mreq
 *   (a lookup through the table's hash), rm_new_htag, rm_add_htag_data,
 *   rm_free_htag, rm_rmt_free_bufflist (counted), queue_enque (records
 *   each reply), process_complete_ticket_req (acknowledges with the
 *   scripted status), the receive path's globals and over_outstanding.0
 * recording stub: sssm_add_io_to_subset
 * old body: rm_mreq_hash_func (a signed modulo, the same buckets as an
 *   unsigned one below 2^31), add_mirror_packet, rmm_rmt_timeout
 * drivers: qelhost_rc_* */
#include <stdlib.h>
#include <string.h>

#include "host258.h"
#include "qel_osdep_print.h"
#include "qel_osdep_thread.h"
#include "qel_osdep_util.h"
#include "qelhost_rt.h"
#include "r258.h"

int rcopy_fake_ack = 0;
qel_u32 rmm_vv_io_max_out = 1024;
qel_u64 rmm_vv_io_outstanding = 0;
qel_u32 rm_config = 0;
qel_rw_t rmt_ticket_rw;
qel_u32 qel_rmm_log_level = 0;
int rcopy_cleanup_period_in_millisecs = 1000;
int rm_mreq_max_visits = 5;
int rcopy_slow_secondary_timeout = 0;
int panic_all_nodes = 0;
rm_mirror_q_t **rm_mirror_q;

/* add_mirror_packet's flag of an outstanding count over the limit: its
 * function-local static, global under its symbol-table name. */
extern int over_outstanding __asm__("over_outstanding.0");
int over_outstanding = 0;

/* ---- Packet header ------------------------------------------------------- */

#define SUB_CSS 0x0F

static const struct {
    int id, off, width;
} hdr_fields[] = {
    {0x04, 4, 4},  {0x21, 8, 4},  {0x22, 12, 4}, {0x07, 16, 4}, {0x2A, 20, 20}, {0x28, 40, 4},  {0x20, 44, 4},
    {0x23, 48, 8}, {0x24, 56, 8}, {0x25, 64, 8}, {0x30, 72, 4}, {0x31, 76, 4},  {0x702, 80, 4}, {0x703, 84, 32},
};
/* Field 0x30: bytes of the whole write; 0x31: its ordered subset. */
#define HDR_CSS_END 116

/* Where field id lies within the header's valid bytes; -1 when it does not. */
static int field_at(const rm_hdr_t *h, int id, int *width) {
    for (size_t i = 0; i < sizeof hdr_fields / sizeof hdr_fields[0]; i++) {
        if (hdr_fields[i].id != id) continue;
        if (id >= 0x700 && h->rh_sub != SUB_CSS) return -1;
        if (hdr_fields[i].off + hdr_fields[i].width > h->rh_len) return -1;
        *width = hdr_fields[i].width;
        return hdr_fields[i].off;
    }
    return -1;
}

HOST_FN qel_u64 rm_hdr_get_field_u64(rm_hdr_t *hdr, int field) {
    int w = 0, off = field_at(hdr, field, &w);
    qel_u64 v = 0;
    if (off >= 0) memcpy(&v, (qel_u8 *)hdr + off, (size_t)(w < 8 ? w : 8));
    return v;
}

HOST_FN qel_u32 rm_hdr_get_field_u32(rm_hdr_t *hdr, int field) {
    return (qel_u32)rm_hdr_get_field_u64(hdr, field);
}

HOST_FN void rm_hdr_get_field(rm_hdr_t *hdr, int field, void *buf, int len) {
    int w = 0, off = field_at(hdr, field, &w);
    memset(buf, 0, (size_t)len);
    if (off >= 0) memcpy(buf, (qel_u8 *)hdr + off, (size_t)(len < w ? len : w));
}

HOST_FN rm_hdr_t *rm_hdr_get_subheader(rm_hdr_t *hdr, int sub) {
    if (sub != SUB_CSS || hdr->rh_len < HDR_CSS_END) return NULL;
    hdr->rh_sub = SUB_CSS;
    return hdr;
}

HOST_FN void rm_hdr_set_field_value(rm_hdr_t *hdr, int field, qel_u64 value) {
    for (size_t i = 0; i < sizeof hdr_fields / sizeof hdr_fields[0]; i++) {
        if (hdr_fields[i].id != field) continue;
        int end = hdr_fields[i].off + hdr_fields[i].width;
        memcpy((qel_u8 *)hdr + hdr_fields[i].off, &value, (size_t)(hdr_fields[i].width < 8 ? hdr_fields[i].width : 8));
        if (hdr->rh_len < end) hdr->rh_len = (qel_u16)end;
    }
}

HOST_FN void rm_hdr_set_flag(rm_hdr_t *hdr, int flag) {
    hdr->rh_flags |= (qel_u8)flag;
}

HOST_FN rm_hdr_t *rm_hdr_duplicate(rm_hdr_t *hdr) {
    rm_hdr_t *d = qel_alloc(sizeof *d, 1, 0);
    memcpy(d, hdr, sizeof *d);
    return d;
}

/* ---- Freelists ------------------------------------------------------------ */

rm_freelist_t free_mreqs;
rm_freelist_t free_rreqs;

#define MREQS 64
#define RREQS 16
static rm_mreq_t mreq_pool[MREQS];
static rm_rreq_t rreq_pool[RREQS];

HOST_FN void *rm_freelist_get(rm_freelist_t *fl) {
    qel_mutex_enter(&fl->fl_mtx);
    void *e = fl->fl_head;
    if (e) {
        fl->fl_head = *(void **)e;
        fl->fl_count--;
    }
    qel_mutex_exit(&fl->fl_mtx);
    return e;
}

HOST_FN void rm_freelist_put(rm_freelist_t *fl, void *elm) {
    qel_mutex_enter(&fl->fl_mtx);
    *(void **)elm = fl->fl_head;
    fl->fl_head = elm;
    fl->fl_count++;
    qel_mutex_exit(&fl->fl_mtx);
}

void r258_freelist_fill(rm_freelist_t *fl, void *pool, int n, int size) {
    fl->fl_size = size;
    for (int i = n - 1; i >= 0; i--) rm_freelist_put(fl, (char *)pool + (size_t)i * (size_t)size);
}

/* ---- Buffers, tags, replies ------------------------------------------------ */

long rm_bufflists_freed;

HOST_FN void rm_rmt_free_bufflist(rm_bufflist_t *bl) {
    while (bl) {
        rm_bufflist_t *next = bl->bl_next;
        if (bl->bl_payload) qel_free(bl->bl_payload, (int)bl->bl_len);
        qel_free(bl, sizeof *bl);
        __atomic_add_fetch(&rm_bufflists_freed, 1, __ATOMIC_RELAXED);
        bl = next;
    }
}

static qel_u32 bufflist_bytes(const rm_bufflist_t *bl) {
    qel_u32 n = 0;
    for (; bl; bl = bl->bl_next) n += bl->bl_len;
    return n;
}

HOST_FN rm_htag_t *rm_new_htag(rm_hdr_t *hdr, rm_mreq_t *mreq, rm_bufflist_t *bl) {
    rm_htag_t *t = qel_alloc(sizeof *t, 1, 1);
    t->htag_flags = (qel_u16)(rm_hdr_get_field_u32(hdr, 0x04) & 0x1012);
    t->htag_prio = 1;
    t->htag_expected = rm_hdr_get_field_u32(hdr, 0x30);
    t->htag_received = bufflist_bytes(bl);
    t->htag_subset = rm_hdr_get_field_u32(hdr, 0x31);
    t->htag_bufs = bl;
    qelhost_logf("rm_new_htag(%u, %u)", mreq->mreq_tick, t->htag_received);
    return t;
}

HOST_FN void rm_add_htag_data(rm_htag_t *tag, rm_hdr_t *hdr, rm_bufflist_t *bl) {
    rm_bufflist_t **end = &tag->htag_bufs;
    while (*end) end = &(*end)->bl_next;
    *end = bl;
    tag->htag_received += bufflist_bytes(bl);
    tag->htag_flags |= (qel_u16)(rm_hdr_get_field_u32(hdr, 0x04) & 0x12);
    qelhost_logf("rm_add_htag_data(%u)", tag->htag_received);
}

HOST_FN void rm_free_htag(rm_htag_t *tag) {
    qelhost_logf("rm_free_htag(%u)", tag->htag_received);
    rm_rmt_free_bufflist(tag->htag_bufs);
    qel_free(tag, sizeof *tag);
}

/* Every reply sent, in order. */
#define REPLIES 256
static struct {
    int link;
    qel_u32 tick;
    int status, error, flags;
} replies[REPLIES];
static int nreplies;

/* Sends a reply at once: records it and gives back its request. */
HOST_FN void queue_enque(rm_queue_t *q, void *elm) {
    rm_rreq_t *rr = elm;
    rm_link_t *lk = (rm_link_t *)((char *)q - offsetof(rm_link_t, lk_replyq));
    qel_mutex_enter(&q->q_mtx);
    q->q_count++;
    if (nreplies < REPLIES) {
        replies[nreplies].link = lk->lk_id;
        replies[nreplies].tick = rm_hdr_get_field_u32(rr->rr_hdr, 0x22);
        replies[nreplies].status = (int)rm_hdr_get_field_u32(rr->rr_hdr, 0x07);
        replies[nreplies].error = (int)rm_hdr_get_field_u32(rr->rr_hdr, 0x28);
        replies[nreplies].flags = rr->rr_hdr->rh_flags;
        nreplies++;
    }
    qel_mutex_exit(&q->q_mtx);
    qel_free(rr->rr_hdr, sizeof *rr->rr_hdr);
    rm_freelist_put(&free_rreqs, rr);
}

/* ---- Mirror requests ------------------------------------------------------ */

static int mreq_cmp(void *key, void *cand) {
    const rm_mreq_t *k = key, *c = cand;
    return !(k->mreq_tick == c->mreq_tick && k->mreq_subseq == c->mreq_subseq);
}

HOST_FN rm_mreq_t *rm_find_mreq(rm_mirror_q_t *q, qel_u32 tick, qel_u16 subseq) {
    rm_mreq_t key;
    memset(&key, 0, sizeof key);
    key.mreq_tick = tick;
    key.mreq_subseq = subseq;
    return hash_find(&q->rmq_hash, &key);
}

HOST_FN int rm_mreq_hash_func(int num_buckets, void *mreq) {
    return (int)((rm_mreq_t *)mreq)->mreq_tick % num_buckets;
}

HOST_STUB_VOID(sssm_add_io_to_subset, (rm_mreq_t * mreq), mreq->mreq_tick)

HOST_FN void process_complete_ticket_req(rm_mreq_t *mreq) {
    long a = (long)mreq->mreq_tick;
    mreq->mreq_ack_status = (qel_u8)qelhost_stub_call("process_complete_ticket_req", 1, &a);
    mreq->mreq_acked = 1;
}

HOST_FN void add_mirror_packet(rm_hdr_t *hdr, rm_bufflist_t *bufflist, rm_link_t *link) {
    HOST_OLD("add_mirror_packet");
    (void)hdr;
    (void)link;
    over_outstanding = 0;
    rm_rmt_free_bufflist(bufflist);
}

HOST_FN int rmm_rmt_timeout(void) {
    HOST_OLD("rmm_rmt_timeout");
    return 1;
}

void r258_rc_init(void) {
    qel_rw_init(&rmt_ticket_rw);
    r258_freelist_fill(&free_mreqs, mreq_pool, MREQS, sizeof mreq_pool[0]);
    r258_freelist_fill(&free_rreqs, rreq_pool, RREQS, sizeof rreq_pool[0]);
    for (int i = 0; i < R258_LINKS; i++) dlist_init(&r258_links[i].lk_replyq.q_head);
}

static void free_queue(rm_mirror_q_t *q) {
    rm_mreq_t *m;
    while ((m = hash_rm_from_list(&q->rmq_hash)) != NULL) {
        if (m->mreq_htag) rm_free_htag(m->mreq_htag);
        m->mreq_htag = NULL;
        rm_freelist_put(&free_mreqs, m);
    }
    hash_free(&q->rmq_hash, NULL, 0);
    free(q);
}

void r258_rc_teardown(void) {
    if (!rm_mirror_q) return;
    for (int vid = 0; vid < MAX_VIRTVOLS; vid++) {
        if (rm_mirror_q[vid]) free_queue(rm_mirror_q[vid]);
        rm_mirror_q[vid] = NULL;
    }
}

/* ---- Drivers --------------------------------------------------------------- */

/* Settings of the next packets a driver builds. */
int qelhost_rc_hdr_len = RM_HDR_SIZE;
int qelhost_rc_subset = 0;
int qelhost_rc_subseq = 0;
int qelhost_rc_css_id = 0;

/* Sets remote copy up: the queue and ticket-configuration tables exist. */
HOST_FN long qelhost_rc_setup(void) {
    static rm_mirror_q_t *queues[MAX_VIRTVOLS];
    static rm_ticket_config_t *configs[MAX_VIRTVOLS];
    rm_config |= 0x100;
    rm_mirror_q = queues;
    rm_ticket_config = configs;
    return 0;
}

static rm_mirror_q_t *queue_of(long vid) {
    return rm_mirror_q && vid >= 0 && vid < MAX_VIRTVOLS ? rm_mirror_q[vid] : NULL;
}

/* Gives volume vid a mirror queue in the given state. */
HOST_FN long qelhost_rc_queue(long vid, long state) {
    if (!rm_mirror_q || vid < 0 || vid >= MAX_VIRTVOLS) return -1;
    rm_mirror_q_t *q = rm_mirror_q[vid];
    if (!q) {
        q = calloc(1, sizeof *q);
        u_hash_init(&q->rmq_hash, 64, rm_mreq_hash_func, mreq_cmp);
        qel_rw_init(&q->rmq_rw);
        rm_mirror_q[vid] = q;
    }
    q->rmq_state = (int)state;
    return 0;
}

/* One received packet of `bytes` bytes (none: no payload) of a write of
 * `expected` bytes, arriving on link `link`; prints the replies it got. */
HOST_FN long qelhost_rc_packet(long vid, long tick, long flags, long bytes, long expected, long link) {
    rm_hdr_t h;
    memset(&h, 0, sizeof h);
    h.rh_len = RM_HDR_SIZE;
    rm_hdr_set_field_value(&h, 0x04, (qel_u64)flags);
    rm_hdr_set_field_value(&h, 0x21, (qel_u64)vid);
    rm_hdr_set_field_value(&h, 0x22, (qel_u64)tick);
    rm_hdr_set_field_value(&h, 0x20, 0x20);
    rm_hdr_set_field_value(&h, 0x23, 0x23);
    rm_hdr_set_field_value(&h, 0x24, 0x24);
    rm_hdr_set_field_value(&h, 0x25, 0x25);
    rm_hdr_set_field_value(&h, 0x30, (qel_u64)expected);
    rm_hdr_set_field_value(&h, 0x31, (qel_u64)qelhost_rc_subset);
    rm_hdr_set_field_value(&h, 0x702, (qel_u64)qelhost_rc_css_id);
    qel_u8 *seq = (qel_u8 *)&h + 20;
    seq[14] = (qel_u8)qelhost_rc_subseq;
    seq[15] = (qel_u8)(qelhost_rc_subseq >> 8);
    h.rh_len = (qel_u16)qelhost_rc_hdr_len;
    rm_bufflist_t *bl = qel_alloc(sizeof *bl, 1, 1);
    bl->bl_len = (qel_u32)bytes;
    bl->bl_payload = bytes > 0 ? qel_alloc((int)bytes, 1, 1) : NULL;
    int first = nreplies;
    add_mirror_packet(&h, bl, link >= 1 && link <= R258_LINKS ? &r258_links[link - 1] : NULL);
    for (int i = first; i < nreplies; i++)
        qelhost_printf("rc: reply link=%d tick=0x%x status=%d error=%d flags=0x%x", replies[i].link, replies[i].tick,
                       replies[i].status, replies[i].error, replies[i].flags);
    if (first == nreplies) qelhost_printf("rc: no reply tick=0x%lx", tick);
    return nreplies - first;
}

static rm_mreq_t *req_of(long vid, long tick) {
    rm_mirror_q_t *q = queue_of(vid);
    return q ? rm_find_mreq(q, (qel_u32)tick, (qel_u16)qelhost_rc_subseq) : NULL;
}

/* Prints the request of volume vid for tick, or that there is none. */
HOST_FN long qelhost_rc_req(long vid, long tick) {
    rm_mirror_q_t *q = queue_of(vid);
    rm_mreq_t *m = req_of(vid, tick);
    if (!m) {
        qelhost_printf("rc: req vid=%ld tick=0x%lx none count=%d", vid, tick, q ? q->rmq_count : -1);
        return 0;
    }
    rm_htag_t *t = m->mreq_htag;
    qelhost_printf(
        "rc: req vid=%ld tick=0x%lx acked=%d status=%d applying=%d subset=%d css=%d received=%u "
        "expected=%u count=%d",
        vid, tick, m->mreq_acked, m->mreq_ack_status, m->mreq_applying, m->mreq_subset,
        (m->mreq_flags & ASYNC_ORDER_CSS) != 0, t ? t->htag_received : 0, t ? t->htag_expected : 0, q->rmq_count);
    return 1;
}

/* Marks the request of volume vid for tick as being applied (or not). */
HOST_FN long qelhost_rc_applying(long vid, long tick, long on) {
    rm_mreq_t *m = req_of(vid, tick);
    if (!m) return -1;
    m->mreq_applying = (qel_u8)on;
    return 0;
}

/* Queues an acknowledged request the way the running release does, through
 * the table's hash as installed at the time. */
HOST_FN long qelhost_rc_queued(long vid, long tick, long status) {
    rm_mirror_q_t *q = queue_of(vid);
    rm_mreq_t *m = q ? rm_freelist_get(&free_mreqs) : NULL;
    if (!m) return -1;
    memset(m, 0, sizeof *m);
    m->mreq_tick = (qel_u32)tick;
    m->mreq_subseq = (qel_u16)qelhost_rc_subseq;
    m->mreq_arrival = qel_sftick();
    m->mreq_acked = 1;
    m->mreq_ack_status = (qel_u8)status;
    qel_mutex_enter(&q->rmq_mtx);
    hash_add_front(&q->rmq_hash, m);
    q->rmq_count++;
    qel_mutex_exit(&q->rmq_mtx);
    return 0;
}

/* Holds (1) or releases (0) volume vid's queue lock for reading, as another
 * reader would. */
HOST_FN long qelhost_rc_hold(long vid, long on) {
    rm_mirror_q_t *q = queue_of(vid);
    if (!q) return -1;
    if (on)
        qel_rw_enter(&q->rmq_rw, RW_READ);
    else
        qel_rw_exit(&q->rmq_rw);
    return 0;
}

/* Prints the freelists and buffer-list frees. */
HOST_FN long qelhost_rc_state(void) {
    qelhost_printf("rc: free_mreqs=%d/%d free_rreqs=%d/%d free_tickets=%d/%d", free_mreqs.fl_count, MREQS,
                   free_rreqs.fl_count, RREQS, dispenser_ticket_bufs.fl_count, R258_TICKETS);
    qelhost_printf("rc: bufflists_freed=%ld", rm_bufflists_freed);
    return 0;
}

/* The cleanup thread, started on the host's entry. */
static qel_thread_handle_t cleanup_thread;
static qel_mutex_t cleanup_mtx;
static int cleanup_result = -1;
static int cleanup_ended;

static int cleanup_body(void *arg) {
    (void)arg;
    int rc = rmm_rmt_timeout();
    qel_mutex_enter(&cleanup_mtx);
    cleanup_result = rc;
    cleanup_ended = 1;
    qel_mutex_exit(&cleanup_mtx);
    return 0;
}

HOST_FN long qelhost_rc_cleanup_start(void) {
    cleanup_thread = qel_thread_create(cleanup_body, NULL);
    return 0;
}

/* Predicate: the cleanup thread has returned; it is then joined. */
HOST_FN int qelhost_rc_cleanup_ended(void) {
    qel_mutex_enter(&cleanup_mtx);
    int ended = cleanup_ended, rc = cleanup_result;
    qel_mutex_exit(&cleanup_mtx);
    if (!ended) return 0;
    qel_thread_join(cleanup_thread, NULL);
    qelhost_printf("rc: cleanup returned %d", rc);
    return 1;
}

/* Predicate: the cleanup thread has traced at least two requests. */
HOST_FN int qelhost_rc_traced2(void) {
    return qelhost_called("impl_qel_log") >= 2;
}

/* Predicate: at least two events were posted. */
HOST_FN int qelhost_rc_events2(void) {
    return qelhost_called("evt_comp_printf") >= 2;
}

/* Predicate: every mirror queue is empty. */
HOST_FN int qelhost_rc_drained(void) {
    for (int vid = 0; rm_mirror_q && vid < MAX_VIRTVOLS; vid++)
        if (rm_mirror_q[vid] && __atomic_load_n(&rm_mirror_q[vid]->rmq_count, __ATOMIC_RELAXED)) return 0;
    return 1;
}
