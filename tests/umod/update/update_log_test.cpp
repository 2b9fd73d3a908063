// The update log: header, entries, closing block, fallback and no log.
#include "node_view.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using updtest::NodeView;

namespace {

// Runs the update program on a simulated node and checks what it leaves in its log files, its exit
// status and its screen output. Each test gets a fresh fixture with its own node and package, so
// no log carries over between tests, though runs inside one test share the node and see each
// other's files. Node paths go through the node's own read, write and exists calls, or through
// host() where a plain system call needs the real location.
const char log_path[] = "/var/log/qel/update_wrapper";
const char fallback_path[] = "/tmp/update.log";

class UpdateLog : public ::testing::Test {
protected:
    NodeView node;
    // Must stay declared after node: members are initialised in declaration order, and this
    // initialiser calls node.
    std::string pkg = node.make_package("p.tar");
};

TEST_F(UpdateLog, RunWritesHeaderEntriesAndClosingBlock)
{
    auto r = node.update({"--nosysmgr", "--file", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string log = node.read(log_path);
    const std::string bar80(80, '='), bar40(40, '=');
    // Spliced unescaped into the header pattern below, so a dot in a path matches any character
    // there.
    const std::string cmd = NodeView::update_binary() + " --nosysmgr --file " + pkg;
    std::regex header("^\n\n\n\n\n" + bar80 + "\n= CMD: " + cmd +
                      " +pid: +[0-9]+ =\n" + bar80 +
                      "\n\n3\\.1\\.3\\.258 by: [^ ]+ in release format\n\n"
                      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC Start: " + cmd + "\n");
    EXPECT_TRUE(std::regex_search(log, header)) << log.substr(0, 600);
    EXPECT_NE(log.find(" UTC Extracting...\n"), std::string::npos);
    EXPECT_NE(log.find(" UTC tar *  : /bin/tar -xf /dev/stdin --directory /common/tmp \n"), std::string::npos);
    EXPECT_NE(log.find(" UTC tar ***: Succeeded with status: 0\n"), std::string::npos);
    EXPECT_NE(log.find(" UTC \nUpdate successful.\n\n"), std::string::npos);
    // A dot does not match a newline in this regex grammar, so each .* covers only the start of
    // one line, and the final $ requires the block to end the log.
    std::regex closing(" UTC " + bar40 + "\n.* UTC = update ending pid: +[0-9]+             =\n"
                       ".* UTC " + bar40 + "\n$");
    EXPECT_TRUE(std::regex_search(log, closing)) << log.substr(log.size() - 300);
}

// A log over 4 MiB is rolled over at start-up: the old one keeps its content
// and the entries of this run, while what the run prints to its screen goes
// into the fresh log. A small log is left as it is.
TEST_F(UpdateLog, BigLogRollsOverAndTheScreenMovesIntoTheFreshLog)
{
    const std::string screen = "\nCould not read file /tmp/missing\n";
    struct Case {
        size_t size;
        // 1024 bytes stays under the 4 MiB limit (4194304), while 5 MiB (5242880) exceeds it.
        bool rolled;
    } cases[] = {{1024, false}, {5 * 1024 * 1024, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string old_text(c.size, 'x');
        node.write(log_path, old_text);
        // Both cases use one node, so both files are reset each time; a .0 file that is still
        // empty afterwards shows that nothing was rolled.
        node.write(std::string(log_path) + ".0", "");
        auto r = node.update({"--nosysmgr", "--file", "/tmp/missing"});
        EXPECT_EQ(r.status, 4) << r.out;
        std::string fresh = node.read(log_path), previous = node.read(std::string(log_path) + ".0");
        if (!c.rolled) {
            EXPECT_TRUE(previous.empty()) << previous.size() << " bytes rolled over";
            // Only the prefix is compared, because this run appends its own entries after the old
            // text.
            EXPECT_EQ(fresh.compare(0, c.size, old_text), 0);
            EXPECT_NE(r.out.find(screen), std::string::npos) << r.out;
            continue;
        }
        EXPECT_NE(r.out.find("LOGFILEMGR: Rolling log, starting new file.\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(screen), std::string::npos) << r.out;
        EXPECT_LT(fresh.size(), 4096u) << "the fresh log starts empty";
        EXPECT_NE(fresh.find(screen), std::string::npos) << fresh;
        EXPECT_EQ(fresh.find("= CMD: "), std::string::npos) << "the log stream stays on the old file";
        EXPECT_EQ(previous.compare(0, c.size, old_text), 0) << "the old content moved to .0";
        // The search starts at c.size, just past the old text, so a hit proves the header was
        // appended after it.
        EXPECT_NE(previous.find("= CMD: ", c.size), std::string::npos) << "the header of this run";
        EXPECT_NE(previous.find(" UTC Update failed.\n", c.size), std::string::npos);
    }
}

TEST_F(UpdateLog, FailureNoticeLeavesAnEmptyLineAndRunsAppend)
{
    node.update({"--nosysmgr", "--file", "/tmp/missing"});
    node.update({"--nosysmgr", "--file", "/tmp/missing"});
    std::string log = node.read(log_path);
    EXPECT_NE(log.find(" UTC Update failed.\n\n"), std::string::npos);
    size_t first = log.find("= CMD: ");
    // If no header exists, first is npos and first + 1 wraps to 0; the search then fails again and
    // so does the check.
    EXPECT_NE(log.find("= CMD: ", first + 1), std::string::npos) << "second run not appended";
}

TEST_F(UpdateLog, RunsWithoutLogOptionsWriteNoEntries)
{
    for (auto args : std::vector<std::vector<std::string>>{
             {"--getversion", "--nosysmgr", "--file", pkg},
             {"--check-rolling-type", "--nosysmgr", "--file", pkg}}) {
        auto r = node.update(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.out.find("Package version: ") != std::string::npos ||
                    r.out.find("Rolling upgrade type: ") != std::string::npos)
            << r.out;
        // Checked after each run, so a log left by the first option set is not blamed on the
        // second.
        EXPECT_FALSE(node.exists(log_path));
        EXPECT_FALSE(node.exists(fallback_path));
    }
}

TEST_F(UpdateLog, FallsBackToTmpThenRunsWithoutLog)
{
    // A directory in place of the log file cannot be opened for appending.
    mkdir(node.host(log_path).c_str(), 0755);
    auto r = node.update({"--nosysmgr", "--file", pkg});
    EXPECT_EQ(r.status, 0);
    std::string log = node.read(fallback_path);
    EXPECT_NE(log.find("Start: "), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(node.host(fallback_path).c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Links and other users' files planted at the fallback path are covered
    // with the other hostile cases.

    // With no fallback either, the run goes on without a log.
    unlink(node.host(fallback_path).c_str());
    // The log path is still a directory from above, so now neither location can be opened as a
    // file. The unlink has to come first, since mkdir fails on an existing name.
    mkdir(node.host(fallback_path).c_str(), 0755);
    // A file inside keeps the directory from being removed by a plain rmdir.
    node.write(std::string(fallback_path) + "/keep", "");
    r = node.update({"--nosysmgr", "--file", pkg});
    EXPECT_EQ(r.status, 0);
    // Searching backwards from position 0 can match only at the very start, so the notice must be
    // the first thing printed.
    EXPECT_EQ(r.out.rfind("Unable to create log file (reason 39); proceeding without logging.\n", 0), 0u)
        << r.out.substr(0, 200);
    EXPECT_NE(r.out.find("Update successful."), std::string::npos);
}

} // namespace
