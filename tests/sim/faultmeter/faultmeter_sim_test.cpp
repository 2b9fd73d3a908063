// The simulated kernel's side of the exception counter requests, driven
// directly with request buffers.
#include "sim/faultmeter/faultmeter_sim.h"

#include <gtest/gtest.h>

#include <cstring>

#include "faultmeter_ioc.h"

namespace qelsim {
namespace {

using json = nlohmann::json;

// Checks the simulated exception counters through their three entry points: faultmeter_load builds
// the nodes from a JSON section, faultmeter_answer serves a request in place in its buffer, and
// faultmeter_set changes counters or forces statuses. The fixture loads this section afresh for
// each of its tests, so changed counters do not carry over. The expected sizes and offsets below
// follow from the names and values given here.
const json kSection = json::parse(R"({
  "modules": [
    {"name": "mirror", "counters": ["timeouts", "retries"],
     "instances": [{"id": "0x1a", "name": "p0", "values": [3, 4]},
                   {"id": 7, "name": "p1", "values": [5]}]},
    {"name": "quorum", "counters": ["lost"]}
  ],
  "nodes": {"2": {"modules": [{"name": "solo"}]}}
})");

// One buffer serves as both request and reply. Its length is also what the header announces as the
// total, so a test offers a short buffer simply by asking for a smaller size.
struct Req {
  std::vector<std::uint8_t> buf;
  Req(std::uint32_t cmd, std::size_t size, std::int32_t idx = FAULTMETER_ALL_MODULES,
      std::uint64_t inst = FAULTMETER_ALL_INSTANCES)
      : buf(size, 0) {
    auto* r = req();
    r->faultmeter_ioc_hdr.io_cmd = static_cast<ioctl_enum_t>(cmd);
    r->faultmeter_ioc_hdr.io_total = static_cast<unsigned>(size);
    // Preset to a nonzero value so that a 0 found afterwards must have been written by the answer.
    r->faultmeter_ioc_hdr.io_status = 2;
    r->faultmeter_ioc_mod_idx = idx;
    r->faultmeter_ioc_inst_id = inst;
  }
  faultmeter_ioc_req_t* req() { return reinterpret_cast<faultmeter_ioc_req_t*>(buf.data()); }
  template <class T>
  T* as() { return reinterpret_cast<T*>(buf.data()); }
  // The counter interface's own status, separate from io_status in the common header.
  std::int32_t status() { return req()->faultmeter_ioc_status; }
};

class FaultmeterSim : public ::testing::Test {
 protected:
  std::vector<FaultmeterNode> nodes = faultmeter_load(kSection);
  // Refers into nodes, so it must be declared after it, and nodes must not be resized during a
  // test.
  FaultmeterNode& n0 = nodes[0];

  // The return value tells whether the call itself worked; a refused request still returns 0 where
  // it is checked and carries its reason in status().
  int send(Req& r, FaultmeterNode* n = nullptr) {
    return faultmeter_answer(n ? *n : n0, r.req()->faultmeter_ioc_hdr.io_cmd, r.buf);
  }
  std::uint32_t value(int mod, int inst, int counter) { return n0.modules[mod].instances[inst].values[counter]; }
};

TEST_F(FaultmeterSim, SizesAreNegotiated) {
  Req nb(FAULTMETER_GET_MOD_NB, FAULTMETER_MOD_NB_SIZE);
  ASSERT_EQ(send(nb), 0);
  EXPECT_EQ(nb.status(), 0);
  EXPECT_EQ(nb.req()->faultmeter_ioc_hdr.io_status, 0);
  EXPECT_EQ(nb.as<faultmeter_ioc_mod_nb_t>()->faultmeter_ioc_mod_nb, 2u);
  const std::uint32_t names = nb.as<faultmeter_ioc_mod_nb_t>()->faultmeter_sz_for_get_mod_names;
  // Each name takes its six letters and a terminating NUL: 612 + 7 + 7 = 626 bytes.
  EXPECT_EQ(names, 612u + 7 + 7);

  Req small(FAULTMETER_GET_MOD_NAMES, names - 1);
  ASSERT_EQ(send(small), 0);
  EXPECT_EQ(small.status(), FAULTMETER_ST_BUF_SMALL);
  Req full(FAULTMETER_GET_MOD_NAMES, names);
  ASSERT_EQ(send(full), 0);
  EXPECT_EQ(full.status(), 0);
  // Compared as 14 raw bytes, because a string comparison would stop at the NUL after "mirror".
  EXPECT_EQ(std::memcmp(full.buf.data() + 612, "mirror\0quorum\0", 14), 0);

  // One 4-byte size for each of the two modules follows the 612 bytes; one byte less is refused
  // below.
  Req sz(FAULTMETER_GET_MOD_SZ, 612 + 8);
  ASSERT_EQ(send(sz), 0);
  ASSERT_EQ(sz.status(), 0);
  // mirror: 2 ids, 4 values, "mirror", "timeouts", "retries", "p0", "p1".
  const std::uint32_t mirror = 616 + 16 + 16 + 7 + 9 + 8 + 3 + 3;
  EXPECT_EQ(sz.as<faultmeter_ioc_mod_sz_t>()->faultmeter_sz_for_get_mod[0], mirror);
  // quorum has no instances, so only its name and its one counter name follow: 616 + 7 + 5 = 628.
  EXPECT_EQ(sz.as<faultmeter_ioc_mod_sz_t>()->faultmeter_sz_for_get_mod[1], 616u + 7 + 5);
  Req sz_small(FAULTMETER_GET_MOD_SZ, 612 + 7);
  send(sz_small);
  EXPECT_EQ(sz_small.status(), FAULTMETER_ST_BUF_SMALL);

  Req mod_small(FAULTMETER_GET_MOD, mirror - 1, 0);
  send(mod_small);
  EXPECT_EQ(mod_small.status(), FAULTMETER_ST_BUF_SMALL);
  // With two modules, 2 is the first index past the end. The buffer is large enough for mirror, so
  // size cannot be the cause of the refusal.
  for (std::int32_t idx : {2, -1, -5}) {
    Req bad(FAULTMETER_GET_MOD, mirror, idx);
    send(bad);
    EXPECT_EQ(bad.status(), FAULTMETER_ST_BAD_INDEX) << idx;
  }
}

TEST_F(FaultmeterSim, ModuleReplyLayout) {
  Req m(FAULTMETER_GET_MOD, 700, 0);
  ASSERT_EQ(send(m), 0);
  ASSERT_EQ(m.status(), 0);
  auto* mod = m.as<faultmeter_ioc_module_t>();
  EXPECT_EQ(mod->faultmeter_ioc_nb, 2u);
  ASSERT_EQ(mod->faultmeter_ioc_nb_inst, 2u);
  EXPECT_EQ(mod->faultmeter_ioc_inst_ids[0], 0x1au);
  EXPECT_EQ(mod->faultmeter_ioc_inst_ids[1], 7u);
  std::uint32_t v[4];
  // The values follow the two ids: 616 + 16 = 632. The names follow the four values at 632 + 16 =
  // 648.
  std::memcpy(v, m.buf.data() + 632, sizeof v);
  // p1 lists one value for two counters, and the one left out reads as 0.
  EXPECT_EQ(std::vector<std::uint32_t>(v, v + 4), (std::vector<std::uint32_t>{3, 4, 5, 0}));
  const char names[] = "mirror\0timeouts\0retries\0p0\0p1";
  // sizeof counts the literal's final NUL, so the NUL after "p1" is checked too: 30 bytes from 648
  // end at 678, the size computed for mirror above.
  EXPECT_EQ(std::memcmp(m.buf.data() + 648, names, sizeof names), 0);
}

TEST_F(FaultmeterSim, ClearOneModuleOrAll) {
  // quorum has no instances in the section; this one gives it a count that a clear of mirror must
  // leave alone.
  n0.modules[1].instances.push_back({1, "q", {9}});
  Req one(FAULTMETER_CLEAR, FAULTMETER_REQ_SIZE, 0);
  send(one);
  EXPECT_EQ(one.status(), 0);
  EXPECT_EQ(value(0, 0, 0) + value(0, 1, 0), 0u);
  EXPECT_EQ(value(1, 0, 0), 9u);

  Req bad(FAULTMETER_CLEAR, FAULTMETER_REQ_SIZE, 2);
  send(bad);
  EXPECT_EQ(bad.status(), FAULTMETER_ST_BAD_INDEX);
  EXPECT_EQ(value(1, 0, 0), 9u);

  // The index defaults to FAULTMETER_ALL_MODULES, which makes this the clear of every module.
  Req all(FAULTMETER_CLEAR, FAULTMETER_REQ_SIZE);
  send(all);
  EXPECT_EQ(all.status(), 0);
  EXPECT_EQ(value(1, 0, 0), 0u);
}

TEST_F(FaultmeterSim, PerNodeModulesReplaceTheDefault) {
  Req nb(FAULTMETER_GET_MOD_NB, FAULTMETER_MOD_NB_SIZE);
  send(nb, &nodes[2]);
  // Node 2 has its own list of one module; were it added to the default two, this would be 3.
  EXPECT_EQ(nb.as<faultmeter_ioc_mod_nb_t>()->faultmeter_ioc_mod_nb, 1u);
}

TEST_F(FaultmeterSim, SettingsBumpCountersAndForceStatuses) {
  // A key without a node prefix reaches every node, as node 3 shows below; with "node.1." it
  // changes node 1 and leaves node 0 at 12.
  EXPECT_EQ(faultmeter_set(nodes, "mirror.p1.retries", "12"), "");
  EXPECT_EQ(value(0, 1, 1), 12u);
  EXPECT_EQ(nodes[3].modules[0].instances[1].values[1], 12u);
  // A leading plus adds modulo 2^32: 12 + 4294967295 = 4294967307, which wraps to 11.
  EXPECT_EQ(faultmeter_set(nodes, "node.1.mirror.p1.retries", "+4294967295"), "");
  EXPECT_EQ(nodes[1].modules[0].instances[1].values[1], 11u);
  EXPECT_EQ(value(0, 1, 1), 12u);

  EXPECT_EQ(faultmeter_set(nodes, "node.0.status.FAULTMETER_GET_MOD_NB", "-7"), "");
  Req nb(FAULTMETER_GET_MOD_NB, FAULTMETER_MOD_NB_SIZE);
  send(nb);
  EXPECT_EQ(nb.status(), -7);
  // A forced status leaves the count in the zeroed buffer unfilled.
  EXPECT_EQ(nb.as<faultmeter_ioc_mod_nb_t>()->faultmeter_ioc_mod_nb, 0u);
  // The short lower-case name means the same request as FAULTMETER_GET_MOD_NB, and without a node
  // prefix it lifts the status forced on node 0.
  EXPECT_EQ(faultmeter_set(nodes, "status.mod_nb", "off"), "");
  send(nb);
  EXPECT_EQ(nb.status(), 0);

  for (const char* key : {"mirror.p9.retries", "mirror.p1", "node.8.mirror.p1.retries", "status.nothing", "a.b.c.d"})
    EXPECT_NE(faultmeter_set(nodes, key, "1"), "") << key;
  // 4294967296 is 2^32, one more than a counter can hold.
  for (const char* v : {"", "x", "-1", "4294967296"})
    EXPECT_NE(faultmeter_set(nodes, "mirror.p1.retries", v), "") << v;
  EXPECT_NE(faultmeter_set(nodes, "status.clear", "many"), "");
}

TEST(FaultmeterSimLoad, BadSectionsAreRefusedWithTheirPlace) {
  struct Case {
    const char* section;
    const char* where;
  } cases[] = {
      {R"([])", "must be an object"},
      {R"({"modules": [{"counters": []}]})", "modules[0].name"},
      {R"({"modules": [{"name": "m", "counters": ["a"], "instances": [{"name": "i", "id": -1}]}]})", "instances[0].id"},
      {R"({"modules": [{"name": "m", "counters": ["a"], "instances": [{"name": "i", "id": 1, "values": [1, 2]}]}]})", ".values"},
      {R"({"modules": [{"name": "m", "counters": ["a"], "instances": [{"name": "i", "id": 1, "values": [4294967296]}]}]})", ".values"},
      {R"({"nodes": {"9": {}}})", "\"9\""},
  };
  for (const auto& c : cases) {
    try {
      faultmeter_load(json::parse(c.section));
      // Reached only when the load accepted the section, which is itself the failure.
      ADD_FAILURE() << c.section;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
    }
  }
  // A null section is no error: the nodes exist and node 0 has no modules.
  EXPECT_TRUE(faultmeter_load(json())[0].modules.empty());
}

}  // namespace
}  // namespace qelsim
