// The kernel IPC client's own rules: name passing, status mapping, the
// listening loops and the reply size limit, seen from the module's side.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "qel_ioctl.h"
#include "sim/kmod/testdev.h"
#include "status_text.h"
#include "ipcutil.h"
#include "zripc.h"

#define EXPECT_PANIC(stmt, re) EXPECT_DEATH((dup2(2, 1), stmt), re)

namespace {

using qelsim::Caller;
using qelsim::Cluster;
using qelsim::HookCall;
using qelsim::HookFn;

// What one hook saw while a test stood in for it.
struct Seen {
  int calls = 0;
  qel_krn_hook_t last{};
  std::string name;  // the 8-byte name buffer at arg1, when readable
};

class Zripc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::string err = qelsim::private_dev();
    ASSERT_EQ(err, "");
  }
  void SetUp() override { tc = std::make_unique<qelsim::TestCluster>(0x3, 0); }
  void TearDown() override {
    for (auto& [hook, fn] : saved) qelsim::register_hook(hook, fn);
    sc_close();
    tc.reset();
  }
  // Stands in for a hook: answers with `results` in turn (the last one
  // repeats), or passes the call on to the real handler when empty.
  Seen& replace(int hook, std::vector<int> results = {}) {
    saved.emplace_back(hook, qelsim::hook_handler(hook));
    HookFn real = saved.back().second;
    Seen& s = seen[hook];
    qelsim::register_hook(hook, [&s, real, results](Cluster& c, const Caller& caller, HookCall& call) {
      char name[8] = {};
      if (call.mem.read(call.rec.arg1, name, sizeof name)) s.name.assign(name, sizeof name);
      s.last = call.rec;
      int n = s.calls++;
      if (results.empty()) return real(c, caller, call);
      call.rec.result = results[std::min<std::size_t>(n, results.size() - 1)];
      return 0;
    });
    return s;
  }
  // Stands in for a hook with `fn` until the test ends.
  void stand_in(int hook, HookFn fn) {
    saved.emplace_back(hook, qelsim::hook_handler(hook));
    qelsim::register_hook(hook, std::move(fn));
  }
  std::unique_ptr<qelsim::TestCluster> tc;
  std::vector<std::pair<int, HookFn>> saved;
  std::map<int, Seen> seen;
};

TEST_F(Zripc, NullAndReservedNamesMakeNoCall) {
  std::vector<Seen*> hooks;
  for (int h : {82, 87, 96, 97}) hooks.push_back(&replace(h));
  qel_u64 ph = 0;
  EXPECT_EQ(zripc_find_phandle(nullptr, &ph), ZRIPC_NOPHANDLE);
  EXPECT_EQ(zripc_register_phandle(nullptr, &ph), ZRIPC_NOPHANDLE);
  EXPECT_EQ(zripc_phandle_backup(nullptr, &ph), ZRIPC_NOPHANDLE);
  EXPECT_EQ(zripc_get_phandle_wait(nullptr, &ph), ZRIPC_NOPHANDLE);
  char reserved[] = "@abc";
  EXPECT_EQ(zripc_get_phandle_wait(reserved, &ph), ZRIPC_NOPHANDLE);
  for (Seen* s : hooks) EXPECT_EQ(s->calls, 0);
  EXPECT_EQ(sys_handle, -1) << "the device was not even opened";
}

TEST_F(Zripc, NamesAreCutToSevenCharacters) {
  Seen& s = replace(ZRIPC_HOOK_GET_PHANDLE);
  char name[] = "abcdefghij";
  zripc_phandle_t ph = 0, found = 0;
  ASSERT_EQ(zripc_get_phandle(name, &ph), 0);
  EXPECT_EQ(s.name, std::string("abcdefg\0", 8));
  EXPECT_STREQ(name, "abcdefghij") << "the caller's name is left alone";
  EXPECT_NE(ph, 0u);
  for (const char* alias : {"abcdefg", "abcdefgXYZ", "abcdefghij"}) {
    found = 0;
    EXPECT_EQ(zripc_find_phandle(const_cast<char*>(alias), &found), 0) << alias;
    EXPECT_EQ(found, ph) << alias;
  }
  EXPECT_EQ(zripc_find_phandle(const_cast<char*>("abcdef"), &found), ZRIPC_NOPHANDLE);
}

TEST_F(Zripc, EmptyNameReceivesTheTransportsChoice) {
  char name[8] = "";
  zripc_phandle_t ph = 0, found = 0;
  ASSERT_EQ(zripc_get_phandle(name, &ph), 0);
  EXPECT_EQ(name[0], '@');
  EXPECT_EQ(std::strlen(name), 7u);
  EXPECT_EQ(zripc_find_phandle(name, &found), 0);
  EXPECT_EQ(found, ph);
  zripc_phandle_t again = 0;
  EXPECT_EQ(zripc_get_phandle(nullptr, &again), 0);
  EXPECT_EQ(again, ph) << "one handle per process";
}

TEST_F(Zripc, CollisionIsReportedAsDuplicate) {
  replace(ZRIPC_HOOK_GET_PHANDLE, {ZRIPC_COLLISION});
  zripc_phandle_t ph;
  EXPECT_EQ(zripc_get_phandle(const_cast<char*>("X"), &ph), ZRIPC_DUP);
  EXPECT_EQ(zripc_get_phandle(nullptr, &ph), ZRIPC_DUP);
}

TEST_F(Zripc, BlockedListenRepeatsUntilAMessage) {
  Seen& s = replace(ZRIPC_HOOK_LISTEN, {ZRIPC_BLOCKED, ZRIPC_BLOCKED, 0});
  zripc_msg_t msg{};
  EXPECT_EQ(zripc_listen(&msg, ZRIPC_FLAG_BLOCKED, -1), 0);
  EXPECT_EQ(s.calls, 3);
  EXPECT_EQ(s.last.arg1, reinterpret_cast<qel_u64>(&msg));
  EXPECT_EQ(s.last.arg2, 5u) << "every listen says it comes from user land";
  EXPECT_EQ(s.last.arg3, ~0ull) << "no time limit reaches the module as all ones";
}

TEST_F(Zripc, UnblockedListenReportsOnce) {
  Seen& s = replace(ZRIPC_HOOK_LISTEN, {ZRIPC_BLOCKED});
  zripc_msg_t msg{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(zripc_listen(&msg, 0, 5), ZRIPC_BLOCKED);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.last.arg3, 5u);
  EXPECT_NE(out.find("zripc_listen: Userland return code 00000085\n"), std::string::npos) << out;
  EXPECT_NE(out.find("zripc_listen:"), out.rfind("zripc_listen:")) << "followed by the stack";

  Seen& p = replace(ZRIPC_HOOK_LISTEN_PHANDLE, {ZRIPC_BLOCKED, 0});
  EXPECT_EQ(zripc_listen_phandle(&msg, 77, ZRIPC_FLAG_BLOCKED, 9), 0);
  EXPECT_EQ(p.calls, 2);
  EXPECT_EQ(p.last.arg2, 77u);
  EXPECT_EQ(p.last.arg3, 5u);
  EXPECT_EQ(p.last.arg4, 9u);
}

TEST_F(Zripc, ReplySizeLimit) {
  Seen& s = replace(ZRIPC_HOOK_REPLY, {0});
  // Pieces without an address: only their lengths count here.
  zripc_buff_t under[2] = {{0, 16777214}, {0, 1}};
  EXPECT_EQ(zripc_reply(9, -3, under, 2), 0);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.last.arg2, static_cast<qel_u64>(-3LL)) << "the reason is sign-extended";
  EXPECT_EQ(zripc_reply(9, 0, nullptr, 0), 0);
  zripc_buff_t exact[2] = {{0, 16777215}, {0, 1}};
  EXPECT_PANIC(zripc_reply(9, 0, exact, 2),
               "Assertion failed: \\(reply64 << XCB_SIZE_SHIFT\\) <= ZR_TOTAL_BIG_SG_MAX(.|\n)*"
               "Assertion point: file: ipcusr, line:");
}

TEST_F(Zripc, OneWayMessageCopiesItsData) {
  char data[64] = "x";
  zripc_buff_t piece{reinterpret_cast<qel_u64>(data), 1};
  EXPECT_PANIC(zripc_send_msg(1, 2, 3, &piece, 1, 0), "Assertion failed: do_cpy == 1");
}

// ---- the message exchange on top of the client ----

// A requester whose transport is played by the test: the request is taken as
// sent (id 77) and the listen hands back `answer`, made from the request.
class MessageExchange : public Zripc {
 protected:
  void SetUp() override {
    Zripc::SetUp();
    log_message_init();
    stand_in(ZRIPC_HOOK_REQUEST, [this](Cluster&, const Caller&, HookCall& call) {
      zripc_msg_t m;
      if (!call.mem.get(call.rec.arg2, m)) return -EFAULT;
      m.msg_id = 77;
      sent = m;
      if (!call.mem.put(call.rec.arg2, m)) return -EFAULT;
      call.rec.result = 0;
      return 0;
    });
    stand_in(ZRIPC_HOOK_LISTEN, [this](Cluster&, const Caller&, HookCall& call) {
      zripc_msg_t m = sent;
      m.msg_code |= ZRIPC_REPLY;
      answer(m);
      if (!call.mem.put(call.rec.arg1, m)) return -EFAULT;
      call.rec.result = listen_result;
      return 0;
    });
    stand_in(ZRIPC_HOOK_READ_REPLY, [](Cluster&, const Caller&, HookCall& call) {
      call.rec.result = 0;
      return 0;
    });
  }
  zripc_msg_t sent{};
  std::function<void(zripc_msg_t&)> answer = [](zripc_msg_t&) {};
  int listen_result = 0;
};

TEST_F(MessageExchange, ReplyNotMatchingItsRequestPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the simulated device serves from threads
  struct Case {
    const char* what;
    std::function<void(zripc_msg_t&)> spoil;
    const char* panic;
  } cases[] = {
      {"no tag", [](zripc_msg_t& m) { m.msg_tag = 0; }, "Received reply message with a NULL tag.  msg=0x"},
      {"code", [](zripc_msg_t& m) { m.msg_code = ZRIPC_REPLY | 0x22; },
       "Received message with incorrect message code \\(0x80000022 not 0x80000021\\).  msg=0x"},
      {"version", [](zripc_msg_t& m) { m.msg_ver = 4; },
       "Received message with incorrect message version \\(0x4 not 0x3\\).  msg=0x"},
      {"id", [](zripc_msg_t& m) { m.msg_id = 78; },
       "Received message with incorrect message ID \\(0x4e not 0x4d\\).  msg=0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer = c.spoil;
    EXPECT_PANIC((send_message(1, nullptr, 0, 0x21, 3), get_and_validate_reply()), c.panic);
  }
}

TEST_F(MessageExchange, FailedExchangesReportFailure) {
  char data[64];
  void* got = data;
  int len = -1;
  // The transport flags the reply.
  answer = [](zripc_msg_t& m) { m.sys_reason = ZRIPC_PH_GONE; };
  testing::internal::CaptureStdout();
  ASSERT_EQ(send_message(1, nullptr, 0, 0x21, 3), 0);
  EXPECT_EQ(get_and_validate_reply(), nullptr);
  ASSERT_EQ(send_message(1, nullptr, 0, 0x21, 3), 0);
  EXPECT_EQ(get_reply(data, 1), 1);
  ASSERT_EQ(send_message(1, nullptr, 0, 0x21, 3), 0);
  EXPECT_EQ(alloc_and_get_reply(&got, &len), 1);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(len, 0);
  // The listen itself fails.
  answer = [](zripc_msg_t&) {};
  listen_result = ZRIPC_FAIL;
  ASSERT_EQ(send_message(1, nullptr, 0, 0x21, 3), 0);
  EXPECT_EQ(get_and_validate_reply(), nullptr);
  // The request stays open: its reply may still come.
  listen_result = 0;
  zripc_msg_t* late = get_and_validate_reply();
  EXPECT_NE(late, nullptr);
  free(late);
  // A sound but empty reply is a failure where data of any size is awaited.
  ASSERT_EQ(send_message(1, nullptr, 0, 0x21, 3), 0);
  got = data;
  EXPECT_EQ(alloc_and_get_reply(&got, &len), 1);
  EXPECT_EQ(got, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("get_and_validate_reply: error reply msg"), std::string::npos) << out;
  EXPECT_NE(out.find("get_and_validate_reply: listen error msg"), std::string::npos) << out;
}

// A request that arrives while a reply is awaited is answered "not ready"
// and the wait goes on: here the process's own request comes back to it.
TEST_F(MessageExchange, RequestWhileWaitingIsAnsweredNotReady) {
  for (int h : {ZRIPC_HOOK_REQUEST, ZRIPC_HOOK_LISTEN, ZRIPC_HOOK_READ_REPLY}) {
    qelsim::register_hook(h, saved.front().second);
    saved.erase(saved.begin());
  }
  qel_u64 me = get_ph();
  ASSERT_EQ(send_message(me, nullptr, 0, 0x21, 3), 0);
  testing::internal::CaptureStdout();
  zripc_msg_t* reply = get_and_validate_reply();
  testing::internal::GetCapturedStdout();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->msg_code, ZRIPC_REPLY | 0x21);
  EXPECT_EQ(reply->usr_reason, TE_NOTREADY);
  free(reply);
}

// The server loop: a handle that has just become primary is acknowledged and
// dropped; flagged messages are answered with status 1; more than 20 failures
// in a row end the process, and a good message starts the count afresh.
TEST_F(Zripc, ServerLoopErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the loop starts a thread
  log_message_init();
  auto listens = std::make_shared<int>(0);
  stand_in(ZRIPC_HOOK_LISTEN, [listens](Cluster&, const Caller&, HookCall& call) {
    int n = ++*listens;
    fprintf(stderr, "listen %d\n", n);
    zripc_msg_t m{};
    m.msg_id = static_cast<qel_u32>(n);
    m.msg_code = 5;
    call.rec.result = 0;
    if (n == 1)
      m.sys_reason = ZRIPC_PRIMARY;
    else if (n <= 21)
      m.sys_reason = 38;
    else if (n > 22)
      call.rec.result = ZRIPC_FAIL;
    if (!call.mem.put(call.rec.arg1, m)) return -EFAULT;
    return 0;
  });
  stand_in(ZRIPC_HOOK_REPLY, [](Cluster&, const Caller&, HookCall& call) {
    fprintf(stderr, "reply %d to %d\n", static_cast<int>(call.rec.arg2), static_cast<int>(call.rec.arg1));
    call.rec.result = 0;
    return 0;
  });
  EXPECT_PANIC(start_server([](zripc_msg_t*, void*, void*) {}),
               "reply 0 to 1\nlisten 2\n(.|\n)*reply 1 to 21\nlisten 22\nlisten 23\n(.|\n)*listen 43\n(.|\n)*"
               "message processor: too many errors\n");
}

TEST(ZripcDevice, UnreachableDeviceEndsTheProcess) {
  ASSERT_EQ(qelsim::private_dev(), "");  // a /dev without the control device
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(zripc_debug(),
      testing::ExitedWithCode(255), "qel_krn_hook:  open: No such file or directory\nqel_krn_hook: /dev/qel is inaccessible");
}

}  // namespace
