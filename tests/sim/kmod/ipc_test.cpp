// The simulated IPC transport between processes on different nodes: requests
// and replies, names, and what happens when a process goes away.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "qel_ioctl.h"
#include "sim/kmod/testdev.h"
#include "status_text.h"
#include "ipcutil.h"
#include "zripc.h"

namespace qelsim {
namespace {

// Exercises the IPC transport between real processes on a two-node cluster held by the test
// process. Tests fork peers onto a node, wait until the peer's name is bound, then exchange
// messages with it or kill it and look at what is left. Binding and release happen in other
// processes, so wait_for and released poll for them. Peers report through their exit status, with
// a different number for each failed step.
qel_u64 addr(const void* p) { return reinterpret_cast<qel_u64>(p); }

// Keeps the cluster and the list of living children. TearDown kills and reaps the children a test
// left behind, some of which would wait for ever, before it takes down the cluster they use.
class Ipc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::string err = private_dev();
    ASSERT_EQ(err, "");
  }
  void SetUp() override { tc = std::make_unique<TestCluster>(0x3, 0); }
  void TearDown() override {
    for (pid_t p : children) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    sc_close();
    tc.reset();
  }
  // Starts `body` in a process on node `node`; its exit status is body's result.
  pid_t spawn(int node, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      sc_close();
      if (!use_node(node, true).empty()) _exit(100);
      _exit(body());
    }
    children.push_back(pid);
    return pid;
  }
  int wait_exit(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    // A reaped process id may be reused, so it must not stay on the list that TearDown kills.
    std::erase(children, pid);
    // A process ended by a signal gives -1, which no exit status can equal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Starts this binary's test case IpcRoles.`role` on node `node`, with
  // QEL_IPC_NAME set to `name`.
  pid_t spawn_role(int node, const char* role, const char* name) {
    std::string filter = std::string("--gtest_filter=IpcRoles.") + role;
    pid_t pid = fork();
    if (pid == 0) {
      sc_close();
      std::string err = use_node(node, true);
      if (!err.empty()) {
        fprintf(stderr, "%s\n", err.c_str());
        _exit(100);
      }
      setenv("QEL_IPC_NAME", name, 1);
      // Running the binary afresh gives the role a clean process instead of a forked copy of the
      // test's state. It keeps the process id, which is why the pid returned here can be compared
      // with a message's sender.
      execl("/proc/self/exe", "ipc_test", filter.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    children.push_back(pid);
    return pid;
  }
  // The handle bound to `name` once a process of node `node` (any node for -1)
  // holds it; 0 if none does within a minute.
  qel_u64 wait_for(const char* name, int node = -1) {
    qel_u64 ph = 0;
    for (int i = 0; i < 6000; i++) {
      // The top byte of a handle is its node number, so a handle from node 1 gives 1 after the
      // shift by 56.
      if (zripc_find_phandle(const_cast<char*>(name), &ph) == 0 && (node < 0 || int(ph >> 56) == node)) return ph;
      usleep(10000);
    }
    ADD_FAILURE() << name << " was not bound";
    return 0;
  }
  // Waits until no process holds `name` any more.
  bool released(const char* name) {
    qel_u64 ph;
    for (int i = 0; i < 3000; i++) {
      // Only "no such handle" counts as released; any other answer keeps polling, for up to 30 s.
      if (zripc_find_phandle(const_cast<char*>(name), &ph) == ZRIPC_NOPHANDLE) return true;
      usleep(10000);
    }
    return false;
  }
  std::unique_ptr<TestCluster> tc;
  std::vector<pid_t> children;
};

// Answers one request with its data turned to upper case and the status 7.
int upper_server() {
  zripc_phandle_t me;
  if (zripc_get_phandle(const_cast<char*>("UPPER"), &me) != 0) return 1;
  zripc_msg_t m{};
  if (zripc_listen(&m, ZRIPC_FLAG_BLOCKED, -1) != 0 || (m.msg_code & ZRIPC_REPLY)) return 2;
  char data[128] = {};
  // Lengths of pieces and messages count 64-byte units, so 2 covers the 128 bytes, while the read
  // below returns bytes.
  zripc_buff_t piece{addr(data), 2};
  if (zripc_read_request(m.msg_id, &piece, 1) != 128 || m.msg_size64 != 2) return 3;
  for (char& ch : data) ch = static_cast<char>(toupper(ch));
  return zripc_reply(m.msg_id, 7, &piece, 1) == 0 ? 0 : 4;
}

TEST_F(Ipc, RequestAndReplyAcrossNodes) {
  pid_t srv = spawn(1, upper_server);
  // The request needs the server's handle, which exists only once the server has bound its name.
  qel_u64 to = wait_for("UPPER");
  zripc_phandle_t me = 0;
  ASSERT_EQ(zripc_get_phandle(nullptr, &me), 0);
  char data[128] = "hello from node 0";
  zripc_buff_t piece{addr(data), 2};
  zripc_msg_t req{};
  req.msg_code = 0x42;
  req.msg_ver = 942;
  req.msg_size64 = 2;
  req.msg_tag = 0xFEEDFACECAFEull;
  ASSERT_EQ(zripc_request(to, &req, &piece, 1), 0);
  EXPECT_NE(req.msg_id, 0u);

  zripc_msg_t rep{};
  ASSERT_EQ(zripc_listen(&rep, ZRIPC_FLAG_BLOCKED, -1), 0);
  EXPECT_EQ(rep.msg_id, req.msg_id);
  // A reply carries the request's code with the top bit set: 0x42 becomes 0x80000042. The tag
  // comes back unchanged, which lets a requester match replies.
  EXPECT_EQ(rep.msg_code, 0x80000042u);
  EXPECT_EQ(rep.msg_tag, 0xFEEDFACECAFEull);
  EXPECT_EQ(rep.usr_reason, 7);
  EXPECT_EQ(rep.sys_reason, 0);
  EXPECT_EQ(rep.msg_size64, 2);
  EXPECT_EQ(rep.msg_src_nid, 1u);
  char back[128] = {};
  zripc_buff_t bpiece{addr(back), 2};
  EXPECT_EQ(zripc_read_reply(rep.msg_id, &bpiece, 1), 128);
  EXPECT_STREQ(back, "HELLO FROM NODE 0");
  EXPECT_EQ(wait_exit(srv), 0);
  EXPECT_TRUE(released("UPPER"));
}

TEST_F(Ipc, RequesterOfADeadProcessGetsATransportError) {
  pid_t srv = spawn(1, [] {
    zripc_phandle_t me;
    zripc_get_phandle(const_cast<char*>("DOOMED"), &me);
    zripc_msg_t m{};
    zripc_listen(&m, ZRIPC_FLAG_BLOCKED, -1);
    _exit(0);  // holds the request and never answers
    // Never reached, but it gives the lambda the int result that spawn expects.
    return 0;
  });
  qel_u64 to = wait_for("DOOMED");
  zripc_phandle_t me = 0;
  ASSERT_EQ(zripc_get_phandle(nullptr, &me), 0);
  zripc_msg_t req{};
  req.msg_code = 5;
  req.msg_tag = 99;
  ASSERT_EQ(zripc_request(to, &req, nullptr, 0), 0);
  zripc_msg_t rep{};
  // zripc_listen prints the transport error to standard output, and the text is checked below.
  testing::internal::CaptureStdout();
  // The listen itself succeeds, as it did deliver a reply; that the peer died is told in
  // sys_reason.
  EXPECT_EQ(zripc_listen(&rep, ZRIPC_FLAG_BLOCKED, -1), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rep.sys_reason, ZRIPC_PH_GONE);
  EXPECT_EQ(rep.msg_code, 0x80000005u);
  EXPECT_EQ(rep.msg_tag, 99u);
  EXPECT_NE(out.find("zripc_listen: zripc_sys_reason error code 00000089"), std::string::npos) << out;
  EXPECT_EQ(wait_exit(srv), 0);
  qel_u64 ph;
  EXPECT_EQ(zripc_find_phandle(const_cast<char*>("DOOMED"), &ph), ZRIPC_NOPHANDLE);
  // Requests to the handle that is gone fail at once.
  EXPECT_EQ(zripc_request(to, &req, nullptr, 0), ZRIPC_PH_GONE);
}

TEST_F(Ipc, NamesPrimariesAndBackups) {
  zripc_phandle_t me = 0, ph = 0;
  ASSERT_EQ(zripc_get_phandle(const_cast<char*>("PRIM"), &me), 0);
  EXPECT_EQ(zripc_is_primary(me), 1);
  EXPECT_EQ(zripc_is_backup(me), 0);
  EXPECT_EQ(zripc_register_phandle(const_cast<char*>("SECOND"), &ph), 0);
  // A second name is bound to the same handle, since a process has one handle however many names
  // it takes.
  EXPECT_EQ(ph, me);
  qel_u32 seq = 0;
  // Starts at 9 so that the 0 expected below must have been written by the call.
  node_t pri = 9, bk = 9;
  int ppid = 0, bpid = -1;
  ASSERT_EQ(zripc_phandle_info(me, &seq, 0, &pri, &bk, &ppid, &bpid), 0);
  EXPECT_NE(seq, 0u);
  EXPECT_EQ(pri, 0);
  EXPECT_EQ(ppid, getpid());
  EXPECT_EQ(zripc_set_limit(me, 4, 4), 0);
  EXPECT_EQ(zripc_debug(), 0);

  // Another process cannot take the name but can stand by for it, and takes
  // it over when its holder goes.
  pid_t holder = spawn(1, [] {
    zripc_phandle_t h;
    if (zripc_get_phandle(const_cast<char*>("SHARED"), &h) != 0) return 1;
    pause();
    return 0;
  });
  qel_u64 first = wait_for("SHARED");
  EXPECT_EQ(zripc_get_phandle(const_cast<char*>("SHARED"), &ph), ZRIPC_DUP);
  EXPECT_EQ(zripc_register_phandle(const_cast<char*>("SHARED"), &ph), ZRIPC_DUP);
  ASSERT_EQ(zripc_phandle_backup(const_cast<char*>("SHARED"), &ph), 0);
  // Standing by returns the present holder's handle, not our own.
  EXPECT_EQ(ph, first);
  EXPECT_EQ(zripc_is_backup(me), 1);
  kill(holder, SIGKILL);
  qel_u64 now = 0;
  // The takeover follows the holder's death with some delay, so the name is looked up until it
  // gives our handle.
  for (int i = 0; i < 3000 && now != me; i++) {
    usleep(10000);
    zripc_find_phandle(const_cast<char*>("SHARED"), &now);
  }
  EXPECT_EQ(now, me);
  // Unbinding the handle frees its own name and the one it took over.
  EXPECT_EQ(zripc_unbind_phandle(me), 0);
  EXPECT_TRUE(released("PRIM"));
  EXPECT_TRUE(released("SHARED"));
}

// Hook 97 gives the name to its caller once nobody else holds it; while
// someone does, it answers that the name is taken and the caller asks again.
TEST_F(Ipc, WaitingForANameTakesIt) {
  pid_t holder = spawn(1, [] {
    zripc_phandle_t h;
    if (zripc_get_phandle(const_cast<char*>("WAITED"), &h) != 0) return 1;
    pause();
    return 0;
  });
  qel_u64 first = wait_for("WAITED");
  char name[8] = "WAITED";
  qel_u64 ph = 0;
  // The hook is called directly because it answers at once, where zripc_get_phandle_wait repeats
  // it until the name is free.
  EXPECT_EQ(qel_krn_hook(ZRIPC_HOOK_GET_PHANDLE_WAIT, addr(name), addr(&ph), 0, 0), ZRIPC_DUP);
  qel_u64 now = 0;
  EXPECT_EQ(zripc_find_phandle(name, &now), 0);
  EXPECT_EQ(now, first) << "asking does not take the name from its holder";

  kill(holder, SIGKILL);
  ASSERT_EQ(zripc_get_phandle_wait(name, &ph), 0);
  zripc_phandle_t me = 0;
  ASSERT_EQ(zripc_get_phandle(nullptr, &me), 0);
  EXPECT_EQ(ph, me);
  EXPECT_EQ(zripc_find_phandle(name, &now), 0);
  EXPECT_EQ(now, me);
  EXPECT_EQ(zripc_is_primary(me), 1);
  EXPECT_EQ(zripc_get_phandle_wait(name, &ph), 0) << "a name already ours is ours at once";
}

// Answers every management call with the text "standby".
void answer_standby(zripc_msg_t* msg, qel_u32, void**, void*) {
  char text[] = "standby";
  // sizeof includes the NUL, so the receiver can read the text as a string.
  send_reply(msg->msg_id, text, sizeof text);
}

TEST(IpcRoles, StandbyServer) {
  const char* name = getenv("QEL_IPC_NAME");
  // In an ordinary run the variable is not set and the role is skipped; spawn_role sets it.
  if (!name) GTEST_SKIP() << "started by Ipc.StandbyServerServesOnceTheHolderGoes";
  log_message_init();
  mcall_start_server(const_cast<char*>(name), 1, 1, answer_standby, nullptr);
}

// A management-call server started while another process holds its name
// stands by, and serves once that process exits or is killed.
TEST_F(Ipc, StandbyServerServesOnceTheHolderGoes) {
  for (bool killed : {false, true}) {
    // Each round has its own name, because the first round's standby server still holds its name
    // until TearDown.
    const char* name = killed ? "TSTKILL" : "TSTSVR";
    SCOPED_TRACE(name);
    // Closing the write end is the signal for the holder to exit. The close-on-exec flag keeps the
    // standby server from carrying a copy of that end through exec, which would hold the pipe
    // open.
    int quit[2];
    ASSERT_EQ(pipe2(quit, O_CLOEXEC), 0);
    pid_t holder = spawn(1, [&] {
      // With its own copy of the write end open, the holder's read would never see the end of the
      // file.
      close(quit[1]);
      zripc_phandle_t h;
      if (zripc_get_phandle(const_cast<char*>(name), &h) != 0) return 1;
      char c;
      return static_cast<int>(read(quit[0], &c, 1));
    });
    close(quit[0]);
    wait_for(name, 1);
    pid_t standby = spawn_role(0, "StandbyServer", name);
    usleep(300000);  // lets the server reach its wait; the test holds without it too
    int st = 0;
    // With WNOHANG, 0 means that the child is still running: it waits for the name and has not
    // given up.
    EXPECT_EQ(waitpid(standby, &st, WNOHANG), 0) << "the standby server ended: " << st;
    if (killed) kill(holder, SIGKILL);
    close(quit[1]);
    wait_exit(holder);

    // Asks for a holder on node 0, so the old holder's handle on node 1 is not taken for the
    // standby's.
    qel_u64 to = wait_for(name, 0);
    ASSERT_NE(to, 0u);
    zripc_phandle_t me = 0;
    ASSERT_EQ(zripc_get_phandle(nullptr, &me), 0);
    zripc_msg_t req{};
    req.msg_code = 2;
    req.msg_ver = 942;
    req.msg_tag = 5;
    ASSERT_EQ(zripc_request(to, &req, nullptr, 0), 0);
    zripc_msg_t rep{};
    ASSERT_EQ(zripc_listen(&rep, ZRIPC_FLAG_BLOCKED, -1), 0);
    EXPECT_EQ(rep.msg_src_nid, 0u);
    EXPECT_EQ(rep.msg_src_pid, static_cast<qel_u32>(standby));
    EXPECT_EQ(rep.usr_reason, 1);
    char back[64] = {};
    zripc_buff_t piece{addr(back), 1};
    // The 8-byte text travels in whole units, so the read returns 64.
    EXPECT_EQ(zripc_read_reply(rep.msg_id, &piece, 1), 64);
    EXPECT_STREQ(back, "standby");
  }
}

TEST_F(Ipc, OneWayMessagesAndCancelledRequests) {
  zripc_phandle_t me = 0;
  ASSERT_EQ(zripc_get_phandle(const_cast<char*>("SELF"), &me), 0);
  char data[64] = "one way";
  zripc_buff_t piece{addr(data), 1};
  ASSERT_EQ(zripc_send_msg(me, 0x77, 3, &piece, 1, 1), 0);
  zripc_msg_t m{};
  // No blocking flag and no timeout are needed, as the message to ourselves is already queued.
  ASSERT_EQ(zripc_listen(&m, 0, 0), 0);
  EXPECT_EQ(m.msg_code, 0x77u);
  EXPECT_EQ(m.msg_ver, 3u);
  char got[64] = {};
  zripc_buff_t gpiece{addr(got), 1};
  EXPECT_EQ(zripc_read_request(m.msg_id, &gpiece, 1), 64);
  EXPECT_STREQ(got, "one way");
  EXPECT_EQ(zripc_reply(m.msg_id, 0, nullptr, 0), ZRIPC_BADARG) << "a one-way message takes no reply";

  zripc_msg_t req{};
  req.msg_code = 1;
  ASSERT_EQ(zripc_request(me, &req, nullptr, 0), 0);
  EXPECT_EQ(zripc_cancel_request(req.msg_id), 0);
  testing::internal::CaptureStdout();
  // The request was sent to our own handle, so it would turn up here had the cancel left it
  // queued.
  EXPECT_EQ(zripc_listen(&m, 0, 0), ZRIPC_BLOCKED) << "the cancelled request is no longer queued";
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(zripc_listen_phandle(&m, me, 0, 50), ZRIPC_BLOCKED);
  // A handle that is not the caller's own is an error, unlike an empty queue.
  EXPECT_EQ(zripc_listen_phandle(&m, me + 1, 0, 0), ZRIPC_BADARG);
}

TEST_F(Ipc, ClientKilledInABlockingListenFreesItsHandleNamesAndConnection) {
  // Opens this process's own connection first, so the counts below are known: two with the child,
  // one after it.
  ASSERT_EQ(sc_open_try(), 1);
  pid_t srv = spawn(0, [] {
    zripc_phandle_t me;
    if (zripc_get_phandle(const_cast<char*>("KILLED"), &me) != 0) return 1;
    zripc_msg_t m{};
    zripc_listen(&m, ZRIPC_FLAG_BLOCKED, -1);  // never returns: nobody sends
    return 2;
  });
  wait_for("KILLED");
  ASSERT_EQ(tc->listeners[0]->connections(), 2u);
  kill(srv, SIGKILL);
  // -1 confirms that the signal ended the child, so it never returned from its listen.
  EXPECT_EQ(wait_exit(srv), -1);
  EXPECT_TRUE(released("KILLED"));
  std::ostringstream out;
  run_show(tc->c, out, "ipc", {});
  EXPECT_NE(out.str().find("IPC processes: 0,"), std::string::npos) << out.str();
  for (int i = 0; i < 3000 && tc->listeners[0]->connections() != 1; i++) usleep(10000);
  EXPECT_EQ(tc->listeners[0]->connections(), 1u) << "only this process's own connection is left";
}

TEST_F(Ipc, ForkedChildSpeaksForItselfOnTheInheritedDescriptor) {
  zripc_phandle_t parent = 0;
  ASSERT_EQ(zripc_get_phandle(const_cast<char*>("PARENT"), &parent), 0);
  // Forks directly, since spawn would close the descriptor whose sharing is the point here.
  pid_t pid = fork();
  if (pid == 0) {
    // No reopening: the descriptor is the parent's.
    zripc_phandle_t mine = 0;
    if (zripc_get_phandle(const_cast<char*>("CHILD"), &mine) != 0) _exit(1);
    // Status 2 means that the device took the child for its parent, so callers must be told apart
    // by process and not by connection.
    _exit(mine != 0 && mine != parent ? 0 : 2);
  }
  children.push_back(pid);
  EXPECT_EQ(wait_exit(pid), 0) << "the child got the parent's handle";
  EXPECT_TRUE(released("CHILD"));
  zripc_phandle_t again = 0;
  EXPECT_EQ(zripc_get_phandle(nullptr, &again), 0);
  // The child's exit must clean up the child alone, although both used one descriptor.
  EXPECT_EQ(again, parent) << "the child's exit left the parent attached";
  qel_u64 ph = 0;
  EXPECT_EQ(zripc_find_phandle(const_cast<char*>("PARENT"), &ph), 0);
}

}  // namespace
}  // namespace qelsim
