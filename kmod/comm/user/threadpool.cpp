// Thread pool and deferred interrupt work.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "ipcutil.h"
#include "mcall.h"
#include "qel_inj.h"
#include "qel_thdpool.h"

namespace {

// Null selects qel_cputicks(). Relaxed loads are enough in now_ticks() because the pointer carries
// no other data that must become visible along with it.
std::atomic<qel_u64 (*)(void)> clock_fn{nullptr};

qel_u64 now_ticks() {
    qel_u64 (*fn)(void) = clock_fn.load(std::memory_order_relaxed);
    return fn != nullptr ? fn() : qel_cputicks();
}

// A failed allocation panics instead of returning null, so the callers use the result unchecked.
// They also rely on the zero fill for counters and links they never set.
void *alloc_zeroed(size_t size) {
    void *p = calloc(1, size);
    if (p == nullptr) qel_panic("Unable to allocate %u bytes\n", (unsigned)size);
    return p;
}

// The header has to stay at the start of this block: the pool passes only &r->req_hdr around, and
// that address is later given to free() and cast back to the full type.
thdpool_req_def_t *new_request() {
    return static_cast<thdpool_req_def_t *>(alloc_zeroed(sizeof(thdpool_req_def_t)));
}

// The address of thdpool_dont_free is the marker, not its value. A request carrying it belongs to
// the caller, and the pool must neither free it nor treat the cookie as an argument.
bool callers_own(const thdpool_req_t *req) {
    return req->pool_cookie == static_cast<const void *>(&thdpool_dont_free);
}

void free_request(thdpool_req_t *req) {
    if (!callers_own(req)) free(req);
}

thdpool_req_t *as_request(zr_slist_t *link) {
    return reinterpret_cast<thdpool_req_t *>(reinterpret_cast<char *>(link) - offsetof(thdpool_req_t, pool_link));
}

qel_thpelm_t *as_thread(zr_dlist_t *link) {
    return reinterpret_cast<qel_thpelm_t *>(reinterpret_cast<char *>(link) - offsetof(qel_thpelm_t, req_link));
}

void unlink_thread(qel_thpelm_t *t) {
    dlist_rm(&t->req_link);  // leaves the link pointing to itself
}

// A link that points to itself is in no list. This works only because start_thread() initialises
// the link and each removal goes through unlink_thread(), which restores that state.
bool parked(const qel_thpelm_t *t) {
    return t->req_link.next != &t->req_link;
}

// Runs a lent thread's worker loop on a thread of the global pool.
void run_lent_thread(void *serv) {
    qel_thdpool_consume(serv);
}

status_t dispatch(qel_thdpool_t *pool, thdpool_req_t *req, bool front);

// Starts one pool thread; the lock is held on entry and on return.
void start_thread(qel_thdpool_t *pool, int dispatching) {
    (void)dispatching;
    // The lock is dropped in the middle while the thread is created, so callers must not rely on
    // queue or thread counts they read before the call.
    QEL_ASSERT(qel_mutex_owned(&pool->pool_mtx));
    auto *t = static_cast<qel_thpelm_t *>(alloc_zeroed(sizeof(qel_thpelm_t)));
    t->req_thr_idx = -1;
    // The slot and the active count are claimed before the lock is dropped, so concurrent starters
    // cannot pass pool_max_thr or pick the same slot.
    for (int i = 0; i < pool->pool_max_thr; i++) {
        if (pool->pool_thr_rec[i] == nullptr) {
            pool->pool_thr_rec[i] = t;
            t->req_thr_idx = i;
            break;
        }
    }
    if (t->req_thr_idx < 0) {
        free(t);
        QEL_ASSERT(pool->pool_active_thr == pool->pool_max_thr);
        return;
    }
    pool->pool_active_thr++;
    pool->pool_thr_thrash++;
    if (pool->pool_active_thr > pool->pool_hist_max_thr) pool->pool_hist_max_thr = pool->pool_active_thr;
    QEL_ASSERT(pool->pool_active_thr <= pool->pool_max_thr);
    t->req_lstwk_ticks = now_ticks();
    t->req_thdpool = pool;
    t->req_entry = nullptr;
    qel_cv_init(&t->req_cv);
    dlist_init(&t->req_link);
    // With a global pool, threads above the minimum are borrowed from it and get 0, meaning they
    // never park. For a minimum of 2, the third thread counts itself as active, 3 > 2, and becomes
    // a borrowed one.
    t->req_wait = (pool->pool_gpool != nullptr && pool->pool_active_thr > pool->pool_min_thr) ? 0 : 1;
    // Dispatching to the global pool takes that pool's lock and can block on its queue limit, so
    // this pool's lock must not be held across it.
    qel_mutex_exit(&pool->pool_mtx);
    if (t->req_wait) {
        QEL_ASSERT(!qel_mutex_owned(&pool->pool_mtx));
        // A result of 0 means no thread was created, so t is still owned here and its slot and
        // count are given back. After a success the new thread owns t and may already have freed
        // it.
        if (qel_thread_create_detached(qel_thdpool_consume, t) == 0) {
            qel_mutex_enter(&pool->pool_mtx);
            pool->pool_thr_rec[t->req_thr_idx] = nullptr;
            pool->pool_active_thr--;
            pool->pool_thr_thrash++;
            QEL_ASSERT(pool->pool_active_thr > 0);
            qel_mutex_exit(&pool->pool_mtx);
            free(t);
            qel_print("Failed to spawn thread for %p\n", (void *)pool);
        }
    } else {
        qel_thdpool_dispatch(pool->pool_gpool, run_lent_thread, t);
    }
    qel_mutex_enter(&pool->pool_mtx);
}

// One housekeeping step: start or let go at most one thread. The lock is held.
void housekeeping(qel_thdpool_t *pool, int dispatching) {
    QEL_ASSERT(qel_mutex_owned(&pool->pool_mtx));
    // The zero check also protects the division below. A pool whose minimum equals its maximum has
    // a fixed size and is left alone.
    if (pool->pool_active_thr == 0 || pool->pool_min_thr == pool->pool_max_thr) return;
    if (pool->pool_active_thr < pool->pool_max_thr) {
        // Integer division rounds down: with 2 active threads and a ratio of 4, 7 queued requests
        // give 3 and start nothing, while 8 give 4 and start a thread.
        if (pool->pool_queue_elm / pool->pool_active_thr >= pool->pool_req_thr_ratio) {
            start_thread(pool, dispatching);
            return;
        }
        // dispatch() queues only after finding no parked thread, so below the maximum a newly
        // queued request starts a thread even when the ratio is not reached.
        if (dispatching && pool->pool_nr_thr_lst == 0) {
            start_thread(pool, dispatching);
            return;
        }
    }
    if (pool->pool_gpool != nullptr) return;
    // At least one thread stays parked, ready for the next dispatch.
    if (pool->pool_nr_thr_lst < 2 || dlist_empty(&pool->pool_thr_lst)) return;
    // Workers park at the front and dispatch() also takes from the front, so the tail holds the
    // thread that has been parked longest.
    qel_thpelm_t *oldest = as_thread(pool->pool_thr_lst.prev);
    if (oldest->req_entry != nullptr) return;
    if (now_ticks() < oldest->req_lstwk_ticks + pool->pool_idle_ticks) return;
    pool->pool_nr_thr_lst--;
    // Unlinking ends the worker's wait loop. As req_entry is still null, the worker finds no
    // request and takes its exit path.
    unlink_thread(oldest);
    qel_cv_signal(&oldest->req_cv);
}

// Takes over the request: it is handed to a parked thread, queued, or, if the pool has stopped,
// freed unless the caller owns it. The loop retests everything after a wait because the pool may
// have stopped or another dispatcher may have taken the free place.
status_t dispatch(qel_thdpool_t *pool, thdpool_req_t *req, bool front) {
    qel_mutex_enter(&pool->pool_mtx);
    for (;;) {
        if (pool->pool_started != 1) {
            qel_mutex_exit(&pool->pool_mtx);
            free_request(req);
            return TE_FAIL;
        }
        // A worker parks only when the queue is empty, so handing the request over directly does
        // not overtake older queued ones.
        if (!dlist_empty(&pool->pool_thr_lst)) {
            qel_thpelm_t *t = as_thread(pool->pool_thr_lst.next);
            QEL_ASSERT(t);
            QEL_ASSERT(t->req_entry == NULL);
            pool->pool_nr_thr_lst--;
            QEL_ASSERT(pool->pool_nr_thr_lst >= 0);
            unlink_thread(t);
            // The entry must be set under the same lock hold as the unlinking. A worker that woke
            // unlinked with a null entry would exit.
            t->req_entry = req;
            qel_cv_signal(&t->req_cv);
            qel_mutex_exit(&pool->pool_mtx);
            return TE_PASS;
        }
        if (pool->pool_queue_lim != -1 && pool->pool_queue_elm + 1 >= pool->pool_queue_lim) {
            // This count tells consumers whether a signal is needed, and it keeps
            // qel_thdpool_destroy() from freeing the pool while a dispatcher is still inside the
            // wait.
            pool->pool_queue_wait++;
            qel_cv_wait(&pool->pool_wait, &pool->pool_mtx);
            pool->pool_queue_wait--;
            continue;
        }
        pool->pool_queue_elm++;
        if (front)
            slist_add_front(&pool->pool_input_req, &req->pool_link);
        else
            slist_add_back(&pool->pool_input_req, &req->pool_link);
        // Starting a thread drops the lock, so the request may already have run and been freed
        // when this returns. It must not be touched from here on.
        housekeeping(pool, 1);
        qel_mutex_exit(&pool->pool_mtx);
        return TE_PASS;
    }
}

// Builds a request of the pool's own for `fn(arg)` and dispatches it.
status_t dispatch_new(qel_thdpool_t *pool, qel_dispatch_fn fn, void *arg, bool front) {
    // An argument equal to the marker would make the request look like the caller's: it would
    // never be freed, and fn would receive the request instead of its argument.
    QEL_ASSERT(arg != &thdpool_dont_free);
    thdpool_req_def_t *r = new_request();
    r->req_hdr.pool_disp_fn = fn;
    r->req_hdr.pool_cookie = arg;
    someone_else_frees_that();
    return dispatch(pool, &r->req_hdr, front);
}

// The lock must be held. Each removal opens one place in the queue, so waking a single blocked
// dispatcher is enough.
thdpool_req_t *take_front(qel_thdpool_t *pool) {
    zr_slist_t *link = slist_rm_front(&pool->pool_input_req);
    if (link == nullptr) return nullptr;
    pool->pool_queue_elm--;
    if (pool->pool_queue_wait > 0) qel_cv_signal(&pool->pool_wait);
    return as_request(link);
}

// Names the running thread after its pool and the function it runs. The
// symbol lookup is remembered per thread for the last function it ran.
void name_for(const qel_thdpool_t *pool, qel_dispatch_fn fn) {
    thread_local qel_dispatch_fn last_fn = nullptr;
    thread_local const char *last_pool = nullptr;
    thread_local char name[64];
    // Pool names are compared by pointer, not by text, which keeps the common case of repeated
    // runs of one function cheap.
    if (fn != last_fn || pool->pool_name != last_pool) {
        Dl_info info;
        void *addr = reinterpret_cast<void *>(fn);
        // dladdr() reports the nearest preceding symbol, which for a function without an exported
        // name can be a different one. Only an exact address match is used; otherwise the raw
        // address is printed.
        if (dladdr(addr, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr == addr)
            snprintf(name, sizeof name, "%s:%s", pool->pool_name, info.dli_sname);
        else
            snprintf(name, sizeof name, "%s:%p", pool->pool_name, addr);
        last_fn = fn;
        last_pool = pool->pool_name;
    }
    qel_thread_change_name(0, "%s", name);
}

void isr_pool_part(void *arg);

// Queues the pool part of `isr` unless one is outstanding; int_mtx is held.
void queue_pool_part(tdrv_isr_pend_t *isr) {
    if (isr->int_thrreq == 0) {
        isr->int_thrreq = 1;
        qel_thdpool_dispatch(isr->int_thdctx, isr_pool_part, isr);
    }
}

void isr_pool_part(void *arg) {
    auto *isr = static_cast<tdrv_isr_pend_t *>(arg);
    QEL_INJ_CHECK(KIP_ZR_THD_CTXT, isr);
    qel_u64 deadline = now_ticks() + isr->int_yield_tick;
    qel_mutex_enter(&isr->int_mtx);
    // Cleared before the handler runs, so an interrupt arriving meanwhile can queue a new pool
    // part.
    isr->int_thrreq--;
    // If int_work is set, another context is inside the handler. This part then leaves int_pends
    // as it is, and that context deals with the count when its handler returns.
    if (!isr->int_work && isr->int_pends > 0) {
        // All interrupts pending so far are served by one handler call: a count of 5 becomes 1,
        // then 0. The loop goes on only if the handler returns 1 or new interrupts are counted
        // during the call.
        isr->int_pends = 1;
        do {
            isr->int_pends--;
            isr->int_run_thd++;
            isr->int_work = 1;
            // The handler runs without the mutex so that interrupts can still be counted. int_work
            // keeps a second context from entering it meanwhile.
            qel_mutex_exit(&isr->int_mtx);
            int more = isr->int_isr_fn(isr->int_arg);
            qel_mutex_enter(&isr->int_mtx);
            isr->int_work = 0;
            if (more == 1) isr->int_pends++;
            // Once the time budget is spent, remaining work goes back through the pool so that
            // other requests get a turn. A budget of 0 ends the loop after one call.
            if (now_ticks() >= deadline) {
                isr->int_yield++;
                if (isr->int_pends > 0) queue_pool_part(isr);
                break;
            }
        } while (isr->int_pends > 0);
    }
    qel_mutex_exit(&isr->int_mtx);
}

}  // namespace

extern "C" {

void *thdpool_dont_free = nullptr;

qel_u32 qel_get_usec_ticks(void) {
    // The counter's measured rate, at least 1 tick per microsecond.
    static const qel_u32 rate = [] {
        // If 1000000000 ticks convert to 500000 microseconds, the rate is 2000 ticks per
        // microsecond. A conversion that yields 0 falls back to 1000. The static is computed once,
        // on first use.
        qel_u64 usec = qel_cputicks_to_usec(1000000000ull);
        qel_u64 r = usec > 0 ? 1000000000ull / usec : 1000;
        return (qel_u32)(r > 0 ? r : 1);
    }();
    return rate;
}

qel_u32 qel_get_msec_ticks(void) {
    return qel_get_usec_ticks() * 1000u;
}

// Passing null goes back to the cycle counter. Idle limits and interrupt budgets are computed with
// qel_get_usec_ticks(), so a replacement clock has to count at that rate for them to keep their
// length.
void qel_thdpool_set_clock(qel_u64 (*now)(void)) {
    clock_fn.store(now);
}

// With a null consume the pool runs its own workers. Otherwise min_thr threads run consume with
// the pool as argument, and their slots hold thread handles instead of worker records. The name is
// kept by pointer and must outlive the pool.
qel_thdpool_t *qel_thdpool_create(int min_thr, int max_thr, int req_thr_ratio, int high_thr_pri, int q_size,
                                  const char *name, qel_consume_fn consume, qel_thdpool_t *gpool) {
    QEL_ASSERT(min_thr > 0);
    QEL_ASSERT(min_thr <= max_thr);
    QEL_ASSERT(req_thr_ratio > 0);
    // A limit lets at most limit - 1 requests wait; below 2 nothing could
    // ever be queued and every dispatch would wait for good.
    QEL_ASSERT(q_size == -1 || q_size >= 2);
    // One block holds the pool and, right behind it, max_thr record slots, so a single free()
    // releases both.
    auto *pool = static_cast<qel_thdpool_t *>(alloc_zeroed(sizeof(qel_thdpool_t) + (size_t)max_thr * sizeof(void *)));
    pool->pool_started = 1;
    pool->pool_high_prio = (qel_i16)(high_thr_pri != 0);
    pool->pool_min_thr = min_thr;
    pool->pool_max_thr = max_thr;
    pool->pool_queue_lim = q_size;
    pool->pool_req_thr_ratio = req_thr_ratio;
    // 120000000 microseconds, so a parked thread can be let go 120 seconds after it last took up a
    // request.
    pool->pool_idle_ticks = 120000000ull * (qel_u64)qel_get_usec_ticks();
    pool->pool_name = name;
    pool->pool_gpool = gpool;
    pool->pool_thr_rec = reinterpret_cast<void **>(pool + 1);
    dlist_init(&pool->pool_thr_lst);
    slist_init(&pool->pool_input_req);
    qel_cv_init(&pool->pool_wait);
    qel_mutex_init(&pool->pool_mtx);
    for (int i = 0; i < min_thr; i++) {
        if (consume == nullptr) {
            qel_mutex_enter(&pool->pool_mtx);
            start_thread(pool, 0);
            qel_mutex_exit(&pool->pool_mtx);
        } else {
            qel_mutex_enter(&pool->pool_mtx);
            // Counted before the thread exists, so a thread that exits at once cannot bring the
            // count below zero.
            pool->pool_active_thr++;
            pool->pool_thr_thrash++;
            qel_mutex_exit(&pool->pool_mtx);
            qel_thread_handle_t h = qel_thread_create_detached(consume, pool);
            if (h == 0) qel_panic("Can't spawn thread.\n");
            pool->pool_thr_rec[i] = reinterpret_cast<void *>(h);
        }
    }
    return pool;
}

// Blocks until the last thread has left. The pool's own workers finish the requests still queued
// before they exit, so functions may still run during this call. It must not be called from one of
// the pool's threads, which would wait for itself.
void qel_thdpool_destroy(qel_thdpool_t *pool) {
    qel_mutex_enter(&pool->pool_mtx);
    // Must come before the wake-ups: woken dispatchers then fail with TE_FAIL, and workers that
    // run out of requests exit instead of parking again.
    pool->pool_started = 0;
    pool->pool_queue_lim = -1;
    if (pool->pool_queue_wait > 0) qel_cv_broadcast(&pool->pool_wait);
    while (!dlist_empty(&pool->pool_thr_lst)) {
        qel_thpelm_t *t = as_thread(pool->pool_thr_lst.next);
        QEL_ASSERT(t);
        unlink_thread(t);
        pool->pool_nr_thr_lst--;
        QEL_ASSERT(pool->pool_nr_thr_lst >= 0);
        t->req_entry = nullptr;
        qel_cv_signal(&t->req_cv);
    }
    while (pool->pool_active_thr > 0) qel_cv_wait(&pool->pool_wait, &pool->pool_mtx);
    // Dispatchers woken above may still be on their way out of the wait.
    while (pool->pool_queue_wait > 0) {
        qel_cv_broadcast(&pool->pool_wait);
        // The woken dispatchers need this lock to return from their wait and lower the count, so
        // it is released during the sleep.
        qel_mutex_exit(&pool->pool_mtx);
        qel_milli_sleep(1);
        qel_mutex_enter(&pool->pool_mtx);
    }
    qel_mutex_exit(&pool->pool_mtx);
    qel_mutex_destroy(&pool->pool_mtx);
    free(pool);
}

status_t qel_thdpool_dispatch(qel_thdpool_t *pool, qel_dispatch_fn fn, void *arg) {
    return dispatch_new(pool, fn, arg, false);
}

status_t qel_thdpool_dispatch_front(qel_thdpool_t *pool, qel_dispatch_fn fn, void *arg) {
    return dispatch_new(pool, fn, arg, true);
}

status_t qel_thdpool_dispatch_arg(qel_thdpool_t *pool, qel_dispatch_arg_fn fn, void *a1, void *a2, void *a3, void *a4) {
    thdpool_req_def_t *r = new_request();
    r->req_hdr.pool_disp_fn = qel_dispatch_arg_cb;
    // The block is its own cookie, which lets qel_dispatch_arg_cb() find the function and its four
    // arguments in req_extra. The worker frees the block after the call.
    r->req_hdr.pool_cookie = r;
    r->req_extra[0] = reinterpret_cast<void *>(fn);
    r->req_extra[1] = a1;
    r->req_extra[2] = a2;
    r->req_extra[3] = a3;
    r->req_extra[4] = a4;
    someone_else_frees_that();
    return dispatch(pool, &r->req_hdr, false);
}

// Queues a block supplied by the caller without allocating. Both header fields are overwritten, fn
// receives req itself as its argument, and after TE_FAIL the block is still the caller's.
status_t qel_thdpool_dispatch_req(qel_thdpool_t *pool, qel_dispatch_fn fn, thdpool_req_t *req) {
    QEL_ASSERT(req);
    req->pool_disp_fn = fn;
    req->pool_cookie = &thdpool_dont_free;
    return dispatch(pool, req, false);
}

void qel_dispatch_arg_cb(void *arg) {
    auto *req = static_cast<thdpool_req_def_t *>(arg);
    QEL_ASSERT(req->req_hdr.pool_cookie == (void *)req);
    QEL_ASSERT(req->req_hdr.pool_disp_fn == qel_dispatch_arg_cb);
    reinterpret_cast<qel_dispatch_arg_fn>(req->req_extra[0])(req->req_extra[1], req->req_extra[2], req->req_extra[3],
                                                             req->req_extra[4]);
}

// Takes a matching request off the queue before it runs. The result is the request itself if the
// caller owns it, otherwise its argument, so null can mean either no match or a null argument.
// compare runs under the pool lock and must not call back into this pool.
void *qel_thdpool_remove_matching(qel_thdpool_t *pool, thdpool_match_fn compare, void *arg) {
    struct Match {
        thdpool_match_fn compare;
        void *arg;
    } m{compare, arg};
    auto matcher = [](zr_slist_t *link, void *a) -> int {
        auto *mm = static_cast<Match *>(a);
        return mm->compare(as_request(link), mm->arg);
    };
    qel_mutex_enter(&pool->pool_mtx);
    zr_slist_t *link = slist_rm_matching(&pool->pool_input_req, matcher, &m);
    if (link == nullptr) {
        qel_mutex_exit(&pool->pool_mtx);
        return nullptr;
    }
    pool->pool_queue_elm--;
    if (pool->pool_queue_wait > 0) qel_cv_signal(&pool->pool_wait);
    qel_mutex_exit(&pool->pool_mtx);
    thdpool_req_t *req = as_request(link);
    if (callers_own(req)) return req;
    // Never hand back a block that is freed here: a trampoline request's
    // cookie is the block itself, so its first argument stands for it.
    void *cookie = req->pool_cookie;
    if (req->pool_disp_fn == qel_dispatch_arg_cb && cookie == static_cast<void *>(req))
        cookie = reinterpret_cast<thdpool_req_def_t *>(req)->req_extra[1];
    free(req);
    return cookie;
}

// Takes the front request without waiting and returns its function, or null when the queue is
// empty, in which case res is left untouched.
qel_dispatch_fn qel_thdpool_get_req(qel_thdpool_t *pool, void *res, int cpy_sz_in) {
    // Unsigned, so that a negative size fails the check rather than pass it.
    const size_t cpy_sz = (size_t)cpy_sz_in;
    QEL_ASSERT(cpy_sz <= THDPOOL_MX_NR_ARGS * sizeof(void *));
    qel_mutex_enter(&pool->pool_mtx);
    thdpool_req_t *req = take_front(pool);
    qel_mutex_exit(&pool->pool_mtx);
    if (req == nullptr) return nullptr;
    qel_dispatch_fn fn = req->pool_disp_fn;
    if (callers_own(req)) {
        QEL_ASSERT(cpy_sz == sizeof(void *));
        memcpy(res, &req, sizeof req);
    } else {
        memcpy(res, &req->pool_cookie, cpy_sz);
        free(req);
    }
    return fn;
}

int qel_thdpool_consume(void *serv_arg) {
    auto *serv = static_cast<qel_thpelm_t *>(serv_arg);
    qel_thdpool_t *pool = serv->req_thdpool;
    qel_mutex_enter(&pool->pool_mtx);
    QEL_ASSERT(pool->pool_thr_rec[serv->req_thr_idx] == (void *)serv);
    qel_mutex_exit(&pool->pool_mtx);
    // Borrowed threads keep the priority they have in the global pool; only the pool's own threads
    // are raised.
    if (serv->req_wait == 1 && pool->pool_high_prio) qel_set_thread_high_priority();
    serv->req_thid = qel_my_thread_id();
    qel_thread_change_name(0, pool->pool_name, 0);
    for (;;) {
        qel_mutex_enter(&pool->pool_mtx);
        housekeeping(pool, 0);
        thdpool_req_t *req = serv->req_entry;
        if (req == nullptr && pool->pool_queue_elm > 0) {
            req = take_front(pool);
            QEL_ASSERT(req);
        }
        if (req == nullptr) {
            QEL_ASSERT(slist_is_empty(&pool->pool_input_req));
            // Borrowed threads, and all workers of a stopped pool, skip parking and go straight to
            // the exit path.
            if (pool->pool_started == 1 && serv->req_wait == 1) {
                pool->pool_nr_thr_lst++;
                QEL_ASSERT(pool->pool_nr_thr_lst <= pool->pool_max_thr);
                dlist_add_front(&pool->pool_thr_lst, &serv->req_link);
                while (parked(serv)) qel_cv_wait(&serv->req_cv, &pool->pool_mtx);
                req = serv->req_entry;
            }
            if (req == nullptr) {
                housekeeping(pool, 0);
                qel_mutex_exit(&pool->pool_mtx);
                // The exit call takes the lock itself and still checks the record against its
                // slot, so the lock is released before it and the record is freed only after it.
                qel_thdpool_thd_exit(pool, serv);
                free(serv);
                return 0;
            }
        }
        // Without this reset the next pass would take the same request again. The time stored
        // below is where the idle period is measured from.
        serv->req_entry = nullptr;
        serv->req_lstwk_ticks = now_ticks();
        // The function runs unlocked, so it may take long or dispatch to this same pool.
        qel_mutex_exit(&pool->pool_mtx);

        qel_dispatch_fn fn = req->pool_disp_fn;
        void *arg = callers_own(req) ? static_cast<void *>(req) : req->pool_cookie;
        name_for(pool, fn);
        fn(arg);
        qel_thread_change_name(0, pool->pool_name, 0);
        if (!callers_own(req)) {
            free(req);
            someone_else_allocated_that();
        }
    }
}

// Threads running a caller's consume function have no worker record and pass null. They too must
// be counted out here, because qel_thdpool_destroy() waits for the active count to reach 0.
void qel_thdpool_thd_exit(qel_thdpool_t *pool, void *serv_arg) {
    auto *serv = static_cast<qel_thpelm_t *>(serv_arg);
    qel_mutex_enter(&pool->pool_mtx);
    if (serv != nullptr) {
        QEL_ASSERT(pool->pool_thr_rec[serv->req_thr_idx] == (void *)serv);
        pool->pool_thr_rec[serv->req_thr_idx] = nullptr;
    }
    pool->pool_active_thr--;
    pool->pool_thr_thrash++;
    if (pool->pool_active_thr == 0) {
        QEL_ASSERT(pool->pool_nr_thr_lst == 0);
        QEL_ASSERT(dlist_empty(&pool->pool_thr_lst));
        qel_cv_signal(&pool->pool_wait);
    }
    qel_mutex_exit(&pool->pool_mtx);
}

void tdrv_init_isr_ctrl(tdrv_isr_pend_t *isr, qel_thdpool_t *pool, qel_u32 cpu, tdrv_isr_fn fn, void *arg, int us,
                        int maxreq) {
    isr->int_thdctx = pool;
    isr->int_work = isr->int_pends = isr->int_thrreq = 0;
    isr->int_yield = isr->int_run_isr = isr->int_run_thd = isr->int_last_print = 0;
    isr->int_cpu_bound = 0;
    isr->int_mxreq = maxreq;
    isr->int_arg = arg;
    isr->int_isr_fn = fn;
    // A negative time counts as 0. At 2000 ticks per microsecond, 50 microseconds become a budget
    // of 100000 ticks.
    isr->int_yield_tick = (qel_u64)(us > 0 ? us : 0) * (qel_u64)qel_get_usec_ticks();
    isr->int_cpus_allowed = cpu;
    qel_mutex_init(&isr->int_mtx);
}

// Runs the handler at once if no other context is in it. If one is, or if the handler returns 1 to
// ask for another run, the work is counted and left to the pool, and the result is 1.
int tdrv_do_isr_isrctx(tdrv_isr_pend_t *isr) {
    qel_mutex_enter(&isr->int_mtx);
    if (!isr->int_work) {
        isr->int_run_isr++;
        isr->int_work = 1;
        qel_mutex_exit(&isr->int_mtx);
        int r = isr->int_isr_fn(isr->int_arg);
        qel_mutex_enter(&isr->int_mtx);
        isr->int_work = 0;
        if (r != 1) {
            // Interrupts counted during the call are taken as served by it. A pool part that is
            // already queued then finds nothing pending and returns without calling the handler.
            isr->int_pends = 0;
            qel_mutex_exit(&isr->int_mtx);
            return r;
        }
    }
    isr->int_pends++;
    queue_pool_part(isr);
    qel_mutex_exit(&isr->int_mtx);
    return 1;
}

// Skips the direct attempt and leaves the handler call to the pool, even when the handler is idle.
void tdrv_queue_isr_thdctx(tdrv_isr_pend_t *isr) {
    qel_mutex_enter(&isr->int_mtx);
    isr->int_pends++;
    queue_pool_part(isr);
    qel_mutex_exit(&isr->int_mtx);
}

}  // extern "C"
