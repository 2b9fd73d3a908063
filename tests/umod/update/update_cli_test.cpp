// The command line of update: options, start-up checks, exit statuses.
#include "node_view.h"
#include "update.h"

#include <gtest/gtest.h>

#include <random>

using updtest::NodeView;
using updtest::RunOptions;

namespace {

// Ends the output of an unknown option and of the start-up refusals. A bad nodemask or a second
// --file exits without it, so the expected texts add it case by case.
const std::string failed = "Update failed.\n\n";

std::string invalid(const std::string &arg)
{
    return "Invalid parameter: " + arg + "\n\n" + update_help + "\n" + failed;
}

struct ExitCase {
    std::vector<std::string> args;
    int status;
    std::string out; // the whole standard output
};

// GoogleTest builds a new fixture object for each test; the runs inside one test share node, with
// the log and files they leave.
class UpdateCli : public ::testing::Test {
protected:
    NodeView node;
};

TEST_F(UpdateCli, OptionExitsPrintTheirTextAndStatus)
{
    // The first option that ends the run decides: --help before --bogus exits with 0, --bogus
    // before --help with 9. A nodemask is refused at both ends, 0 as well as 256, and a missing
    // one is reported as (none).
    const std::vector<ExitCase> cases = {
        {{"--help"}, 0, std::string(update_help) + update_check_help + "\n"},
        {{"-h"}, 0, std::string(update_help) + update_check_help + "\n"},
        {{"--libhelp"}, 0, std::string(update_libhelp) + "\n"},
        {{"--help", "--bogus"}, 0, std::string(update_help) + update_check_help + "\n"},
        {{"--bogus", "--help"}, 9, invalid("--bogus")},
        {{"--version"}, 0, "QEL version 3.1.3.258\n"},
        {{"--file"}, 6, "Error: --file requires a filename.\n"},
        {{"--file", "a", "--file", "b"}, 8, "Error: Only one update source may be specified.\n"},
        {{"--verify"}, 7, "update --verify no longer supported\n\n"},
        {{"--rolling", "256"}, 7, "Error: Invalid nodemask 256.\n"},
        {{"--rolling", "0"}, 7, "Error: Invalid nodemask 0.\n"},
        {{"--rolling", "-1"}, 7, "Error: Invalid nodemask -1.\n"},
        {{"--rolling"}, 7, "Error: Invalid nodemask (none).\n"},
        {{"--dumpvluns"}, 7, "Error: Invalid nodemask (none).\n"},
        // The view has no control device: every library operation is refused.
        {{"--lib", "ioctl_version"}, 1, "Could not open /dev/qel - update --lib functions unavailable\n"},
        {{"--lib", "shutdown_node", "1", "2"}, 1, "Could not open /dev/qel - update --lib functions unavailable\n"},
    };
    for (const ExitCase &c : cases) {
        auto r = node.update(c.args);
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
    }
    // --version leaves no log behind; --help is logged with its header.
    EXPECT_NE(node.read("/var/log/qel/update_wrapper").find("Options to update:"), std::string::npos);
    // The log is read after the loop, so it must still hold the text of the earlier runs, the
    // --version run among them.
    EXPECT_EQ(node.read("/var/log/qel/update_wrapper").find("QEL version"), std::string::npos);
}

TEST_F(UpdateCli, StartUpChecksRefuseWithFailureNotice)
{
    // The mask 0x3 is valid by itself, which leaves the pairing of --revert with --rolling as the
    // reason for the last refusal.
    const std::vector<ExitCase> cases = {
        {{}, 7, "Error: You must specify a source.\n" + failed},
        {{"--nosysmgr"}, 7, "Error: You must specify a source.\n" + failed},
        {{"--file", "/tmp/x", "--revert"}, 7,
         "Error: You cannot specify a source and --revert.\n" + failed},
        {{"--revert", "--check-rolling-type"}, 7,
         "Error: Revert not currently supported with rolling upgrades.\n\n" + failed},
        {{"--revert", "--rolling", "0x3"}, 7,
         "Error: Revert not currently supported with rolling upgrades.\n\n" + failed},
    };
    for (const ExitCase &c : cases) {
        auto r = node.update(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }

    // An empty file is enough, as its presence blocks the update. /tmp/x is not created in this
    // test, yet the status is 7 and not the 4 of an unreadable package, so the block comes before
    // the package is opened.
    node.write("/etc/noupdate", "");
    auto r = node.update({"--nosysmgr", "--file", "/tmp/x"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "Error: Cannot update when /etc/noupdate present.\n" + failed);
}

TEST_F(UpdateCli, RevertRefusedDuringOnlineUpgrade)
{
    // The && starts the revert only once the marker exists. The expected text has no failure
    // notice, unlike the --revert refusals in the test above.
    std::string cmd = "touch /online_old && " + NodeView::update_binary() + " --revert";
    auto r = node.sh(cmd);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "A revert cannot be performed while an online upgrade is in progress.\n");
}

TEST_F(UpdateCli, NonRootIsRefusedAfterTheOptionChecks)
{
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                  NodeView::update_binary();
    // A source is given, so the missing-source refusal with status 7 cannot be what stops this
    // run.
    auto r = node.sh(as_nobody + " --nosysmgr --file /tmp/x");
    EXPECT_EQ(r.status, 23);
    // The user's run logs into a fallback file of its own.
    EXPECT_EQ(r.out, "You must be root to run update.\n" + failed);
    // The option exits come first, also for a user who is not root.
    r = node.sh(as_nobody + " --file a --file b");
    EXPECT_EQ(r.status, 8);
}

TEST_F(UpdateCli, OptionsArePassedToTheScriptInOrder)
{
    std::string pkg = node.make_package("p.tar");
    // The script does not get the command line as typed: --quiet is dropped with a notice,
    // --debug-script becomes --set-x, and --file with its package name is left out. A repeated
    // --noreboot is passed on twice.
    auto r = node.update({"--quiet", "--noreboot", "--noreboot", "--rolling", "0x3",
                          "--debug-script", "--wait", "--initial", "--retain-root", "--preload",
                          "--nosysmgr", "--local", "--file", pkg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Ignoring deprecated option --quiet\n\n"), std::string::npos);
    EXPECT_NE(r.out.find("options: --noreboot --noreboot --rolling 0x3 --set-x --wait --initial "
                         "--retain-root --preload --nosysmgr --local\n"),
              std::string::npos)
        << r.out;
    // --initial suppresses the warnings about --local and --nosysmgr.
    EXPECT_EQ(r.out.find("option is unsafe"), std::string::npos);
}

TEST_F(UpdateCli, ScriptArgumentVectorIsBounded)
{
    std::string pkg = node.make_package("p.tar");
    const std::string too_many = "Error: Too many options for the update script.\n" + failed;
    // 61 copies of --wait plus --nosysmgr and --initial make 63 script arguments, one more than
    // fits. --file and the package name are not passed on and do not count.
    std::vector<std::string> args(61, "--wait");
    args.insert(args.end(), {"--nosysmgr", "--initial", "--file", pkg});
    auto r = node.update(args);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, too_many);

    // Index 61 is --nosysmgr, the first entry after the --wait copies, so 61 + 1 is --initial.
    args.erase(args.begin() + 61 + 1); // drop --initial: 62 entries fit
    r = node.update(args);
    EXPECT_EQ(r.status, 0) << r.out;

    args = std::vector<std::string>(61, "--wait");
    // --rolling takes two places, the option and its mask: 61 + 2 + 1 = 64, again past 62.
    args.insert(args.end(), {"--rolling", "3", "--nosysmgr", "--file", pkg});
    r = node.update(args);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, too_many);
}

TEST_F(UpdateCli, LongCommandLineIsCutInTheLogHeader)
{
    std::string longname = "/tmp/" + std::string(3000, 'n');
    auto r = node.update({"--nosysmgr", "--file", longname});
    // A name component of 3000 characters is beyond the 255 that Linux file systems usually allow,
    // so the package cannot be opened and the run ends with 4.
    EXPECT_EQ(r.status, 4);
    std::string log = node.read("/var/log/qel/update_wrapper");
    size_t cmd = log.find("= CMD: ");
    ASSERT_NE(cmd, std::string::npos);
    std::string line = log.substr(cmd, log.find('\n', cmd) - cmd);
    // Lengths are compared, not text: 7 for the marker, 1023 for the cut command and 12 for the
    // tail with a four-character pid, 1042 together.
    EXPECT_EQ(line.size(), std::string("= CMD: ").size() + 1023 + std::string(" pid: 1234 =").size());
}

TEST_F(UpdateCli, WarningsAndConfirmation)
{
    std::string pkg = node.make_package("p.tar");
    auto r = node.update({"--nosysmgr", "--file", pkg});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("The --nosysmgr option is unsafe to use unless you know how it works.\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("Are you sure"), std::string::npos);

    // Leading blanks are skipped and a capital Y counts, as the first two answers show; n and an
    // end of input both give up with status 1.
    struct Answer {
        std::string input;
        int status;
    };
    // Control-D ends the terminal's input before an answer.
    for (const Answer &a :
         std::vector<Answer>{{"  y\n", 0}, {"Yes\n", 0}, {"n\n", 1}, {"\x04", 1}}) {
        RunOptions o;
        o.tty_input = true;
        o.input = a.input;
        r = node.update({"--local", "--file", pkg}, o);
        EXPECT_EQ(r.status, a.status) << "answer '" << a.input << "': " << r.out;
        EXPECT_NE(r.out.find("The --local option is unsafe to use unless you know how it works.\n"
                             "Are you sure you want to use it?\n"),
                  std::string::npos);
    }
    // --cli never asks and joins standard error to standard output.
    RunOptions o;
    o.tty_input = true;
    // The terminal is there but no answer is supplied, so a question would end the run with 1
    // instead of 0.
    r = node.update({"--cli", "--local", "--file", pkg}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("unsafe"), std::string::npos);
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(UpdateCli, SecondInstanceIsRefused)
{
    // The package's script waits until the second update has been tried.
    node.write("/tmp/wait.sh", "#!/bin/sh\nUPDATE_SCRIPT_VERSION=4\necho running > /tmp/started\n"
                               "i=0; while [ ! -e /tmp/release ] && [ $i -lt 600 ]; do\n"
                               "  sleep 0.05; i=$((i+1)); done\nexit 0\n",
               0755);
    std::string pkg = node.make_package("p.tar", "--script " + node.host("/tmp/wait.sh"));
    std::string u = NodeView::update_binary();
    // The first update runs in the background with its output in a file, so r.out holds the second
    // one's text. The shell waits for /tmp/started, tries the second, and only then touches
    // /tmp/release; an earlier release could let the first finish before the second starts. wait
    // $! collects the first one's status.
    auto r = node.sh(u + " --nosysmgr --file " + pkg + " >/tmp/first.out 2>&1 & " +
                     "i=0; while [ ! -e /tmp/started ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; " + u +
                     " --nosysmgr --file " + pkg + "; echo second=$?; touch /tmp/release; wait $!;"
                     " echo first=$?");
    EXPECT_NE(r.out.find("Update is already running on this system.\nUpdate failed.\n\nsecond=1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("first=0"), std::string::npos) << r.out;
}

TEST_F(UpdateCli, RandomOptionListsEndWithADocumentedStatus)
{
    std::string pkg = node.make_package("p.tar");
    // Valid options mix with awkward words: 300 is too large for a nodemask, %s%n matters if a
    // word is ever used as a printf format, and the 2000-character word strains buffers of fixed
    // size.
    const std::vector<std::string> words = {
        "--help", "--libhelp", "--file", pkg, "--revert", "--local", "--noreboot", "--initial",
        "--getversion", "--nosysmgr", "--retain-root", "--preload", "--cli", "--verify",
        "--rolling", "0x3", "300", "--check-rolling-type", "--debug-script",
        "--wait", "--lib", "-q", "--quiet", "-d", "", "-", "--", "%s%n", "/tmp",
        std::string(2000, 'x'), "--file=" + pkg};
    const std::vector<int> documented = {0, 1, 4, 6, 7, 8, 9, 23, 25};
    // The standard defines the output of mt19937, so the fixed seed draws the same words on each
    // run and a failure can be repeated.
    std::mt19937 rng(4242);
    for (int round = 0; round < 40; round++) {
        // The system connection needs a simulated device; this view has none.
        std::vector<std::string> args{"--nosysmgr"};
        // Between 0 and 7 words are added. With 0, --nosysmgr stands alone and the run ends with 7
        // for the missing source.
        int n = (int)(rng() % 8);
        for (int k = 0; k < n; k++)
            args.push_back(words[rng() % words.size()]);
        auto r = node.update(args);
        std::string shown;
        for (const auto &a : args)
            shown += "'" + a.substr(0, 40) + "' ";
        EXPECT_NE(std::find(documented.begin(), documented.end(), r.status), documented.end())
            << "status " << r.status << " for " << shown << "\n" << r.err;
    }
}

} // namespace
