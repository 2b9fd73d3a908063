// The kernel build's own runtime services of the host: the soft clock, the
// processor yield, trace points, timing statistics, component events, the
// switches, and the start of every host thread.
//
// Names and their class:
//   qel_sftick, qel_ms_to_sftick          kernel runtime (ms clock with a settable offset)
//   qel_yield_cpu                         kernel runtime (counted per thread start function)
//   impl_qel_log, tsc_stat                kernel runtime (recorded in the call log)
//   evt_comp_printf, _options             kernel runtime (recorded and printed)
//   qel_log_level, xtsc_running,
//   qel_dev_env                           kernel runtime (plain ints)
//   qel_thread_wrapper_perprog            kernel runtime (host threads take the hold signal)
//   ioctl_size_test                       recording stub (referenced by the linked injection engine)
//   qelhost_tick_offset,
//   qelhost_clock_advance, qelhost_yields host machinery
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "evt_text.h"
#include "qel_ioctl.h"
#include "qel_osdep.h"
#include "qelhost_rt.h"

namespace {

long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const long g_start_ms = monotonic_ms();

struct Yields {
    std::mutex mu;
    std::map<std::string, std::atomic<long> *> by_start;  // never freed
    std::atomic<long> total{0};
};

Yields &yields() {
    static Yields *y = new Yields;
    return *y;
}

// The calling thread's counter, for threads the host started.
thread_local std::atomic<long> *t_yields;

std::string vformat(const char *fmt, va_list ap) {
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return {};
    std::string s(buf, std::size_t(n) < sizeof buf ? std::size_t(n) : sizeof buf - 1);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

int post_event(int severity, int evt_class, int type, int ctype, qel_u64 cid, const std::string &text) {
    qelhost_logf("evt_comp_printf(%d, %d, %d, %d, %llu)", severity, evt_class, type, ctype,
                 static_cast<unsigned long long>(cid));
    qelhost_printf("event: sev=%d class=%d type=%d comp=%d/%llu: %s", severity, evt_class, type, ctype,
                   static_cast<unsigned long long>(cid), text.c_str());
    return 0;
}

}  // namespace

extern "C" {

int qel_log_level = 0;
int xtsc_running = 0;
int qel_dev_env = 0;
long qelhost_tick_offset = 0;

qel_u64 qel_sftick(void) {
    return qel_u64(monotonic_ms() - g_start_ms + __atomic_load_n(&qelhost_tick_offset, __ATOMIC_RELAXED));
}

qel_u64 qel_ms_to_sftick(qel_u64 ms) {
    return ms;
}

long qelhost_clock_advance(long ms) {
    __atomic_add_fetch(&qelhost_tick_offset, ms, __ATOMIC_RELAXED);
    return long(qel_sftick());
}

void qel_yield_cpu(void) {
    yields().total.fetch_add(1, std::memory_order_relaxed);
    if (t_yields) t_yields->fetch_add(1, std::memory_order_relaxed);
    sched_yield();
}

long qelhost_yields(const char *start) {
    Yields &y = yields();
    if (!start || !*start) return y.total.load();
    std::lock_guard<std::mutex> lk(y.mu);
    auto it = y.by_start.find(start);
    return it == y.by_start.end() ? 0 : it->second->load();
}

// Every thread the host starts: it takes stop_machine's hold signal
// whatever its creator blocked, and its yields count under its start
// function's name.
void qel_thread_wrapper_perprog(qel_thread_fn_t vfp) {
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGSYS);
    pthread_sigmask(SIG_UNBLOCK, &hold, nullptr);

    Dl_info info;
    std::string name = dladdr(reinterpret_cast<void *>(vfp), &info) && info.dli_sname ? info.dli_sname : "?";
    Yields &y = yields();
    std::lock_guard<std::mutex> lk(y.mu);
    auto &slot = y.by_start[name];
    if (!slot) slot = new std::atomic<long>(0);
    t_yields = slot;
}

void impl_qel_log(int point, const void *obj, qel_u64 a1, qel_u64 a2, qel_u64 a3, qel_u64 a4, qel_u64 a5, qel_u64 a6) {
    const long args[] = {point, long(obj), long(a1), long(a2), long(a3), long(a4), long(a5), long(a6)};
    qelhost_stub_call("impl_qel_log", 8, args);
}

void tsc_stat(int id, qel_u64 /*start_tsc*/) {
    const long args[] = {id};
    qelhost_stub_call("tsc_stat", 1, args);
}

int evt_comp_printf_options(int severity, int evt_class, int type, int ctype, qel_u64 cid, int /*cont_type*/,
                            qel_u64 /*cont_id*/, int /*show_pidname*/, int /*print_stdout*/, const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    std::string text = vformat(f, ap);
    va_end(ap);
    return post_event(severity, evt_class, type, ctype, cid, text);
}

int evt_comp_printf(int severity, int evt_class, int type, int ctype, qel_u64 cid, int /*cont_type*/,
                    qel_u64 /*cont_id*/, const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    std::string text = vformat(f, ap);
    va_end(ap);
    return post_event(severity, evt_class, type, ctype, cid, text);
}

void ioctl_size_test(int node_id, int size) {
    const long args[] = {node_id, size};
    qelhost_stub_call("ioctl_size_test", 2, args);
}

}  // extern "C"
