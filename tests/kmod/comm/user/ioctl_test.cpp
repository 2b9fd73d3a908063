// Control-device requests: buffers, the call policies, fan-out and texts,
// against the simulated module served from inside the test process.
#include <errno.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "qel_ioctl.h"
#include "sim/kmod/testdev.h"

// A panic reports on standard output; death tests read standard error.
#define EXPECT_PANIC(stmt, re) EXPECT_DEATH((dup2(2, 1), stmt), re)

namespace {

using qelsim::Caller;
using qelsim::Cluster;

// A command the test scripts: the payload says what the module answers.
constexpr ioctl_enum_t kScripted = SCCMD_UPTIME;
struct Script {
  iohdr_t hdr;
  // A negative errno value such as -EIO reaches the caller as a failed ioctl, which ioctl_allow
  // returns as -1.
  std::int32_t rc;      // what the ioctl returns
  // Written only by an attempt that gets past the EINTR stage, so an interrupted attempt leaves
  // io_status as it was.
  std::int32_t status;  // io_status written back
  // Compared with the global eintr_seen, not a count of its own, so a test that scripts a second
  // round of interruptions must reset that counter first.
  std::int32_t eintr;   // fail with EINTR this many times first
  std::int32_t block;   // wait until released
};

// Held by the handler while it updates nodes_called and eintr_seen, since a test may issue calls
// from a second thread.
std::mutex mu;
std::vector<int> nodes_called;
int eintr_seen = 0;
// Atomic because the handler polls it outside the lock while the test thread sets it.
std::atomic<bool> release{false};

// Takes its answer from the request's own payload and writes only io_status back, so a test can
// change rc or status in the same buffer and call again. The node is recorded before the
// interruption check, so nodes_called counts attempts: with eintr at 2 a retried call leaves three
// entries.
int scripted(Cluster&, const Caller& caller, std::vector<std::uint8_t>& buf) {
  auto* s = reinterpret_cast<Script*>(buf.data());
  {
    // The lock covers only the bookkeeping and is dropped before the wait below, so a blocked call
    // does not hold up others.
    std::lock_guard<std::mutex> g(mu);
    nodes_called.push_back(qelsim::target_node(caller, s->hdr.io_node));
    if (eintr_seen < s->eintr) {
      eintr_seen++;
      return -EINTR;
    }
  }
  while (s->block && !release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s->hdr.io_status = s->status;
  return s->rc;
}

// Gives each test a fresh simulated cluster, cleared recordings and an open device. The scripted
// handler keeps its state in globals, so SetUp has to reset them or one test's calls would show up
// in the next.
class Ioctl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static local makes the private device get set up once per process, even when the suite
    // is run repeatedly.
    static std::string err = qelsim::private_dev();
    ASSERT_EQ(err, "");
  }
  void SetUp() override {
    tc = std::make_unique<qelsim::TestCluster>(0xF, 0);
    qelsim::register_command(kScripted, scripted);
    nodes_called.clear();
    eintr_seen = 0;
    release = false;
    ASSERT_EQ(sc_open_try(), 1);
  }
  void TearDown() override {
    // The device is closed while the cluster behind it still exists. One test closes it itself, so
    // this second sc_close must be harmless.
    sc_close();
    tc.reset();
  }
  // The size passed is the total including the header. A new buffer has a zeroed payload, so eintr
  // and block start at 0 and a test sets them only when it needs them. The caller frees the result
  // with ioctl_free.
  Script* script(std::int32_t rc, std::int32_t status) {
    auto* s = static_cast<Script*>(ioctl_alloc(kScripted, sizeof(Script)));
    s->rc = rc;
    s->status = status;
    return s;
  }
  std::unique_ptr<qelsim::TestCluster> tc;
};

// Pins the defaults that other tests lean on: status 2 means no answer has been written yet, and
// node 253 is the target until a caller picks another.
TEST(IoctlBuffers, AllocationInitialisesTheHeader) {
  auto* h = static_cast<iohdr_t*>(ioctl_alloc(SCCMD_GETCINFO, 704));
  EXPECT_EQ(h->io_node, 253);
  EXPECT_EQ(h->io_srcnid, 253);
  EXPECT_EQ(h->io_prio_flg, 2);
  EXPECT_EQ(h->io_status, 2);
  EXPECT_EQ(h->io_cmd, SCCMD_GETCINFO);
  EXPECT_EQ(h->io_total, 704u);
  EXPECT_EQ(h->io_len, 704u);
  EXPECT_EQ(h->io_srctype, IO_TYPE_NOTDEFINED);
  EXPECT_EQ(h->io_srcpid, -1);
  EXPECT_EQ(h->io_sysgen, 0u);
  EXPECT_EQ(h->io_chksum, 0u);
  EXPECT_EQ(h->io_async, 0u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(h->io_reserve[i], 0x7777777777777777ull + i);
  EXPECT_EQ(h->io_ertxt[0], 0);
  auto* payload = reinterpret_cast<unsigned char*>(h) + sizeof(iohdr_t);
  // The header takes 592 bytes, so a total of 704 leaves 112 payload bytes, which must all be
  // zero.
  for (int i = 0; i < 704 - 592; i++) ASSERT_EQ(payload[i], 0) << i;
  ioctl_free(&h);
  // ioctl_free takes the address of the pointer so that it can null it; a null address is accepted
  // as well.
  EXPECT_EQ(h, nullptr);
  ioctl_free(nullptr);
}

// The 0xAB fill shows which bytes the plain reinit leaves alone: io_padding inside the header and
// the 8 payload bytes after offset 592. The variant called with a last argument of 1 clears the
// payload, so byte 599 turns to 0.
TEST(IoctlBuffers, ReinitWithoutClearKeepsThePayloadAndTakesTheSource) {
  std::vector<std::uint8_t> buf(600, 0xAB);
  ioctl_set_source(IO_TYPE_TOCSVR, 3, 4242);
  ioctl_reinitn(buf.data(), SCCMD_GET_VARS, 600);
  auto* h = reinterpret_cast<iohdr_t*>(buf.data());
  EXPECT_EQ(h->io_srctype, IO_TYPE_TOCSVR);
  EXPECT_EQ(h->io_srcnid, 3);
  EXPECT_EQ(h->io_srcpid, 4242);
  EXPECT_EQ(h->io_padding, 0xABABABABu);
  EXPECT_EQ(buf[599], 0xAB);
  EXPECT_EQ(h->io_ertxt[511], 0);
  ioctl_reinit_type(buf.data(), SCCMD_GET_VARS, 600, IO_TYPE_DARSVR, 1);
  EXPECT_EQ(h->io_srctype, IO_TYPE_DARSVR);
  EXPECT_EQ(buf[599], 0);
  // The source set by ioctl_set_source stays in force for later requests. Putting back 253 and -1
  // keeps the header defaults test valid in whatever order the tests run.
  ioctl_set_source(IO_TYPE_NOTDEFINED, 253, -1);
}

// Both limits are inclusive: 592, the bare header, and MAX_IOCTL_SIZE are accepted, while one byte
// less or one byte more panics.
TEST(IoctlBuffers, SizeLimits) {
  void* p = ioctl_alloc(SCCMD_VERSION, 592);
  EXPECT_EQ(static_cast<iohdr_t*>(p)->io_total, 592u);
  ioctl_free(&p);
  p = ioctl_allocn(SCCMD_VERSION, MAX_IOCTL_SIZE);
  EXPECT_EQ(static_cast<iohdr_t*>(p)->io_total, MAX_IOCTL_SIZE);
  ioctl_free(&p);
  EXPECT_PANIC(ioctl_alloc(SCCMD_VERSION, 591), "Assertion failed: total >= sizeof \\(\\*hdr\\)");
  EXPECT_PANIC(ioctl_alloc(SCCMD_VERSION, MAX_IOCTL_SIZE + 1),
               "Assertion failed: total <= MAX_IOCTL_SIZE(.|\n)*Assertion point: file: ioctl, line:");
}

// The table covers 0xC0561234 to 0xC05613FB without gaps, and the codes directly outside either
// end get the fallback text.
TEST(IoctlTexts, CommandNames) {
  struct {
    unsigned code;
    const char* name;
  } cases[] = {
      {0xC0561234, "SCCMD_VERSION"},          {0xC0561245, "SCCMD_GETCINFO"},
      {0xC0561268, "SCCMD_NODEOP"},           {0xC056127E, "SCCMD_GET_VARS"},
      {0xC0561284, "SCCMD_QUERY_LOG"},        {0xC056135A, "SCCMD_GETDCINFO"},
      {0xC05613FB, "SCCMD_TOCLOG_RETRIEVEPFAILINFO"},
      {0xC05613FC, "no ioctl translation"},   {0xC0561233, "no ioctl translation"},
      {0, "no ioctl translation"},
  };
  for (auto& c : cases) EXPECT_STREQ(ioctl_cmdtext(c.code), c.name) << std::hex << c.code;
  // 0xC05613FB - 0xC0561234 is 455, so the entries are 0 to 455 and index 456 holds the -1 that
  // ends the table. Adding a command means keeping the codes consecutive and the end marker last.
  EXPECT_EQ(ioxlat[456].tx_code, -1);
  for (unsigned i = 0; i < 456; i++) ASSERT_EQ(ioxlat[i].tx_code, 0xC0561234L + i);
}

// Formatting has a side effect: an empty io_ertxt in the request itself is filled with the stock
// text, not just the output buffer.
TEST(IoctlTexts, ErrorTextFillsAnEmptyErrorInfo) {
  auto* h = static_cast<iohdr_t*>(ioctl_alloc(SCCMD_GETCINFO, 704));
  h->io_node = 5;
  h->io_status = 37;
  char text[1024];
  ioctl_errtext(h, text, "  ");
  EXPECT_STREQ(h->io_ertxt, "No additional information");
  EXPECT_STREQ(text,
               "  Opcode         = SCCMD_GETCINFO\n"
               "  Node           = 5\n"
               "  Qel error code = ZR_NODE_DOWN        -- Message canceled because of node down\n"
               "  Qel error info = No additional information\n");
  // With 300 characters in front, the opcode and node lines take 332 + 319 = 651 characters. The
  // error code line needs 378 more, which makes 1029 and exceeds the 1024 of text.
  std::string prefix(300, '>');
  ioctl_errtext_errno(h, text, prefix.c_str(), EIO);
  std::string t(text);
  EXPECT_NE(t.find(prefix + "Node           = 5\n"), std::string::npos);
  EXPECT_EQ(t.find(prefix + "Qel error code = ZR_NODE_DOWN"), std::string::npos) << "the line that does not fit ends the text";
  // The info line would take only 343 characters, yet it is absent too: output stops at the first
  // line that does not fit instead of skipping it.
  EXPECT_EQ(t.find("Qel error info"), std::string::npos);
  ioctl_errtext(h, text, nullptr);
  // rfind with position 0 can match only at the start, so this checks that a null prefix puts
  // nothing before the first line.
  EXPECT_EQ(std::string(text).rfind("Opcode         = SCCMD_GETCINFO\n", 0), 0u);
  ioctl_free(&h);
}

// sc_open repeats the version check on a device that is already open, which is what lets the test
// change the reported version between calls.
TEST_F(Ioctl, OpenChecksTheInterfaceVersion) {
  int fd = sys_handle;
  EXPECT_EQ(sc_open_try(), 1);
  EXPECT_EQ(sys_handle, fd) << "opened once";
  sc_open();
  EXPECT_EQ(qelsim::apply_setting(tc->c, "kmod.ioctl_version", "579"), "");
  EXPECT_PANIC(sc_open(), "Kernel reports ioctl interfaction version 579\n\tBut I was compiled with version 580");
  // Only an older module is refused: 579 panics against 580, while 581 is accepted.
  EXPECT_EQ(qelsim::apply_setting(tc->c, "kmod.ioctl_version", "581"), "");
  sc_open();
  // A version request that fails (here: its node is down) reports the failed
  // request, not a kernel of version 0.
  {
    std::lock_guard<std::mutex> g(tc->c.mu);
    tc->c.nodes[0].up = false;
  }
  EXPECT_PANIC(sc_open(), "Ioctl error:\n *Opcode *= SCCMD_VERSION\n.*ZR_NODE_DOWN");
}

// The request never reaches the handler, so io_status still holds the 2 from allocation. Callers
// cannot take the status for an answer when the ioctl itself fails.
TEST_F(Ioctl, ClosedDeviceFailsWithEbadf) {
  sc_close();
  EXPECT_EQ(sys_handle, -1);
  Script* s = script(0, 0);
  errno = 0;
  EXPECT_LT(ioctl_call(s), 0);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(s->hdr.io_status, 2);
  ioctl_free(&s);
}

// ioctl_check returns the result when the status is 0, and also lets a failed call through with
// status 22 or 37. Other failures panic with the full error text, and a nonzero status on a
// successful call panics with a message of its own.
TEST_F(Ioctl, CheckPolicy) {
  Script* s = script(0, 0);
  EXPECT_EQ(ioctl_check(s), 0);
  s->rc = 3;
  EXPECT_EQ(ioctl_check(s), 3) << "a positive result is passed on";
  for (int tolerated : {22, 37}) {
    s->rc = -EIO;
    s->status = tolerated;
    EXPECT_LT(ioctl_check(s), 0);
  }
  s->rc = -EIO;
  s->status = 8;
  EXPECT_PANIC(ioctl_check(s),
               "Ioctl error:\n    Opcode         = SCCMD_UPTIME\n    Node           = 253\n"
               "    Qel error code = TE_INVALID +-- Invalid input parameter\n"
               "    Qel error info = No additional information");
  s->rc = 0;
  s->status = 5;
  EXPECT_PANIC(ioctl_check(s), "Ioctl error - bad status: 5");
  ioctl_free(&s);
}

TEST_F(Ioctl, AllowPolicy) {
  // No length is passed with the list, so the closing 0 ends it. Status 0 also counts as accepted:
  // -EIO with status 0 passes.
  status_t ok[] = {21, 0};
  struct {
    int rc, status;
    bool passes;
  } cases[] = {
      {-EIO, 21, true}, {0, 0, true}, {-EIO, 0, true}, {-EIO, 37, true}, {-EIO, 22, true},
      {0, 5, false},    {-EIO, 8, false},
  };
  for (auto& c : cases) {
    Script* s = script(c.rc, c.status);
    if (c.passes) {
      // A scripted -EIO comes back as -1 by the usual system call convention, so the expected
      // value is not the scripted one.
      EXPECT_EQ(ioctl_allow(s, ok), c.rc < 0 ? -1 : c.rc) << c.status;
    } else {
      EXPECT_PANIC(ioctl_allow(s, ok), "Ioctl error:\n") << c.status;
    }
    ioctl_free(&s);
  }
  // The sentinel list tolerates everything; an equal list of its own does not.
  Script* s = script(-EIO, 8);
  EXPECT_LT(ioctl_allow(s, all_ioctl_errs), 0);
  status_t only_zero[] = {0};
  EXPECT_PANIC(ioctl_allow(s, only_zero), "Ioctl error:");
  s->rc = 0;
  s->status = 5;
  EXPECT_PANIC(ioctl_allow(s, only_zero), "Ioctl error:");
  ioctl_free(&s);
}

TEST_F(Ioctl, InterruptedCallsAreRetried) {
  Script* s = script(0, 0);
  // Two attempts fail with EINTR and the third succeeds, hence three recorded calls for one
  // ioctl_check.
  s->eintr = 2;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ioctl_check(s), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(nodes_called.size(), 3u);
  // The command code is printed as a signed int: 0xC056128A is 3226866314, and subtracting 2^32
  // gives -1068100982.
  EXPECT_NE(out.find("Retrying ioctl -1068100982 due to interrupt\n"), std::string::npos) << out;
  // ioctl_allow does not retry.
  eintr_seen = 0;
  s->eintr = 1;
  status_t ok[] = {0};
  errno = 0;
  // The interruption goes back to the caller with errno intact, so code using ioctl_allow has to
  // handle EINTR itself.
  EXPECT_LT(ioctl_allow(s, ok), 0);
  EXPECT_EQ(errno, EINTR);
  ioctl_free(&s);
}

// Bit n of the mask stands for node n, so 0x05 visits nodes 0 and 2, and an empty mask makes no
// call at all.
TEST_F(Ioctl, FanOutVisitsNodesInOrder) {
  Script* s = script(0, 0);
  EXPECT_EQ(ioctl_allnodes(s, 0), 0u);
  EXPECT_TRUE(nodes_called.empty());
  EXPECT_EQ(ioctl_allnodes(s, 0x05), 0u);
  EXPECT_EQ(nodes_called, (std::vector<int>{0, 2}));
  // A node that is down fails with status 37 and is reported in the mask.
  tc->set(1, &qelsim::NodeState::up, false);
  nodes_called.clear();
  EXPECT_EQ(ioctl_allnodes(s, 0x0B), 0x02u);
  // 0x0B names nodes 0, 1 and 3. The failure of node 1 does not stop the walk, and its call never
  // gets as far as the handler.
  EXPECT_EQ(nodes_called, (std::vector<int>{0, 3}));
  // The fan-out writes each node number into the one shared request, so afterwards io_node names
  // the last node visited and not the original target.
  EXPECT_EQ(s->hdr.io_node, 3);

  status_t ok[] = {0};
  status_t st = -1;
  s->rc = 1;
  // Failed nodes are reported in the low byte and nodes with a positive result in the next one.
  // All of nodes 0, 2 and 3 return 1, so 0x0D appears shifted up by 8 bits.
  EXPECT_EQ(ioctl_allow_allnodes(s, ok, 0x0D, &st), 0x0D00u);
  EXPECT_EQ(st, 0);
  s->rc = 0;
  // Node 1 fails with 37 and node 2 then succeeds, yet st stays 37: a later success does not
  // overwrite the status of the failure.
  EXPECT_EQ(ioctl_allow_allnodes(s, ok, 0x06, &st), 0x02u);
  EXPECT_EQ(st, 37);
  ioctl_free(&s);
}

// The scripted call is held in the handler by a second thread so that the count can be seen while
// it is in flight.
TEST_F(Ioctl, OutstandingCountFollowsCallsInFlight) {
  EXPECT_EQ(ioctl_outstanding_count(), 0u);
  Script* s = script(0, 0);
  s->block = 1;
  std::thread t([s] { ioctl_check(s); });
  // Polls for up to 5000 rounds of a millisecond, because the thread may not have entered the call
  // yet.
  for (int i = 0; i < 5000 && ioctl_outstanding_count() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // This must not be an ASSERT: returning here would destroy a thread that is still joinable,
  // which terminates the process.
  EXPECT_EQ(ioctl_outstanding_count(), 1u);
  // Has to come before the join, since the handler spins until it sees the flag.
  release = true;
  t.join();
  EXPECT_EQ(ioctl_outstanding_count(), 0u);
  ioctl_free(&s);
}

// Status 8 is listed as tolerated, so ioctl_allow hands the failure back where it would otherwise
// panic.
TEST_F(Ioctl, UnknownCommandFailsWithInvalid) {
  void* p = ioctl_alloc(SCCMD_TRIGGER_PANIC, 592);
  status_t ok[] = {8, 0};
  EXPECT_LT(ioctl_allow(p, ok), 0);
  EXPECT_EQ(static_cast<iohdr_t*>(p)->io_status, 8);
  ioctl_free(&p);
}

}  // namespace
