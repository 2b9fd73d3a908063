// The repository file service, its state and control messages, the readiness
// wait and the event-reporting wrappers, against the simulated repository
// server, inside a node.
//
// The cluster's state directory lies under the build tree, which the node
// views share, so a case inside a node can change the simulated server while
// its client keeps running (a server restart under a live client).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../umod/pr_lib/pr_clock.h"
#include "qel_pr.h"
#include "sim/testing/sim_cluster.h"

namespace {

using qelsim::testing::inside_node;
using qelsim::testing::SimCluster;

// cluster() stores the state directory under this name and sim_dir() reads it back when
// inside_node() is true, so code in a node finds the simulated server's files without asking the
// SimCluster object.
constexpr const char *kDirEnv = "PRFILE_TEST_SIM_DIR";

// Shared by all cases, since the static is built on the first call and returned by later ones. The
// directory must exist and TMPDIR must be set before that construction, so both steps come ahead
// of the static; repeating them on later calls changes nothing.
SimCluster &cluster() {
    std::string base = std::string(QEL_BINARY_DIR) + "/tests/sim-state";
    std::string mk = "mkdir -p " + base;
    EXPECT_EQ(system(mk.c_str()), 0);
    setenv("TMPDIR", base.c_str(), 1);
    static SimCluster c(0x3);
    setenv(kDirEnv, c.dir().c_str(), 1);
    return c;
}

// Outside a node this starts the cluster if no case has done so yet. Inside one it yields an empty
// string when the variable is not set.
std::string sim_dir() {
    if (!inside_node()) return cluster().dir();
    const char *dir = getenv(kDirEnv);
    return dir ? dir : "";
}

// `qelsim set` and `qelsim show`, from inside a node or outside alike.
void set(const std::string &key, const std::string &value) {
    auto r =
        qelsim::testing::run_program({qelsim::testing::qelsim_program(), "set", "--dir", sim_dir(), key + "=" + value});
    // A fatal assertion returns only from this helper, so the calling case is marked failed but
    // carries on with its next line.
    ASSERT_EQ(r.status, 0) << key << "=" << value << ": " << r.err;
}

// Splits the request on white space, so "events 1" is passed as two arguments. The exit status is
// not checked; error output is joined to the normal output, so a failed command shows up in the
// text that the cases search and print.
std::string show(const std::string &what) {
    std::vector<std::string> argv = {qelsim::testing::qelsim_program(), "show", "--dir", sim_dir()};
    std::istringstream words(what);
    for (std::string w; words >> w;) argv.push_back(w);
    auto r = qelsim::testing::run_program(argv);
    return r.out + r.err;
}

// Settings for one case, undone when it ends: "key", "value", "undo".
struct Scoped {
    // Keys with the value to put back, in the order in which the settings were made.
    std::vector<std::pair<std::string, std::string>> undo;
    // The cases declare this ahead of start_client(), so the settings are in force before the
    // client sends its first message.
    Scoped(std::initializer_list<std::array<const char *, 3>> s) {
        for (auto &k : s) {
            set(k[0], k[1]);
            undo.emplace_back(k[0], k[2]);
        }
    }
    // Undoing in reverse means that for a key listed twice the undo value of its first entry is
    // the one that remains.
    ~Scoped() {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) set(it->first, it->second);
    }
};

// A clock that moves only when the code under test sleeps.
std::atomic<qel_u64> fake_now{1000000};
// Number of waits taken by the code under test. The cases use it to tell an immediate answer from
// one that came after polling or retrying.
std::atomic<int> sleeps{0};
qel_u64 fake_now_ms() {
    return fake_now;
}
// A five second wait adds 5000 to fake_now and one to sleeps, and takes no real time.
void fake_sleep_ms(int ms) {
    fake_now += static_cast<qel_u64>(ms);
    ++sleeps;
}

// The fake clock is installed before pr_init() so that the client never waits on the real one. The
// count is cleared last, which leaves out any wait made during start-up. fake_now is not reset, so
// a case that measures time must compare against its own starting value.
void start_client() {
    qelpr::set_clock(fake_now_ms, fake_sleep_ms);
    pr_init();
    sleeps = 0;
}

// Reads up to 65536 bytes from the start of a file. count goes in as the buffer's capacity and
// comes back as the number of bytes copied. An empty result can mean an empty file or a failure,
// and only the error stored through e tells them apart.
std::string read_all(const char *name, pr_error_t *e = nullptr) {
    std::vector<char> buf(1 << 16);
    qel_u32 count = static_cast<qel_u32>(buf.size());
    pr_error_t r = pr_read_file(name, buf.data(), &count, 0, nullptr, nullptr);
    if (e) *e = r;
    return r == PR_SUCCESS ? std::string(buf.data(), count) : std::string();
}

TEST(PrFile, Operations) {
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    const std::string data = "first line\n";
    qel_u32 count = static_cast<qel_u32>(data.size());
    ASSERT_EQ(pr_write_file("ops", data.data(), &count, 0, 1), PR_SUCCESS);
    EXPECT_EQ(count, data.size());
    count = 5;
    qel_u32 len = 0;
    ASSERT_EQ(pr_append_file("ops", "more\n", &count, &len, 0), PR_SUCCESS);
    EXPECT_EQ(count, 5u);
    // The length handed back is that of the whole file after the append: 11 bytes plus 5 gives 16.
    EXPECT_EQ(len, data.size() + 5);
    count = 5;
    // Writing five bytes at position 0 overwrites "first" and keeps the rest, so a write does not
    // cut the file to the length written.
    ASSERT_EQ(pr_write_file("ops", "FIRST", &count, 0, 0), PR_SUCCESS);
    EXPECT_EQ(read_all("ops"), "FIRST line\nmore\n");

    // A read from a position, with the server's state and node.
    char part[4] = {};
    count = sizeof part;
    int state = -1;
    qel_u8 nid = 0xFF;
    // Position 6 skips "FIRST " and the four bytes from there are "line". The buffer has no room
    // for a terminator, so the string is built from count.
    ASSERT_EQ(pr_read_file("ops", part, &count, 6, &state, &nid), PR_SUCCESS);
    EXPECT_EQ(std::string(part, count), "line");
    EXPECT_EQ(state, PR_STATE_ON_IDE);
    EXPECT_EQ(nid, 0);
    // Past the end: nothing copied, and still a success.
    std::memset(part, 'x', sizeof part);
    count = sizeof part;
    ASSERT_EQ(pr_read_file("ops", part, &count, 1000, nullptr, nullptr), PR_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(part[0], 'x');

    ASSERT_EQ(pr_get_length("ops", &len), PR_SUCCESS);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(pr_fsync_file("ops"), PR_SUCCESS);
    ASSERT_EQ(pr_copy_file("ops", "ops.copy"), PR_SUCCESS);
    ASSERT_EQ(pr_rename_file("ops.copy", "ops.moved"), PR_SUCCESS);
    EXPECT_EQ(read_all("ops.moved"), "FIRST line\nmore\n");
    // The rename must take the old name away, not leave a second copy behind.
    EXPECT_EQ(pr_get_length("ops.copy", &len), PR_INVAL_NAME);
    std::string shown = show("prsvr ops.moved");
    EXPECT_NE(shown.find("  ops.moved (16 bytes)\n    \"FIRST line\\x0amore\\x0a\"\n"), std::string::npos) << shown;

    // Rolling keeps the given number of generations.
    count = 2;
    // Each roll moves a generation up by one. g2 goes through two rolls and is found as log.2; g1
    // has gone through three, and the missing log.3 shows that a limit of 3 has dropped it.
    ASSERT_EQ(pr_write_file("log", "g1", &count, 0, 0), PR_SUCCESS);
    ASSERT_EQ(pr_roll_file("log", 3), PR_SUCCESS);
    count = 2;
    ASSERT_EQ(pr_write_file("log", "g2", &count, 0, 0), PR_SUCCESS);
    ASSERT_EQ(pr_roll_file("log", 3), PR_SUCCESS);
    ASSERT_EQ(pr_roll_file("log", 3), PR_SUCCESS);
    EXPECT_EQ(read_all("log.2"), "g2");
    pr_error_t e;
    read_all("log.3", &e);
    EXPECT_EQ(e, PR_INVAL_NAME);

    // A write too large for one message is refused before the data is touched.
    count = 0xFFFFFFFFu;
    // The source is a one-character literal, so copying the claimed length would read far beyond
    // it. The size check has to come first.
    EXPECT_EQ(pr_write_file("ops", "x", &count, 0, 0), PR_FAIL);

    EXPECT_EQ(pr_remove_file("ops"), PR_SUCCESS);
    EXPECT_EQ(pr_remove_file("ops"), PR_INVAL_NAME);
    // A retry would have slept, so a count of zero shows that no request in this case had to be
    // repeated.
    EXPECT_EQ(sleeps, 0);
}

TEST(PrFile, BadNames) {
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    // These sit on either side of the limit: 63 characters is the longest name accepted, and 64 is
    // refused.
    const std::string longest(63, 'n'), too_long(64, 'n');
    const char *tl = too_long.c_str();
    qel_u32 count = 1, len = 0;
    // This one-byte file serves as the valid source for the copy and rename cases below, so only
    // the destination name can be the reason for their refusal.
    ASSERT_EQ(pr_write_file(longest.c_str(), "x", &count, 0, 0), PR_SUCCESS);
    struct Case {
        const char *what;
        // The lambdas capture by reference and run later, inside the loops, so they see the values
        // that count and len hold at that moment.
        std::function<pr_error_t()> call;
    };
    // Refused before anything is sent: with the server gone, a request that
    // went out would come back as PR_EIO.
    set("prsvr", "kill");
    std::vector<Case> too_long_cases = {
        {"read",
         [&] {
             // Set again in each call that takes count, because the file functions may write to
             // it.
             count = 1;
             // The null buffer is acceptable only because the name is checked before the buffer is
             // used.
             return pr_read_file(tl, nullptr, &count, 0, nullptr, nullptr);
         }},
        {"write",
         [&] {
             count = 1;
             return pr_write_file(tl, "x", &count, 0, 0);
         }},
        {"append",
         [&] {
             count = 1;
             return pr_append_file(tl, "x", &count, &len, 0);
         }},
        {"fsync", [&] { return pr_fsync_file(tl); }},
        {"remove", [&] { return pr_remove_file(tl); }},
        {"copy from", [&] { return pr_copy_file(tl, "x"); }},
        {"copy to", [&] { return pr_copy_file(longest.c_str(), tl); }},
        {"rename", [&] { return pr_rename_file(longest.c_str(), tl); }},
        {"roll", [&] { return pr_roll_file(tl, 2); }},
        {"length", [&] { return pr_get_length(tl, &len); }},
        {"null", [&] { return pr_get_length(nullptr, &len); }},
    };
    for (auto &c : too_long_cases) EXPECT_EQ(c.call(), PR_INVAL_NAME) << c.what;
    EXPECT_EQ(sleeps, 0);
    set("prsvr", "up");
    // Names the server keeps to its own directory.
    std::vector<Case> server_cases = {
        {"parent", [&] { return pr_get_length("..", &len); }},
        {"path", [&] { return pr_copy_file(longest.c_str(), "../escaped"); }},
        {"empty", [&] { return pr_remove_file(""); }},
    };
    for (auto &c : server_cases) EXPECT_EQ(c.call(), PR_INVAL_NAME) << c.what;
    // The refused copy and remove must leave the existing file alone: it is still there with its
    // single byte.
    EXPECT_EQ(pr_get_length(longest.c_str(), &len), PR_SUCCESS);
    EXPECT_EQ(len, 1u);
}

TEST(PrFile, ServerDown) {
    Scoped s({{"prsvr", "down", "up"}});
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    // With no server, state and control messages report its absence directly, as PR_STATE_NO_SVR
    // or PR_NO_SVR, while a file request such as pr_get_length() reports PR_EIO.
    EXPECT_EQ(pr_get_state(), PR_STATE_NO_SVR);
    EXPECT_EQ(pr_transition_to_ide(), PR_NO_SVR);
    EXPECT_EQ(pr_transition_to_admin_vol(), PR_NO_SVR);
    EXPECT_EQ(pr_sync_ide(), PR_NO_SVR);
    EXPECT_EQ(pr_stop(), PR_NO_SVR);
    qel_u32 len;
    EXPECT_EQ(pr_get_length("x", &len), PR_EIO);
    // No server to look up is not a send to retry: nothing waited.
    EXPECT_EQ(sleeps, 0);
}

TEST(PrFile, StateAndTransitions) {
    // The case ends with the server on the admin volume, so the undo value is needed for the
    // transitions made below as well as for this setting. Other cases expect to find
    // PR_STATE_ON_IDE.
    Scoped s({{"prsvr.state", "3", "2"}});
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    qel_u8 nid = 0xFF;
    EXPECT_EQ(pr_get_state_node(&nid), PR_STATE_ON_ADMIN_VOL);
    EXPECT_EQ(nid, 0);
    EXPECT_EQ(pr_transition_to_ide(), PR_SUCCESS);
    EXPECT_EQ(pr_get_state(), PR_STATE_ON_IDE);
    EXPECT_EQ(pr_transition_to_admin_vol(), PR_SUCCESS);
    EXPECT_EQ(pr_get_state(), PR_STATE_ON_ADMIN_VOL);
    EXPECT_EQ(pr_sync_ide(), PR_SUCCESS);
}

// Needs no start_client(), because pr_vv_setup() is asked only whether the device entry exists.
TEST(PrFile, AdminVolumeDevice) {
    QELSIM_IN_NODE(cluster(), 1);
    const char *dev = "/dev/qel_vvadmin";  // the node's own /dev
    // The result is ignored, since the entry may not be there. Removing it first makes the
    // expected 0 independent of what the node held before.
    unlink(dev);
    EXPECT_EQ(pr_vv_setup(), 0);
    // A link counts as the device whatever it points at.
    ASSERT_EQ(symlink("/nonexistent", dev), 0);
    EXPECT_EQ(pr_vv_setup(), 1);
    unlink(dev);
}

// One readiness wait: the server's state, the arguments, and then the expected return value,
// stored state, number of sleeps and elapsed fake time.
struct WaitCase {
    const char *server_state;
    // A wanted state of 0 accepts either 2 or 3. time_wait is in seconds, and 0 selects the
    // default of 25.
    int wanted, time_wait;
    // A stored value of -1 means that the caller's variable was left untouched. Otherwise it is
    // the last state seen, even when the wait failed.
    int result, stored, sleeps;
    qel_u64 waited_ms;
};

class PrWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(PrWait, Ready) {
    const WaitCase &w = GetParam();
    Scoped s({{"prsvr.state", w.server_state, "2"}});
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    int stored = -1;
    // Elapsed time is taken as a difference because fake_now carries over from earlier cases in
    // the same process.
    qel_u64 start = fake_now;
    EXPECT_EQ(pr_wait_ready_state(w.wanted, &stored, w.time_wait), w.result);
    EXPECT_EQ(stored, w.stored);
    EXPECT_EQ(sleeps, w.sleeps);
    EXPECT_EQ(fake_now - start, w.waited_ms);
}

// With 12 seconds the remaining time goes 12, 7, 2, so there are two sleeps before less than 6 is
// left. With 7 it goes 7, 2 and there is one. With 5 the limit is already passed and the state is
// read once without sleeping. The default goes 25, 20, 15, 10, 5, which makes four.
INSTANTIATE_TEST_SUITE_P(States, PrWait,
                         ::testing::Values(
                             // Starting up: polls every 5 s and gives up once less than 6 of the 25 s remain.
                             WaitCase{"1", 0, 0, 0, 1, 4, 20000}, WaitCase{"1", 0, 12, 0, 1, 2, 10000},
                             WaitCase{"1", 0, 5, 0, 1, 0, 0}, WaitCase{"2", 0, 0, 1, 2, 0, 0},
                             WaitCase{"3", 0, 0, 1, 3, 0, 0}, WaitCase{"3", 3, 0, 1, 3, 0, 0},
                             WaitCase{"3", 2, 7, 0, 3, 1, 5000},
                             // Not a state to wait for: answered at once, nothing stored.
                             WaitCase{"2", 4, 0, 0, -1, 0, 0}, WaitCase{"2", 1, 0, 0, -1, 0, 0}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

// The wrapper waits for readiness before it reads. With the server held in state 1 it uses up the
// default wait, four sleeps, then returns 0 with PR_FAIL and posts an event naming the table, the
// key and the state it saw.
TEST(PrFile, WaitForWrapperGivesUp) {
    Scoped s({{"prsvr.state", "1", "2"}});
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    pr_error_t err = PR_SUCCESS;
    char buf[8];
    EXPECT_EQ(pr_wrapper_read("wtable", "wkey", sizeof buf, buf, 0, &err), 0);
    EXPECT_EQ(err, PR_FAIL);
    EXPECT_EQ(sleeps, 4);
    std::string events = show("events 1");
    EXPECT_NE(events.find("pr_wrapper_read: pr_wait_ready: table wtable: key wkey -- state is 1, expecting 2 or 3"),
              std::string::npos)
        << events;
}

// The wrappers return 1 for success and 0 for failure, with the reason in err.
TEST(PrFile, WrapperWriteReadRemove) {
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    pr_error_t err = PR_SUCCESS;
    // The length 5 counts the terminator of "blue", which is what lets the buffer be compared as a
    // C string after the read.
    ASSERT_EQ(pr_wrapper_write("wrapped", "colour", 5, "blue", &err), 1);
    char buf[16] = {};
    EXPECT_EQ(pr_wrapper_read("wrapped", "colour", sizeof buf, buf, 0, &err), 1);
    EXPECT_EQ(err, PR_SUCCESS);
    EXPECT_STREQ(buf, "blue");
    ASSERT_EQ(pr_wrapper_write("wrapped", "shape", 6, "round", &err), 1);
    ASSERT_EQ(pr_wrapper_remove("wrapped", "shape", 0, &err), 1);
    // The argument before err is 1 here, which keeps a missing key quiet: err still says
    // PR_INVAL_KEY, but no event is posted.
    EXPECT_EQ(pr_wrapper_read("wrapped", "shape", sizeof buf, buf, 1, &err), 0);
    EXPECT_EQ(err, PR_INVAL_KEY);
    EXPECT_EQ(pr_wrapper_remove("wrapped", "shape", 1, &err), 0);
    EXPECT_EQ(err, PR_INVAL_KEY);
    // Nothing of it failed loudly: the quiet misses posted nothing.
    EXPECT_EQ(show("events 1").find("wrapped"), std::string::npos);
}

// Every failure is an event; the written entry is in the repository.
TEST(PrFile, WrapperResultsOnTheCluster) {
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    pr_error_t err = PR_SUCCESS;
    ASSERT_EQ(pr_wrapper_write("shown", "greeting", 6, "hello", &err), 1);
    // Two bytes are too few for the six stored. The read must fail without a partial copy, so the
    // first byte keeps its 'a'.
    char small[2] = {'a', 'b'};
    EXPECT_EQ(pr_wrapper_read("shown", "greeting", sizeof small, small, 0, &err), 0);
    EXPECT_EQ(small[0], 'a');
    // The two removals differ only in key and quiet flag. "absent" is removed quietly and must
    // leave no event, while "missing" must leave one; the checks at the end look for both
    // outcomes.
    EXPECT_EQ(pr_wrapper_remove("shown", "absent", 1, &err), 0);
    EXPECT_EQ(pr_wrapper_remove("shown", "missing", 0, &err), 0);
    EXPECT_EQ(err, PR_INVAL_KEY);
    EXPECT_EQ(pr_wrapper_read("unknown_table", "k", sizeof small, small, 0, &err), 0);
    EXPECT_EQ(err, PR_INVAL_NAME);
    set("repo.fail.commit_trans", "PR_EIO");
    // The failure is scripted for the commit, so the wrapper gets through its earlier steps and
    // must still return 0 and pass on the commit's error.
    EXPECT_EQ(pr_wrapper_write("shown", "late", 2, "x", &err), 0);
    EXPECT_EQ(err, PR_EIO);

    std::string repo = show("repo shown");
    EXPECT_NE(repo.find("\"greeting\""), std::string::npos) << repo;
    EXPECT_NE(repo.find("\"hello\\0\""), std::string::npos) << repo;
    std::string events = show("events 1");
    // Each text names the wrapper, the step that failed, the table, the key and the reason. The
    // step is blank for the short buffer, where the wrapper's own size check fails and not a
    // repository call.
    for (const char *text : {
             "pr_wrapper_read: : table shown: key greeting -- not enough buffer space, allocated: 2 needed: 6",
             "pr_wrapper_remove: pr_remove_entry: table shown: key missing -- Invalid key",
             "pr_wrapper_read: pr_read_value: table unknown_table: key k -- Invalid name",
             "pr_wrapper_write: pr_commit_trans: table shown: key late -- IO error",
         })
        EXPECT_NE(events.find(text), std::string::npos) << text << "\n" << events;
    EXPECT_EQ(events.find("key absent"), std::string::npos) << events;
}

// The operation whose reply is spoilt and the manner of it: "short" cuts the reply down,
// "overcount" makes it claim more bytes than it should.
struct MalformedCase {
    const char *op, *how;
};

class PrMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PrMalformed, Handled) {
    // The key is built in a temporary string. It lives until the end of this declaration, by which
    // time the constructor has copied the key into undo, so the pointer is never used after that.
    Scoped s({{(std::string("prsvr.malformed.") + GetParam().op).c_str(), GetParam().how, "off"}});
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    std::string four_k(4096, 'q');
    qel_u32 count = static_cast<qel_u32>(four_k.size());
    // This sets up the file for the read cases and is itself the exchange under test for the write
    // cases, so its result is judged by the parameter.
    pr_error_t w = pr_write_file("malformed", four_k.data(), &count, 0, 0);
    if (std::string(GetParam().op) == "write_file") {
        if (std::string(GetParam().how) == "short") {
            EXPECT_EQ(w, PR_EIO);
        } else {
            EXPECT_EQ(w, PR_SUCCESS);
            EXPECT_EQ(count, 4096u);  // never more than was sent
        }
        // The write cases end here, as the rest concerns only how replies to reads are handled.
        return;
    }
    ASSERT_EQ(w, PR_SUCCESS);
    // A caller's buffer of exactly the size asked for, guarded on both sides.
    std::vector<char> buf(100 + 64 + 100, '#');
    count = 64;
    ASSERT_EQ(pr_read_file("malformed", buf.data() + 100, &count, 0, nullptr, nullptr), PR_SUCCESS);
    if (std::string(GetParam().how) == "overcount") {
        EXPECT_EQ(count, 64u);
        EXPECT_EQ(std::string(buf.data() + 100, 64), four_k.substr(0, 64));
    } else {
        // The reply claims 64 bytes but carries only what fits its header's unit.
        EXPECT_EQ(count, 48u);
    }
    EXPECT_EQ(std::string(buf.data(), 100), std::string(100, '#'));
    EXPECT_EQ(std::string(buf.data() + 164, 100), std::string(100, '#'));
    // Short replies of every other operation are failed exchanges.
    qel_u32 len;
    // Only the operation named by the parameter is spoilt, so a length request for the same file
    // still succeeds.
    EXPECT_EQ(pr_get_length("malformed", &len), PR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Replies, PrMalformed,
                         ::testing::Values(MalformedCase{"read_file", "short"}, MalformedCase{"read_file", "overcount"},
                                           MalformedCase{"write_file", "short"},
                                           MalformedCase{"write_file", "overcount"}),
                         [](const auto &info) { return std::string(info.param.op) + "_" + info.param.how; });

// A short reply counts as a failed exchange, reported in each operation's own way: PR_EIO for the
// file request, PR_STATE_NO_SVR for the state and PR_NO_SVR for the transition.
TEST(PrFile, ShortRepliesOfOtherOperations) {
    Scoped s({{"prsvr.malformed.get_length", "short", "off"},
              {"prsvr.malformed.get_state", "short", "off"},
              {"prsvr.malformed.transition", "short", "off"}});
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    qel_u32 len = 77;
    EXPECT_EQ(pr_get_length("anything", &len), PR_EIO);
    // 77 is a marker: on failure the caller's variable must not be written.
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(pr_get_state(), PR_STATE_NO_SVR);
    EXPECT_EQ(pr_transition_to_ide(), PR_NO_SVR);
}

// Result codes that the repository defines pass through unchanged. A scripted 16 comes back as
// PR_CRC_MISMATCH and 19 as PR_STATECHANGE, and the failed read leaves count at the four bytes
// asked for.
TEST(PrFile, ScriptedFailures) {
    Scoped s({{"prsvr.fail.read_file", "16", "off"}, {"prsvr.fail.transition", "19", "off"}});
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    char buf[4];
    qel_u32 count = sizeof buf;
    EXPECT_EQ(pr_read_file("x", buf, &count, 0, nullptr, nullptr), PR_CRC_MISMATCH);
    EXPECT_EQ(count, sizeof buf);
    EXPECT_EQ(pr_transition_to_ide(), PR_STATECHANGE);
}

// A result code the repository does not define is no answer to trust.
TEST(PrFile, UndefinedResultCodesAreIoErrors) {
    // The values lie outside the defined codes on both sides: one above, one negative and the
    // largest 32-bit signed number.
    Scoped s({{"prsvr.fail.get_length", "1000", "off"},
              {"prsvr.fail.read_file", "-1", "off"},
              {"prsvr.fail.transition", "0x7fffffff", "off"}});
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    qel_u32 len = 77;
    EXPECT_EQ(pr_get_length("x", &len), PR_EIO);
    EXPECT_EQ(len, 77u);
    char buf[4];
    qel_u32 count = sizeof buf;
    EXPECT_EQ(pr_read_file("x", buf, &count, 0, nullptr, nullptr), PR_EIO);
    // The server did answer, so this is PR_EIO and not the PR_NO_SVR given for a short reply.
    EXPECT_EQ(pr_transition_to_ide(), PR_EIO);
}

// The client is not started again after either restart, so it must find the new server by itself.
// After the first one a file read makes the first contact; after the second a state request does,
// so both paths have to recover. Neither may wait, and the file's content must survive.
TEST(PrFile, ServerRestartUnderALiveClient) {
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    qel_u32 count = 3;
    ASSERT_EQ(pr_write_file("kept", "abc", &count, 0, 0), PR_SUCCESS);
    set("prsvr", "kill");
    set("prsvr", "up");
    EXPECT_EQ(read_all("kept"), "abc");
    EXPECT_EQ(pr_get_state(), PR_STATE_ON_IDE);
    set("prsvr", "kill");
    set("prsvr", "up");
    EXPECT_EQ(pr_get_state(), PR_STATE_ON_IDE);
    EXPECT_EQ(sleeps, 0);
}

TEST(PrFile, StalledRequestEndsWithTheServer) {
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    set("prsvr.stall.get_length", "1");
    const std::string log = sim_dir() + "/prsvr.log";
    // The log may already hold the same text from earlier use. Remembering its present size makes
    // the search cover only what is added from now on; with no log yet, the search starts at 0.
    std::size_t seen = 0;
    {
        std::ifstream in(log, std::ios::binary | std::ios::ate);
        if (in) seen = static_cast<std::size_t>(in.tellg());
    }
    // The kill needs its own thread because pr_get_length() blocks this one for as long as the
    // server holds the request.
    std::thread killer([&] {
        // Once the server holds the request, it ends.
        for (;;) {
            std::ifstream in(log, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find("holding get_length", seen) != std::string::npos) break;
            // This is a real sleep that does not go through the fake clock, so it leaves sleeps
            // unchanged.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        set("prsvr", "kill");
    });
    qel_u32 len = 0;
    EXPECT_EQ(pr_get_length("x", &len), PR_EIO);
    // The kill must be complete before the server is brought up again below; otherwise it could
    // end the new one.
    killer.join();
    EXPECT_EQ(sleeps, 0);  // the request went out and its wait ended; nothing was sent again
    set("prsvr.stall.get_length", "0");
    set("prsvr", "up");
    EXPECT_EQ(pr_get_state(), PR_STATE_ON_IDE);
}

// The usual meaning of a reply is reversed for a stop: an answer proves that the server is still
// running, and silence proves that it has gone.
TEST(PrFile, StopMessage) {
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    set("prsvr.stop", "reply");
    EXPECT_EQ(pr_stop_on_node(0), PR_EIO);  // answered: the server did not stop
    set("prsvr.stop", "exit");
    EXPECT_EQ(pr_stop(), PR_SUCCESS);  // no reply: it stopped
    EXPECT_EQ(pr_get_state(), PR_STATE_NO_SVR);
    set("prsvr", "up");
    EXPECT_EQ(pr_get_state(), PR_STATE_ON_IDE);
}

// The retry counter belongs to the process and not to a request. The first failing call uses it up
// with five sleeps, the next fails at once, and only a send that gets through allows five more,
// which brings the total to 10. The order of these calls is therefore part of the test.
TEST(PrFile, SendRetriesAreCountedProcessWide) {
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    qel_u32 len;
    // PR_INVAL_NAME is an answer from the server about a file that does not exist, so it shows
    // that the exchange worked.
    ASSERT_EQ(pr_get_length("x", &len), PR_INVAL_NAME);  // the handle is known
    // The server's node goes down: its name stays bound, sends fail.
    set("node.0.up", "0");
    EXPECT_EQ(pr_get_length("x", &len), PR_EIO);
    EXPECT_EQ(sleeps, 5);  // one send and five more, five seconds apart
    EXPECT_EQ(pr_get_length("x", &len), PR_EIO);
    EXPECT_EQ(sleeps, 5);  // the counter is past its limit: no retry
    // State and control messages are never retried.
    EXPECT_EQ(pr_get_state(), PR_STATE_NO_SVR);
    set("node.0.up", "1");
    EXPECT_EQ(pr_get_length("x", &len), PR_INVAL_NAME);  // a successful send resets the counter
    set("node.0.up", "0");
    EXPECT_EQ(pr_get_length("x", &len), PR_EIO);
    // Exactly five more than before, which also shows that the state request made while the node
    // was down did not sleep.
    EXPECT_EQ(sleeps, 10);
    set("node.0.up", "1");
}

TEST(PrFile, ReadersAndStateThreadsShareTheQueue) {
    QELSIM_IN_NODE(cluster(), 1);
    start_client();
    constexpr int kReaders = 4, kCalls = 100;
    for (int r = 0; r < kReaders; ++r) {
        std::string name = "reader" + std::to_string(r);
        // Each file has its own letter and length, 1000, 1037, 1074 and 1111 bytes, so a reply
        // handed to the wrong thread shows up as a mismatch.
        std::string content(1000 + r * 37, static_cast<char>('a' + r));
        qel_u32 count = static_cast<qel_u32>(content.size());
        ASSERT_EQ(pr_write_file(name.c_str(), content.data(), &count, 0, 0), PR_SUCCESS);
    }
    // The threads count their failures here, and the total is checked once after they have all
    // been joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([r, &bad] {
            std::string name = "reader" + std::to_string(r);
            std::string want(1000 + r * 37, static_cast<char>('a' + r));
            for (int i = 0; i < kCalls; ++i) {
                // At 4096 bytes the buffer is larger than the longest file, so count must come
                // back as the exact file length.
                std::vector<char> buf(4096);
                qel_u32 count = static_cast<qel_u32>(buf.size());
                if (pr_read_file(name.c_str(), buf.data(), &count, 0, nullptr, nullptr) != PR_SUCCESS ||
                    std::string(buf.data(), count) != want)
                    ++bad;
            }
        });
    }
    // State requests run alongside the reads, so replies of both kinds are awaited at the same
    // time and must not be mixed up.
    threads.emplace_back([&bad] {
        for (int i = 0; i < kCalls; ++i)
            if (pr_get_state() != PR_STATE_ON_IDE) ++bad;
    });
    for (auto &t : threads) t.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
