// The event consumer against a simulated two-node cluster. The consumer runs
// inside node 0; the events come from node 1. Each case uses its own consumer
// identity and starts from an empty queue, so the cases do not see each
// other's events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "evt_consumer.h"
#include "evt_types.h"
#include "qel_inj.h"
#include "qel_ioctl.h"
#include "qel_osdep.h"
#include "sim/testing/sim_cluster.h"

namespace {

using qelsim::testing::ExecResult;
using qelsim::testing::SimCluster;
using Clock = std::chrono::steady_clock;

SimCluster &cluster() {
    static SimCluster c(0x3);
    return c;
}

// Outside the node: empties both queues and, when `generate` is given, posts
// TYPE:COUNT text events on node 1.
void fresh_queues(const std::string &generate = "") {
    if (qelsim::testing::inside_node()) return;
    ASSERT_EQ(cluster().set("events.clear", "1"), "");
    if (!generate.empty()) {
        ASSERT_EQ(cluster().set("events.node.1.generate", generate), "");
    }
}

struct FreeEvent {
    void operator()(evt_t *e) const { std::free(e); }
};
using Event = std::unique_ptr<evt_t, FreeEvent>;

// The next event within `seconds`, or null.
Event next(evt_consumer_handle_t h, unsigned seconds) {
    evt_t *e = nullptr;
    return evt_get_next(h, 1, seconds, &e) == 0 ? Event(e) : Event();
}

// Takes `count` events, each within a minute; they must all come from node 1.
std::vector<Event> take(evt_consumer_handle_t h, int count) {
    std::vector<Event> got;
    for (int k = 0; k < count; k++) {
        Event e = next(h, 60);
        if (!e) {
            ADD_FAILURE() << "only " << k << " of " << count << " events arrived";
            break;
        }
        EXPECT_EQ(e->evt_id.nid, 1) << "event " << e->evt_id.id;
        got.push_back(std::move(e));
    }
    return got;
}

bool nothing_waiting(evt_consumer_handle_t h) {
    evt_t *e = reinterpret_cast<evt_t *>(1);
    int r = evt_get_next(h, 0, 0, &e);
    if (r == 0) std::free(e);
    return r == 1 && e == nullptr;
}

evt_consumer_handle_t consumer(evt_consumers_enum id) {
    evt_consumer_handle_t h = nullptr;
    EXPECT_EQ(evt_get_handle(&h, id), 0);
    EXPECT_NE(h, nullptr);
    return h;
}

TEST(EvtConsumer, ReceivesUpdateEventsOfAnotherNodeInOrder) {
    if (!qelsim::testing::inside_node()) {
        fresh_queues();
        for (int k = 1; k <= 10; k++) {
            ExecResult r =
                cluster().exec(1, {QEL_BINARY_DIR "/bin/update", "--lib", "update_event", "3.2." + std::to_string(k)});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
    }
    QELSIM_IN_NODE(cluster(), 0);
    evt_t *e = reinterpret_cast<evt_t *>(1);
    EXPECT_EQ(evt_get_next(nullptr, 0, 0, &e), 2);
    evt_consumer_handle_t h = consumer(CONSUMER_SYSMGR);
    std::vector<Event> got = take(h, 10);
    ASSERT_EQ(got.size(), 10u);
    for (int k = 0; k < 10; k++) {
        const evt_t *ev = got[k].get();
        EXPECT_EQ(ev->evt_id.id, got[0]->evt_id.id + k);
        EXPECT_EQ(ev->type, static_cast<qel_u32>(EVT_SOFTWARE_UPDATE));
        ASSERT_GT(ev->total_len, 72u);
        std::string text(reinterpret_cast<const char *>(ev) + 72, ev->total_len - 72);
        EXPECT_STREQ(text.c_str(), ("Applying QEL software version 3.2." + std::to_string(k + 1) + "\n").c_str());
        EXPECT_EQ(evt_ack(h, &got[k]->evt_id), 0);
    }
    // An acknowledged event is not taken back a second time, and an
    // identifier of no node is refused before anything is counted or sent.
    EXPECT_EQ(evt_ack(h, &got[0]->evt_id), 2);
    evt_id_t stray = got[9]->evt_id;
    stray.nid = EVT_CONSUMER_NODES;
    EXPECT_EQ(evt_ack_batch(h, &stray, 1), 2);
    // Nothing more: a non-blocking read returns at once, one with a time-out
    // of 2 s once that has passed.
    auto start = Clock::now();
    EXPECT_TRUE(nothing_waiting(h));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    start = Clock::now();
    e = reinterpret_cast<evt_t *>(1);
    EXPECT_EQ(evt_get_next(h, 1, 2, &e), 1);
    EXPECT_EQ(e, nullptr);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
}

TEST(EvtConsumer, ThrottlesANodeWhoseEventsAreNotAcknowledged) {
    fresh_queues("460:200");
    QELSIM_IN_NODE(cluster(), 0);
    // Short retries, so that several of them pass while the worker is held.
    evt_throttle_retry_seconds = 1;
    evt_consumer_handle_t h = consumer(CONSUMER_TOCSVR);
    std::vector<Event> got = take(h, 106);
    ASSERT_EQ(got.size(), 106u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(nothing_waiting(h)) << "the retries release nothing while 106 are pending";

    // From now on only an acknowledgement can release the worker: the next
    // retry is an hour away once the current one has passed.
    qel_mutex_enter(&h->lock);
    evt_throttle_retry_seconds = 3600;
    qel_mutex_exit(&h->lock);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<evt_id_t> first7;
    for (int k = 0; k < 7; k++) first7.push_back(got[k]->evt_id);
    ASSERT_EQ(evt_ack_batch(h, first7.data(), 7), 0);
    Event more = next(h, 30);
    ASSERT_TRUE(more) << "acknowledging 7 of 106 releases the worker";
    EXPECT_EQ(more->evt_id.id, got[105]->evt_id.id + 1);
    // It stops again at 106 pending.
    EXPECT_EQ(take(h, 6).size(), 6u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(nothing_waiting(h)) << "113 taken, 7 acknowledged: held again";

    // Without throttling the rest arrives unacknowledged.
    evt_set_no_max_threshold(h);
    EXPECT_EQ(take(h, 200 - 113).size(), 87u);
}

TEST(EvtConsumer, ReadsANodeAgainAfterItLeftAndRejoined) {
    if (!qelsim::testing::inside_node()) {
        fresh_queues("460:3");
        ExecResult inside;
        std::thread in_node([&] { inside = qelsim::testing::run_current_test_in_node(cluster(), 0); });
        // Wait for the consumer to have taken 3 events and acknowledged 2.
        bool ready = false;
        for (auto until = Clock::now() + std::chrono::seconds(60); !ready && Clock::now() < until;) {
            std::istringstream lines(cluster().show("consumers"));
            for (std::string line; std::getline(lines, line);) {
                int node, cid, pid;
                long long delivered, pending;
                if (std::sscanf(line.c_str(), "%d %d %d %lld %lld", &node, &cid, &pid, &delivered, &pending) == 5 &&
                    node == 1 && cid == CONSUMER_HAHELPER && delivered == 3 && pending == 1)
                    ready = true;
            }
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(ready) << cluster().show("consumers");
        ExecResult r = cluster().qelsim({"set", "node.1.up=0", "node.1.up=1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(cluster().set("events.node.1.generate", "460:2"), "");
        in_node.join();
        ASSERT_EQ(inside.status, 0) << inside.out << inside.err;
        return;
    }
    evt_consumer_handle_t h = consumer(CONSUMER_HAHELPER);
    std::vector<Event> before = take(h, 3);
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(evt_ack(h, &before[0]->evt_id), 0);
    ASSERT_EQ(evt_ack(h, &before[1]->evt_id), 0);
    // The node's fresh worker starts over from the unacknowledged event and
    // then reads the events posted after the rejoin. An old worker whose pull
    // began just after the rejoin may hand out one of those first, before it
    // gives way: delivery is at least once, and in order from the reset on.
    const qel_u32 third = before[2]->evt_id.id;
    std::vector<Event> after;
    std::vector<qel_u32> ids;
    while (ids.size() < 3 || ids[ids.size() - 3] != third || ids.back() != third + 2) {
        ASSERT_LT(ids.size(), 8u) << "no redelivery of " << third << " followed by the new events";
        Event e = next(h, 60);
        ASSERT_TRUE(e) << ids.size() << " events after the rejoin";
        ids.push_back(e->evt_id.id);
        after.push_back(std::move(e));
    }
    EXPECT_EQ(ids[ids.size() - 2], third + 1);
    for (std::size_t k = 0; k + 3 < ids.size(); k++) EXPECT_GT(ids[k], third) << "an old worker's extra event";
    for (std::size_t k = ids.size() - 3; k < ids.size(); k++) EXPECT_EQ(evt_ack(h, &after[k]->evt_id), 0);
    EXPECT_TRUE(nothing_waiting(h));
}

// Replaces the record length of every answered pull request with inj_value.
int bad_length(void *context, qel_inj_t *inj, inj_action_t *) {
    auto *m = static_cast<em_cl_nextevt_t *>(context);
    if (m->hdr.io_cmd != EMCMD_NEXTEVT || m->err != EM_SUCCESS) return INJ_ACTION_NOT_FIRED;
    m->evt.el_hdr.total_len = static_cast<qel_u32>(inj->inj_ifp.inj_value);
    return INJ_ACTION_FIRED;
}

void pull_with_length(qel_u32 len) {
    dup2(2, 1);  // the panic is printed on standard output
    static inj_point_t points[3];
    static inj_action_t actions[] = {
        {{0, "bad_length", "changes a pulled record's length"}, nullptr, bad_length, nullptr}};
    for (unsigned i = 0; i < 3; i++) points[i].ifc_point.id = i;
    init_inj_context(points, 3, actions, 1);
    qel_inj_ifc_t inj;
    std::memset(&inj, 0, sizeof inj);
    inj.inj_point = 2;
    inj.inj_recurring = 1;
    inj.inj_value = static_cast<int>(len);
    if (register_inj(&inj) != 0) std::abort();
    iocinj_reply_point_id = 2;
    evt_consumer_handle_t h = nullptr;
    evt_get_handle(&h, CONSUMER_SCSID);
    evt_t *e = nullptr;
    evt_get_next(h, 1, 60, &e);
    std::fprintf(stderr, "an event of %u bytes was accepted\n", len);
    std::exit(0);
}

TEST(EvtConsumerDeathTest, ARecordLengthOutsideTheRecordSizesPanics) {
    fresh_queues("460:1");
    QELSIM_IN_NODE(cluster(), 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (qel_u32 len : {47u, 769u, 1u << 20}) {
        SCOPED_TRACE(len);
        EXPECT_DEATH(pull_with_length(len),
                     "PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: Event [0-9]+ of node 1 has a length of " +
                         std::to_string(len) + " bytes; a record has 48 to 768");
    }
}

void register_twice() {
    dup2(2, 1);
    evt_consumer_handle_t h = nullptr;
    evt_get_handle(&h, CONSUMER_CACHESVR);
    evt_get_handle(&h, CONSUMER_CACHESVR);
    std::exit(0);
}

void acknowledge_two_nodes_at_once() {
    dup2(2, 1);
    evt_consumer_handle_t h = nullptr;
    evt_get_handle(&h, CONSUMER_DARSVR);
    evt_id_t ids[2] = {};
    ids[1].nid = 1;
    evt_ack_batch(h, ids, 2);
    std::exit(0);
}

TEST(EvtConsumerDeathTest, MisusePanics) {
    QELSIM_IN_NODE(cluster(), 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(register_twice(), "PANIC .*: evt_get_handle called emget initialization twice");
    EXPECT_DEATH(acknowledge_two_nodes_at_once(), "Assertion failed: id\\[i\\]\\.nid == id\\[0\\]\\.nid");
}

}  // namespace
