// The event consumer against the simulated cluster: each case runs inside node 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "evt_consumer.h"
#include "sim/testing/sim_cluster.h"

namespace {

using qelsim::testing::SimCluster;

SimCluster& cluster() {
    static SimCluster c(0x3);
    return c;
}

TEST(EvtConsumer, ReadsInOrderAndNonBlockingReadsReturnAtOnce) {
    if (!qelsim::testing::inside_node()) {
        ASSERT_EQ(cluster().set("events.node.1.generate", "460:10"), "");
    }
    QELSIM_IN_NODE(cluster(), 0);
    evt_t* e = reinterpret_cast<evt_t*>(1);
    EXPECT_EQ(evt_get_next(nullptr, 0, 0, &e), 2);
    evt_consumer_handle_t h = nullptr;
    ASSERT_EQ(evt_get_handle(&h, CONSUMER_SYSMGR), 0);
    ASSERT_NE(h, nullptr);
    for (qel_u32 want = 1; want <= 10;) {
        ASSERT_EQ(evt_get_next(h, 1, 60, &e), 0) << "event " << want;
        if (e->evt_id.nid == 1) {
            EXPECT_EQ(e->evt_id.id, want);
            EXPECT_EQ(e->type, 460u);
            want++;
        }
        EXPECT_EQ(evt_ack(h, &e->evt_id), 0);
        std::free(e);
    }
    // Nothing more from node 1: a non-blocking read returns at once.
    while (evt_get_next(h, 0, 0, &e) == 0) {
        EXPECT_NE(e->evt_id.nid, 1) << e->evt_id.id;
        std::free(e);
    }
    EXPECT_EQ(e, nullptr);
}

}  // namespace
