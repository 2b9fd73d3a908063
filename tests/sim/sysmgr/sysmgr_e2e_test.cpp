// The management-call client and the message exchange against the simulated
// system manager and process-manager clients, inside a simulated cluster.
// Each case drives a role (a case of this binary run inside a node) and looks
// at what the simulator recorded.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../kmod/osdep/user/capture.h"
#include "ipcutil.h"
#include "mcall_records.h"
#include "sim_cluster.h"
#include "status_text.h"

// The pauses of the retrying forms, as they ask for them; nothing sleeps.
static std::vector<unsigned> pauses;
// Defined with C linkage in this binary, so the retrying calls linked into it reach this function
// instead of the library's. Returning 0 reports that the full time has passed. The usleep in a
// role below still waits for real.
extern "C" unsigned sleep(unsigned seconds) {
  pauses.push_back(seconds);
  return 0;
}

namespace qelsim::testing {
namespace {

// Reply records are packed: compare copies of their fields, never references.
template <class T>
T cp(T v) {
  // The test macros take their arguments by reference, which cannot bind to a packed field; the
  // returned copy can be bound.
  return v;
}

// The path is joined from string literals, so QEL_SOURCE_DIR must be one. A file that cannot be
// opened gives an empty text here, not an error.
std::string fixture_text() {
  std::ifstream in(QEL_SOURCE_DIR "/tests/sim/sysmgr/fixture.json");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Built on first use and shared by the cases that run in the same process, along with whatever
// settings and recorded calls an earlier case left. Roles do not touch it; they run inside a node
// it started.
SimCluster& cluster() {
  static SimCluster c(0x3, fixture_text());
  return c;
}

// Runs the role case `role` of this binary inside `node`.
ExecResult role(int node, const std::string& name) {
  return qelsim::testing::run_test_in_node(cluster(), node, "Roles." + name);
}

// The role's checks fail in another process, so its exit status decides and its output is printed
// to show what went wrong. The loop makes the macro a single statement.
#define EXPECT_ROLE(node, name)                            \
  do {                                                     \
    ExecResult r_ = role(node, name);                      \
    EXPECT_EQ(r_.status, 0) << r_.out << r_.err;           \
  } while (0)

// Keeps a plain run of the whole binary from executing roles outside a node. It has to stand first
// in a role, since skipping returns from the test body.
#define ROLE_ONLY() \
  if (!inside_node()) GTEST_SKIP() << "a role, started by the cases above"

// Owns one call record and views it as T. The call gets the address of m because a large reply may
// move the record, so the destructor frees whatever m points to by then, and pointers taken before
// a call must not be used after it. Do not copy a Call: both copies would free the same record.
template <class T>
struct Call {
  explicit Call(unsigned op, size_t size = sizeof(T)) : m(mcall_alloc(op, size)) {}
  ~Call() { mcall_free(m); }
  T& operator*() { return *reinterpret_cast<T*>(m); }
  T* operator->() { return reinterpret_cast<T*>(m); }
  status_t call() { return qelcall(&m); }
  mcall_t* m;
};

// Elements follow the fixed part without gaps: disk 1 lies at sizeof(pdscmd_t) + 1 *
// sizeof(disk_t). This holds for elements of one size; host entries carry their paths behind them,
// so for those only index 0 is used.
template <class E>
const E* element(mcall_t* m, size_t fixed, size_t i) {
  return reinterpret_cast<const E*>(reinterpret_cast<const char*>(m) + fixed + i * sizeof(E));
}

// ---- drivers ----

TEST(Sysmgr, OpenSucceedsWithTheSystemManagerUp) { EXPECT_ROLE(1, "OpenUp"); }

TEST(Sysmgr, OpenReports129WhenDown) {
  ASSERT_EQ(cluster().set("sysmgr", "down"), "");
  EXPECT_ROLE(1, "OpenDown");
  // Bringing it up again covers recovery and leaves a shared cluster usable.
  ASSERT_EQ(cluster().set("sysmgr", "up"), "");
  EXPECT_ROLE(1, "OpenUp");
}

TEST(Sysmgr, OpenRefusesAnotherVersion) {
  // One below the version the client was built with, 942, as the role's expected message shows.
  ASSERT_EQ(cluster().set("sysmgr.version", "941"), "");
  EXPECT_ROLE(0, "OpenOtherVersion");
}

TEST(Sysmgr, ShutdownIsRecordedWithItsFields) {
  EXPECT_ROLE(1, "Shutdown");
  std::string calls = cluster().show("calls");
  // The role sets ndid, type, toc_ver and is_update; the two fields it leaves alone must arrive as
  // 0.
  EXPECT_NE(calls.find("MC_NODESHUTDOWN (8) from node 1 caller \"sys:orinsys\" ignore_task_checks=0 is_update=1 "
                       "nd_switch_root=0 ndid=255 toc_ver=26 type=2"),
            std::string::npos)
      << calls;
}

TEST(Sysmgr, RefusalsAndFailures) {
  // While initializing, the system manager still answers the opening ping and the MCLD_PSHOW call
  // but turns the shutdown away, which is why the role can open first.
  ASSERT_EQ(cluster().set("sysmgr", "initializing"), "");
  // The setting is a status and, after the colon, the error text; the role expects to get back
  // both.
  ASSERT_EQ(cluster().set("sysmgr.fail.MCLD_PSHOW", "21:Try again"), "");
  ASSERT_EQ(cluster().set("sysmgr.preserved", "3"), "");
  EXPECT_ROLE(0, "Refusals");
  // An empty string from set means success, so an unknown call name or state has to come back with
  // a message.
  EXPECT_NE(cluster().set("sysmgr.fail.MC_NO_SUCH_CALL", "1"), "");
  EXPECT_NE(cluster().set("sysmgr", "sideways"), "");
}

// Attempts (calls the system manager received) and pauses of the retrying
// forms: N attempts with N - 1 pauses, one attempt for an invalid call, and
// six rounds without pause while the queue stays full.
TEST(Sysmgr, RetryFormsCountAttemptsAndPauses) {
  struct Case {
    const char* status;
    const char* role;
    int attempts;
  } cases[] = {{"21", "RetryTimeout", 3}, {"8", "RetryInvalid", 1}, {"52", "RetryQueueFull", 6}};
  // Counts how often the call is named in the record. The record also holds calls of earlier
  // cases, so the difference around each role is compared, not the total.
  auto received = [] {
    std::string calls = cluster().show("calls");
    int n = 0;
    for (std::size_t at = 0; (at = calls.find("MCLD_PSHOW", at)) != std::string::npos; at++) n++;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    ASSERT_EQ(cluster().set("sysmgr.fail.MCLD_PSHOW", c.status), "");
    int before = received();
    EXPECT_ROLE(0, c.role);
    EXPECT_EQ(received() - before, c.attempts);
  }
  ASSERT_EQ(cluster().set("sysmgr.fail.MCLD_PSHOW", "off"), "");
}

TEST(Sysmgr, ShowCallsReturnTheFixture) {
  EXPECT_ROLE(0, "Shows");
  // The role asks everything twice, the second time with the direct marker in place, and expects
  // equal replies. Only the codes recorded here tell the two routes apart.
  std::string calls = cluster().show("calls");
  EXPECT_NE(calls.find("MCVL_SHOW (574)"), std::string::npos) << calls;
  EXPECT_NE(calls.find("MCVL_SHOW_DIRECT (127)"), std::string::npos) << calls;
  EXPECT_NE(calls.find("MCHO_SHOW_DIRECT (115)"), std::string::npos) << calls;
}

TEST(Sysmgr, ClientAndServerChecks) { EXPECT_ROLE(1, "Checks"); }

TEST(Sysmgr, ServerKilledMidCallGivesATransportError) {
  ASSERT_EQ(cluster().set("sysmgr.stall.MC_NODESHUTDOWN", "1"), "");
  // The stalled call blocks its role, so it runs on a second thread while this one watches and
  // kills.
  auto done = std::async(std::launch::async, [] { return role(1, "KilledMidCall"); });
  // Waits up to 600 * 50 ms = 30 s for the call to be recorded. Killing sooner could hit the
  // role's opening ping and test another failure.
  for (int i = 0; i < 600 && cluster().show("calls").find("MC_NODESHUTDOWN") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(cluster().set("sysmgr", "kill"), "");
  ExecResult r = done.get();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(cluster().set("sysmgr", "up"), "");
  EXPECT_ROLE(1, "OpenUp");
}

TEST(Sysmgr, BusyServerQueuesCallsAndSaysSoOnce) {
  // The server runs four jobs at once; six stalled calls leave two queued.
  ASSERT_EQ(cluster().set("sysmgr.stall.MC_NODESHUTDOWN", "1"), "");
  std::vector<std::future<ExecResult>> callers;
  // The role for a killed call serves here as well: it opens, then hangs in a shutdown call until
  // the server goes.
  for (int i = 0; i < 6; i++) callers.push_back(std::async(std::launch::async, [] { return role(1, "KilledMidCall"); }));
  const std::string line = "Queueing mcall request for later processing due to all threads in use";
  auto log = [] {
    std::ifstream in(cluster().dir() + "/sysmgr.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto count = [&](const std::string& text) {
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
  };
  auto stalled = [] {
    std::string calls = cluster().show("calls");
    int n = 0;
    for (std::size_t at = calls.find("MC_NODESHUTDOWN"); at != std::string::npos;
         at = calls.find("MC_NODESHUTDOWN", at + 1))
      n++;
    return n;
  };
  // Both signs are awaited, for at most 30 s: a queueing line in the log and four shutdown calls
  // in the record. Either one alone could appear before the server is full.
  for (int i = 0; i < 600 && (count(log()) == 0 || stalled() < 4); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Give the sixth call time to arrive too: it queues without a second line.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string text = log();
  EXPECT_EQ(count(text), 1) << text;
  EXPECT_EQ(stalled(), 4) << "four jobs reached the answering code";
  // The queued requests (the last callers' opening pings) never run; every
  // caller ends once the server is gone.
  ASSERT_EQ(cluster().set("sysmgr", "kill"), "");
  // The results are dropped on purpose: callers still waiting in their opening ping cannot pass
  // their role.
  for (auto& c : callers) c.get();
  ASSERT_EQ(cluster().set("sysmgr", "up"), "");
}

TEST(ProcessManager, RunsCommandsOnNodes) {
  EXPECT_ROLE(0, "RemoteCommands");
  // Takes the client away from node 1 alone, so the role on node 0 can compare a failing remote
  // command with a working local one.
  ASSERT_EQ(cluster().set("node.1.pmc", "0"), "");
  EXPECT_ROLE(0, "NoClient");
  ASSERT_EQ(cluster().set("node.1.pmc", "1"), "");
}

// ---- roles ----

TEST(Roles, OpenUp) {
  ROLE_ONLY();
  EXPECT_EQ(qelopen_sys(1), 0);
  EXPECT_STREQ(get_thread_specific_buffer()->callerid, "sys:orinsys");
  EXPECT_EQ(qelopen_sys(1), 0);
  // A new thread has a buffer of its own and opens under another identity; the main thread's
  // identity is checked again after the join and must be unchanged.
  std::thread([] {
    EXPECT_EQ(qelopen_browse(1), 0);
    EXPECT_STREQ(get_thread_specific_buffer()->callerid, "sys:orinsbr");
    EXPECT_EQ(check_user_domain(3, PRIV_EDIT), 0);
  }).join();
  // Identity changes only on request.
  EXPECT_EQ(init_thread_local_connection(0, 0, const_cast<char*>("other:user"), nullptr), 0);
  EXPECT_STREQ(get_thread_specific_buffer()->callerid, "sys:orinsys");
  // With the second argument 1 the identity is replaced, and cut to its first 31 characters.
  EXPECT_EQ(init_thread_local_connection(0, 1, const_cast<char*>("other:user-with-a-very-long-identity"), nullptr), 0);
  EXPECT_STREQ(get_thread_specific_buffer()->callerid, "other:user-with-a-very-long-ide");
  EXPECT_EQ(check_user_domain(0, PRIV_ERROR), 0);
}

TEST(Roles, OpenDown) {
  ROLE_ONLY();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qelopen_sys(1), ZRIPC_NOPHANDLE);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 matches only at the start, so this compares the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(err.rfind("qelmcall MC_PING function failed --\nCould not find request handler: ", 0), 0u) << err;
  // The failed open left no buffer: the next open tries again.
  EXPECT_EQ(get_thread_specific_buffer(), nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qelopen_sys_retry(2, 0, 1), ZRIPC_NOPHANDLE);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(qelopen_sys(0), 0);  // attaching alone needs no system manager
}

TEST(Roles, OpenOtherVersion) {
  ROLE_ONLY();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qelopen_sys(1), TE_INVALID);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "qelmcall MC_PING reports version 941, but I was compiled with version 942\n");
}

TEST(Roles, Shutdown) {
  ROLE_ONLY();
  ASSERT_EQ(qelopen_sys(1), 0);
  Call<nodedown_t> c(MC_NODESHUTDOWN);
  c->ndid = 255;
  c->type = CL_SYS_REBOOT;
  c->toc_ver = 26;
  c->is_update = 1;
  EXPECT_EQ(c.call(), 0) << c->hdr.mc_ertxt;
}

TEST(Roles, Refusals) {
  ROLE_ONLY();
  ASSERT_EQ(qelopen_sys(1), 0);
  Call<nodedown_t> c(MC_NODESHUTDOWN);
  EXPECT_EQ(c.call(), TE_NOTREADY);
  EXPECT_NE(std::strstr(c->hdr.mc_ertxt, "System manager is still initializing"), nullptr);
  Call<pshow_ld_t> p(MCLD_PSHOW);
  EXPECT_EQ(p.call(), 21);
  EXPECT_STREQ(p->hdr.mc_ertxt, "Try again");
  // The status is returned and also left in the record.
  EXPECT_EQ(p->hdr.mc_status, 21);
}

TEST(Roles, RetryTimeout) {
  ROLE_ONLY();
  ASSERT_EQ(qelopen_sys(1), 0);
  Call<pshow_ld_t> p(MCLD_PSHOW);
  // Drops pauses recorded during the open, so only those of the retrying call are compared.
  pauses.clear();
  EXPECT_EQ(qelcall_retry(&p.m, 3, 7), 21);
  // Three attempts have two gaps of 7 s; there is no pause after the last failure.
  EXPECT_EQ(pauses, (std::vector<unsigned>{7, 7}));
}

TEST(Roles, RetryInvalid) {
  ROLE_ONLY();
  ASSERT_EQ(qelopen_sys(1), 0);
  Call<pshow_ld_t> p(MCLD_PSHOW);
  pauses.clear();
  EXPECT_EQ(qelcall_retry(&p.m, 3, 7), TE_INVALID);
  EXPECT_EQ(pauses, std::vector<unsigned>{});
}

TEST(Roles, RetryQueueFull) {
  ROLE_ONLY();
  ASSERT_EQ(qelopen_sys(1), 0);
  Call<pshow_ld_t> p(MCLD_PSHOW);
  pauses.clear();
  // The 7 s passed here must not show up as a pause while the queue is full.
  EXPECT_EQ(qelcall_rty_zripc_qfull(&p.m, 1, 7), ZRIPC_QUEUE_FULL);
  EXPECT_EQ(pauses, std::vector<unsigned>{});
}

TEST(Roles, Shows) {
  ROLE_ONLY();
  // The first pass must run before the marker file exists, as nothing removes it again; the next
  // open then has to switch force_direct to 1.
  for (int direct = 0; direct < 2; direct++) {
    if (direct) {
      std::filesystem::create_directories("/var/opt/qel/touchfiles");
      std::ofstream(MC_DIRECT_MARKER).close();
    }
    ASSERT_EQ(qelmopen(1), 0);
    ASSERT_EQ(force_direct, direct);

    Call<pdscmd_t> pd(MCPD_SHOW);
    ASSERT_EQ(pd.call(), 0);
    ASSERT_EQ(cp(pd->pscmd_count), 2u);
    auto* d0 = element<disk_t>(pd.m, sizeof(pdscmd_t), 0);
    auto* d1 = element<disk_t>(pd.m, sizeof(pdscmd_t), 1);
    EXPECT_EQ(cp(d0->d_wwn), 0x5000c500a1b2c3d4ull);
    // The port id packs three numbers into bit fields: the first port gives 0 + 8 + 1 = 9, the
    // second 128 + 8 + 1 = 137.
    EXPECT_EQ(cp(d0->d_ports[0].p_lpid), (0 << 7) | (1 << 3) | 1);
    EXPECT_EQ(cp(d0->d_ports[1].p_lpid), (1 << 7) | (1 << 3) | 1);
    EXPECT_EQ(cp(d0->d_jlst.jp_sled), 3);
    EXPECT_EQ(cp(d0->d_state), (qel_u32)PDS_VALID);
    EXPECT_EQ(cp(d1->d_ports[1].p_lpid), LPID_NONE);
    EXPECT_EQ(cp(d1->d_state), 2u);

    Call<mciscsi_showport_t> ip(MCISCSI_SHOWPORT);
    ASSERT_EQ(ip.call(), 0);
    ASSERT_EQ(cp(ip->port_count), 1u);
    auto* port = element<iscsi_portinfo_t>(ip.m, sizeof(mciscsi_showport_t), 0);
    // Read byte by byte in memory order, so the first and last parts of the address can be checked
    // whatever the host's byte order.
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&port->port_settings.ip_addr);
    EXPECT_EQ(a[0], 10);
    EXPECT_EQ(a[3], 21);
    EXPECT_STREQ(port->port_settings.iscsi_name, "iqn.2000-05.com.qel:node0");

    Call<showpersona_t> hp(MCHO_SHOWPERS);
    ASSERT_EQ(hp.call(), 0);
    ASSERT_EQ(cp(hp->showpersona_count), 2u);
    EXPECT_EQ(cp(element<host_persona_entry_t>(hp.m, sizeof(showpersona_t), 1)->hpe_capabilities), 4u);

    // Exports come in chunks of two, the cursor leading on.
    std::vector<std::string> seen;
    qel_u32 cursor = 0;
    int rounds = 0;
    do {
      Call<showvlun_t> vl(MCVL_SHOW);
      // Although far more are asked for, three exports take two rounds: two with a nonzero cursor,
      // then one with cursor 0, which ends the loop.
      vl->showvlun_chunking_count = 0xFFFF;
      vl->showvlun_cursor_id = cursor;
      ASSERT_EQ(vl.call(), 0);
      cursor = vl->showvlun_cursor_id;
      for (qel_u32 i = 0; i < vl->showvlun_count; i++) {
        vluninfo_t* e = getvlunobj(&*vl, (int)i);
        ASSERT_NE(e, nullptr);
        seen.push_back(std::string(e->vli_vname) + "/" + e->vli_hname + "/" + std::to_string(e->vli_lun));
      }
      // Bounds the loop in case the cursor never returns to 0.
      ASSERT_LT(++rounds, 5);
    } while (cursor != 0);
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"vol1/fchost/1", "vol2/fchost/2", "vol2/ihost/3"}));

    Call<showvv_t> vv(MCVV_SHOW);
    std::strcpy(vv->showvv_name, "vol2");
    ASSERT_EQ(vv.call(), 0);
    ASSERT_EQ(cp(vv->showvv_count), 1u);
    EXPECT_EQ(cp(getvvolobj(&*vv, 0)->v_wwn), 0x50002ac000010002ull);

    Call<showhost_t> byw(MCHO_SHOW);
    byw->showhost_wwn = 0x2100001b32aabbccull;
    ASSERT_EQ(byw.call(), 0);
    ASSERT_EQ(cp(byw->showhost_count), 1u);
    EXPECT_EQ(cp(element<hostinfo_t>(byw.m, sizeof(showhost_t), 0)->hinfo_host_persona), 1u);

    Call<showhost_t> byi(MCHO_SHOW);
    mcall_t* before = byi.m;
    std::strcpy(byi->showhost_iscsi_name, "iqn.1994-05.com.example:ihost");
    ASSERT_EQ(byi.call(), 0);
    ASSERT_EQ(cp(byi->showhost_count), 1u);
    // The reply outgrew the request's 1472 bytes: the record was reallocated.
    size_t reply = sizeof(showhost_t) + sizeof(hostinfo_t) + 2 * sizeof(hostpath_t);
    EXPECT_EQ(cp(byi->hdr.mc_size), reply);
    // The buffer size is the reply size rounded up to a multiple of 64: 1473 would give 1536,
    // while 1472 stays as it is.
    EXPECT_EQ(cp(byi->hdr.mc_bufsize), (reply + 63) / 64 * 64);
    (void)before;
    auto* h = element<hostinfo_t>(byi.m, sizeof(showhost_t), 0);
    EXPECT_EQ(cp(h->hinfo_chap.chap_flags), 3u);
    EXPECT_STREQ(h->hinfo_chap.chap_secret, "s3cret-s3cret");
    EXPECT_STREQ(h->hinfo_chap.target_chap_name, "array");
    ASSERT_EQ(cp(h->hinfo_pathcnt), 2u);
    // The paths lie directly behind their host entry, so this steps over the entry and the first
    // path to reach the second.
    auto* p1 = reinterpret_cast<const hostpath_t*>(reinterpret_cast<const char*>(h) + sizeof(hostinfo_t) +
                                                   sizeof(hostpath_t));
    EXPECT_EQ(cp(reinterpret_cast<const unsigned char*>(&p1->hpath_ip_addr)[3]), 51);

    Call<showhost_t> none(MCHO_SHOW);
    none->showhost_wwn = 0x1234;
    // A host that is not found is a success with a count of 0, not an error.
    ASSERT_EQ(none.call(), 0);
    EXPECT_EQ(cp(none->showhost_count), 0u);
  }
}

TEST(Roles, Checks) {
  ROLE_ONLY();
  ASSERT_EQ(qelopen_sys(1), 0);
  // No server serves code 610: nothing is sent and the record is untouched.
  Call<mcall_t> none(610, sizeof(mcall_t));
  // A known text in the record reveals whether the failed call wrote to it.
  std::strcpy(none->mc_ertxt, "as it was");
  EXPECT_EQ(none.call(), TE_FAIL);
  EXPECT_STREQ(none->mc_ertxt, "as it was");
  // A request of the wrong length is refused by the server with its reason.
  Call<nodedown_t> shortdown(MC_NODESHUTDOWN, 1168);
  EXPECT_EQ(shortdown.call(), TE_INVALID);
  EXPECT_STREQ(shortdown->hdr.mc_ertxt, "Internal error: Command 8 length was 1168 and should be 1172\n");
  // Codes the stand-in does not serve are refused cleanly.
  Call<mcall_t> other(MC_SYSINFO, sizeof(mcall_t));
  EXPECT_EQ(other.call(), TE_INVALID);
  EXPECT_STREQ(other->mc_ertxt, "This call is not supported.");
  // A range marker is refused as a foreign version: the client panics.
  EXPECT_DEATH(
      {
        report_to_stderr();
        mcall_t* m = mcall_alloc(MC_MANGLER_LAST, sizeof(mcall_t));
        qelmcall(&m);
      },
      "PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: QELMCAL has a different mcall version than we do!\n");
}

TEST(Roles, KilledMidCall) {
  ROLE_ONLY();
  ASSERT_EQ(qelopen_sys(1), 0);
  Call<nodedown_t> c(MC_NODESHUTDOWN);
  ::testing::internal::CaptureStdout();
  // Blocks until the driver kills the server, then must return the lost connection as a status
  // along with a readable text.
  status_t s = c.call();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(s, ZRIPC_PH_GONE);
  EXPECT_EQ(std::string(c->hdr.mc_ertxt).rfind("Zorn IPC transport error: ", 0), 0u) << c->hdr.mc_ertxt;
}

TEST(Roles, RemoteCommands) {
  ROLE_ONLY();
  log_message_init();
  char* out = nullptr;
  EXPECT_EQ(system_on_node("uname -a", 1, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(std::string(out).find("node1"), std::string::npos) << out;
  // The output belongs to the caller and is freed after each command, before the pointer is used
  // again.
  free(out);
  // The command's own exit status is the return value.
  EXPECT_EQ(system_on_node("echo three; exit 3", 1, &out), 3);
  EXPECT_STREQ(out, "three\n");
  free(out);
  EXPECT_EQ(system_on_node("exit 4", 0, nullptr), 4);
  // The command starts as on the machine, with no signal ignored.
  EXPECT_EQ(system_on_node("grep '^SigIgn:' /proc/self/status", 1, &out), 0);
  EXPECT_STREQ(out, "SigIgn:\t0000000000000000\n");
  free(out);
  // The longest command tried: "true" padded with 1019 spaces to 1023 characters, which the shell
  // ignores.
  std::string longest(1023, ' ');
  longest.replace(0, 4, "true");
  EXPECT_EQ(system_on_node(longest.c_str(), 1, &out), 0);
  EXPECT_STREQ(out, "");
  free(out);
  // In this mode the return value tells only that the command was started; its exit status of 5
  // has to be fetched by the queries below, which name the same command and node.
  EXPECT_EQ(system_on_node_options("sleep 0; exit 5", 1, SON_RUNPOLL, 0, 0, nullptr), 0);
  qel_u32 state = 0;
  qel_i32 status = -1;
  // Polls for up to 200 * 20 ms = 4 s until state 2, when the exit status is there. Status starts
  // at -1, so the 5 must come from a query.
  for (int i = 0; i < 200 && state != 2; i++) {
    ASSERT_EQ(query_on_node("sleep 0; exit 5", 1, &state, &status), 0);
    if (state != 2) usleep(20000);
  }
  EXPECT_EQ(state, 2u);
  EXPECT_EQ(status, 5);
  // The comma expression makes the panic report go to stderr in the dying child, where the pattern
  // is matched.
  EXPECT_DEATH((report_to_stderr(), system_on_node_options("true", 1, 7, 0, 0, nullptr)),
               "PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: Invalid flag value: 7\n");
}

TEST(Roles, NoClient) {
  ROLE_ONLY();
  log_message_init();
  // Starts as a non-null dummy, so the check for null proves that a failed call clears it.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(system_on_node("true", 1, &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(system_on_node("true", 0, nullptr), 0);
}

}  // namespace
}  // namespace qelsim::testing
