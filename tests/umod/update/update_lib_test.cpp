// update --lib against a simulated four-node cluster with its system manager:
// every operation's result, output and update-log behaviour.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "scoped_settings.h"
#include "sim_cluster.h"

namespace {

using qelsim::testing::ExecResult;
using qelsim::testing::SimCluster;

// Built on first use and then shared by all tests of this binary, so state outlives a test. That
// is why the tests clear leftovers, undo their settings and compare logs before and after instead
// of expecting them empty. The mask 0xF stands for nodes 0 to 3.
SimCluster &cluster()
{
    static SimCluster c(0xF);
    return c;
}

const std::string kUpdate = QEL_BINARY_DIR "/bin/update";
const char *const kLog = "/var/log/qel/update_wrapper";
const char *const kInvalid = "Invalid options to --lib\n";

using Args = std::vector<std::string>;
using Set = updtest::SettingList;

// Runs update on the given node: lib(0, {"prepare_rolling", "3"}) becomes "update --lib
// prepare_rolling 3". The words go as separate arguments, with no shell in between.
ExecResult lib(int node, const Args &args)
{
    Args argv{kUpdate, "--lib"};
    argv.insert(argv.end(), args.begin(), args.end());
    return cluster().exec(node, argv);
}

ExecResult sh(int node, const std::string &command)
{
    return cluster().exec(node, {"sh", "-c", command});
}

// Used in failure messages only; the checks themselves look at out, so text on standard error does
// not make them fail.
std::string both(const ExecResult &r)
{
    return r.out + r.err;
}

std::string log_of(int node)
{
    // A node without a log yields an empty string because cat's complaint is discarded. A before
    // and after comparison therefore works for the first run too.
    return sh(node, std::string("cat ") + kLog + " 2>/dev/null").out;
}

// Settings ("value|undo") of this binary's cluster for one scope.
struct Settings : updtest::ScopedSettings {
    // The settings last as long as the object, so where it is declared decides which runs see
    // them. A test that needs the normal state again puts it in an inner block.
    explicit Settings(updtest::SettingList s) : ScopedSettings(cluster(), std::move(s)) {}
};

// What a run added to a growing text (the calls log, the update log).
std::string added(const std::string &before, const std::string &after)
{
    // Compares lengths only: "ab" then "abcd" gives "cd". A text that became shorter must have
    // been started anew, so all of it counts as added.
    return after.size() >= before.size() ? after.substr(before.size()) : after;
}

struct Plain {
    const char *name;
    Args args;
    int status;
    std::string out;
};

TEST(UpdateLib, StandardOutputOnlyOperations)
{
    // The number of arguments is checked as strictly as the name: shutdown_node takes exactly one
    // and append_pr_entry is refused with four. In all refused cases the result is 1 and the same
    // message goes to standard output.
    const Plain cases[] = {
        {"mcall version", {"mcall_version"}, 0, "942\n"},
        {"ioctl version", {"ioctl_version"}, 0, "580\n"},
        {"kernel interface version", {"kernelint_version"}, 0, "16\n"},
        {"prepare for update", {"mc_prep_update"}, 0, ""},
        {"system manager up", {"is_sysmgr_up"}, 0, ""},
        {"no operation", {}, 1, kInvalid},
        {"unknown name", {"reboot_everything"}, 1, kInvalid},
        {"shutdown_node with two arguments", {"shutdown_node", "1", "2"}, 1, kInvalid},
        {"shutdown_node without its node", {"shutdown_node"}, 1, kInvalid},
        {"version with an argument", {"mcall_version", "1"}, 1, kInvalid},
        {"append_pr_entry with four arguments", {"append_pr_entry", "pkg", "1", "2", "0"}, 1, kInvalid},
        {"update_event without its version", {"update_event"}, 1, kInvalid},
        {"run_on_node without a command", {"run_on_node", "1"}, 1, kInvalid},
        {"run_on_node without anything", {"run_on_node"}, 1, kInvalid},
        {"name differing in case", {"MCALL_VERSION"}, 1, kInvalid},
    };
    for (const Plain &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so an entry written by one operation is reported under its own
        // name.
        std::string before = log_of(2);
        ExecResult r = lib(2, c.args);
        EXPECT_EQ(r.status, c.status) << both(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(log_of(2), before) << "no update-log entry";
    }
}

TEST(UpdateLib, SystemManagerDownGivesTheOpenStatus)
{
    Settings s(Set{{"sysmgr", "down|up"}});
    ExecResult r = lib(1, {"is_sysmgr_up"});
    // 129 is 0x81, the code that the operations in the last test print as the result of qelopen.
    // This query passes it on as its status and prints nothing.
    EXPECT_EQ(r.status, 129) << both(r);
    EXPECT_EQ(r.out, "");
}

// The empty tmpfs hides /dev only inside the namespace made by unshare, so the shared cluster
// keeps its device. exec makes update's status the status of the whole command.
TEST(UpdateLib, WithoutTheControlDeviceNothingIsAvailable)
{
    // /dev of a private mount namespace without the control device.
    ExecResult r = cluster().exec(
        3, {"unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /dev && exec " + kUpdate + " --lib mcall_version"});
    EXPECT_EQ(r.status, 1) << both(r);
    EXPECT_EQ(r.out, "Could not open /dev/qel - update --lib functions unavailable\n");
}

std::string expedition()
{
    return cluster().show("expedition");
}

// Removes both the inventory and its copies on all four nodes. Without it a file from an earlier
// run could pass for a new copy, or break the checks that none exists.
void clear_inventories()
{
    for (int n = 0; n < 4; n++)
        sh(n, "rm -f /tmp/present_vluns /altroot/present_vluns");
}

TEST(UpdateLib, PrepareRollingWritesCopiesAndRecordsTheMask)
{
    clear_inventories();
    std::string log_before = log_of(0);
    // 3 is binary 11, so nodes 0 and 1 are meant. They must receive exact copies of node 0's
    // inventory under /altroot, while nodes 2 and 3 get none.
    ExecResult r = lib(0, {"prepare_rolling", "3"});
    ASSERT_EQ(r.status, 0) << both(r);
    EXPECT_NE(r.out.find("Preparing system inventory for upgrade"), std::string::npos) << both(r);
    EXPECT_NE(added(log_before, log_of(0)).find("Preparing system inventory for upgrade"), std::string::npos);

    std::string inventory = sh(0, "cat /tmp/present_vluns").out;
    EXPECT_EQ(inventory.rfind("VERSION 4\n", 0), 0u) << inventory;
    for (int n : {0, 1})
        EXPECT_EQ(sh(n, "cat /altroot/present_vluns").out, inventory) << "node " << n;
    for (int n : {2, 3})
        EXPECT_NE(sh(n, "test -e /altroot/present_vluns").status, 0) << "node " << n;
    EXPECT_EQ(expedition(), "expedition_mask 0x3\n");

    // The mask is decimal: "0x3" reads as 0, so no node is copied to and the
    // recorded mask is cleared.
    clear_inventories();
    r = lib(0, {"prepare_rolling", "0x3"});
    ASSERT_EQ(r.status, 0) << both(r);
    EXPECT_EQ(expedition(), "expedition_mask 0x0\n");
    for (int n = 0; n < 4; n++)
        EXPECT_NE(sh(n, "test -e /altroot/present_vluns").status, 0) << "node " << n;

    // An unfit cluster ends the run before the upgrade mode is started.
    {
        // The inner block ends the setting before the rest of the test, so node 1 is reachable
        // again. The run before left the mask at 0x0; had the upgrade mode been started, it would
        // read 0x3.
        Settings s(Set{{"node.1.reachable", "0|1"}});
        r = lib(0, {"prepare_rolling", "3"});
        EXPECT_EQ(r.status, 1) << both(r);
        EXPECT_NE(r.out.find("Not all nodes are currently accessible.\nUpdate failed."), std::string::npos) << both(r);
        EXPECT_EQ(expedition(), "expedition_mask 0x0\n");
    }
    // The last test expects no inventory on node 0, and the cluster is shared, so nothing may stay
    // behind.
    clear_inventories();
}

TEST(UpdateLib, RunOnNode)
{
    std::string log_before = log_of(0);
    ExecResult r = lib(0, {"run_on_node", "1", "uname", "-a"});
    EXPECT_EQ(r.status, 0) << both(r);
    // The same command run directly on node 1 gives the expected text. The host name in it shows
    // that the command did not simply run on node 0.
    ExecResult there = sh(1, "uname -a");
    EXPECT_EQ(r.out, there.out);
    EXPECT_NE(r.out.find("node1"), std::string::npos) << r.out;

    // The words are joined by single blanks into one command line.
    r = lib(0, {"run_on_node", "2", "echo", "a  b", "c;", "exit", "3"});
    EXPECT_EQ(r.status, 3) << both(r);
    EXPECT_EQ(r.out, "a b c\n");
    // log_before dates from the start of the test, so this covers both runs so far.
    EXPECT_EQ(log_of(0), log_before) << "the output is printed only";

    // No process-manager client on the node: no response, nothing printed.
    Settings s(Set{{"node.3.pmc", "0|1"}});
    r = lib(0, {"run_on_node", "3", "echo", "hello"});
    EXPECT_NE(r.status, 0) << both(r);
    EXPECT_EQ(r.out, "");
}

TEST(UpdateLib, AppendPrEntryWritesOneRecord)
{
    std::string before = cluster().show("repo update_history");
    std::string log_before = log_of(1);
    // The order is package, version, release version, did_pivot and time, the last two as decimal
    // text.
    ExecResult r = lib(1, {"append_pr_entry", "pkg", "3.2.1", "3.2.1.258", "1", "1700000000"});
    ASSERT_EQ(r.status, 0) << both(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(log_of(1), log_before) << "a clean append logs nothing";
    std::string table = cluster().show("repo update_history");
    // The time and did_pivot are the decimal values, in native byte order.
    for (const char *entry : {"\"package_0\"", "\"pkg\\0\"", "\"version_0\"", "\"3.2.1\\0\"",
                              "\"releaseversion_0\"", "\"3.2.1.258\\0\"", "\"time_0\"", "\"did_pivot_0\"",
                              "\"last_id\""}) {
        EXPECT_NE(table.find(entry), std::string::npos) << entry << "\n" << table;
    }
    // 1700000000 is 0x6553f100; stored with the lowest byte first it reads 00 f1 53 65.
    EXPECT_NE(table.find("00f15365"), std::string::npos) << "time 1700000000\n" << table;
    // The record's number is part of each key, so the absence of "package_1" shows that one call
    // wrote one record. It also means that this test must be the first to append to the shared
    // cluster's table.
    EXPECT_EQ(table.find("\"package_1\""), std::string::npos) << table;

    // A value the repository cannot hold is refused, and nothing is written.
    std::string huge(65536, 'v');
    r = lib(1, {"append_pr_entry", "pkg", huge, "3.2.1.258", "1", "1700000000"});
    // The error text is cut to 500 characters so that a failure does not print the 65536 byte
    // value.
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 500);
    EXPECT_EQ(r.out, kInvalid);
    EXPECT_EQ(cluster().show("repo update_history"), table);

    // A table the repository cannot replicate: result 1, nothing written.
    Settings s(Set{{"repo.fail.start_trans", "PR_CANTREPLICATE|off"}});
    r = lib(1, {"append_pr_entry", "pkg", "3.2.2", "3.2.2.1", "0", "1700000001"});
    // This failure also ends with 1 but prints nothing, unlike the refused value above, which is
    // reported as invalid options. The unchanged table shows that no part of a record was left
    // behind.
    EXPECT_EQ(r.status, 1) << both(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cluster().show("repo update_history"), table);
}

std::string hex(const std::string &text)
{
    std::string h;
    char b[3];
    // As unsigned char a byte above 0x7f stays at two digits; a negative char would be widened to
    // eight and not fit the 3 byte buffer. "Ap" gives "4170".
    for (unsigned char c : text) {
        std::snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

TEST(UpdateLib, UpdateEventPostsSoftwareUpdate)
{
    // Other tests share the cluster and may have posted events, and the check for "1 event(s)"
    // needs an empty list.
    ASSERT_EQ(cluster().set("events.clear", "1"), "");
    std::string log_before = log_of(2);
    ExecResult r = lib(2, {"update_event", "3.2.1"});
    EXPECT_EQ(r.status, 0) << both(r);
    EXPECT_EQ(r.out, "") << "no copy on standard output";
    EXPECT_EQ(log_of(2), log_before) << "no update-log entry";
    std::string events = cluster().show("events 2");
    EXPECT_NE(events.find("node 2: 1 event(s)"), std::string::npos) << events;
    EXPECT_NE(events.find("severity 5 class 64 autofix 0 type 169 "), std::string::npos) << events;
    const std::string text = "Applying QEL software version 3.2.1\n";
    // Component COMP_SW_SYSMGR (14) with id 0, no container, then the text.
    const std::string payload = std::string(32, '0') + "0e000000" + "00000000" + hex(text) + "00";
    EXPECT_NE(events.find("payload " + payload), std::string::npos) << events;
    EXPECT_NE(events.find("text Applying QEL software version 3.2.1\n"), std::string::npos) << events;

    // A refused post does not change the result.
    Settings s(Set{{"events.fail", "EM_BUSY|off"}});
    r = lib(2, {"update_event", "3.2.2"});
    EXPECT_EQ(r.status, 0) << both(r);
}

std::string calls()
{
    return cluster().show("calls");
}

struct Shutdown {
    const char *name;
    std::vector<std::pair<std::string, std::string>> settings;
    Args args;
    int status;
    std::string out;          // found on standard output
    // An empty list has a meaning of its own: no such call may have been sent at all.
    std::vector<std::string> call_fields; // of the last MC_NODESHUTDOWN received
    std::string logged;                   // found among the run's log entries
};

TEST(UpdateLib, ShutdownsAgainstTheSystemManager)
{
    // The system case sends the second version, 26, as toc_ver. With preserved data the run stops
    // before any call. In the refused case the call does arrive, and the simulated answer "17:node
    // is busy" supplies both the exit status and the printed reason.
    const Shutdown cases[] = {
        {"system", {}, {"shutdown_sysmgr", "25", "26"}, 0,
         "Shutting down sysmgr.\nSystem manager toc conversion requested from current version 25 to version 26\n"
         "Requesting system shutdown. TOC Version set to: 26\nFinished shutting down sysmgr.\n",
         {"ndid=255", "toc_ver=26", "nd_switch_root=0"}, "Requesting system shutdown. TOC Version set to: 26"},
        {"system with preserved data", {{"sysmgr.preserved", "1|0"}}, {"shutdown_sysmgr", "26", "25"}, 1,
         "The system currently has preserved data.", {}, "The system currently has preserved data."},
        {"node", {}, {"shutdown_node", "3"}, 0, "Requesting node shutdown. Node: 3\n",
         {"ndid=3", "nd_switch_root=0", "toc_ver=0", "is_update=1"}, "Requesting node shutdown. Node: 3"},
        {"node switching root", {}, {"shutdown_node_switchroot", "2"}, 0, "Requesting node shutdown. Node: 2\n",
         {"ndid=2", "nd_switch_root=1"}, "Requesting node shutdown. Node: 2"},
        {"node refused", {{"sysmgr.fail.MC_NODESHUTDOWN", "17:node is busy|off"}}, {"shutdown_node", "3"}, 17,
         "Shutdown of node 3 failed for the following reason:\nnode is busy\n", {"ndid=3"},
         "Requesting node shutdown. Node: 3"},
    };
    for (const Shutdown &c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so a failure set for one case is undone before the next
        // begins.
        Settings s(c.settings);
        std::string calls_before = calls();
        std::string log_before = log_of(1);
        ExecResult r = lib(1, c.args);
        EXPECT_EQ(r.status, c.status) << both(r);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << both(r);
        std::string sent = added(calls_before, calls());
        // Only calls made since calls_before are searched, and the last one counts. The fields are
        // then looked up from that position on, so those of an earlier call cannot satisfy the
        // check.
        size_t at = sent.rfind("MC_NODESHUTDOWN");
        EXPECT_EQ(at != std::string::npos, !c.call_fields.empty()) << sent;
        if (at != std::string::npos) {
            for (const std::string &f : c.call_fields)
                EXPECT_NE(sent.find(f, at), std::string::npos) << f << "\n" << sent;
        }
        // Each run opens the log with its own header, then its entries.
        std::string log = added(log_before, log_of(1));
        EXPECT_NE(log.find("= CMD: " + kUpdate + " --lib " + c.args[0]), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The reason for a refusal goes to standard output only; the log keeps the request but not
        // the answer.
        EXPECT_EQ(log.find("failed for the following reason"), std::string::npos) << "printed only\n" << log;
    }
}

TEST(UpdateLib, OperationsNeedingTheSystemManagerStopWithoutIt)
{
    Settings s(Set{{"sysmgr", "down|up"}});
    // The arguments are valid for each operation, so the missing system manager is the only thing
    // that can stop it.
    for (const Args &args : {Args{"prepare_rolling", "3"}, Args{"shutdown_sysmgr", "25", "26"},
                             Args{"shutdown_node", "3"}, Args{"shutdown_node_switchroot", "3"}}) {
        SCOPED_TRACE(args[0]);
        std::string calls_before = calls();
        std::string expedition_before = expedition();
        ExecResult r = lib(0, args);
        EXPECT_EQ(r.status, 129) << both(r);
        EXPECT_EQ(r.out, "Unable to contact the system manager: qelopen returned 0x81 "
                         "(ZRIPC_NOPHANDLE     -- No phandle is available or found).\n")
            << both(r);
        // No management call was recorded, and the mask and inventory checks after it confirm that
        // prepare_rolling stops before it writes anything.
        EXPECT_EQ(added(calls_before, calls()).find("MC_"), std::string::npos);
        EXPECT_EQ(expedition(), expedition_before);
        EXPECT_NE(sh(0, "test -e /tmp/present_vluns").status, 0) << "no inventory";
    }
}

} // namespace
