/*
 * Drives setting keys and show sections through their registries on a bare Cluster object. The
 * fixture marks four nodes present and runs core_init, the cases then call apply_setting or
 * run_show, and an empty returned string means success while anything else is the error text. The
 * registries belong to the process and not to the Cluster, so they are emptied before and after
 * every case.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "sim/core/cluster.h"

namespace qelsim {
namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_registries();
    for (int n = 0; n < 4; ++n) c.nodes[n].present = true;
    core_init(c);
  }
  void TearDown() override { clear_registries(); }
  Cluster c;
};

TEST_F(Registry, NodeKeys) {
  struct Case {
    const char* key;
    const char* value;
    const char* error_part;  // "" when the setting must succeed
  } cases[] = {
      {"node.1.up", "0", ""},
      {"node.2.member", "false", ""},
      {"node.3.integrated", "0", ""},
      {"node.0.reachable", "0", ""},
      {"node.1.up", "2", "bad value '2'"},
      {"node.1.up", "", "bad value ''"},
      {"node.8.up", "1", "N from 0 to 7"},
      {"node.12.up", "1", "N from 0 to 7"},
      {"node.x.up", "1", "N from 0 to 7"},
      {"node.1.colour", "1", "unknown key 'node.1.colour'"},
      {"node.5.up", "1", "node 5 is not part"},
      {"nodes", "1", "unknown key 'nodes'"},
      {"bogus.key", "1", "unknown key 'bogus.key'"},
  };
  // The rows share one cluster and run in order: node.1.up is set to 0 first, and the refused
  // values "2" and "" must leave it so for the checks below.
  for (const auto& k : cases) {
    std::string err = apply_setting(c, k.key, k.value);
    if (*k.error_part == 0)
      EXPECT_EQ(err, "") << k.key;
    else
      EXPECT_NE(err.find(k.error_part), std::string::npos) << k.key << ": " << err;
  }
  EXPECT_FALSE(c.nodes[1].up);
  EXPECT_FALSE(c.nodes[2].member);
  EXPECT_FALSE(c.nodes[3].integrated);
  EXPECT_FALSE(c.nodes[0].reachable);
  EXPECT_TRUE(c.nodes[0].up);
  EXPECT_EQ(present_mask(c), 0xFu);
}

TEST_F(Registry, LongestPrefixWins) {
  std::string seen;
  // The handler holds a reference to the local seen; TearDown drops it before another case can
  // reach it.
  register_setting("events.", [&](Cluster&, const std::string& k, const std::string&) {
    seen = "short:" + k;
    return std::string();
  });
  // Registered second, so a lookup that took the first match would pick the shorter prefix and
  // fail.
  register_setting("events.queue.", [&](Cluster&, const std::string& k, const std::string&) {
    seen = "long:" + k;
    return std::string();
  });
  EXPECT_EQ(apply_setting(c, "events.queue.depth", "3"), "");
  EXPECT_EQ(seen, "long:events.queue.depth");
  EXPECT_EQ(apply_setting(c, "events.other", "3"), "");
  EXPECT_EQ(seen, "short:events.other");
}

TEST_F(Registry, ShowSections) {
  c.expedition_mask = 0x5;
  std::ostringstream one, all, bad;
  EXPECT_EQ(run_show(c, one, "expedition", {}), "");
  EXPECT_EQ(one.str(), "expedition_mask 0x5\n");
  EXPECT_EQ(run_show(c, all, "", {}), "");
  EXPECT_NE(all.str().find("[nodes]"), std::string::npos);
  EXPECT_NE(all.str().find("[expedition]"), std::string::npos);
  EXPECT_NE(run_show(c, bad, "nosuch", {}).find("unknown section 'nosuch'"), std::string::npos);
}

}  // namespace
}  // namespace qelsim
