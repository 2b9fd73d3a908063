// What the simulated module answers: node and cluster queries, the cluster
// hooks, down nodes and unknown requests; and the device protocol's rules.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "qel_devsock.h"
#include "qel_ioctl.h"
#include "sim/kmod/records.h"
#include "sim/kmod/testdev.h"
#include "status_text.h"
#include "zripc.h"

namespace qelsim {
namespace {

// Fixture for the tests that talk to the simulated module as an ordinary client. Each test gets
// its own cluster of nodes 0 to 3 (mask 0xF) and speaks from node 0, so settings and state changed
// by one test never reach the next.
class Kmod : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The function-local static runs private_dev() once for this suite, even if the suite is
    // repeated in one process, and keeps its message for the check. FakeDevice holds a static of
    // its own, so private_dev() must bear a second call in the same process.
    static std::string err = private_dev();
    ASSERT_EQ(err, "");
  }
  void SetUp() override {
    tc = std::make_unique<TestCluster>(0xF, 0);
    // The cluster has to exist before the client opens its device; 1 means opened, and on_node()
    // relies on the same value. TearDown goes the other way round and closes the client before the
    // cluster goes.
    ASSERT_EQ(sc_open_try(), 1);
  }
  void TearDown() override {
    sc_close();
    tc.reset();
  }
  template <class T>
  T* request(ioctl_enum_t cmd, int node = QEL_LOCAL_NODE) {
    // The caller owns the buffer and hands it back through ioctl_free. Nothing ties T to cmd at
    // compile time, so each call must pair a command with its own request struct.
    auto* r = static_cast<T*>(ioctl_alloc(cmd, sizeof(T)));
    r->hdr.io_node = static_cast<node_t>(node);
    return r;
  }
  // Runs `body` in a child process whose /dev/qel is node `node`'s; its result is the exit status.
  int on_node(int node, const std::function<int()>& body) {
    // The fork gives the body a client of its own while the parent stays on node 0. The module is
    // answered from a thread of the parent, which is why the child is still served while the
    // parent sits in waitpid.
    pid_t pid = fork();
    if (pid == 0) {
      // The child inherits the parent's open client, so that is closed before the process is moved
      // to the other node's device.
      sc_close();
      // Exit status 100 marks a failed setup; bodies should return other values, such as node
      // numbers, to keep the two apart.
      if (!use_node(node, true).empty() || sc_open_try() != 1) _exit(100);
      // _exit skips destructors and exit handlers, which would otherwise tear down the parent's
      // cluster from the child. An exit status carries just the low 8 bits, so a body's result
      // must lie in 0 to 255.
      _exit(body());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal gives -1, which no exit status can equal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::unique_ptr<TestCluster> tc;
};

TEST_F(Kmod, ClusterInfoNamesTheAddressedNode) {
  auto* r = request<CinfoReq>(SCCMD_GETCINFO, 2);
  ASSERT_EQ(ioctl_check(r), 0);
  EXPECT_EQ(r->cs.cs_mynode, 2);
  EXPECT_EQ(r->cs.cs_master, 0);
  EXPECT_EQ(r->cs.cs_online, 0xF);
  ioctl_free(&r);
  // 253 is the node whose device the caller opened.
  EXPECT_EQ(on_node(3, [] {
              auto* r = static_cast<CinfoReq*>(ioctl_alloc(SCCMD_GETCINFO, sizeof(CinfoReq)));
              // 99 stands for a failed request, since it is neither one of the nodes 0 to 3 nor
              // on_node's own 100. Expectations made in the child would not reach the parent's
              // test result, so the answer travels as the exit status.
              return ioctl_check(r) == 0 ? r->cs.cs_mynode : 99;
            }),
            3);
}

TEST_F(Kmod, MembershipAndIntegration) {
  // Two different flags are cleared on two nodes, to show which answer depends on which flag.
  tc->set(3, &NodeState::member, false);
  tc->set(1, &NodeState::integrated, false);
  auto* d = request<DcinfoReq>(SCCMD_GETDCINFO);
  ASSERT_EQ(ioctl_check(d), 0);
  // 0xF without bit 3 is 0x7, three nodes. Node 1 still counts, because lacking integration does
  // not end membership.
  EXPECT_EQ(d->cd_outer_mask, 0x7);
  EXPECT_EQ(d->cd_my_node, 0);
  EXPECT_EQ(d->cd_count, 3);
  ioctl_free(&d);
  auto* q = request<QueryLogReq>(SCCMD_QUERY_LOG, 2);
  q->ql_nodes = 0xF;
  ASSERT_EQ(ioctl_check(q), 0);
  // Bit 0 is set for nodes that are both member and integrated: 0 and 2. Node 1 fails on
  // integration, node 3 on membership, and 4 to 7 are outside the cluster.
  int expect[8] = {1, 0, 1, 0, 0, 0, 0, 0};
  for (int n = 0; n < 8; n++) EXPECT_EQ(q->ql_taglog_flags[n] & 1, expect[n]) << n;
  ioctl_free(&q);
}

TEST_F(Kmod, PortParametersAndVariables) {
  auto* p = request<NodeopReq>(SCCMD_NODEOP, 1);
  p->no_opcode = kNodeopGetPortParams;
  p->no_slot = 2;
  p->no_port = 3;
  ASSERT_EQ(ioctl_check(p), 0);
  std::uint64_t dflt = p->no_port_params;
  EXPECT_NE(dflt, 0u);
  // The key reads node:slot:port, matching the request sent to node 1 with slot 2 and port 3. An
  // empty string from apply_setting means accepted; otherwise it returns the error text.
  EXPECT_EQ(apply_setting(tc->c, "kmod.port_params.1:2:3", "0x1234"), "");
  // The same buffer is sent again with its opcode, slot and port still in place, so the new value
  // shows that settings are read at request time.
  ASSERT_EQ(ioctl_check(p), 0);
  EXPECT_EQ(p->no_port_params, 0x1234u);
  p->no_opcode = 5;
  // The list of tolerated statuses ends with 0. Even a tolerated failure returns a negative value
  // and leaves its status in the header.
  status_t ok[] = {TE_INVALID, 0};
  EXPECT_LT(ioctl_allow(p, ok), 0);
  EXPECT_EQ(p->hdr.io_status, TE_INVALID);
  ioctl_free(&p);

  auto* v = request<VarInfoReq>(SCCMD_GET_VARS);
  ASSERT_EQ(ioctl_check(v), 0);
  EXPECT_EQ(v->num_log_files, 10);
  EXPECT_EQ(apply_setting(tc->c, "kmod.num_log_files", "12"), "");
  ASSERT_EQ(ioctl_check(v), 0);
  EXPECT_EQ(v->num_log_files, 12);
  ioctl_free(&v);
  EXPECT_NE(apply_setting(tc->c, "kmod.num_log_files", "twelve"), "");
  EXPECT_NE(apply_setting(tc->c, "kmod.nonsense", "1"), "");
}

// Values that could not reach the module intact, and ports it could never
// look up, are refused; a port key written another way means the same port.
TEST_F(Kmod, SettingsThatDoNotFitAreRefused) {
  // The pairs sit on both sides of each limit: 2147483647 fits a signed 32-bit variable and
  // 2147483648 does not; node 8, slot 16 and port 8 are each one past the highest number. The
  // cases run in order on one cluster, so an accepted value stays set for the checks after the
  // loop.
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"kmod.ioctl_version", "0xffffffffff", false},
      {"kmod.ioctl_version", "2147483648", false},
      {"kmod.ioctl_version", "-2147483649", false},
      {"kmod.ioctl_version", "2147483647", true},
      {"kmod.ioctl_version", "-1", true},
      {"kmod.num_log_files", "1e3", false},
      {"kmod.num_log_files", "", false},
      {"kmod.admck_after_pfrec", "0x10", true},
      {"kmod.port_params.0:1", "5", false},
      {"kmod.port_params.0:1:2:3", "5", false},
      {"kmod.port_params.8:1:2", "5", false},
      {"kmod.port_params.0:16:2", "5", false},
      {"kmod.port_params.0:1:8", "5", false},
      {"kmod.port_params.0:-1:2", "5", false},
      {"kmod.port_params.0:1:2", "-5", false},
      {"kmod.port_params.0:1:2", "0x10000000000000000", false},
      {"kmod.port_params.0:1:2", "0xffffffffffffffff", true},
      {"kmod.port_params_fail.0:1:2", "0x100000000", false},
      {"kmod.port_params_fail.0:4:5", "8", true},
  };
  for (const Case& c : cases) {
    std::string err = apply_setting(tc->c, c.key, c.value);
    EXPECT_EQ(err.empty(), c.ok) << c.key << "=" << c.value << ": " << err;
  }

  // Leading zeros are dropped when the key is read, so 02:003 must be found by a request for slot
  // 2, port 3.
  EXPECT_EQ(apply_setting(tc->c, "kmod.port_params.0:02:003", "0x77"), "");
  auto* p = request<NodeopReq>(SCCMD_NODEOP, 0);
  p->no_opcode = kNodeopGetPortParams;
  p->no_slot = 2;
  p->no_port = 3;
  ASSERT_EQ(ioctl_check(p), 0);
  EXPECT_EQ(p->no_port_params, 0x77u);
  p->no_slot = 1;
  p->no_port = 2;
  ASSERT_EQ(ioctl_check(p), 0);
  // Left by the accepted case in the table above; it shows that all 64 bits arrive, without being
  // cut or sign-changed.
  EXPECT_EQ(p->no_port_params, 0xffffffffffffffffull);
  ioctl_free(&p);
}

TEST_F(Kmod, FixtureSetsTheModulesVariables) {
  {
    // The module's thread reads the same cluster state, so the fixture is replaced under its
    // mutex. The braces release the lock before the requests below, which need that thread to
    // answer.
    std::lock_guard<std::mutex> g(tc->c.mu);
    tc->c.fixture = nlohmann::json::parse(R"({"kmod": {"num_log_files": 33, "ioctl_version": 600}})");
  }
  auto* v = request<VarInfoReq>(SCCMD_GET_VARS);
  ASSERT_EQ(ioctl_check(v), 0);
  EXPECT_EQ(v->num_log_files, 33);
  ioctl_free(&v);
  auto* ver = request<iover_t>(SCCMD_VERSION);
  ASSERT_EQ(ioctl_check(ver), 0);
  EXPECT_EQ(ver->ver.vr_ioctl, 600);
  EXPECT_STREQ(ver->ver.vr_hname, "node0");
  ioctl_free(&ver);
}

TEST_F(Kmod, RefusedRequests) {
  tc->set(2, &NodeState::up, false);
  // An empty list, just the closing 0: a down node has to be reported back to the caller without
  // being named as tolerated.
  status_t ok[] = {0};
  struct {
    ioctl_enum_t cmd;
    unsigned size;
    int node;
    status_t status;
  } cases[] = {
      {SCCMD_GETCINFO, 704, 2, ZR_NODE_DOWN},       // down
      {SCCMD_GETCINFO, 704, 5, ZR_NODE_DOWN},       // not in the cluster
      {SCCMD_GETCINFO, 704, 200, ZR_NODE_DOWN},     // no such node
      {SCCMD_TRIGGER_PANIC, 592, 253, TE_INVALID},  // unknown command
      {SCCMD_GETDCINFO, 700, 253, TE_INVALID},      // buffer too small
  };
  for (auto& c : cases) {
    // The size comes from the table instead of a struct, so that one request can be made too
    // short. The fields checked here all lie in the common header.
    auto* h = static_cast<iohdr_t*>(ioctl_alloc(c.cmd, c.size));
    h->io_node = static_cast<node_t>(c.node);
    EXPECT_LT(ioctl_allow(h, c.status == ZR_NODE_DOWN ? ok : all_ioctl_errs), 0) << c.node;
    EXPECT_EQ(h->io_status, c.status) << c.node;
    EXPECT_NE(h->io_ertxt[0], 0);
    ioctl_free(&h);
  }
}

TEST_F(Kmod, ClusterHooks) {
  EXPECT_EQ(qel_krn_hook(30, 0, 0, 0, 0), 0);
  EXPECT_EQ(qel_krn_hook(32, 0, 0, 0, 0), 0);
  // Hook 43 returns a mask of nodes, here all four.
  EXPECT_EQ(qel_krn_hook(43, 0, 0, 0, 0), 0xF);
  tc->set(0, &NodeState::member, false);
  EXPECT_EQ(qel_krn_hook(32, 0, 0, 0, 0), 1) << "the lowest member is master";
  int num = 0;
  // Pointers travel as integers in the hook's arguments, and the module writes the count through
  // this one. Without node 0 the mask 0xF becomes 0xE, which is three nodes.
  EXPECT_EQ(qel_krn_hook(37, reinterpret_cast<qel_uintptr>(&num), 0, 0, 0), 0xE);
  EXPECT_EQ(num, 3);
  std::uint64_t t = 0;
  EXPECT_EQ(qel_krn_hook(34, reinterpret_cast<qel_uintptr>(&t), 8, 0, 0), 0);
  EXPECT_NE(t, 0u);
  ClusterState cs{};
  EXPECT_EQ(qel_krn_hook(35, reinterpret_cast<qel_uintptr>(&cs), 0, 0, 0), 0);
  EXPECT_EQ(cs.cs_online, 0xE);
  EXPECT_EQ(cs.cs_master, 1);
  EXPECT_EQ(qel_krn_hook(46, 0, 0, 0, 0), 0);
  // 0x10005 has a bit above the low 16; keeping the low 16 bits leaves 0x5.
  EXPECT_EQ(qel_krn_hook(47, 0x10005, 0, 0, 0), 0);
  EXPECT_EQ(tc->c.expedition_mask, 0x5u) << "cut to 16 bits";
  // The same hook returned 0 before the mask was stored. 0x5 includes bit 0, the bit of the
  // calling node.
  EXPECT_EQ(qel_krn_hook(46, 0, 0, 0, 0), 1);
  EXPECT_EQ(qel_krn_hook(60, 0, 0, 0, 0), TE_INVALID) << "a hook the module does not know";
}

TEST_F(Kmod, RequestsAreCountedOnTheCallersNode) {
  // Requests from node 0 to node 2 count for node 0, whose device was used;
  // a refused command is still one answered.
  auto* r = request<CinfoReq>(SCCMD_GETCINFO, 2);
  ASSERT_EQ(ioctl_check(r), 0);
  ioctl_free(&r);
  auto* bad = static_cast<iohdr_t*>(ioctl_alloc(SCCMD_TRIGGER_PANIC, 592));
  EXPECT_LT(ioctl_allow(bad, all_ioctl_errs), 0);
  ioctl_free(&bad);
  // Hook 30 returns the caller's own node number. The child's request is counted in the parent's
  // cluster state, so it shows up in the listing below.
  EXPECT_EQ(on_node(3, [] { return qel_krn_hook(30, 0, 0, 0, 0); }), 3);
  std::ostringstream out;
  EXPECT_EQ(run_show(tc->c, out, "requests", {}), "");
  // Two commands from node 0 and one hook from node 3 make 3. Opening the device, in SetUp and
  // again in the child, adds nothing to the counts.
  EXPECT_EQ(out.str(),
            "Device requests answered: 3\n"
            "  node 0: commands 2, kernel hooks 0\n"
            "  node 1: commands 0, kernel hooks 0\n"
            "  node 2: commands 0, kernel hooks 0\n"
            "  node 3: commands 0, kernel hooks 1\n");
}

TEST_F(Kmod, BlockUntilMasterWaitsForMastership) {
  tc->set(0, &NodeState::member, false);
  // The hook blocks its caller, so it runs on a thread of its own. The future's destructor waits
  // for that thread, so the test cannot end before the hook has returned.
  auto done = std::async(std::launch::async, [] { return qel_krn_hook(49, 0, 0, 0, 0); });
  // With node 0 out of the membership, node 1 is master and the call must still be waiting after
  // 200 ms.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  tc->set(0, &NodeState::member, true);
  // The long limit is for slow machines; a normal run goes on as soon as the hook returns.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
}

TEST(DevicePeers, OnlyRootAndTheSimulatorsUser) {
  EXPECT_TRUE(peer_allowed(0));
  EXPECT_TRUE(peer_allowed(geteuid()));
  // An arbitrary user id that is neither root nor, as the test assumes, the user running it.
  EXPECT_FALSE(peer_allowed(54321));
}

// A server that answers every request with the given writes, to see what
// the client accepts.
class FakeDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::string err = private_dev();
    ASSERT_EQ(err, "");
  }
  void SetUp() override {
    srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/dev/.qelsim/fake");
    // TearDown leaves the socket file behind, and bind fails on a path that exists, so the
    // previous test's file is removed first.
    unlink(a.sun_path);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(srv, 4), 0);
    // A socket file cannot be opened for reading or writing; O_PATH gives a descriptor that merely
    // names it, which is what qel_dev_request receives here.
    dev = open(a.sun_path, O_PATH | O_CLOEXEC);
    ASSERT_GE(dev, 0);
  }
  void TearDown() override {
    close(dev);
    close(srv);
  }
  // One write the fake sends back: index into the caller's regions, offset within that region, and
  // the data. Nothing is checked on this side, so a test can send writes that the client must
  // refuse.
  struct Write {
    std::uint32_t region;
    std::uint64_t offset;
    std::string bytes;
  };
  // One request through qel_dev_request while the fake answers with `writes`.
  int call(std::vector<qel_devsock_region_t> regions, const std::vector<Write>& writes) {
    std::thread server([&] {
      int c = accept(srv, nullptr, nullptr);
      qel_devsock_req_t req;
      std::vector<char> sink(4096);
      ASSERT_EQ(recv(c, &req, sizeof req, MSG_WAITALL), (ssize_t)sizeof req);
      ASSERT_EQ(req.ds_kind, (std::uint32_t)QEL_DS_HOOK);
      ASSERT_EQ(req.ds_nregions, regions.size());
      // This local record hides the fixture's member of the same name. The 42 put into it can
      // reach the member only if the client copies the reply back.
      qel_krn_hook_t rec;
      recv(c, &rec, sizeof rec, MSG_WAITALL);
      rec.result = 42;
      qel_devsock_rep_t rep{QEL_DS_MAGIC, 0, sizeof rec, (std::uint32_t)writes.size(), 0};
      // The reply goes out in the order header, record, then a header and data for each write.
      // MSG_NOSIGNAL matters because the client may hang up on a refused write, and SIGPIPE would
      // then kill the test.
      send(c, &rep, sizeof rep, MSG_NOSIGNAL);
      send(c, &rec, sizeof rec, MSG_NOSIGNAL);
      for (auto& w : writes) {
        qel_devsock_write_t h{w.region, 0, w.offset, w.bytes.size()};
        send(c, &h, sizeof h, MSG_NOSIGNAL);
        send(c, w.bytes.data(), w.bytes.size(), MSG_NOSIGNAL);
      }
      // Ends the reply while still reading. Draining until the client closes avoids closing with
      // unread input, which could reset the connection before the client has read everything.
      shutdown(c, SHUT_WR);
      while (recv(c, sink.data(), sink.size(), 0) > 0) {
      }
      close(c);
    });
    rec = qel_krn_hook_t{0, 81, 0, 0, 0, 0};
    // Cleared so that an EIO seen by the test comes from this call.
    errno = 0;
    int r = qel_dev_request(dev, QEL_KRN_HOOK_IOCTL, &rec, sizeof rec, regions.data(), (unsigned)regions.size());
    // The thread uses regions and writes by reference, so it must finish before they go out of
    // scope.
    server.join();
    return r;
  }
  int srv = -1, dev = -1;
  qel_krn_hook_t rec{};
};

TEST_F(FakeDevice, ClientCopiesBackOnlyIntoDeclaredWritableRegions) {
  char in[8] = "inonly", out[8] = "outxxxx";
  // Region 0 may only be read by the server and region 1 only written, 8 bytes each; the table's
  // region numbers are indexes into this list.
  auto regions = [&] {
    return std::vector<qel_devsock_region_t>{{reinterpret_cast<qel_u64>(in), 8, QEL_DS_IN, 0},
                                             {reinterpret_cast<qel_u64>(out), 8, QEL_DS_OUT, 0}};
  };
  // Offset 3 with two bytes turns outxxxx into outABxx. Offset 7 with two bytes would end at 9,
  // past 8. The largest 64-bit offset plus one byte wraps to 0, so a check on the plain sum would
  // let it through.
  struct {
    Write w;
    bool accepted;
  } cases[] = {
      {{1, 3, "AB"}, true},     // inside the writable region
      {{0, 0, "ZZ"}, false},    // a region the caller only lets the server read
      {{2, 0, "ZZ"}, false},    // no such region
      {{1, 7, "ZZ"}, false},    // past the region's end
      {{1, ~0ull, "Z"}, false}, // offset that wraps
  };
  for (auto& c : cases) {
    // Both buffers are refilled for each case, so a stray write cannot hide behind an earlier one.
    std::strcpy(in, "inonly");
    std::strcpy(out, "outxxxx");
    int r = call(regions(), {c.w});
    if (c.accepted) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(rec.result, 42);
      EXPECT_STREQ(out, "outABxx");
    } else {
      EXPECT_EQ(r, -1) << c.w.region << "+" << c.w.offset;
      EXPECT_EQ(errno, EIO);
      EXPECT_STREQ(out, "outxxxx");
    }
    EXPECT_STREQ(in, "inonly");
  }
}

}  // namespace
}  // namespace qelsim
