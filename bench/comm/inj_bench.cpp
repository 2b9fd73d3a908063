// Cost of an injection check: off, and armed with a trigger that declines,
// each against a fault-injection library's check in the same state; and the
// off check beside the control-device call it guards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#define FIU_ENABLE 1
#include <fiu-control.h>
#include <fiu.h>

#include "qel_inj.h"
#include "qel_ioctl.h"
#include "sim/kmod/listener.h"

namespace {

// Serves as both index and id in points, so it must stay below that array's length of 3.
constexpr unsigned kPoint = 2;
int declines(void *, qel_inj_t *) {
    return 0;
}
int never(void *, qel_inj_t *, inj_action_t *) {
    return INJ_ACTION_NOT_FIRED;
}

inj_point_t points[3];
inj_action_t actions[1] = {{{0, "never", "never fires"}, nullptr, never, nullptr}};

void install() {
    // Clears whatever an earlier run left, since the library may call a benchmark function several
    // times while it settles the iteration count. The trigger is set after this loop, which would
    // otherwise wipe it.
    for (unsigned i = 0; i < 3; i++) {
        points[i] = inj_point_t{};
        points[i].ifc_point.id = i;
    }
    points[kPoint].ip_triggered = declines;
    // The tables have to be in place before register_inj names a point in them.
    init_inj_context(points, 3, actions, 1);
    qel_inj_ifc_t r;
    std::memset(&r, 0, sizeof r);
    r.inj_point = kPoint;
    r.inj_recurring = 1;
    register_inj(&r);
}

// Volatile makes each check load the point number again, so the compiler cannot fold it into the
// loop as a constant.
volatile unsigned point_id = kPoint;
int context;

void BM_InjCheckOff(benchmark::State &state) {
    // Puts injection into the off state whatever ran before.
    cleanup_inj_context();
    for (auto _ : state) QEL_INJ_CHECK(point_id, &context);
}

void BM_FiuFailNothingEnabled(benchmark::State &state) {
    fiu_init(0);
    for (auto _ : state) benchmark::DoNotOptimize(fiu_fail("qel/point"));
}

void BM_InjArmedTriggerDeclines(benchmark::State &state) {
    install();
    for (auto _ : state) QEL_INJ_CHECK(point_id, &context);
    cleanup_inj_context();
}

void BM_FiuEnabledProbabilityZero(benchmark::State &state) {
    fiu_init(0);
    // The point is enabled, so the lookup finds it, but probability 0 means it never fails. The 1
    // is the value a failure would return.
    fiu_enable_random("qel/point", 1, nullptr, 0, 0.0f);
    for (auto _ : state) benchmark::DoNotOptimize(fiu_fail("qel/point"));
    // Leaves nothing enabled for a later run of the benchmark that measures that state.
    fiu_disable("qel/point");
}

// A header-only request through the simulated device, with both of the
// call's injection points named and injection off.
void BM_DeviceCallWithChecksOff(benchmark::State &state) {
    cleanup_inj_context();
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qel-inj-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    qelsim::Cluster c;
    c.nodes[0].present = true;
    qelsim::kmod_init(c);
    qelsim::register_command(SCCMD_UPTIME, [](qelsim::Cluster &, const qelsim::Caller &, std::vector<std::uint8_t> &b) {
        reinterpret_cast<iohdr_t *>(b.data())->io_status = 0;
        return 0;
    });
    std::string sock = dir + "/qel";
    {
        // The inner block ends the listener's life before the socket file and then its directory
        // are removed; rmdir succeeds only on an empty directory.
        qelsim::DeviceListener listener(c, sock, 0);
        int saved = sys_handle;
        // O_PATH is needed because a plain open of a socket file fails; it yields a handle that
        // merely refers to the file.
        sys_handle = ::open(sock.c_str(), O_PATH | O_CLOEXEC);
        iocinj_send_point_id = kPoint;
        iocinj_reply_point_id = kPoint;
        iohdr_t req;
        ioctl_reinit(&req, SCCMD_UPTIME, sizeof req);
        for (auto _ : state) {
            // Two results are checked: the return value of the call, and the status that the
            // handler above writes into the header.
            if (ioctl_call_timed(&req, 0) != 0 || req.io_status != 0) state.SkipWithError("request failed");
        }
        // These ids and sys_handle are globals, so they are put back for whatever runs next in the
        // process.
        iocinj_send_point_id = iocinj_reply_point_id = 0;
        ::close(sys_handle);
        sys_handle = saved;
    }
    ::unlink(sock.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace

BENCHMARK(BM_InjCheckOff);
BENCHMARK(BM_FiuFailNothingEnabled);
BENCHMARK(BM_InjArmedTriggerDeclines);
BENCHMARK(BM_FiuEnabledProbabilityZero);
// Wall time counts the wait for the reply, which the calling thread's CPU time would leave out.
BENCHMARK(BM_DeviceCallWithChecksOff)->UseRealTime();
