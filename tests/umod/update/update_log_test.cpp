// The update log: header, entries, closing block, fallback and no log.
#include "node_view.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using updtest::NodeView;

namespace {

const char log_path[] = "/var/log/qel/update_wrapper";
const char fallback_path[] = "/tmp/update.log";

class UpdateLog : public ::testing::Test {
protected:
    NodeView node;
    std::string pkg = node.make_package("p.tar");
};

TEST_F(UpdateLog, RunWritesHeaderEntriesAndClosingBlock)
{
    auto r = node.update({"--nosysmgr", "--file", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string log = node.read(log_path);
    const std::string bar80(80, '='), bar40(40, '=');
    const std::string cmd = NodeView::update_binary() + " --nosysmgr --file " + pkg;
    std::regex header("^\n\n\n\n\n" + bar80 + "\n= CMD: " + cmd +
                      " +pid: +[0-9]+ =\n" + bar80 +
                      "\n\n3\\.1\\.3\\.258 by: [^ ]+ in release format\n\n"
                      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC Start: " + cmd + "\n");
    EXPECT_TRUE(std::regex_search(log, header)) << log.substr(0, 600);
    EXPECT_NE(log.find(" UTC Extracting...\n"), std::string::npos);
    EXPECT_NE(log.find(" UTC tar *  : /bin/tar -xf " + pkg + " --directory /common/tmp \n"),
              std::string::npos);
    EXPECT_NE(log.find(" UTC tar ***: Succeeded with status: 0\n"), std::string::npos);
    EXPECT_NE(log.find(" UTC \nUpdate successful.\n\n"), std::string::npos);
    std::regex closing(" UTC " + bar40 + "\n.* UTC = update ending pid: +[0-9]+             =\n"
                       ".* UTC " + bar40 + "\n$");
    EXPECT_TRUE(std::regex_search(log, closing)) << log.substr(log.size() - 300);
}

TEST_F(UpdateLog, FailureNoticeLeavesAnEmptyLineAndRunsAppend)
{
    node.update({"--nosysmgr", "--file", "/tmp/missing"});
    node.update({"--nosysmgr", "--file", "/tmp/missing"});
    std::string log = node.read(log_path);
    EXPECT_NE(log.find(" UTC Update failed.\n\n"), std::string::npos);
    size_t first = log.find("= CMD: ");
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
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link in /tmp, or a file someone else owns, is not written to.
    struct Case {
        const char *what;
        int errnum;
    };
    for (const Case &c : {Case{"link", 40}, Case{"foreign", 1}}) {
        unlink(node.host(fallback_path).c_str());
        std::string target = node.host("/tmp/target");
        node.write("/tmp/target", "");
        if (std::string(c.what) == "link") {
            ASSERT_EQ(symlink("/tmp/target", node.host(fallback_path).c_str()), 0);
        } else {
            node.write(fallback_path, "");
            ASSERT_EQ(chown(node.host(fallback_path).c_str(), 65534, 65534), 0);
        }
        r = node.update({"--nosysmgr", "--file", pkg});
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out.rfind("Unable to create log file (reason " + std::to_string(c.errnum) +
                                  "); proceeding without logging.\n",
                              0),
                  0u)
            << c.what << ": " << r.out.substr(0, 200);
        EXPECT_EQ(node.read("/tmp/target"), "") << c.what;
        EXPECT_NE(r.out.find("Update successful."), std::string::npos);
    }
}

} // namespace
