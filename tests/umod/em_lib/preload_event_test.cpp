// update --preload on a simulated cluster: a successful preload leaves one
// online-upgrade event when the system manager is up, none without it.
#include <gtest/gtest.h>

#include <string>

#include "sim/testing/sim_cluster.h"

namespace {

using qelsim::testing::ExecResult;
using qelsim::testing::SimCluster;

// Builds an update package on a simulated node, preloads it, and counts the events the queue then
// holds. The same package serves both system manager states, and the queue is emptied before each
// preload so that only that run's events are counted.
SimCluster& cluster() {
    static SimCluster c(0x3);
    return c;
}

const std::string kBin = QEL_BINARY_DIR "/bin/";

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(PreloadEvent, OneOnlineUpgradeEventOnlyWithTheSystemManager) {
    ExecResult pkg = cluster().exec(0, {kBin + "make-package", "/tmp/p.tar"});
    ASSERT_EQ(pkg.status, 0) << pkg.err;

    struct {
        const char* sysmgr;
        std::size_t events;
    } cases[] = {{"up", 1}, {"down", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sysmgr);
        ASSERT_EQ(cluster().set("sysmgr", c.sysmgr), "");
        // Without this the event from the "up" run would still be queued when the "down" run
        // expects none.
        ASSERT_EQ(cluster().set("events.clear", "1"), "");
        ExecResult r = cluster().exec(0, {kBin + "update", "--preload", "--file", "/tmp/p.tar"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string shown = cluster().show("events");
        // Counts records of whatever type, so together with the exact match below it also rules
        // out an additional, different event.
        EXPECT_EQ(count(shown, " type "), c.events) << shown;
        EXPECT_EQ(count(shown, "severity 5 class 2 autofix 0 type 460 len 56\n    payload 0100000000000000\n"),
                  c.events)
            << shown;
    }
}

}  // namespace
