// Reader/writer locks of the user build: guard mutexes, waits, upgrade and
// downgrade, owner records, the trace file, the hold-time panic, and the
// per-thread lock-hold tracking.
//
// The waiter counts and the hold count are the lock's first eight bytes and
// change as one word with atomic compare-and-swap. An uncontended acquire or
// release of a lock without debugging is one such step and never touches the
// guard. Everything that waits, wakes a waiter or keeps owner records runs
// under the guard. A waiter registers itself in the same word while it holds
// the guard, so a release that would have to wake it sees it there and takes
// the guard too: it cannot slip in between the registration and the wait.

#include "qel_osdep.h"
#include "qel_osdep_rw.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static_assert(offsetof(qel_rw_t, rw_rwait) == 0 && offsetof(qel_rw_t, rw_wwait) == 2 &&
                  offsetof(qel_rw_t, rw_lcnt) == 4 && offsetof(qel_rw_t, rw_rcv) == 8 &&
                  offsetof(qel_rw_t, rw_wcv) == 56 && offsetof(qel_rw_t, rw_debug) == 104 && sizeof(qel_rw_t) == 112,
              "qel_rw_t layout");
static_assert(sizeof(qel_rw_owner_t) == 72, "qel_rw_owner_t layout");
static_assert(offsetof(qel_rw_debug_t, owner) == 8 && offsetof(qel_rw_debug_t, lock_timeouts_active) == 8 + 256 * 72 &&
                  offsetof(qel_rw_debug_t, panic_read_buf) == 8 + 256 * 72 + 8,
              "qel_rw_debug_t layout");
static_assert(offsetof(ct_info_t, ct_last_start) == 16 && offsetof(ct_info_t, ct_count) == 80 &&
                  offsetof(ct_info_t, ct_last_processor_time) == 88 &&
                  offsetof(ct_info_t, ct_entry_stack_trace) == 104 && sizeof(ct_info_t) == 1128,
              "ct_info_t layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the state word packs the counts little-endian");

extern "C" {

__attribute__((aligned(64))) qel_mutex_t rw_mtx[QEL_RW_GUARDS];
int rw_mtx_all_debug = 0;
qel_u32 rw_debug_timelimit = 18000;
qel_u32 rw_debug_maxpanictime = 43200;
qel_thread_key_t ct_key;

}  // extern "C"

namespace {

// ---- The state word ----------------------------------------------------------

// rw_rwait in bits 0-15, rw_wwait in bits 16-31, rw_lcnt in bits 32-63.
typedef qel_u64 __attribute__((may_alias)) state_word_t;

constexpr qel_u64 one_reader_waiting = 1;
constexpr qel_u64 one_writer_waiting = 1ull << 16;
constexpr qel_u64 waiters_mask = 0xffffffffull;
constexpr int write_held = -1;

inline state_word_t *word_of(qel_rw_t *rw) {
    return reinterpret_cast<state_word_t *>(rw);
}

inline qel_u64 load_state(qel_rw_t *rw) {
    return __atomic_load_n(word_of(rw), __ATOMIC_ACQUIRE);
}

inline bool swap_state(qel_rw_t *rw, qel_u64 &expected, qel_u64 desired, int order) {
    return __atomic_compare_exchange_n(word_of(rw), &expected, desired, false, order, __ATOMIC_RELAXED);
}

inline unsigned readers_waiting(qel_u64 s) {
    return (unsigned)(s & 0xffff);
}

inline unsigned writers_waiting(qel_u64 s) {
    return (unsigned)((s >> 16) & 0xffff);
}

inline int count_of(qel_u64 s) {
    return (int)(qel_u32)(s >> 32);
}

inline qel_u64 with_count(qel_u64 s, int count) {
    return (s & waiters_mask) | ((qel_u64)(qel_u32)count << 32);
}

inline qel_rw_debug_t *debug_of(qel_rw_t *rw) {
    return __atomic_load_n(&rw->rw_debug, __ATOMIC_ACQUIRE);
}

// Locks on a regular stride (array elements, fields of records on a page
// stride) must not all land on one guard, so every address bit above the
// alignment takes part in the choice.
inline qel_mutex_t *guard_of(const qel_rw_t *rw) {
    qel_u64 a = (qel_u64)(uintptr_t)rw >> 3;
    return &rw_mtx[(a * 0x9e3779b97f4a7c15ull) >> 59];
}

// Conditions that are checked with a fixed text: the assertion idiom with
// the text given, for checks whose operands are read from the state word.
[[noreturn]] void assertion_failed(const char *text, int line) {
    qel_print_no_evt("Assertion failed: %s\n", text);
    qel_panic("Assertion point: file: %s, line: %d\n", qel_source_unit(__FILE__), line);
    __builtin_unreachable();
}
#define RW_CHECK(cond, text)                                                \
    do {                                                                    \
        if (__builtin_expect(!(cond), 0)) assertion_failed(text, __LINE__); \
    } while (0)

[[noreturn]] void bad_op(qel_rw_op_t op) {
    qel_panic("bad rwop: 0x%x\n", (unsigned)op);
    __builtin_unreachable();
}

inline void time_of_day(struct timeval *tv) {
    gettimeofday(tv, nullptr);
}

// a - b for times of day, borrowing a second when the microseconds go
// below zero.
inline struct timeval tv_sub(const struct timeval &a, const struct timeval &b) {
    struct timeval r;
    r.tv_sec = a.tv_sec - b.tv_sec;
    r.tv_usec = a.tv_usec - b.tv_usec;
    if (r.tv_usec < 0) {
        r.tv_usec += 1000000;
        r.tv_sec -= 1;
    }
    return r;
}

// ---- Lock-hold tracking: the thread's record ----------------------------------

// The thread's record, as stored under ct_key, kept beside it so that the
// test on every acquire and release is one load.
__attribute__((tls_model("initial-exec"))) thread_local ct_info_t *t_ct;

void free_ct_info(void *p) {
    t_ct = nullptr;
    qel_free(p, sizeof(ct_info_t));
}

inline ct_info_t *tracking_of(qel_rw_t *rw) {
    ct_info_t *ct = t_ct;
    return ct && ct->ct_lock == rw ? ct : nullptr;
}

void thread_cpu_time(struct timespec *ts) {
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, ts) != 0) ts->tv_sec = ts->tv_nsec = 0;
}

// ---- Owner records --------------------------------------------------------------

inline qel_thread_t owner_pid(const qel_rw_owner_t &o) {
    return __atomic_load_n(&o.pid, __ATOMIC_RELAXED);
}

inline void set_owner_pid(qel_rw_owner_t &o, qel_thread_t pid) {
    __atomic_store_n(&o.pid, pid, __ATOMIC_RELAXED);
}

// Fills an owner entry with the caller and the call stack of its acquire.
// Always inlined into the public entry points, so that the frame walk starts
// in the function that the lock's user called.
__attribute__((always_inline)) inline void fill_owner(qel_rw_owner_t &o, qel_thread_t me) {
    for (int i = 0; i < QEL_RW_OWNER_DEPTH; i++) o.where[i] = qel_get_callern(i + 2);
    set_owner_pid(o, me);
}

struct owner_texts {
    const char *too_many;
    const char *recursive;
};
constexpr owner_texts plain_texts = {"rw lock at %p has exceeded MAX_OWNERS.\n", "Recursive read lock enter: %p\n"};
constexpr owner_texts try_texts = {"try rw lock at %p has exceeded MAX_OWNERS.\n",
                                   "Try recursive read lock enter: %p\n"};

__attribute__((always_inline)) inline void record_owner(qel_rw_t *rw, qel_rw_debug_t *d, qel_rw_op_t op, int old_count,
                                                        const owner_texts &texts) {
    qel_thread_t me = qel_my_thread_id();
    if (op == RW_READ) {
        if (old_count > QEL_RW_MAX_OWNERS - 1) qel_panic(texts.too_many, static_cast<void *>(rw));
        for (int i = 0; i < old_count; i++)
            if (owner_pid(d->owner[i]) == me) qel_panic(texts.recursive, static_cast<void *>(rw));
        if (owner_pid(d->owner[old_count]) != 0) qel_panic("Invalid rw lock owners at %p\n", static_cast<void *>(rw));
        fill_owner(d->owner[old_count], me);
    } else {
        if (owner_pid(d->owner[0]) != 0) qel_panic("Invalid write lock owners at %p\n", static_cast<void *>(rw));
        fill_owner(d->owner[0], me);
    }
}

// Removes the caller from the owner table of a lock whose count becomes
// new_count, keeping the table dense.
void forget_owner(qel_rw_debug_t *d, int new_count) {
    qel_thread_t me = qel_my_thread_id();
    bool found = false;
    for (int i = 0; i < new_count; i++) {
        if (owner_pid(d->owner[i]) == me) {
            memcpy(d->owner[i].where, d->owner[new_count].where, sizeof d->owner[i].where);
            set_owner_pid(d->owner[i], owner_pid(d->owner[new_count]));
            found = true;
            break;
        }
    }
    if (!found && owner_pid(d->owner[new_count]) != me) qel_panic("rw lock released when not held?\n");
    set_owner_pid(d->owner[new_count], 0);
    memset(d->owner[new_count].where, 0, sizeof d->owner[new_count].where);
}

// ---- Acquire and release under the guard ---------------------------------------

inline bool available(qel_u64 s, qel_rw_op_t op) {
    return op == RW_READ ? count_of(s) >= 0 && writers_waiting(s) == 0 : count_of(s) == 0;
}

inline int taken_count(qel_u64 s, qel_rw_op_t op) {
    return op == RW_READ ? count_of(s) + 1 : write_held;
}

// A writer that gave up may leave others stuck behind it: readers that
// queued only because it waited, or the one wake-up meant for a writer that
// its timed wait took with it. Pass them on.
void wake_behind_timed_out_writer(qel_rw_t *rw) {
    qel_u64 s = load_state(rw);
    if (writers_waiting(s) == 0) {
        if (count_of(s) != write_held && readers_waiting(s) != 0) qel_cv_broadcast(&rw->rw_rcv);
    } else if (count_of(s) == 0) {
        qel_cv_signal(&rw->rw_wcv);
    }
}

// Most holds are short: a waiter that has registered watches the lock for a
// moment, without the guard, before it goes to sleep. Registered, it still
// holds back new readers, and a release still takes the guard to wake it.
// When the lock comes free meanwhile, the waiter takes it and leaves the
// waiters in one step, without the guard (true); a release that counted it
// as waiting wakes nobody who needs it, and a sleeping waiter still gets its
// wake-up. Locks with debugging keep their owner records under the guard:
// they only watch.
bool spin_while_held(qel_rw_t *rw, qel_rw_op_t op, qel_mutex_t *guard, qel_u64 one_waiting, bool may_take) {
    enum { spins = 100 };
    may_take = may_take && !debug_of(rw);
    qel_mutex_exit(guard);
    for (int i = 0; i < spins; i++) {
        qel_u64 s = __atomic_load_n(word_of(rw), __ATOMIC_RELAXED);
        if (available(s, op)) {
            if (!may_take) break;
            if (swap_state(rw, s, with_count(s - one_waiting, taken_count(s, op)), __ATOMIC_ACQUIRE)) return true;
            continue;
        }
        __builtin_ia32_pause();
    }
    qel_mutex_enter(guard);
    return false;
}

struct deadline_t {
    struct timeval at;
    struct timespec ts;
};

inline bool deadline_reached(const deadline_t &d) {
    struct timeval now;
    time_of_day(&now);
    return now.tv_sec > d.at.tv_sec || (now.tv_sec == d.at.tv_sec && now.tv_usec >= d.at.tv_usec);
}

// Acquire with the guard held; no deadline when `deadline` is null. Inlined
// into each entry point (see fill_owner).
// With `guard_left`, the caller lets the acquire end without the guard
// (*guard_left is then true).
__attribute__((always_inline)) inline int acquire_locked(qel_rw_t *rw, qel_rw_op_t op, qel_mutex_t *guard,
                                                         const deadline_t *deadline, bool *guard_left = nullptr) {
    if (op != RW_READ && op != RW_WRITE) bad_op(op);
    const qel_u64 one_waiting = op == RW_READ ? one_reader_waiting : one_writer_waiting;
    qel_cv_t *cv = op == RW_READ ? &rw->rw_rcv : &rw->rw_wcv;
    qel_u64 s = load_state(rw);
    for (;;) {
        if (available(s, op)) {
            if (!swap_state(rw, s, with_count(s, taken_count(s, op)), __ATOMIC_ACQUIRE)) continue;
            if (qel_rw_debug_t *d = debug_of(rw)) record_owner(rw, d, op, count_of(s), plain_texts);
            rw_mutex_output(rw, op);
            if (tracking_of(rw)) qel_rw_ct_startlock(rw);
            return 1;
        }
        if (deadline && deadline_reached(*deadline)) {
            if (op == RW_WRITE) wake_behind_timed_out_writer(rw);
            return 0;
        }
        if (!swap_state(rw, s, s + one_waiting, __ATOMIC_RELAXED)) continue;
        if (spin_while_held(rw, op, guard, one_waiting, guard_left != nullptr)) {
            *guard_left = true;
            if (tracking_of(rw)) qel_rw_ct_startlock(rw);
            return 1;
        }
        if (!available(load_state(rw), op)) {
            if (deadline)
                qel_cv_timedwait(cv, guard, &deadline->ts);
            else
                qel_cv_wait(cv, guard);
        }
        s = load_state(rw);
        if (op == RW_READ)
            RW_CHECK(readers_waiting(s) >= 1, "rwlck->rw_rwait >= 1");
        else
            RW_CHECK(writers_waiting(s) >= 1, "rwlck->rw_wwait >= 1");
        s = __atomic_sub_fetch(word_of(rw), one_waiting, __ATOMIC_ACQUIRE);
    }
}

// Release with the guard held.
__attribute__((always_inline)) inline void release_locked(qel_rw_t *rw) {
    qel_u64 s = load_state(rw);
    int new_count;
    for (;;) {
        int count = count_of(s);
        if (count == write_held)
            new_count = 0;
        else if (count > 0)
            new_count = count - 1;
        else
            qel_panic("bad rw_lock? %p\n", static_cast<void *>(rw));
        if (swap_state(rw, s, with_count(s, new_count), __ATOMIC_RELEASE)) break;
    }
    if (qel_rw_debug_t *d = debug_of(rw)) forget_owner(d, new_count);
    if (new_count == 0) {
        // Waiters register only under the guard, which we hold: s is current.
        if (writers_waiting(s) != 0)
            qel_cv_signal(&rw->rw_wcv);
        else if (readers_waiting(s) != 0)
            qel_cv_broadcast(&rw->rw_rcv);
    }
    rw_mutex_output(rw, RW_ANY);
    if (tracking_of(rw)) qel_rw_ct_endlock(rw);
}

// ---- The uncontended steps ---------------------------------------------------------

// One compare-and-swap for a lock without debugging that can be taken or
// left without waiting or waking anyone; false sends the caller to the guard.
inline bool fast_acquire(qel_rw_t *rw, qel_rw_op_t op) {
    if (debug_of(rw)) return false;
    qel_u64 s = __atomic_load_n(word_of(rw), __ATOMIC_RELAXED);
    if (op == RW_READ) {
        while (count_of(s) >= 0 && count_of(s) < INT_MAX && writers_waiting(s) == 0)
            if (swap_state(rw, s, with_count(s, count_of(s) + 1), __ATOMIC_ACQUIRE)) return true;
    } else if (op == RW_WRITE) {
        while (count_of(s) == 0)
            if (swap_state(rw, s, with_count(s, write_held), __ATOMIC_ACQUIRE)) return true;
    }
    return false;
}

inline bool fast_release(qel_rw_t *rw) {
    if (debug_of(rw)) return false;
    qel_u64 s = __atomic_load_n(word_of(rw), __ATOMIC_RELAXED);
    for (;;) {
        int count = count_of(s);
        // The last holder leaving wakes the waiters: that is the guard's job.
        bool last = count == write_held || count == 1;
        if (count == 0 || count < write_held || (last && (s & waiters_mask) != 0)) return false;
        if (swap_state(rw, s, with_count(s, last ? 0 : count - 1), __ATOMIC_RELEASE)) return true;
    }
}

// ---- Trace file ----------------------------------------------------------------------

qel_mutex_t trace_mtx;
int trace_fd = -1;

}  // namespace

extern "C" {

void qel_rw_mutex_init(void) {
    for (qel_mutex_t &m : rw_mtx) qel_mutex_init(&m);
}

void qel_rw_init(qel_rw_t *rwlck) {
    __atomic_store_n(word_of(rwlck), 0, __ATOMIC_RELAXED);
    rwlck->rw_debug = nullptr;
    qel_cv_init(&rwlck->rw_rcv);
    qel_cv_init(&rwlck->rw_wcv);
    if (rw_mtx_all_debug) qel_rw_do_debug(rwlck);
}

void qel_rw_enter(qel_rw_t *rwlck, qel_rw_op_t op) {
    if (fast_acquire(rwlck, op)) {
        if (__builtin_expect(t_ct != nullptr, 0) && tracking_of(rwlck)) qel_rw_ct_startlock(rwlck);
        return;
    }
    qel_mutex_t *guard = guard_of(rwlck);
    qel_mutex_enter(guard);
    bool guard_left = false;
    acquire_locked(rwlck, op, guard, nullptr, &guard_left);
    if (!guard_left) qel_mutex_exit(guard);
}

int qel_rw_timedenter(qel_rw_t *rwlck, qel_rw_op_t op, int timeout) {
    if (fast_acquire(rwlck, op)) {
        if (__builtin_expect(t_ct != nullptr, 0) && tracking_of(rwlck)) qel_rw_ct_startlock(rwlck);
        return 1;
    }
    deadline_t deadline;
    time_of_day(&deadline.at);
    deadline.at.tv_sec += timeout;
    deadline.ts.tv_sec = deadline.at.tv_sec;
    deadline.ts.tv_nsec = deadline.at.tv_usec * 1000L;
    qel_mutex_t *guard = guard_of(rwlck);
    qel_mutex_enter(guard);
    bool guard_left = false;
    int got = acquire_locked(rwlck, op, guard, &deadline, &guard_left);
    if (!guard_left) qel_mutex_exit(guard);
    return got;
}

int qel_rw_try_enter(qel_rw_t *rwlck, qel_rw_op_t op) {
    if (op != RW_READ && op != RW_WRITE) bad_op(op);
    qel_mutex_t *guard = guard_of(rwlck);
    qel_mutex_enter(guard);
    qel_u64 s = load_state(rwlck);
    int got = 0;
    while (op == RW_READ ? count_of(s) >= 0 && writers_waiting(s) == 0 : count_of(s) == 0) {
        if (swap_state(rwlck, s, with_count(s, taken_count(s, op)), __ATOMIC_ACQUIRE)) {
            got = 1;
            break;
        }
    }
    if (got) {
        if (qel_rw_debug_t *d = debug_of(rwlck)) record_owner(rwlck, d, op, count_of(s), try_texts);
        if (tracking_of(rwlck)) qel_rw_ct_startlock(rwlck);
    }
    qel_mutex_exit(guard);
    return got;
}

void qel_rw_exit(qel_rw_t *rwlck) {
    if (fast_release(rwlck)) {
        if (__builtin_expect(t_ct != nullptr, 0) && tracking_of(rwlck)) qel_rw_ct_endlock(rwlck);
        return;
    }
    qel_mutex_t *guard = guard_of(rwlck);
    qel_mutex_enter(guard);
    release_locked(rwlck);
    qel_mutex_exit(guard);
}

void qel_rw_downgrade(qel_rw_t *rwlck) {
    qel_mutex_t *guard = guard_of(rwlck);
    qel_mutex_enter(guard);
    qel_u64 s = load_state(rwlck);
    do {
        if (count_of(s) != write_held) qel_panic("not RWLCK_WRT %p\n", static_cast<void *>(rwlck));
    } while (!swap_state(rwlck, s, with_count(s, 1), __ATOMIC_RELEASE));
    if (readers_waiting(s) != 0) qel_cv_broadcast(&rwlck->rw_rcv);
    qel_mutex_exit(guard);
}

int qel_rw_tryupgrade(qel_rw_t *rwlck) {
    qel_mutex_t *guard = guard_of(rwlck);
    qel_mutex_enter(guard);
    QEL_ASSERT(qel_rw_owned(rwlck, RW_READ));
    qel_u64 s = load_state(rwlck);
    int upgraded = 0;
    while (count_of(s) == 1) {
        if (swap_state(rwlck, s, with_count(s, write_held), __ATOMIC_ACQUIRE)) {
            upgraded = 1;
            break;
        }
    }
    qel_mutex_exit(guard);
    return upgraded;
}

void qel_rw_upgrade(qel_rw_t *rwlck) {
    if (qel_rw_owned(rwlck, RW_READ)) {
        if (!qel_rw_tryupgrade(rwlck)) {
            qel_rw_exit(rwlck);
            qel_rw_enter(rwlck, RW_WRITE);
        }
        return;
    }
    QEL_ASSERT(qel_rw_owned(rwlck, RW_WRITE));
}

int qel_rw_owned(qel_rw_t *rwlck, qel_rw_op_t op) {
    if (op != RW_READ && op != RW_WRITE && op != RW_ANY) bad_op(op);
    int count = count_of(load_state(rwlck));
    qel_rw_debug_t *d = debug_of(rwlck);
    if (!d) {
        switch (op) {
            case RW_READ:
                return count > 0;
            case RW_WRITE:
                return count == write_held;
            default:
                return count != 0;
        }
    }
    qel_thread_t me = qel_my_thread_id();
    if (op != RW_WRITE && count > 0) {
        for (int i = (count > QEL_RW_MAX_OWNERS ? QEL_RW_MAX_OWNERS : count) - 1; i >= 0; i--)
            if (owner_pid(d->owner[i]) == me) return 1;
    }
    if (op != RW_READ && count == write_held) return owner_pid(d->owner[0]) == me;
    return 0;
}

void qel_rw_signal_pending_read(qel_rw_t *rwlck) {
    if (readers_waiting(load_state(rwlck)) != 0) qel_cv_broadcast(&rwlck->rw_rcv);
}

void qel_rw_cv_wait(qel_cv_t *cv, qel_rw_t *rwlck, qel_rw_op_t op) {
    qel_mutex_t *guard = guard_of(rwlck);
    qel_mutex_enter(guard);
    release_locked(rwlck);
    qel_cv_wait(cv, guard);
    acquire_locked(rwlck, op, guard, nullptr);
    qel_mutex_exit(guard);
}

int qel_rw_cv_timedwait(qel_cv_t *cv, qel_rw_t *rwlck, const struct timespec *deadline, qel_rw_op_t op) {
    qel_mutex_t *guard = guard_of(rwlck);
    qel_mutex_enter(guard);
    release_locked(rwlck);
    int rc = qel_cv_timedwait(cv, guard, deadline);
    acquire_locked(rwlck, op, guard, nullptr);
    qel_mutex_exit(guard);
    return rc;
}

struct timeval qel_rw_how_long(qel_rw_t *rwlck) {
    struct timeval r = {0, 0};
    qel_mutex_t *guard = guard_of(rwlck);
    qel_mutex_enter(guard);
    if (ct_info_t *ct = tracking_of(rwlck)) r = qel_rw_ct_how_long(ct);
    qel_mutex_exit(guard);
    return r;
}

// ---- Debugging ---------------------------------------------------------------------------

void qel_rw_do_debug(qel_rw_t *rwlck) {
    QEL_ASSERT(rwlck->rw_lcnt == 0);
    qel_rw_debug_t *d = static_cast<qel_rw_debug_t *>(qel_alloc(sizeof(qel_rw_debug_t), 1, 1));
    if (d) {
        memset(d->owner, 0, sizeof d->owner);
        d->debug_fd = -1;
        d->debug_start = 0;
        d->panic_read_fd = -1;
        d->panic_read_buf = nullptr;
        d->lock_timeouts_active = 0;
    }
    __atomic_store_n(&rwlck->rw_debug, d, __ATOMIC_RELEASE);
    QEL_ASSERT(rwlck->rw_debug != NULL);
    init_thread_minimum_lock_timeout();
}

// Initialises the lock with debugging on, whatever rw_mtx_all_debug says.
void qel_rw_do_debug_init(qel_rw_t *rwlck) {
    qel_rw_init(rwlck);
    if (!rwlck->rw_debug) qel_rw_do_debug(rwlck);
}

void rw_mutex_output_init(qel_rw_t *rwlck) {
    QEL_ASSERT(rwlck->rw_debug != NULL);
    qel_mutex_enter(&trace_mtx);
    if (trace_fd == -1) {
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n < 0) qel_panic("/proc/self/exe: %s", strerror(errno));
        exe[n] = 0;
        const char *base = strrchr(exe, '/');
        base = base ? base + 1 : exe;
        char path[PATH_MAX + 32];
        char old[sizeof path + 4];
        snprintf(path, sizeof path, "/var/log/qel/mutex_info_%s", base);
        memcpy(old, path, strlen(path));
        strcpy(old + strlen(path), ".old");
        rename(path, old);
        // Not through a link someone planted in the log directory.
        trace_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    rwlck->rw_debug->debug_fd = trace_fd;
    qel_mutex_exit(&trace_mtx);
}

void rw_mutex_timeout_panic_init(qel_rw_t *rwlck) {
    QEL_ASSERT(rwlck->rw_debug != NULL);
    QEL_ASSERT(rwlck->rw_debug->lock_timeouts_active == 0);
    rwlck->rw_debug->lock_timeouts_active = 1;
}

void rw_mutex_panic_read(qel_rw_t *rwlck, char *filename) {
    QEL_ASSERT(rwlck->rw_debug != NULL);
    QEL_ASSERT(rwlck->rw_debug->lock_timeouts_active == 1);
    QEL_ASSERT(rwlck->rw_debug->panic_read_fd == -1);
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qel_print("rw_mutex_panic_read() open of %s: %s", filename, strerror(errno));
        return;
    }
    rwlck->rw_debug->panic_read_buf = static_cast<char *>(qel_alloc(QEL_RW_PANIC_READ_SIZE, 1, 1));
    rwlck->rw_debug->panic_read_fd = fd;
}

}  // extern "C"

namespace {

void read_panic_file(qel_rw_debug_t *d) {
    ssize_t n = pread(d->panic_read_fd, d->panic_read_buf, QEL_RW_PANIC_READ_SIZE - 1, 0);
    d->panic_read_buf[n > 0 ? n : 0] = 0;
}

}  // namespace

extern "C" {

__attribute__((noinline)) void rw_mutex_output(qel_rw_t *rwlck, qel_rw_op_t op) {
    qel_rw_debug_t *d = debug_of(rwlck);
    if (!d) return;
    qel_u32 limit = rw_debug_timelimit;
    qel_u32 thread_min = get_thread_minimum_lock_timeout();
    if (thread_min > limit) limit = thread_min;
    struct timeval now;
    time_of_day(&now);
    qel_u32 now_sec = (qel_u32)now.tv_sec;

    if (op == RW_WRITE) {
        d->debug_start = now_sec;
        if (d->panic_read_fd != -1) read_panic_file(d);
    } else if (op == RW_READ) {
        d->debug_start = 0;
    } else {
        qel_u32 start = d->debug_start;
        if (d->lock_timeouts_active && start != 0 && start < now_sec) {
            qel_u32 held = now_sec - start;
            if (held > limit && held < rw_debug_maxpanictime) {
                if (d->panic_read_fd != -1) {
                    qel_print("Old read data for mutex 0x%p:\n%s\n", static_cast<void *>(rwlck), d->panic_read_buf);
                    qel_milli_sleep(1000);
                    read_panic_file(d);
                    qel_print("New read data for mutex 0x%p:\n%s\n", static_cast<void *>(rwlck), d->panic_read_buf);
                }
                char stack[1023];
                qel_getstack(stack, sizeof stack, ":", 3);
                qel_panic("rw lock held too long (%u seconds, limit is %u): %s", held, limit, stack);
            }
        }
        d->debug_start = 0;
    }

    if (d->debug_fd != -1) {
        char line[1024];
        int len = snprintf(line, sizeof line, "%ld %p %d %d", (long)qel_my_thread_id(), static_cast<void *>(rwlck),
                           (int)now.tv_sec, (int)now.tv_usec);
        for (int level = 3; len < 1023; level++) {
            void *pc = qel_get_callern(level);
            if (!pc) break;
            int n = snprintf(line + len, sizeof line - (size_t)len, " %p", pc);
            if (n < 0 || len + n >= 1023) break;
            len += n;
        }
        line[len++] = '\n';
        ssize_t ignored = write(d->debug_fd, line, (size_t)len);
        (void)ignored;
        if (d->debug_start != 0) {
            time_of_day(&now);
            if (d->debug_start < (qel_u32)now.tv_sec && (qel_u32)now.tv_sec - d->debug_start > limit)
                qel_panic("The write in rw_mutex_output is hanging");
        }
    }
}

// ---- Lock-hold tracking --------------------------------------------------------------------

void qel_rw_ct_init(void) {
    pthread_key_create(&ct_key, free_ct_info);
}

void qel_rw_ct_start(qel_rw_t *rwlck, qel_u32 periodic_report_time) {
    ct_info_t *ct = t_ct;
    if (!ct) {
        ct = static_cast<ct_info_t *>(qel_alloc(sizeof(ct_info_t), 1, 1));
        pthread_setspecific(ct_key, ct);
        t_ct = ct;
    }
    ct->ct_periodic_report_time = periodic_report_time;
    ct->ct_last_start = ct->ct_last_duration = ct->ct_total_time = ct->ct_max_time = timeval{0, 0};
    ct->ct_count = ct->ct_last_report_count = 0;
    ct->ct_entry_stack_trace[0] = 0;
    ct->ct_lock = rwlck;
}

void qel_ct_init(void) {
    if (ct_info_t *ct = t_ct) ct->ct_last_processor_time = timespec{0, 0};
}

void qel_rw_ct_startlock(qel_rw_t *rwlck) {
    ct_info_t *ct = tracking_of(rwlck);
    if (!ct) return;
    time_of_day(&ct->ct_last_start);
    qel_getstack(ct->ct_entry_stack_trace, sizeof ct->ct_entry_stack_trace, ":", 4);
    const struct timespec &last = ct->ct_last_processor_time;
    // A report time of 0 asks for no reports, this one included.
    if ((last.tv_sec != 0 || last.tv_nsec != 0) && ct->ct_periodic_report_time != 0) {
        struct timespec now;
        thread_cpu_time(&now);
        long sec = now.tv_sec - last.tv_sec;
        long nsec = now.tv_nsec - last.tv_nsec;
        if (nsec < 0) {
            nsec += 1000000000L;
            sec -= 1;
        }
        if (sec >= (long)ct->ct_periodic_report_time)
            qel_print("Thread spent %u.%02u seconds CPU time between lock holds\n", (unsigned)sec,
                      (unsigned)(nsec / 10000000L));
    }
}

void qel_rw_ct_endlock(qel_rw_t *rwlck) {
    ct_info_t *ct = tracking_of(rwlck);
    if (!ct) return;
    struct timeval now;
    time_of_day(&now);
    ct->ct_last_duration = tv_sub(now, ct->ct_last_start);
    struct timeval &total = ct->ct_total_time;
    total.tv_sec += ct->ct_last_duration.tv_sec;
    total.tv_usec += ct->ct_last_duration.tv_usec;
    if (total.tv_usec >= 1000000) {
        total.tv_usec -= 1000000;
        total.tv_sec += 1;
    }
    const struct timeval &last = ct->ct_last_duration;
    if (last.tv_sec > ct->ct_max_time.tv_sec ||
        (last.tv_sec == ct->ct_max_time.tv_sec && last.tv_usec > ct->ct_max_time.tv_usec))
        ct->ct_max_time = last;
    ct->ct_count++;
    if ((ct->ct_periodic_report_time != 0 && last.tv_sec >= (time_t)ct->ct_periodic_report_time) ||
        ct->ct_count % 500 == 0)
        qel_rw_ct_report(ct);
    thread_cpu_time(&ct->ct_last_processor_time);
}

void qel_rw_ct_report(ct_info_t *ct) {
    if (ct->ct_count == ct->ct_last_report_count) return;
    ct->ct_last_report_count = ct->ct_count;
    char exit_stack[1024];
    qel_getstack(exit_stack, sizeof exit_stack, ":", 5);
    const struct timeval &last = ct->ct_last_duration, &max = ct->ct_max_time, &total = ct->ct_total_time;
    qel_print("Lock stats: Last: %3u.%02u Max: %3u.%02u Cumulative: %5u.%02u Grabs: %5u\n", (unsigned)last.tv_sec,
              (unsigned)(last.tv_usec / 10000), (unsigned)max.tv_sec, (unsigned)(max.tv_usec / 10000),
              (unsigned)total.tv_sec, (unsigned)(total.tv_usec / 10000), ct->ct_count);
    if (last.tv_sec >= (time_t)ct->ct_periodic_report_time) {
        qel_print("Entry point: %s\n", ct->ct_entry_stack_trace);
        qel_print("Exit point:  %s\n", exit_stack);
    }
}

void qel_rw_ct_end(int min_time) {
    ct_info_t *ct = t_ct;
    if (!ct || !ct->ct_lock) return;
    ct->ct_lock = nullptr;
    if (ct->ct_total_time.tv_sec >= (time_t)min_time) qel_rw_ct_report(ct);
}

struct timeval qel_rw_ct_how_long(ct_info_t *ct) {
    struct timeval now;
    time_of_day(&now);
    return tv_sub(now, ct->ct_last_start);
}

}  // extern "C"
