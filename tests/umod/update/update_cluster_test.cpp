// update against a simulated four-node cluster: the membership checks, the
// system manager's shutdown and the rolling-upgrade inventory.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "scoped_settings.h"
#include "sim_cluster.h"

namespace {

using qelsim::testing::ExecResult;
using qelsim::testing::SimCluster;

// The rolling-upgrade fixture the demo runs on: disks with their port
// markers, iSCSI ports, personas, FC and iSCSI exports listed in chunks,
// hosts with paths and CHAP, and port parameters.
std::string fixture()
{
    std::ifstream in(QEL_SOURCE_DIR "/scripts/demo.d/25-rolling.json");
    // istreambuf_iterator copies the characters as they are, blanks and newlines included. A file
    // that cannot be opened yields an empty string here, without an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The inventory of the fixture for the expedition group 0x5 (nodes 0 and 2).
const char *const kInventory =
    "VERSION 4\n"
    "DISK PD=0    WWN=5000c500a1b2c3d4 PORTA=0:1:1  PORTB=253:-7:-8* CAGE=0:0:3\n"
    "DISK PD=12   WWN=5000c500000000ff PORTA=2:1:2? PORTB=3:1:2? CAGE=1:1:7\n"
    "DISK PD=1234 WWN=5000c50000001234 PORTA=0:1:1* PORTB=1:1:1  CAGE=2:0:0\n"
    "ISCSI HBA PORT=0:3:1 TPGT=21 IPADDR=10.0.0.21 NETMASK=255.255.255.0 GW=10.0.0.1 TCPPORT=3260 MTU=1500 "
    "DHCP=0 ISNS=0.0.0.0 ISNSPORT=3205 ISCSINAME=\"iqn.2000-05.com.qel:node0\"\n"
    "ISCSI HBA PORT=2:3:2 TPGT=22 IPADDR=10.0.2.22 NETMASK=255.255.0.0 GW=10.0.2.1 TCPPORT=3260 MTU=9000 "
    "DHCP=1 ISNS=10.0.0.9 ISNSPORT=3205 ISCSINAME=\"iqn.2000-05.com.qel:node2\"\n"
    "EXPORT HWWN=0x0000000000000000 VWWN=0000000000000000 LUN=0    PPARAMS=0000000000000000 PORT=0:0:0 "
    "HOST=\"default\" VV=\"default\" HPERSONA=4 \n"
    "EXPORT HWWN=0x2100001b32aabbcc VWWN=50002ac000010001 LUN=1    PPARAMS=0000000000001234 PORT=0:2:1 "
    "HOST=\"fchost\" VV=\"vol1\" HPERSONA=12 host_persona_num=1\n"
    "EXPORT HWWN=0x0000000000000000 VWWN=50002ac000010001 LUN=3    PPARAMS=2000000000020302 PORT=2:3:2 "
    "HOST=\"ihost\" VV=\"vol1\" ISCSINAME=\"iqn.1994-05.com.example:ihost\" IPADDR=10.0.0.50 IPADDR=10.0.0.51 "
    "CHAPHOSTID=2 CHAPHOSTNAME=\"ihost\" CHAPFLAGS=3 CHAPNAME=\"ihost\" "
    "CHAPSECRET=\"7333637265740000000000000000000000\" TARGETCHAPNAME=\"array\" "
    "TARGETCHAPSECRET=\"7434726765740000000000000000000000\" HPERSONA=4 host_persona_num=0\n"
    "EXPORT HWWN=0x2100001b32aabbcd VWWN=50002ac000010002 LUN=4    PPARAMS=2000000000020201 PORT=2:2:1 "
    "HOST=\"Unknown-Host\" VV=\"vol2\" HPERSONA=8 host_persona_num=2\n"
    "EXPORT HWWN=0x2100001b32aabbcc VWWN=50002ac000010001 LUN=10   PPARAMS=0000000000001234 PORT=0:2:1 "
    "HOST=\"fchost\" VV=\"vol1\" HPERSONA=12 host_persona_num=1\n";

// Built on the first call and shared by the tests of this binary, with 0xF for nodes 0 to 3. State
// left on a node stays visible to later tests, which is why settings are undone and files removed.
SimCluster &cluster()
{
    static SimCluster c(0xF, fixture());
    return c;
}

// kInstall below copies this string while the globals are initialized in order of definition, so
// kUpdate has to stay above it.
const std::string kUpdate = QEL_BINARY_DIR "/bin/update";
const std::string kProbe = QEL_BINARY_DIR "/tests/cluster_probe";

using Set = updtest::SettingList;

// Settings ("value|undo") of this binary's cluster for one scope.
struct Settings : updtest::ScopedSettings {
    // The pair 0|1 sets a key to 0 for the scope and puts 1 back at its end, so the undo half must
    // match the state that the other tests expect of the shared cluster.
    explicit Settings(updtest::SettingList s) : ScopedSettings(cluster(), std::move(s)) {}
};

ExecResult sh(int node, const std::string &command)
{
    return cluster().exec(node, {"sh", "-c", command});
}

std::string both(const ExecResult &r)
{
    return r.out + r.err;
}

// A package name that does not exist: a run that passes the cluster checks
// stops in the install with status 4.
const std::vector<std::string> kInstall = {kUpdate, "--file", "/tmp/no-such-package.tgz"};

struct Unfit {
    const char *name;
    std::vector<std::pair<std::string, std::string>> settings; // key, "value|undo"
    std::vector<std::string> messages;
};

// Status 1 tells a refused cluster from the 4 that kInstall gives once the checks have passed, so
// the absent package cannot hide a check that was skipped.
TEST(UpdateCluster, UnfitClusterStopsWithItsMessage)
{
    const Unfit cases[] = {
        {"no master",
         {{"node.0.member", "0|1"}, {"node.1.member", "0|1"}, {"node.2.member", "0|1"}, {"node.3.member", "0|1"}},
         {"Cluster master not determined."}},
        {"one not integrated", {{"node.2.integrated", "0|1"}},
         {"Node 2 not fully integrated and not ready to be updated"}},
        {"two not integrated",
         {{"node.1.integrated", "0|1"}, {"node.3.integrated", "0|1"}},
         {"Node 1 not fully integrated and not ready to be updated\n",
          "Node 3 not fully integrated and not ready to be updated"}},
        {"pair member missing", {{"node.3.member", "0|1"}}, {"Node 3 is not present and can not be updated."}},
        {"unreachable", {{"node.1.reachable", "0|1"}}, {"Not all nodes are currently accessible."}},
    };
    for (const Unfit &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s(c.settings);
        ExecResult r = cluster().exec(0, kInstall);
        EXPECT_EQ(r.status, 1) << both(r);
        std::string out = both(r);
        size_t at = 0;
        for (const std::string &m : c.messages) {
            // The search resumes at the previous hit, so the messages must appear in the listed
            // order. ASSERT stops here because a failed find leaves npos in at, which is no use to
            // the searches that follow.
            at = out.find(m, at);
            ASSERT_NE(at, std::string::npos) << m << "\n" << out;
        }
        EXPECT_NE(out.find("Update failed.", at), std::string::npos) << out;
    }
}

// unshare -m gives the run a mount table of its own, so the false rsh bound over /usr/bin/rsh
// disappears with it and the shared cluster keeps the real one. The real program is copied away
// first, because the bind mount hides it. The false one kills itself when its first argument is
// node2 and otherwise hands its arguments to the copy. The backslashes before $ let $1, $$ and $@
// reach the script unexpanded.
TEST(UpdateCluster, NodeReachedButKilledIsNotAccessible)
{
    // rsh to node 2 ends by a signal; the other nodes answer.
    ExecResult r = sh(0, "unshare -m sh -c 'mkdir -p /tmp/realrsh && cp /usr/bin/rsh /tmp/realrsh/rsh && "
                         "printf \"#!/bin/sh\\n[ \\\"\\$1\\\" = node2 ] && kill -9 \\$\\$\\nexec /tmp/realrsh/rsh "
                         "\\\"\\$@\\\"\\n\" > /tmp/fakersh && chmod 755 /tmp/fakersh && "
                         "mount --bind /tmp/fakersh /usr/bin/rsh && exec " +
                             kUpdate + " --file /tmp/no-such-package.tgz'");
    EXPECT_EQ(r.status, 1) << both(r);
    EXPECT_NE(both(r).find("Not all nodes are currently accessible.\nUpdate failed."), std::string::npos) << both(r);
}

TEST(UpdateCluster, FitClusterGoesOn)
{
    // A system manager that is down does not by itself stop an install: both cases pass the checks
    // and end at the absent package.
    struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> settings;
    } cases[] = {{"system manager up", {}}, {"system manager down", {{"sysmgr", "down|up"}}}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s(c.settings);
        ExecResult r = cluster().exec(0, kInstall);
        EXPECT_EQ(r.status, 4) << both(r);
        // The checks passed and the install went on to the package.
        EXPECT_EQ(r.out, "\nCould not read file /tmp/no-such-package.tgz\n\n\nUpdate failed.\n\n") << both(r);
        std::string log = sh(0, "cat /var/log/qel/update_wrapper").out;
        // The log gathers the runs made on the shared cluster, so the last header marks where this
        // run begins.
        std::string run = log.substr(log.rfind("= CMD: "));
        for (int n = 0; n < 4; n++) {
            std::string check = "rsh *  : /usr/bin/rsh node" + std::to_string(n) + " true \n";
            size_t at = run.find(check);
            ASSERT_NE(at, std::string::npos) << check << run;
            EXPECT_NE(run.find("rsh ***: Succeeded with status: 0\n", at), std::string::npos) << run;
        }
    }
}

TEST(UpdateCluster, VersionMismatchStops)
{
    Settings s(Set{{"sysmgr.version", "941|942"}});
    ExecResult r = cluster().exec(0, kInstall);
    EXPECT_EQ(r.status, 25) << both(r);
    EXPECT_NE(both(r).find("Error contacing system manager: qelopen returned 0x"), std::string::npos) << both(r);
    EXPECT_NE(both(r).find("Check that the correct version of update is being used.\n"), std::string::npos);
    EXPECT_NE(both(r).find("Update failed."), std::string::npos);
}

TEST(UpdateCluster, NosysmgrChecksOnlyTheRemoteShell)
{
    {
        // In the install test above, either of these settings stops the run. Without the system
        // manager node 2 still counts, and the result 0x7 = 1 + 2 + 4 stands for nodes 0, 1 and 2,
        // with the non-member 3 left out.
        Settings s(Set{{"node.2.integrated", "0|1"}, {"node.3.member", "0|1"}});
        ExecResult r = cluster().exec(0, {kProbe, "nodesonline", "nosysmgr"});
        EXPECT_EQ(r.status, 0) << both(r);
        EXPECT_NE(r.out.find("result=0x7"), std::string::npos) << both(r);
    }
    // The block above has ended, so node 3 is a member again and its lost reachability is what the
    // check meets.
    Settings s(Set{{"node.3.reachable", "0|1"}});
    ExecResult r = cluster().exec(0, {kProbe, "nodesonline", "nosysmgr"});
    EXPECT_EQ(r.status, 1) << both(r);
    EXPECT_NE(both(r).find("Not all nodes are currently accessible."), std::string::npos) << both(r);
}

// The record of calls grows from test to test, so callers remember its length and look at what was
// added, or take the last entry.
std::string calls()
{
    return cluster().show("calls");
}

struct Shutdown {
    const char *name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> args;
    // A negative value stands for some result other than 0, whose exact number is not checked.
    int result;
    std::vector<std::string> messages; // in order
    bool pshow, nodeshutdown;          // calls expected
};

TEST(UpdateCluster, SystemManagerShutdown)
{
    // The args are the current version, the target version and, in one case, cli. In this table
    // the query for preserved data is made for targets of 25 or less, 0 included, and left out
    // from 26 up. Error 8 from the query lets the shutdown go on; error 17 stops it and comes back
    // as the result, shown as 0x11 in the message. While the manager is initializing, the shutdown
    // call is still made and its refusal gives the nonzero result.
    const Shutdown cases[] = {
        {"upgrade target", {}, {"25", "26"}, 0,
         {"Shutting down sysmgr.", "System manager toc conversion requested from current version 25 to version 26",
          "Requesting system shutdown. TOC Version set to: 26", "Finished shutting down sysmgr."},
         false, true},
        {"preserved data", {{"sysmgr.preserved", "1|0"}}, {"26", "25"}, 1,
         {"The system currently has preserved data.\nThis must be resolved before the\ndowngrade can be performed."},
         true, false},
        {"preserved query unsupported", {{"sysmgr.fail.MCLD_PSHOW", "8|off"}}, {"24", "25"}, 0,
         {"System manager toc conversion requested from current version 24 to version 25",
          "Finished shutting down sysmgr."},
         true, true},
        {"preserved query fails", {{"sysmgr.fail.MCLD_PSHOW", "17:no table|off"}}, {"0", "20"}, 17,
         {"There was an error in trying to get the system manager to reboot the system.\nStatus: 0x11\nno table\n"},
         true, false},
        {"same version", {}, {"26", "26"}, 0, {"System manager is told to prepare for shutdown.",
                                               "Requesting system shutdown. TOC Version set to: 26"}, false, true},
        {"keep version", {}, {"0", "0"}, 0, {"System manager is told to prepare for shutdown.",
                                             "Requesting system shutdown.\n"}, true, true},
        {"initializing from the command line", {{"sysmgr", "initializing|up"}}, {"30", "30", "cli"}, -1,
         {"The system manager refused to shut down the system due to it not having fully\nstarted.  Verify this "
          "with 'showsysmgr', then re-run update with\nthe -nosysmgr option.",
          "Finished shutting down sysmgr."},
         false, true},
        {"initializing", {{"sysmgr", "initializing|up"}}, {"30", "30"}, -1, {"\nthe --nosysmgr option."}, false, true},
    };
    for (const Shutdown &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s(c.settings);
        std::string before = calls();
        std::vector<std::string> argv{kProbe, "shutdown"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ExecResult r = cluster().exec(1, argv);
        // The probe exits with 0 even when the shutdown fails; the outcome is in the result line
        // it prints.
        ASSERT_EQ(r.status, 0) << both(r);
        // The newline closes the number: without it a search for result=1 would also accept
        // result=17.
        if (c.result >= 0)
            EXPECT_NE(r.out.find("result=" + std::to_string(c.result) + "\n"), std::string::npos) << both(r);
        else
            EXPECT_EQ(r.out.find("result=0\n"), std::string::npos) << both(r);
        size_t at = 0;
        for (const std::string &m : c.messages) {
            at = r.out.find(m, at);
            ASSERT_NE(at, std::string::npos) << m << "\n" << both(r);
        }
        // Cuts off the calls of earlier cases and tests, which relies on the record being appended
        // to and not rewritten.
        std::string added = calls().substr(before.size());
        EXPECT_EQ(added.find("MCLD_PSHOW") != std::string::npos, c.pshow) << added;
        EXPECT_EQ(added.find("MC_NODESHUTDOWN") != std::string::npos, c.nodeshutdown) << added;
    }
}

TEST(UpdateCluster, ShutdownWithoutSystemManagerDoesNothing)
{
    std::string before = calls();
    // Versions 24 and 25 led to both calls in the table above, so their absence here comes from
    // sysmgr-down. The output must be the result line alone, with no shutdown message.
    ExecResult r = cluster().exec(1, {kProbe, "shutdown", "24", "25", "sysmgr-down"});
    EXPECT_EQ(r.out, "result=0\n") << both(r);
    std::string added = calls().substr(before.size());
    EXPECT_EQ(added.find("MCLD_PSHOW"), std::string::npos) << added;
    EXPECT_EQ(added.find("MC_NODESHUTDOWN"), std::string::npos) << added;
}

TEST(UpdateCluster, NodeShutdownCarriesNodeAndSwitch)
{
    ExecResult r = cluster().exec(1, {kProbe, "nodeshutdown", "3", "1"});
    EXPECT_NE(r.out.find("Requesting node shutdown. Node: 3\n"), std::string::npos) << both(r);
    EXPECT_NE(r.out.find("result=0\n"), std::string::npos) << both(r);
    std::string c = calls();
    // The call just made is the last in the record. Its fields are searched one by one, so their
    // order does not matter; ndid=3 comes from the first probe argument and nd_switch_root=1 from
    // the second.
    std::string last = c.substr(c.rfind("MC_NODESHUTDOWN"));
    for (const char *f : {"ndid=3", "type=2", "is_update=1", "nd_switch_root=1", "toc_ver=0"})
        EXPECT_NE(last.find(f), std::string::npos) << f << "\n" << last;
}

// rm removes a planted link and not its target, and -f accepts files that are not there. Tests
// that check for absence call this first as well as last, because a failed ASSERT leaves a test
// before its final cleanup.
void clear_inventories()
{
    for (int n = 0; n < 4; n++)
        sh(n, "rm -f /tmp/present_vluns /altroot/present_vluns /tmp/victim");
}

// The whole road of an install with the system manager up: the sample
// package's script calls back into update for the event, the history
// record, the rolling upgrade and the shutdown of the system manager.
TEST(UpdateCluster, InstallWhoseScriptCallsTheLibraryOperations)
{
    clear_inventories();
    // Snapshots, since the cluster may already hold events and calls of earlier tests; the checks
    // below count or cut from here.
    std::string events_before = cluster().show("events 0"), calls_before = calls();
    ASSERT_EQ(sh(0, QEL_BINARY_DIR "/bin/make-package --version 3.1.3.300 --script " QEL_SOURCE_DIR
                    "/sim/packages/rolling-update /tmp/qel-3.1.3.300.tar >/dev/null")
                  .status,
              0);
    // PATH starts with the built binaries, as the script's printed calls name update without a
    // path. The mask 0x5 is binary 101, nodes 0 and 2, and reaches prepare_rolling as 5.
    ExecResult r = sh(0, "PATH=" QEL_BINARY_DIR "/bin:$PATH " + kUpdate + " --file /tmp/qel-3.1.3.300.tar --rolling 0x5");
    EXPECT_EQ(r.status, 0) << both(r);
    size_t at = 0;
    for (const char *step : {"script: update --lib update_event 3.1.3.300\nscript: result 0\n",
                             "script: update --lib append_pr_entry qel-3.1.3.300.tar ", "script: result 0\n",
                             "script: update --lib prepare_rolling 5\nPreparing system inventory for upgrade\n"
                             "script: result 0\n",
                             "script: update --lib shutdown_sysmgr 30 31\n", "Finished shutting down sysmgr.\n"
                             "script: result 0\n", "\nUpdate successful.\n"}) {
        at = r.out.find(step, at);
        ASSERT_NE(at, std::string::npos) << step << "\n" << both(r);
    }
    // The event, the history record and the expedition mask.
    auto announced = [](const std::string &events) {
        // The at++ in the loop moves the next search past the start of the hit; without it the
        // same event would be found forever.
        int n = 0;
        const std::string text = "text Applying QEL software version 3.1.3.300\n";
        for (size_t at = 0; (at = events.find(text, at)) != std::string::npos; at++)
            n++;
        return n;
    };
    // The count has to rise by exactly one, so an equal event from before cannot pass for this one
    // and a doubled event fails.
    EXPECT_EQ(announced(cluster().show("events 0")), announced(events_before) + 1);
    std::string history = cluster().show("repo update_history");
    // The dump shows a null at the end of a stored string as a backslash and a zero, which the
    // doubled backslash in this literal matches.
    EXPECT_NE(history.find("\"qel-3.1.3.300.tar\\0\""), std::string::npos) << history;
    EXPECT_NE(history.find("= \"3.1.3.300\\0\""), std::string::npos) << history;
    EXPECT_NE(cluster().show("expedition").find("expedition_mask 0x5\n"), std::string::npos);
    // The shutdown call, and the inventory on exactly the expedition nodes.
    std::string added = calls().substr(calls_before.size());
    size_t shutdown = added.find("MC_NODESHUTDOWN");
    ASSERT_NE(shutdown, std::string::npos) << added;
    EXPECT_NE(added.find("is_update=1 nd_switch_root=0 ndid=255 toc_ver=31 type=2", shutdown), std::string::npos)
        << added;
    for (int n : {0, 2})
        EXPECT_EQ(sh(n, "cat /altroot/present_vluns").out, kInventory) << "node " << n;
    for (int n : {1, 3})
        EXPECT_NE(sh(n, "test -e /altroot/present_vluns").status, 0) << "node " << n;
    clear_inventories();
}

ExecResult dumpvluns(int node, const std::string &mask)
{
    return cluster().exec(node, {kUpdate, "--dumpvluns", mask});
}

TEST(UpdateCluster, InventoryByteForByteOnExactlyTheExpeditionNodes)
{
    clear_inventories();
    // Links planted at the file's names on this node and on a target node.
    sh(2, "echo keep > /tmp/victim && ln -s /tmp/victim /tmp/present_vluns");
    // If update wrote through a link, the inventory would land in /tmp/victim. The link on node 2
    // sits at the local file and the one on node 0 at the copied file, so both writes are covered.
    sh(0, "echo keep > /tmp/victim && ln -s /tmp/victim /altroot/present_vluns");

    ExecResult r = dumpvluns(2, "0x5");
    ASSERT_EQ(r.status, 0) << both(r);
    EXPECT_NE(r.out.find("Preparing system inventory for upgrade"), std::string::npos);

    // stat does not follow links here, so a regular file of mode 600 means that the link was
    // replaced and not written through.
    ExecResult local = sh(2, "stat -c %a:%F /tmp/present_vluns && cat /tmp/present_vluns");
    EXPECT_EQ(local.out, std::string("600:regular file\n") + kInventory);
    for (int n : {0, 2}) {
        ExecResult copy = sh(n, "stat -c %a:%F /altroot/present_vluns && cat /altroot/present_vluns");
        EXPECT_EQ(copy.out, std::string("600:regular file\n") + kInventory) << "node " << n;
        EXPECT_EQ(sh(n, "cat /tmp/victim 2>/dev/null").out, n == 0 || n == 2 ? "keep\n" : "") << "node " << n;
    }
    for (int n : {1, 3})
        EXPECT_NE(sh(n, "test -e /altroot/present_vluns").status, 0) << "node " << n;
    clear_inventories();
}

TEST(UpdateCluster, InventoryWithoutExportsInTheGroup)
{
    clear_inventories();
    // The mask 0x2 covers node 1 alone. With no exports of its own in the fixture, what remains
    // after the disks is its iSCSI port and the default export line.
    ExecResult r = dumpvluns(1, "0x2");
    ASSERT_EQ(r.status, 0) << both(r);
    std::string file = sh(1, "cat /altroot/present_vluns").out;
    EXPECT_EQ(file.substr(file.find("ISCSI")),
              "ISCSI HBA PORT=1:3:1 TPGT=31 IPADDR=10.0.1.21 NETMASK=255.255.255.0 GW=10.0.1.1 TCPPORT=3260 "
              "MTU=1500 DHCP=0 ISNS=0.0.0.0 ISNSPORT=3205 ISCSINAME=\"iqn.2000-05.com.qel:node1\"\n"
              "EXPORT HWWN=0x0000000000000000 VWWN=0000000000000000 LUN=0    PPARAMS=0000000000000000 "
              "PORT=0:0:0 HOST=\"default\" VV=\"default\" HPERSONA=4 \n");
    clear_inventories();
}

TEST(UpdateCluster, InventoryFailuresStopWithStatus25)
{
    // A value such as 17:no disks|off makes the named call fail with error 17 and that text until
    // off undoes it, and the text has to come out in the message. Unlike the install, which goes
    // on with the system manager down, the inventory cannot be made without it.
    struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string message;
    } cases[] = {
        {"disks", {{"sysmgr.fail.MCPD_SHOW", "17:no disks|off"}}, "Failure on MCPD_SHOW listing the disks: no disks"},
        {"personas", {{"sysmgr.fail.MCHO_SHOWPERS", "17:no personas|off"}},
         "Failure on MCHO_SHOWPERS getting default host persona: no personas"},
        {"exports", {{"sysmgr.fail.MCVL_SHOW", "17:no exports|off"}},
         "Determination of current exports failed: no exports"},
        {"volumes", {{"sysmgr.fail.MCVV_SHOW", "17:no volumes|off"}}, "Determination of VV wwn failed: no volumes"},
        {"system manager down", {{"sysmgr", "down|up"}}, "sysmgr must be running properly to do a rolling upgrade."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s(c.settings);
        ExecResult r = dumpvluns(0, "0x5");
        EXPECT_EQ(r.status, 25) << both(r);
        EXPECT_NE(both(r).find(c.message + "\nUpdate failed."), std::string::npos) << both(r);
    }
    clear_inventories();
}

TEST(UpdateCluster, InventoryCopyFailureStops)
{
    // With bind the remount changes this one mount point on node 3, not the file system beneath
    // it. 0x9 is binary 1001, nodes 0 and 3, so the copy to node 3 is the one that fails.
    sh(3, "mount -o remount,ro,bind /altroot");
    ExecResult r = dumpvluns(0, "0x9");
    // Made writable again before the checks, since later tests share the cluster and remove files
    // there.
    sh(3, "mount -o remount,rw,bind /altroot");
    EXPECT_EQ(r.status, 25) << both(r);
    EXPECT_NE(both(r).find("Unable to prepare node 3 to present temporary vluns.\n"), std::string::npos) << both(r);
    clear_inventories();
}

TEST(UpdateCluster, PortParametersFailureWritesZeroAndGoesOn)
{
    Settings s(Set{{"kmod.port_params_fail.2:2:1", "8|0"}});
    ExecResult r = dumpvluns(2, "0x5");
    EXPECT_EQ(r.status, 0) << both(r);
    EXPECT_NE(both(r).find("Unable to get port params on port 2:2:1 --     Opcode"), std::string::npos) << both(r);
    std::string file = sh(2, "cat /tmp/present_vluns").out;
    // LUN 4 on port 2:2:1 has 2000000000020201 in kInventory and gets zeros here, while LUN 10 on
    // port 0:2:1 keeps its value: an unreadable port costs its own parameters, not the inventory.
    EXPECT_NE(file.find("LUN=4    PPARAMS=0000000000000000 PORT=2:2:1"), std::string::npos) << file;
    EXPECT_NE(file.find("LUN=10   PPARAMS=0000000000001234"), std::string::npos) << file;
    clear_inventories();
}

TEST(UpdateCluster, DumpvlunsWithoutMaskIsRefused)
{
    ExecResult r = cluster().exec(0, {kUpdate, "--dumpvluns"});
    // A missing mask is an option error with 7, not the 25 of an inventory that failed.
    EXPECT_EQ(r.status, 7) << both(r);
    EXPECT_NE(both(r).find("Error: Invalid nodemask"), std::string::npos) << both(r);
}

} // namespace
