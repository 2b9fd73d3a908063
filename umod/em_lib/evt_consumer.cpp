// Consumer side of the event library: a membership thread follows the
// cluster, one worker per node on the "emlib" pool pulls that node's events
// onto the consumer's list, and the program takes and acknowledges them.
#include "evt_consumer.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "ipcutil.h"
#include "qel_inj.h"
#include "qel_ioctl.h"
#include "qel_osdep.h"
#include "qel_thdpool.h"
#include "status_text.h"

extern "C" {

evt_usr_consumer_t *em_handle = nullptr;
qel_bool evt_threshold_disabled = 0;
int evt_high_threshold_node = 105;
int evt_low_threshold_node = 100;
int em_ticks = 500;
unsigned evt_throttle_retry_seconds = 5;
qel_u32 evtinj_deliver_point_id = 0;
qel_u32 evtinj_ack_point_id = 0;

}  // extern "C"

namespace {

// This node, from the first cluster state the membership thread reads.
int my_node = 0;

// Events appended to the consumer's list so far. A program that finds the
// list empty watches this for a short while before it sleeps: a worker in the
// middle of a pull usually has the next event within that time, and waking a
// sleeping program costs more than the pull itself.
std::atomic<unsigned long> events_added{0};
constexpr std::chrono::microseconds kWatchBeforeSleep{60};

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Called with the list lock held and the list empty; returns with it held.
void watch_for_next_event(evt_usr_consumer_t *h) {
    const unsigned long seen = events_added.load(std::memory_order_acquire);
    qel_mutex_exit(&h->lock);
    const auto until = std::chrono::steady_clock::now() + kWatchBeforeSleep;
    while (events_added.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
        cpu_relax();
    qel_mutex_enter(&h->lock);
}

// Consecutive membership-wait failures that are not retry statuses after
// which the thread pauses before the next try, so a broken device does not
// make it spin.
constexpr int kCichangeFailuresBeforePause = 3;
constexpr unsigned kCichangePauseUsec = 10000;

// Flags that one thread writes under one lock and another reads under the
// other (or under none).
int load(const int &v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
void store(int &v, int x) {
    __atomic_store_n(&v, x, __ATOMIC_RELEASE);
}
bool threshold_disabled() {
    return __atomic_load_n(&evt_threshold_disabled, __ATOMIC_ACQUIRE);
}

// Appends a copy of `e` (already checked: 48 to MAX_EVENT_LEN bytes) to the
// list; 1 when node n is now above its high threshold.
int add_event_to_consumer(evt_usr_consumer_t *h, int n, const evt_t *e) {
    auto *el = static_cast<evt_usr_list_t *>(malloc_or_die(EVT_USR_LIST_HDR + e->total_len));
    memcpy(&el->evt, e, e->total_len);
    qel_mutex_enter(&h->lock);
    slist_add_back(&h->events, &el->link);
    log_message(5, "Added %p to events list for node %d\n", static_cast<void *>(el), n);
    int count = ++h->pending_evt_count[n];
    events_added.fetch_add(1, std::memory_order_release);
    qel_mutex_exit(&h->lock);
    qel_cv_signal(&h->nextevt_cv);
    return !threshold_disabled() && count > evt_high_threshold_node;
}

void evt_wait_if_too_many(evt_usr_consumer_t *h, int n) {
    if (threshold_disabled()) return;
    qel_mutex_enter(&h->lock);
    while (h->pending_evt_count[n] > evt_low_threshold_node && !load(h->thr_waiting[n]) && !evt_threshold_disabled) {
        log_message(4, "Thread for node %d sleeping because too many events\n", n);
        (void)qel_milli_cv_wait(&h->getmore_cv, &h->lock, evt_throttle_retry_seconds * 1000);
    }
    log_message(4, "Thread for node %d waking up because %s\n", n,
                evt_threshold_disabled ? "threshold disabled" : "too few events");
    qel_mutex_exit(&h->lock);
}

// Makes the calling worker node n's active one; false when another new
// worker for the node is already starting.
bool become_active_worker(evt_usr_consumer_t *h, int n) {
    qel_mutex_enter(&h->thr_active_lock);
    if (h->thr_waiting[n]) {
        log_message(2,
                    "Not starting event thread for node %d because another one is in the process of starting "
                    "up.\n",
                    n);
        qel_mutex_exit(&h->thr_active_lock);
        return false;
    }
    store(h->thr_waiting[n], 1);
    while (h->thr_active[n]) {
        log_message(2, "Waiting for old event thread for node %d to exit.\n", n);
        qel_cv_wait(&h->thr_active_cv, &h->thr_active_lock);
    }
    h->thr_active[n] = 1;
    store(h->thr_waiting[n], 0);
    qel_mutex_exit(&h->thr_active_lock);
    // The queue position is reset next, so no event of the node is pending.
    qel_mutex_enter(&h->lock);
    h->pending_evt_count[n] = 0;
    qel_mutex_exit(&h->lock);
    return true;
}

void reset_queue_position(evt_usr_consumer_t *h, int n) {
    auto *r = static_cast<em_cl_rstevt_t *>(ioctl_alloc_type(EMCMD_RSTEVT, sizeof(em_cl_rstevt_t), 0, 1));
    r->hdr.io_node = static_cast<node_t>(n);
    r->c_nid = static_cast<node_t>(my_node);
    r->c_pid = h->c_tid;
    r->c_id = h->id;
    log_message(4, "Calling EMCMD_RSTEVT ioctl with (%d, %d)\n", r->c_nid, r->c_pid);
    fflush(stdout);
    (void)ioctl_check(r);
    ioctl_free(&r);
}

// Worker for one node: pulls its events until the node leaves or a newer
// worker for it is waiting.
void evt_get_events(void *arg) {
    const int n = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    evt_usr_consumer_t *h = em_handle;
    if (!become_active_worker(h, n)) return;
    log_message(2, "Starting events thread for %d %p\n", n, static_cast<void *>(h));
    reset_queue_position(h, n);

    auto *m = static_cast<em_cl_nextevt_t *>(ioctl_alloc_type(EMCMD_NEXTEVT, sizeof(em_cl_nextevt_t), 0, 1));
    m->hdr.io_node = static_cast<node_t>(n);
    m->c_nid = static_cast<node_t>(my_node);
    m->c_pid = h->c_tid;
    m->c_id = h->id;
    m->blocking = 1;
    const char *reason;
    for (;;) {
        m->num_ticks = em_ticks;
        if (ioctl_check(m) < 0) {
            reason = "Stopping events thread for %d because node is offline\n";
            break;
        }
        if (m->err == EM_NO_MORE_EVENTS) continue;
        QEL_ASSERT(m->err == 0);
        // The length comes from the device: never copy past the record.
        qel_u32 len = m->evt.el_hdr.total_len;
        if (len < sizeof(evt_t) || len > MAX_EVENT_LEN)
            qel_panic("Event %u of node %d has a length of %u bytes; a record has %u to %u\n", m->evt.el_hdr.evt_id.id,
                      n, len, static_cast<unsigned>(sizeof(evt_t)), MAX_EVENT_LEN);
        if (add_event_to_consumer(h, n, &m->evt.el_hdr)) evt_wait_if_too_many(h, n);
        if (load(h->thr_waiting[n])) {
            reason = "Stopping events thread for %d because another thread is waiting\n";
            break;
        }
    }
    ioctl_free(&m);
    log_message(2, reason, n);
    qel_mutex_enter(&h->thr_active_lock);
    h->thr_active[n] = 0;
    if (h->thr_waiting[n]) qel_cv_broadcast(&h->thr_active_cv);
    qel_mutex_exit(&h->thr_active_lock);
}

// Waits for the next cluster state change; the request has no time limit,
// as a quiet cluster may not change for days.
void wait_cluster_change(cichange_t *cc) {
    int failures = 0;
    for (;;) {
        int r = ioctl_call_timed(cc, 0);
        while (r != 0 && errno == EINTR) r = ioctl_call_timed(cc, 0);
        if (r == 0) return;
        if (errno == EIO && cc->hdr.io_status == TE_RETRY) {
            failures = 0;
            usleep(100);
            continue;
        }
        log_message(3, "Error from SCCMD_CICHANGE ioctl: %d, %d\n", r, errno);
        if (++failures >= kCichangeFailuresBeforePause) usleep(kCichangePauseUsec);
    }
}

int monitor_cluster(void *) {
    evt_usr_consumer_t *h = em_handle;
    qel_mutex_enter(&h->lock);
    h->c_tid = getpid();
    qel_mutex_exit(&h->lock);

    auto *ci = static_cast<cinfo_t *>(ioctl_alloc(SCCMD_GETCINFO, sizeof(cinfo_t)));
    (void)ioctl_check(ci);
    while (ci->ci_cstate.cs_online == 0) {
        log_message(4, "Waiting for cluster to form.\n");
        sleep(2);
        (void)ioctl_check(ci);
    }
    my_node = ci->ci_cstate.cs_mynode;
    auto *cc = static_cast<cichange_t *>(ioctl_alloc(SCCMD_CICHANGE, sizeof(cichange_t)));
    cc->cc_cur = ci->ci_cstate;
    ioctl_free(&ci);

    unsigned prev = 0, cur = cc->cc_cur.cs_online;
    qel_u32 prev_incns[EVT_CONSUMER_NODES] = {};
    qel_u32 cur_incns[EVT_CONSUMER_NODES];
    memcpy(cur_incns, cc->cc_cur.cs_node_incns, sizeof cur_incns);
    for (;;) {
        log_message(3, "emlib: new cluster membership: 0x%x\n", cur);
        for (int n = 0; n < EVT_CONSUMER_NODES; n++) {
            unsigned bit = 1u << n;
            if (!(cur & bit)) continue;
            // A node that left and came back between two answers shows as a
            // new incarnation: it needs a fresh worker too.
            if ((prev & bit) && prev_incns[n] == cur_incns[n]) continue;
            log_message(4, "Node %d is up - creating thread.\n", n);
            log_message(2, "Dispatching thread for %d\n", n);
            if (qel_thdpool_dispatch(h->thread_pool, evt_get_events, reinterpret_cast<void *>(intptr_t{n})) != 0)
                qel_panic("Failed to dispatch a thread to handle events from node %d\n", n);
        }
        wait_cluster_change(cc);
        prev = cur;
        memcpy(prev_incns, cur_incns, sizeof prev_incns);
        cur = cc->cc_cur.cs_online;
        memcpy(cur_incns, cc->cc_cur.cs_node_incns, sizeof cur_incns);
    }
    return 0;
}

}  // namespace

extern "C" {

int evt_get_handle(evt_consumer_handle_t *handle, evt_consumers_enum cid) {
    if (em_handle) qel_panic("%s called emget initialization twice\n", "evt_get_handle");
    if (!this_program_name) set_this_program_name();
    log_message_init();
    sc_open();
    auto *h = static_cast<evt_usr_consumer_t *>(malloc_or_die(sizeof(evt_usr_consumer_t)));
    memset(h, 0, sizeof *h);
    h->id = cid;
    slist_init(&h->events);
    qel_mutex_init(&h->thr_active_lock);
    qel_cv_init(&h->thr_active_cv);
    qel_mutex_init(&h->lock);
    qel_cv_init(&h->nextevt_cv);
    qel_cv_init(&h->getmore_cv);
    h->thread_pool = qel_thdpool_create(1, 8, 2, 0, -1, "emlib", nullptr, nullptr);
    em_handle = h;
    if (!qel_thread_create_detached(monitor_cluster, nullptr))
        qel_panic("thread create of %s failed", "monitor_cluster");
    *handle = h;
    return 0;
}

int evt_get_next(evt_consumer_handle_t handle, int blocking, unsigned timeout_in_seconds, evt_t **event) {
    if (!handle) return 2;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_in_seconds;
    qel_mutex_enter(&handle->lock);
    if (slist_is_empty(&handle->events) && blocking) watch_for_next_event(handle);
    while (slist_is_empty(&handle->events) && blocking) {
        if (timeout_in_seconds == 0)
            qel_cv_wait(&handle->nextevt_cv, &handle->lock);
        else if (qel_cv_timedwait(&handle->nextevt_cv, &handle->lock, &deadline) == ETIMEDOUT)
            break;
    }
    if (slist_is_empty(&handle->events)) {
        qel_mutex_exit(&handle->lock);
        *event = nullptr;
        return 1;
    }
    auto *el = reinterpret_cast<evt_usr_list_t *>(slist_rm_front(&handle->events));
    qel_mutex_exit(&handle->lock);
    log_message(5, "Removed %p from events list\n", static_cast<void *>(el));
    QEL_INJ_CHECK(evtinj_deliver_point_id, &el->evt);
    auto *copy = static_cast<evt_t *>(malloc_or_die(el->evt.total_len));
    memcpy(copy, &el->evt, el->evt.total_len);
    free(el);
    *event = copy;
    return 0;
}

int evt_ack_batch(evt_consumer_handle_t handle, evt_id_t *id, int count) {
    QEL_ASSERT(count > 0);
    if (!handle) return 2;
    for (int i = 1; i < count; i++) QEL_ASSERT(id[i].nid == id[0].nid);
    const int node = id[0].nid;
    // The node indexes the pending counts: an identifier of no node is refused.
    if (node >= EVT_CONSUMER_NODES) return 2;
    const unsigned size = EM_ACKEVT_SIZE(count);
    auto *a = static_cast<em_cl_ackevt_t *>(ioctl_alloc_type(EMCMD_ACKEVT, size, 0, 1));
    a->hdr.io_node = static_cast<node_t>(node);
    a->c_id = handle->id;
    a->cnt = count;
    memcpy(reinterpret_cast<char *>(a) + EM_ACKEVT_HDR_LEN, id, 16u * static_cast<unsigned>(count));
    if (ioctl_check(a) >= 0) {
        int err = a->err;
        if (err == EM_INVAL) {
            ioctl_free(&a);
            return 2;
        }
        QEL_ASSERT((err == 0) || (err == EM_INVAL));
    }
    ioctl_free(&a);
    qel_mutex_enter(&handle->lock);
    handle->pending_evt_count[node] -= count;
    if (!evt_threshold_disabled && handle->pending_evt_count[node] < evt_low_threshold_node)
        qel_cv_broadcast(&handle->getmore_cv);
    qel_mutex_exit(&handle->lock);
    return 0;
}

int evt_ack(evt_consumer_handle_t handle, evt_id_t *id) {
    QEL_INJ_CHECK(evtinj_ack_point_id, id);
    return evt_ack_batch(handle, id, 1);
}

void evt_set_no_max_threshold(evt_consumer_handle_t handle) {
    qel_mutex_enter(&handle->lock);
    __atomic_store_n(&evt_threshold_disabled, 1, __ATOMIC_RELEASE);
    qel_cv_broadcast(&handle->getmore_cv);
    qel_mutex_exit(&handle->lock);
}

}  // extern "C"
