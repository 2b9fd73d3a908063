// The cluster hook wrappers against a simulated cluster whose node 3 is up
// but not a member.
#include <gtest/gtest.h>

#include <cstring>

#include "qel_cluster.h"
#include "sim/testing/sim_cluster.h"

namespace {

using qelsim::testing::SimCluster;

// Built on the first call and then shared by each test in this file, so cluster state that one
// test changes is still there for the next. The mask 0xF brings up nodes 0 to 3; the JSON takes
// membership away from node 3 only.
SimCluster& cluster() {
    static SimCluster c(0xF, R"({"nodes": {"3": {"member": false}}})");
    return c;
}

TEST(ClusterHooks, MembershipAndMastership) {
    QELSIM_IN_NODE(cluster(), 2);
    EXPECT_EQ(cluster_my_node_id(), 2);
    EXPECT_EQ(cluster_master_node(), 0);
    EXPECT_EQ(cluster_hw_nodes_up(), 0xF);
    EXPECT_EQ(cluster_hw_nodes_pon(), 0xF);
    // Member masks leave out bit 3: 0xF without 0x8 is 0x7, which is also why the alive counts
    // below are 3 and not 4.
    EXPECT_EQ(cluster_get_recn_mask(), 0x7);

    int num = -1, inner = -1;
    EXPECT_EQ(cluster_num_nodes_alive(&num), 0x7);
    EXPECT_EQ(num, 3);
    EXPECT_EQ(cluster_inner_num_nodes_alive(&inner), 0x7);
    EXPECT_EQ(inner, 3);
    EXPECT_EQ(cluster_nodes_alive(), 0x7);
    EXPECT_EQ(cluster_inner_nodes_alive(), 0x7);

    // Node 3 is the row that tells the two questions apart: its hardware is up but it is no
    // member. Nodes from 4 up must answer 0 to both, even for numbers as large as 255.
    struct {
        node_t node;
        int member, hw;
    } cases[] = {{0, 1, 1}, {2, 1, 1}, {3, 0, 1}, {4, 0, 0}, {15, 0, 0}, {16, 0, 0}, {255, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(cluster_node_up(c.node), c.member) << int(c.node);
        EXPECT_EQ(cluster_inner_node_up(c.node), c.member) << int(c.node);
        EXPECT_EQ(cluster_hw_node_up(c.node), c.hw) << int(c.node);
    }
}

TEST(ClusterHooks, StateRecordAndStartTime) {
    QELSIM_IN_NODE(cluster(), 1);
    cstate_t cs;
    // The fill pattern keeps a field that was never written from passing as node 1 or master 0.
    memset(&cs, 0xA5, sizeof cs);
    cluster_read_node_cstate(&cs);
    EXPECT_EQ(cs.cs_mynode, 1);
    EXPECT_EQ(cs.cs_master, 0);
    EXPECT_NE(cs.cs_start_time, 0u);
    EXPECT_EQ(cluster_start_time(), cs.cs_start_time);
}

TEST(ClusterHooks, UpgradeModeFollowsStartAndAbort) {
    QELSIM_IN_NODE(cluster(), 0);
    cluster_block_until_be_master();  // node 0 is the master: returns at once
    // Upgrade mode is cluster state, so the test leaves it again through the abort before it ends.
    cluster_start_upgrade(0x3);
    EXPECT_NE(cluster_in_upgrade_mode(), 0);
    EXPECT_EQ(cluster_abort_upgrade(), 0);
    EXPECT_EQ(cluster_in_upgrade_mode(), 0);
}

}  // namespace
