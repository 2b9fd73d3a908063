// The consumer side of the event queue through the whole stack (event
// library, control device, simulated event queue): one consumer takes and
// acknowledges events one at a time, and in batches of 64, against single
// posts (evt_post) of the same run; the bare pull request is measured beside
// them. Runs itself inside a simulated node; the
// events come from this node's own queue.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/em_lib/evt_bench.h"
#include "bench/ratio.h"
#include "evt.h"
#include "evt_consumer.h"
#include "qel_ioctl.h"
#include "sim/testing/bench_node.h"
#include "sim/testing/sim_cluster.h"

namespace {

// Events per repetition of a consumer benchmark: all are posted before the
// timed part, well below what a node's queue keeps.
constexpr int kEvents = 20000;
constexpr int kBatch = 64;

evt_consumer_handle_t consumer() {
    static evt_consumer_handle_t h = [] {
        evt_consumer_handle_t c = nullptr;
        evt_get_handle(&c, CONSUMER_SYSMGR);
        return c;
    }();
    return h;
}

bool post_events(benchmark::State &state, int n) {
    evt_obj_t o = qelbench::sample_record();
    for (int i = 0; i < n; i++)
        if (evt_post(&o.hdr) != EM_SUCCESS) {
            state.SkipWithError("post refused");
            return false;
        }
    return true;
}

// Takes one event (blocking) and keeps its identifier.
bool take(benchmark::State &state, evt_consumer_handle_t h, evt_id_t *id) {
    evt_t *e = nullptr;
    if (evt_get_next(h, 1, 30, &e) != 0) {
        state.SkipWithError("no event within 30 s");
        return false;
    }
    *id = e->evt_id;
    std::free(e);
    return true;
}

// Times the calling thread has gone to sleep so far.
long sleeps_of_this_thread() {
    FILE *f = std::fopen("/proc/thread-self/status", "r");
    long n = 0;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
    if (f) std::fclose(f);
    return n;
}

// Every iteration takes one event; it is acknowledged in a batch of `batch`
// (1: on its own with evt_ack).
void get_ack(benchmark::State &state, int batch) {
    evt_consumer_handle_t h = consumer();
    if (!post_events(state, kEvents)) return;
    std::vector<evt_id_t> ids(static_cast<std::size_t>(batch));
    int held = 0;
    const long sleeps = sleeps_of_this_thread();
    for (auto _ : state) {
        if (!take(state, h, &ids[static_cast<std::size_t>(held)])) break;
        if (++held < batch) continue;
        if ((batch == 1 ? evt_ack(h, ids.data()) : evt_ack_batch(h, ids.data(), batch)) != 0) {
            state.SkipWithError("acknowledgement refused");
            break;
        }
        held = 0;
    }
    if (held > 0) evt_ack_batch(h, ids.data(), held);
    // How often the program waited for its next event: each wait is a
    // wake-up by the node's worker.
    state.counters["sleeps_per_event"] =
        static_cast<double>(sleeps_of_this_thread() - sleeps) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
void BM_GetAck(benchmark::State &state) {
    get_ack(state, 1);
}
void BM_GetAckBatch(benchmark::State &state) {
    get_ack(state, kBatch);
}
// The consumer's runs come first: the peer's posts would otherwise be waiting
// in the queue ahead of theirs.
BENCHMARK(BM_GetAck)->Iterations(kEvents)->UseRealTime();
BENCHMARK(BM_GetAckBatch)->Iterations(kEvents)->UseRealTime();

// The pull request alone, as a node's worker sends it, without the hand-off
// to the consumer's list: where the time of the two above goes.
void BM_Pull(benchmark::State &state) {
    if (!post_events(state, kEvents)) return;
    auto *m = static_cast<em_cl_nextevt_t *>(ioctl_alloc_type(EMCMD_NEXTEVT, sizeof(em_cl_nextevt_t), 0, 1));
    m->hdr.io_node = 0;
    m->c_id = CONSUMER_FEDMGR;  // a consumer of its own: the others' positions stay
    m->blocking = 1;
    for (auto _ : state) {
        m->num_ticks = em_ticks;
        if (ioctl_check(m) < 0 || m->err != EM_SUCCESS) {
            state.SkipWithError("pull failed");
            break;
        }
    }
    ioctl_free(&m);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pull)->Iterations(kEvents)->UseRealTime();

void BM_EvtPost(benchmark::State &state) {
    qelbench::post_each(state);
}
BENCHMARK(BM_EvtPost)->Iterations(kEvents)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    using namespace qelsim::testing;
    // The event queue is only reachable inside a simulated node.
    if (!inside_node()) return run_bench_in_node(argc, argv, {});
    em_init();
    return qelbench::run(argc, argv,
                         {{"get + evt_ack per event / evt_post", "BM_GetAck:1", "BM_EvtPost:1", true},
                          {"get + evt_ack_batch of 64 / evt_post", "BM_GetAckBatch:1", "BM_EvtPost:1", true},
                          {"pull request alone / evt_post", "BM_Pull:1", "BM_EvtPost:1", true}});
}
