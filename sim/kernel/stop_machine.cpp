// stop_machine for a process: every other thread is parked in a signal
// handler on a futex while the step runs in the caller.
//
// While the threads are held nothing here allocates, takes a lock another
// thread could hold or goes through a library wrapper that might: system
// calls are made directly and all state is in static arrays.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "simkernel.h"
#include "symtab.h"

namespace {

// SIGSYS: nothing in a simulated node raises it, and runtimes that defer
// asynchronous signals to a safe point still deliver it where the thread
// was interrupted, which is the point we need to see.
constexpr int kHoldSignal = SIGSYS;
constexpr int kMaxThreads = 1024;
constexpr int kMaxSuspects = 64;

struct Slot {
    int tid;
    int arrived;          // epoch of the hold the thread is parked for
    std::uintptr_t ip;    // where it was interrupted
    // Where the thread was last held, while it has not been seen running
    // since: a thread let run with the signal blocked may be one still on
    // its way out of the handler, and it goes on from there.
    std::uintptr_t resume;
};

Slot g_slots[kMaxThreads];
int g_nslots;

// The previous hold's threads and their resume points.
struct Resume {
    int tid;
    std::uintptr_t ip;
};
Resume g_prev[kMaxThreads];
int g_nprev;

int g_hold;        // futex: epoch while holding, 0 otherwise
int g_arrivals;    // futex: threads parked in this hold
int g_epoch;

int g_inside;      // threads inside the handler

// Threads once found with the hold signal blocked (runtime helper threads):
// looked at again at once in every hold instead of after a wait.
int g_suspects[kMaxSuspects];
int g_nsuspects;

std::mutex g_stop_mu;  // one stopped machine at a time
std::once_flag g_handler_once;

std::atomic<std::uint64_t> g_stopped_ns{0}, g_count{0};
std::atomic<unsigned> g_attempts{0}, g_held{0};
std::atomic<std::uint64_t> g_total_attempts{0};

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    return syscall(n, a, b, c, d, e, f);
}

int gettid_raw()
{
    return int(sys(SYS_gettid));
}

void futex_wait(int *addr, int val, long timeout_ns)
{
    struct timespec ts = {timeout_ns / 1000000000L, timeout_ns % 1000000000L};
    sys(SYS_futex, long(addr), FUTEX_WAIT_PRIVATE, val, timeout_ns ? long(&ts) : 0);
}

void futex_wake(int *addr)
{
    sys(SYS_futex, long(addr), FUTEX_WAKE_PRIVATE, INT_MAX);
}

std::uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

// The handler of a held thread. It runs outside the race detector: the
// thread may have been interrupted anywhere, also inside a runtime.
__attribute__((no_sanitize("thread"))) void hold_handler(int, siginfo_t *, void *ctx)
{
    int saved_errno = errno;
    __atomic_add_fetch(&g_inside, 1, __ATOMIC_ACQ_REL);
    int epoch = __atomic_load_n(&g_hold, __ATOMIC_ACQUIRE);
    if (epoch) {
        int self = gettid_raw();
        int n = __atomic_load_n(&g_nslots, __ATOMIC_ACQUIRE);
        for (int i = 0; i < n; i++) {
            if (__atomic_load_n(&g_slots[i].tid, __ATOMIC_RELAXED) != self)
                continue;
            auto *uc = static_cast<ucontext_t *>(ctx);
            __atomic_store_n(&g_slots[i].ip, std::uintptr_t(uc->uc_mcontext.gregs[REG_RIP]),
                             __ATOMIC_RELAXED);
            __atomic_store_n(&g_slots[i].arrived, epoch, __ATOMIC_RELEASE);
            __atomic_add_fetch(&g_arrivals, 1, __ATOMIC_RELEASE);
            futex_wake(&g_arrivals);
            while (__atomic_load_n(&g_hold, __ATOMIC_ACQUIRE) == epoch)
                futex_wait(&g_hold, epoch, 0);
            break;
        }
    }
    __atomic_sub_fetch(&g_inside, 1, __ATOMIC_ACQ_REL);
    errno = saved_errno;
}

void install_handler()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = hold_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    sigaction(kHoldSignal, &sa, nullptr);
}

// Calls fn(tid) for every thread of the process; no allocation.
template <class F>
bool for_each_thread(F fn)
{
    int fd = int(sys(SYS_openat, AT_FDCWD, long("/proc/self/task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0)
        return false;
    alignas(8) char buf[4096];
    for (;;) {
        long n = sys(SYS_getdents64, fd, long(buf), sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<struct dirent64 *>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] < '0' || d->d_name[0] > '9')
                continue;
            int tid = 0;
            for (const char *p = d->d_name; *p; p++)
                tid = tid * 10 + (*p - '0');
            fn(tid);
        }
    }
    sys(SYS_close, fd);
    return true;
}

// True when the thread keeps the hold signal blocked and the signal is still
// waiting for it. A thread that has taken the signal but not yet counted
// itself inside the handler also has it blocked, but no longer pending.
bool blocks_hold_signal(int tid)
{
    char path[64] = "/proc/self/task/";
    char num[16];
    int len = 0;
    for (int t = tid; t; t /= 10)
        num[len++] = char('0' + t % 10);
    std::size_t pl = std::strlen(path);
    while (len)
        path[pl++] = num[--len];
    std::memcpy(path + pl, "/status", 8);
    int fd = int(sys(SYS_openat, AT_FDCWD, long(path), O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return false;
    char buf[4096];
    long n = sys(SYS_read, fd, long(buf), sizeof buf - 1);
    sys(SYS_close, fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // Both masks come from one snapshot taken under the signal lock.
    auto has_hold_signal = [&](const char *field) {
        const char *p = std::strstr(buf, field);
        if (!p)
            return false;
        p += std::strlen(field);
        while (*p == ' ' || *p == '\t')
            p++;
        unsigned long long mask = std::strtoull(p, nullptr, 16);
        return ((mask >> (kHoldSignal - 1)) & 1) != 0;
    };
    return has_hold_signal("SigBlk:") && has_hold_signal("SigPnd:");
}

// True when some parked thread would resume inside bytes 1 to 8 of a
// function entry, where a rewrite could leave it mid-instruction.
bool in_entry_bytes(const simk::detail::StopTables *t, std::uintptr_t ip)
{
    if (!t || ip < 9)
        return false;
    auto it = std::lower_bound(t->entries.begin(), t->entries.end(), ip - 8);
    return it != t->entries.end() && *it <= ip - 1;
}

void set_code_prot(const simk::detail::StopTables *t, bool writable)
{
    if (!t)
        return;
    for (const auto &r : t->code)
        sys(SYS_mprotect, long(r.start), long(r.len), writable ? PROT_READ | PROT_WRITE : r.prot);
}

int arrival(int i)
{
    return __atomic_load_n(&g_slots[i].arrived, __ATOMIC_ACQUIRE);
}

bool parked_or_gone(int i, int epoch)
{
    int a = arrival(i);
    return a < 0 || a == epoch;
}

// Marks, in a slot, a thread that keeps the hold signal blocked and was
// let run for this hold.
constexpr int kSkipped = -2;

bool suspect(int tid)
{
    for (int i = 0; i < g_nsuspects; i++)
        if (g_suspects[i] == tid)
            return true;
    return false;
}

// Looks at the threads not parked yet: gone ones are dropped; when every
// one left keeps the signal blocked and no thread is inside the handler
// without being parked, they are let run: such a thread is in a runtime or
// still starting, not in host code, and the pending signal parks it the
// moment it unblocks. Returns true when nothing is left to wait for.
bool settle_missing(int n, int epoch, pid_t pid)
{
    int blocked[kMaxThreads];
    int nblocked = 0, missing = 0;
    for (int i = 0; i < n; i++) {
        if (parked_or_gone(i, epoch))
            continue;
        if (sys(SYS_tgkill, pid, g_slots[i].tid, 0) != 0) {
            __atomic_store_n(&g_slots[i].arrived, -1, __ATOMIC_RELAXED);
            continue;
        }
        missing++;
        if (blocks_hold_signal(g_slots[i].tid)) {
            blocked[nblocked++] = i;
            if (!suspect(g_slots[i].tid) && g_nsuspects < kMaxSuspects)
                g_suspects[g_nsuspects++] = g_slots[i].tid;
        }
    }
    if (missing == 0)
        return true;
    if (nblocked != missing ||
        __atomic_load_n(&g_inside, __ATOMIC_ACQUIRE) != __atomic_load_n(&g_arrivals, __ATOMIC_ACQUIRE))
        return false;
    for (int k = 0; k < nblocked; k++) {
        int i = blocked[k];
        int expected = 0;
        // A thread that parks meanwhile keeps its arrival.
        __atomic_compare_exchange_n(&g_slots[i].arrived, &expected, kSkipped, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }
    return true;
}

// Signals every other thread and waits until each is parked, gone or let
// run because it keeps the signal blocked. False when there are more
// threads than slots.
bool hold_all(int self, std::uint64_t *first_signal)
{
    // Keep where each thread of the last hold goes on from: where it was
    // held, or, if it was let run, what was kept for it before.
    g_nprev = g_nslots;
    for (int i = 0; i < g_nslots; i++) {
        int a = __atomic_load_n(&g_slots[i].arrived, __ATOMIC_ACQUIRE);
        g_prev[i].tid = g_slots[i].tid;
        g_prev[i].ip = a > 0 ? __atomic_load_n(&g_slots[i].ip, __ATOMIC_RELAXED)
                       : a == kSkipped ? g_slots[i].resume : 0;
    }
    int n = 0;
    bool overflow = false;
    for_each_thread([&](int tid) {
        if (tid == self)
            return;
        if (n == kMaxThreads) {
            overflow = true;
            return;
        }
        __atomic_store_n(&g_slots[n].tid, tid, __ATOMIC_RELAXED);
        __atomic_store_n(&g_slots[n].arrived, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&g_slots[n].ip, 0, __ATOMIC_RELAXED);
        g_slots[n].resume = 0;
        for (int k = 0; k < g_nprev; k++)
            if (g_prev[k].tid == tid)
                g_slots[n].resume = g_prev[k].ip;
        n++;
    });
    if (++g_epoch <= 0)
        g_epoch = 1;
    const int epoch = g_epoch;
    __atomic_store_n(&g_arrivals, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_nslots, n, __ATOMIC_RELEASE);
    __atomic_store_n(&g_hold, epoch, __ATOMIC_RELEASE);
    const pid_t pid = getpid();
    bool suspects = false;
    *first_signal = now_ns();
    for (int i = 0; i < n; i++) {
        if (sys(SYS_tgkill, pid, g_slots[i].tid, kHoldSignal) != 0)
            __atomic_store_n(&g_slots[i].arrived, -1, __ATOMIC_RELAXED);  // already gone
        else
            suspects |= suspect(g_slots[i].tid);
    }
    std::uint64_t last_check = suspects ? 0 : now_ns();
    for (;;) {
        int missing = 0;
        for (int i = 0; i < n; i++)
            if (!parked_or_gone(i, epoch))
                missing++;
        if (missing == 0)
            break;
        std::uint64_t t = now_ns();
        if (t - last_check >= 1000000ull) {
            if (settle_missing(n, epoch, pid))
                break;
            last_check = now_ns();
        }
        int seen = __atomic_load_n(&g_arrivals, __ATOMIC_ACQUIRE);
        futex_wait(&g_arrivals, seen, 200000);
    }
    return !overflow;
}

void release_all()
{
    __atomic_store_n(&g_hold, 0, __ATOMIC_RELEASE);
    futex_wake(&g_hold);
}

// A thread that appeared after the signals went out is running freely.
bool new_thread_appeared(int self)
{
    bool found = false;
    int n = g_nslots;
    for_each_thread([&](int tid) {
        if (tid == self)
            return;
        for (int i = 0; i < n; i++)
            if (__atomic_load_n(&g_slots[i].tid, __ATOMIC_RELAXED) == tid)
                return;
        found = true;
    });
    return found;
}

// No held thread, nor one let run that may still be leaving the handler,
// goes on inside bytes 1 to 8 of an entry.
bool safe_to_step(const simk::detail::StopTables *t)
{
    for (int i = 0; i < g_nslots; i++) {
        int a = arrival(i);
        if (a > 0 && in_entry_bytes(t, __atomic_load_n(&g_slots[i].ip, __ATOMIC_RELAXED)))
            return false;
        if (a == kSkipped && in_entry_bytes(t, g_slots[i].resume))
            return false;
    }
    return true;
}

}  // namespace

namespace simk {

StopStats last_stop()
{
    StopStats s;
    s.stopped_ns = g_stopped_ns.load();
    s.attempts = g_attempts.load();
    s.held = g_held.load();
    s.count = g_count.load();
    s.total_attempts = g_total_attempts.load();
    return s;
}

}  // namespace simk

extern "C" int stop_machine(int (*fn)(void *), void *data, const struct cpumask *cpus)
{
    (void)cpus;  // the step runs in the caller, whatever CPU it is on
    std::lock_guard<std::mutex> lk(g_stop_mu);
    std::call_once(g_handler_once, install_handler);
    const simk::detail::StopTables *tables = simk::detail::stop_tables();
    const int self = gettid_raw();
    for (unsigned attempt = 1;; attempt++) {
        std::uint64_t t0 = 0;
        bool ok = hold_all(self, &t0) && !new_thread_appeared(self) && safe_to_step(tables);
        int rc = 0;
        if (ok) {
            set_code_prot(tables, true);
            rc = fn(data);
            set_code_prot(tables, false);
        }
        std::uint64_t t1 = now_ns();
        int held = 0;
        for (int i = 0; i < g_nslots; i++)
            held += arrival(i) > 0;
        release_all();
        if (ok) {
            g_stopped_ns.store(t1 - t0);
            g_attempts.store(attempt);
            g_held.store(unsigned(held));
            g_count.fetch_add(1);
            g_total_attempts.fetch_add(attempt);
            return rc;
        }
        sched_yield();
    }
}
