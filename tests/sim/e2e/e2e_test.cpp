// A 4-node simulated cluster driven by the project's own client code: the
// control-device layer and the IPC client running inside the node views,
// processes on different nodes talking through the transport, rsh and rcp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "qel_ioctl.h"
#include "sim/kmod/records.h"
#include "sim_cluster.h"
#include "status_text.h"
#include "zripc.h"

namespace qelsim::testing {
namespace {

// Node 3 starts out of integration.
SimCluster& cluster() {
  // Built on first use and shared by the cases that follow, so a case that changes a node should
  // undo it. The mask 0xF makes nodes 0 to 3; nodes 5 and 6 are used below as absent ones.
  static SimCluster c(0xF, R"({"nodes": {"3": {"integrated": false}}})");
  return c;
}

qel_u64 addr(const void* p) { return reinterpret_cast<qel_u64>(p); }

template <class T>
T* request(ioctl_enum_t cmd) {
  auto* r = static_cast<T*>(ioctl_alloc(cmd, sizeof(T)));
  r->hdr.io_node = 253;
  return r;
}

// Starts this binary's test case `role` on `node` through rsh; returns the rsh process.
pid_t start_role(int node, const char* role) {
  // The link is resolved here because on the far side /proc/self/exe would name whichever program
  // reads it there. The role is thus a test case of this same binary, picked by the filter.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string host = "node" + std::to_string(node);
  std::string cmd = "exec env QELSIM_NODE=" + std::to_string(node) + " " + self + " --gtest_filter=E2ERoles." + role;
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/rsh", "rsh", host.c_str(), cmd.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the forked copy from running the exit handlers
    // and flushing the buffers it inherited from the test process.
    _exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  // A death by signal becomes 128 plus its number, for example 137 for SIGKILL, so it cannot pass
  // for a clean exit.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The handle bound to `name` once some process holds it; 0 if none does within a minute.
qel_u64 wait_for(const char* name) {
  qel_u64 ph = 0;
  // The role is started asynchronously, so its name may not be bound yet when start_role returns.
  // The loop makes 6000 tries 10 ms apart; after that the failure is recorded but the caller goes
  // on with handle 0.
  for (int i = 0; i < 6000; i++) {
    if (zripc_find_phandle(const_cast<char*>(name), &ph) == 0) return ph;
    usleep(10000);
  }
  ADD_FAILURE() << name << " was not bound";
  return 0;
}

TEST(E2E, ClusterAsSeenFromNode2) {
  QELSIM_IN_NODE(cluster(), 2);
  sc_open();
  auto* ci = request<CinfoReq>(SCCMD_GETCINFO);
  ASSERT_EQ(ioctl_check(ci), 0);
  EXPECT_EQ(ci->cs.cs_mynode, 2);
  ioctl_free(&ci);

  auto* dc = request<DcinfoReq>(SCCMD_GETDCINFO);
  ASSERT_EQ(ioctl_check(dc), 0);
  EXPECT_EQ(dc->cd_my_node, 2);
  // Node 3 still counts in this mask although it is out of integration; the log flags below are
  // where it differs from the others.
  EXPECT_EQ(dc->cd_outer_mask, 0xF);
  ioctl_free(&dc);

  auto* ql = request<QueryLogReq>(SCCMD_QUERY_LOG);
  ASSERT_EQ(ioctl_check(ql), 0);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(ql->ql_taglog_flags[n], n == 3 ? 0 : 1) << "node " << n;
  ioctl_free(&ql);

  // A node that is down answers nothing.
  auto* down = request<CinfoReq>(SCCMD_GETCINFO);
  down->hdr.io_node = 6;
  EXPECT_NE(ioctl_call(down), 0);
  EXPECT_EQ(down->hdr.io_status, 37);
  ioctl_free(&down);
}

TEST(E2E, RequestAndReplyAcrossNodes) {
  QELSIM_IN_NODE(cluster(), 0);
  pid_t srv = start_role(1, "UpperServer");
  qel_u64 to = wait_for("E2EUP");
  zripc_phandle_t me = 0;
  ASSERT_EQ(zripc_get_phandle(nullptr, &me), 0);
  char data[64] = "hello from node 0";
  zripc_buff_t piece{addr(data), 1};
  zripc_msg_t req{};
  req.msg_code = 0x42;
  req.msg_ver = 942;
  // Sizes count units of 64 bytes, here and in the buffer pieces: 1 covers the whole data array,
  // and the reads return 64.
  req.msg_size64 = 1;
  req.msg_tag = 0xC0FFEE;
  ASSERT_EQ(zripc_request(to, &req, &piece, 1), 0);
  zripc_msg_t rep{};
  ASSERT_EQ(zripc_listen(&rep, ZRIPC_FLAG_BLOCKED, -1), 0);
  // zripc_request wrote the message ID into req, which is what lets a reply be matched to its
  // request. The reply also brings back the tag and the code, the latter with the top bit set:
  // 0x42 becomes 0x80000042.
  EXPECT_EQ(rep.msg_id, req.msg_id);
  EXPECT_EQ(rep.msg_code, 0x80000042u);
  EXPECT_EQ(rep.msg_tag, 0xC0FFEEu);
  EXPECT_EQ(rep.usr_reason, 7);
  EXPECT_EQ(rep.msg_src_nid, 1u);
  char back[64] = {};
  zripc_buff_t bpiece{addr(back), 1};
  EXPECT_EQ(zripc_read_reply(rep.msg_id, &bpiece, 1), 64);
  EXPECT_STREQ(back, "HELLO FROM NODE 0");
  EXPECT_EQ(wait_exit(srv), 0);
}

TEST(E2E, DeadServerLeavesItsRequesterATransportError) {
  QELSIM_IN_NODE(cluster(), 2);
  pid_t srv = start_role(3, "DoomedServer");
  qel_u64 to = wait_for("E2EDOOM");
  zripc_phandle_t me = 0;
  ASSERT_EQ(zripc_get_phandle(nullptr, &me), 0);
  zripc_msg_t req{};
  req.msg_code = 5;
  req.msg_tag = 99;
  ASSERT_EQ(zripc_request(to, &req, nullptr, 0), 0);
  zripc_msg_t rep{};
  ::testing::internal::CaptureStdout();
  // The listen itself succeeds: the server's death arrives as a message whose sys_reason tells of
  // it, and the tag still says which request was lost.
  EXPECT_EQ(zripc_listen(&rep, ZRIPC_FLAG_BLOCKED, -1), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rep.sys_reason, ZRIPC_PH_GONE);
  EXPECT_EQ(rep.msg_tag, 99u);
  EXPECT_EQ(wait_exit(srv), 0);
}

TEST(E2E, RemoteShellCopyAndPrivateEtc) {
  SimCluster& c = cluster();
  EXPECT_EQ(c.exec(0, {"rsh", "node3", "true"}).status, 0);
  ExecResult absent = c.exec(0, {"rsh", "node5", "true"});
  EXPECT_NE(absent.status, 0);
  EXPECT_NE(absent.err, "");

  ASSERT_EQ(c.exec(0, {"sh", "-c", "echo vluns > /tmp/present_vluns"}).status, 0);
  ASSERT_EQ(c.exec(0, {"rcp", "node0:/tmp/present_vluns", "node1:/altroot/present_vluns"}).status, 0);
  EXPECT_EQ(c.exec(1, {"cat", "/altroot/present_vluns"}).out, "vluns\n");

  // Each node has its own /etc: the file must show on node 1 but neither on node 0 nor on the host
  // running the test. It is removed at the end because the cluster outlives this case.
  ASSERT_EQ(c.exec(1, {"touch", "/etc/noupdate"}).status, 0);
  EXPECT_EQ(c.exec(1, {"test", "-e", "/etc/noupdate"}).status, 0);
  EXPECT_NE(c.exec(0, {"test", "-e", "/etc/noupdate"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists("/etc/noupdate"));
  EXPECT_EQ(c.exec(1, {"rm", "/etc/noupdate"}).status, 0);
}

// Roles started on other nodes by the cases above; they do nothing on their own.
TEST(E2ERoles, UpperServer) {
  // An ordinary run of the binary also selects the roles; without this check they would wait in
  // zripc_listen for a request that nobody sends.
  if (!inside_node()) GTEST_SKIP() << "started by E2E.RequestAndReplyAcrossNodes";
  zripc_phandle_t me;
  ASSERT_EQ(zripc_get_phandle(const_cast<char*>("E2EUP"), &me), 0);
  zripc_msg_t m{};
  ASSERT_EQ(zripc_listen(&m, ZRIPC_FLAG_BLOCKED, -1), 0);
  char data[64] = {};
  zripc_buff_t piece{addr(data), 1};
  ASSERT_EQ(zripc_read_request(m.msg_id, &piece, 1), 64);
  for (char& ch : data) ch = static_cast<char>(toupper(ch));
  // The reason 7 comes out as usr_reason on the requester's side, and the piece carries the
  // upper-cased text back.
  ASSERT_EQ(zripc_reply(m.msg_id, 7, &piece, 1), 0);
}

TEST(E2ERoles, DoomedServer) {
  if (!inside_node()) GTEST_SKIP() << "started by E2E.DeadServerLeavesItsRequesterATransportError";
  zripc_phandle_t me;
  ASSERT_EQ(zripc_get_phandle(const_cast<char*>("E2EDOOM"), &me), 0);
  zripc_msg_t m{};
  ASSERT_EQ(zripc_listen(&m, ZRIPC_FLAG_BLOCKED, -1), 0);
  // Leaving through _exit also skips the normal test shutdown, and gives the status 0 that the
  // requester's case waits for.
  _exit(0);  // holds the request and never answers
}

}  // namespace
}  // namespace qelsim::testing
