// Cost of the runtime's reader/writer lock against its plain peers, in the
// same run: a read enter and exit on an uncontended lock, and 8 threads doing
// 95 % reads, each on its own lock or all on one shared lock.
//
// The writer-preferring pthread lock is the like-for-like peer under
// contention. "Guarded" runs the own-lock case with debugging on, which sends every
// operation through the lock's guard mutex: with the locks on a 128-byte
// stride it shows whether neighbouring locks end up sharing a guard.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <shared_mutex>

#include "qel_osdep.h"

namespace {

struct qel_lock {
    qel_rw_t rw;
    qel_lock() { qel_rw_init(&rw); }
    void debug() {
        qel_rw_t fresh;
        qel_rw_do_debug_init(&fresh);
        rw = fresh;
    }
    void lock_shared() { qel_rw_enter(&rw, RW_READ); }
    void unlock_shared() { qel_rw_exit(&rw); }
    void lock() { qel_rw_enter(&rw, RW_WRITE); }
    void unlock() { qel_rw_exit(&rw); }
};

struct pthread_lock {
    pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
    void lock_shared() { pthread_rwlock_rdlock(&rw); }
    void unlock_shared() { pthread_rwlock_unlock(&rw); }
    void lock() { pthread_rwlock_wrlock(&rw); }
    void unlock() { pthread_rwlock_unlock(&rw); }
};

// The same lock with writers preferred, as the runtime's lock has them: the
// like-for-like peer when writers contend with readers.
struct pthread_writer_lock : pthread_lock {
    pthread_writer_lock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&rw, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
};

struct std_lock {
    std::shared_mutex rw;
    void lock_shared() { rw.lock_shared(); }
    void unlock_shared() { rw.unlock_shared(); }
    void lock() { rw.lock(); }
    void unlock() { rw.unlock(); }
};

// A lock with the data it guards, on a 128-byte stride as in an array of
// records.
template <class L>
struct alignas(128) slot {
    L lock;
    long value = 0;
};

constexpr int threads = 8;

template <class L>
void BM_read_uncontended(benchmark::State &state) {
    static slot<L> s;
    for (auto _ : state) {
        s.lock.lock_shared();
        benchmark::DoNotOptimize(s.value);
        s.lock.unlock_shared();
    }
}

// One operation in twenty writes.
template <class L>
inline void mostly_read(slot<L> &s, unsigned i) {
    if (i % 20 == 0) {
        s.lock.lock();
        s.value++;
        s.lock.unlock();
    } else {
        s.lock.lock_shared();
        benchmark::DoNotOptimize(s.value);
        s.lock.unlock_shared();
    }
}

template <class L>
void BM_mostly_read_own_lock(benchmark::State &state) {
    static slot<L> slots[threads];
    slot<L> &mine = slots[state.thread_index()];
    unsigned i = 0;
    for (auto _ : state) mostly_read(mine, i++);
}

template <class L>
void BM_mostly_read_shared_lock(benchmark::State &state) {
    static slot<L> shared;
    unsigned i = (unsigned)state.thread_index();
    for (auto _ : state) mostly_read(shared, i++);
}

void BM_mostly_read_own_lock_guarded(benchmark::State &state) {
    static slot<qel_lock> slots[threads];
    if (state.thread_index() == 0)
        for (slot<qel_lock> &s : slots)
            if (!s.lock.rw.rw_debug) s.lock.debug();
    // Google Benchmark starts the timed loops of all threads together, after
    // every thread has reached it.
    slot<qel_lock> &mine = slots[state.thread_index()];
    unsigned i = 0;
    for (auto _ : state) mostly_read(mine, i++);
}

}  // namespace

#define REPEATED ->Repetitions(5)->ReportAggregatesOnly(true)
BENCHMARK(BM_read_uncontended<qel_lock>) REPEATED;
BENCHMARK(BM_read_uncontended<pthread_lock>) REPEATED;
BENCHMARK(BM_read_uncontended<std_lock>) REPEATED;
BENCHMARK(BM_mostly_read_own_lock<qel_lock>)->Threads(threads)->UseRealTime() REPEATED;
BENCHMARK(BM_mostly_read_own_lock<pthread_lock>)->Threads(threads)->UseRealTime() REPEATED;
BENCHMARK(BM_mostly_read_own_lock<std_lock>)->Threads(threads)->UseRealTime() REPEATED;
BENCHMARK(BM_mostly_read_shared_lock<qel_lock>)->Threads(threads)->UseRealTime() REPEATED;
BENCHMARK(BM_mostly_read_shared_lock<pthread_lock>)->Threads(threads)->UseRealTime() REPEATED;
BENCHMARK(BM_mostly_read_shared_lock<std_lock>)->Threads(threads)->UseRealTime() REPEATED;
BENCHMARK(BM_mostly_read_shared_lock<pthread_writer_lock>)->Threads(threads)->UseRealTime() REPEATED;
BENCHMARK(BM_mostly_read_own_lock_guarded)->Threads(threads)->UseRealTime() REPEATED;
BENCHMARK(BM_mostly_read_own_lock<pthread_writer_lock>)->Threads(threads)->UseRealTime() REPEATED;
