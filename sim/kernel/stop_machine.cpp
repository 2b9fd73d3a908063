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

#include "kpatch.h"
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

// The entries the loaded patches redirect, sorted, and the pages of host
// code or read-only data the steps write, with the protection each gets
// back. Filled before a hold; read while the threads are held.
constexpr int kMaxTargets = 4096;
std::uintptr_t g_targets[kMaxTargets];
int g_ntargets;
simk::detail::Range g_pages[kMaxTargets];
int g_npages;
// Set when the tables did not fit: every entry counts, every host page
// without write access is lifted.
bool g_all_code;

// The task directory, kept open between stops (for the process that
// opened it: a forked child opens its own).
int g_task_fd = -1;
long g_task_pid;

std::atomic<std::uint64_t> g_stopped_ns{0}, g_count{0};
std::atomic<std::uint64_t> g_park_ns{0}, g_relist_ns{0}, g_protect_ns{0}, g_step_ns{0}, g_release_ns{0};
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

int task_dir() {
    long pid = sys(SYS_getpid);
    if (g_task_fd >= 0 && g_task_pid == pid && sys(SYS_lseek, g_task_fd, 0, SEEK_SET) == 0) return g_task_fd;
    if (g_task_fd >= 0) sys(SYS_close, g_task_fd);
    g_task_fd = int(sys(SYS_openat, AT_FDCWD, long("/proc/self/task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    g_task_pid = pid;
    return g_task_fd;
}

// Calls fn(tid) for every thread of the process; no allocation.
template <class F>
bool for_each_thread(F fn)
{
    int fd = task_dir();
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

// The page range of host code holding [a, a + len), page by page.
void add_span(const simk::detail::StopTables *t, std::uintptr_t a, std::size_t len, std::uintptr_t page) {
    if (len == 0) return;
    for (std::uintptr_t p = a & ~(page - 1); p <= (a + len - 1); p += page) {
        for (const auto &r : t->code) {
            if (p < r.start || p >= r.start + r.len) continue;
            if (g_npages == kMaxTargets) {
                g_all_code = true;
                return;
            }
            g_pages[g_npages++] = {p, std::size_t(page), r.prot};
            break;
        }
    }
}

// Collects, before a hold, what the patch steps may write: the resolved
// entries of every loaded patch's redirects and the host variables it
// replaces. Only those pages are made writable and only threads inside
// those entries refuse a hold.
void collect_targets(const simk::detail::StopTables *t) {
    g_ntargets = 0;
    g_npages = 0;
    g_all_code = false;
    if (!t) return;
    static const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    for (const auto &p : t->patches) {
        int nfu = p.fu && p.fu_count ? *reinterpret_cast<const int *>(p.fu_count) : 0;
        const auto *fu = reinterpret_cast<const funupd *>(p.fu);
        for (int i = 0; i < nfu; i++) {
            auto a = reinterpret_cast<std::uintptr_t>(fu[i].addr);
            if (!a) continue;
            if (g_ntargets == kMaxTargets) {
                g_all_code = true;
                return;
            }
            g_targets[g_ntargets++] = a;
            add_span(t, a, 9, page);
        }
        int ndu = p.du && p.du_count ? *reinterpret_cast<const int *>(p.du_count) : 0;
        const auto *du = reinterpret_cast<const datupd *>(p.du);
        for (int i = 0; i < ndu; i++)
            if (du[i].addr && du[i].size > 0)
                add_span(t, reinterpret_cast<std::uintptr_t>(du[i].addr), std::size_t(du[i].size), page);
        if (g_all_code) return;
    }
    std::sort(g_targets, g_targets + g_ntargets);
    g_ntargets = int(std::unique(g_targets, g_targets + g_ntargets) - g_targets);
    // Pages in order, neighbours of the same protection joined.
    std::sort(g_pages, g_pages + g_npages,
              [](const simk::detail::Range &a, const simk::detail::Range &b) { return a.start < b.start; });
    int n = 0;
    for (int i = 0; i < g_npages; i++) {
        if (n > 0 && g_pages[n - 1].start + g_pages[n - 1].len >= g_pages[i].start &&
            g_pages[n - 1].prot == g_pages[i].prot) {
            std::uintptr_t end = std::max(g_pages[n - 1].start + g_pages[n - 1].len, g_pages[i].start + g_pages[i].len);
            g_pages[n - 1].len = end - g_pages[n - 1].start;
        } else {
            g_pages[n++] = g_pages[i];
        }
    }
    g_npages = n;
}

// True when some parked thread would resume inside bytes 1 to 8 of an
// entry being written, where a rewrite could leave it mid-instruction.
bool in_entry_bytes(const simk::detail::StopTables *t, std::uintptr_t ip)
{
    if (!t || ip < 9)
        return false;
    const std::uintptr_t *begin = g_targets, *end = g_targets + g_ntargets;
    if (g_all_code) {
        begin = t->entries.data();
        end = begin + t->entries.size();
    }
    auto it = std::lower_bound(begin, end, ip - 8);
    return it != end && *it <= ip - 1;
}

void set_code_prot(const simk::detail::StopTables *t, bool writable)
{
    if (!t)
        return;
    if (g_all_code) {
        for (const auto &r : t->code)
            sys(SYS_mprotect, long(r.start), long(r.len), writable ? PROT_READ | PROT_WRITE : r.prot);
        return;
    }
    for (int i = 0; i < g_npages; i++)
        sys(SYS_mprotect, long(g_pages[i].start), long(g_pages[i].len),
            writable ? PROT_READ | PROT_WRITE : g_pages[i].prot);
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
    s.park_ns = g_park_ns.load();
    s.relist_ns = g_relist_ns.load();
    s.protect_ns = g_protect_ns.load();
    s.step_ns = g_step_ns.load();
    s.release_ns = g_release_ns.load();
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
    collect_targets(tables);
    for (unsigned attempt = 1;; attempt++) {
        std::uint64_t t0 = 0;
        bool ok = hold_all(self, &t0);
        std::uint64_t parked = now_ns();
        ok = ok && !new_thread_appeared(self) && safe_to_step(tables);
        std::uint64_t checked = now_ns(), lifted = checked, stepped = checked, restored = checked;
        int rc = 0;
        if (ok) {
            set_code_prot(tables, true);
            lifted = now_ns();
            rc = fn(data);
            stepped = now_ns();
            set_code_prot(tables, false);
            restored = now_ns();
        }
        std::uint64_t t1 = now_ns();
        int held = 0;
        for (int i = 0; i < g_nslots; i++)
            held += arrival(i) > 0;
        release_all();
        std::uint64_t released = now_ns();
        if (ok) {
            g_stopped_ns.store(t1 - t0);
            g_park_ns.store(parked - t0);
            g_relist_ns.store(checked - parked);
            g_protect_ns.store((lifted - checked) + (restored - stepped));
            g_step_ns.store(stepped - lifted);
            g_release_ns.store(released - t1);
            g_attempts.store(attempt);
            g_held.store(unsigned(held));
            g_count.fetch_add(1);
            g_total_attempts.fetch_add(attempt);
            return rc;
        }
        sched_yield();
    }
}
