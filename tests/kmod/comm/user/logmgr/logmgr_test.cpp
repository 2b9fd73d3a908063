// Log rollover: generations, the fresh file on descriptors 1 and 2, start-up
// handling, and the checks that need a node (free space, kernel setting,
// watching thread).
#include "qel_logmgr.h"
#include "sim_cluster.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

std::string slurp(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, so tests that care about absence ask
    // exists() instead.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const std::string &path, const std::string &text)
{
    // Replaces any earlier content. The temporary stream is closed at the end of the statement, so
    // the text is in the file before the next call looks at it.
    std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string &path)
{
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs fn in a child whose standard output and error are the file `log`,
// as in a program that writes its log that way. Returns fn's result.
int as_logging_child(const std::string &log, const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Append mode keeps text that a test has already put into the log: the child's writes go
        // to the end instead of over the start.
        int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        // _exit ends the child without running the test program's exit handlers or flushing stdio
        // buffers copied by fork. Only the low eight bits of the result reach the parent.
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal gives 100 plus the signal number, for example 111 for signal 11,
    // which cannot be mistaken for the 0 or 1 the tests expect.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

class LogRollover : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/logmgr-test.XXXXXX";
        // mkdtemp replaces the X's in the array itself, so the array holds the real directory name
        // afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        name = dir + "/prog.log";
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir, name;
};

// With three generations kept, .2 is dropped, .1 becomes .2, .0 becomes .1 and the log becomes .0.
// The two writes after the rollover show where descriptors 1 and 2 lead by then.
TEST_F(LogRollover, CurrentFileBecomesGenerationZeroAndOutputMovesOn)
{
    put(name, "old\n");
    put(name + ".0", "gen0\n");
    put(name + ".1", "gen1\n");
    put(name + ".2", "oldest\n");
    int r = as_logging_child(name, [&] {
        int ok = logmgr_rollover_logfile(name.c_str(), 3, 1);
        (void)!write(1, "after-out\n", 10);
        (void)!write(2, "after-err\n", 10);
        return ok;
    });
    EXPECT_EQ(r, 1);
    // Only the start is compared, because the rollover adds its own closing message to the old log
    // before moving on.
    EXPECT_EQ(slurp(name + ".0").substr(0, 4), "old\n");
    EXPECT_NE(slurp(name + ".0").find("LOGFILEMGR: Rolling log, starting new file.\n"),
              std::string::npos);
    EXPECT_EQ(slurp(name + ".1"), "gen0\n");
    EXPECT_EQ(slurp(name + ".2"), "gen1\n");
    EXPECT_FALSE(exists(name + ".3"));
    EXPECT_FALSE(exists(name + ".rollover"));
    std::string fresh = slurp(name);
    EXPECT_NE(fresh.find(" LOGFILEMGR: The program started at "), std::string::npos) << fresh;
    // Both writes must follow the banner directly and in order, which proves that standard output
    // and standard error were both switched to the fresh file.
    EXPECT_NE(fresh.find(" in release format\n\n\n\nafter-out\nafter-err\n"), std::string::npos)
        << fresh;
}

// The child's output starts out in another file and the named log does not exist. The rollover
// still succeeds and moves the output to the name, but there is nothing to turn into generation 0.
TEST_F(LogRollover, MissingLogIsReplacedByTheFreshFile)
{
    std::string other = dir + "/stdout";
    int r = as_logging_child(other, [&] {
        int ok = logmgr_rollover_logfile(name.c_str(), 10, 0);
        (void)!write(1, "x\n", 2);
        return ok;
    });
    EXPECT_EQ(r, 1);
    std::string fresh = slurp(name);
    EXPECT_EQ(fresh.substr(fresh.size() - 2), "x\n");
    EXPECT_FALSE(exists(name + ".0"));
}

TEST_F(LogRollover, CurrentLogIsNeverOverwrittenWhenItCannotMove)
{
    put(name, "precious\n");
    // A directory that is not empty cannot be replaced by the file.
    mkdir((name + ".0").c_str(), 0755);
    put(name + ".0/x", "");
    int r = as_logging_child(dir + "/stdout", [&] {
        int ok = logmgr_rollover_logfile(name.c_str(), 1, 0);
        (void)!write(1, "still here\n", 11);
        return ok;
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(slurp(name), "precious\n");
    // The output stays in the log it was going to, not in a stray fresh file.
    EXPECT_NE(slurp(dir + "/stdout").find("still here\n"), std::string::npos);
    EXPECT_FALSE(exists(name + ".rollover"));

    r = as_logging_child(dir + "/stdout",
                         [&] { return logmgr_rollover_regfile(name.c_str(), 1, 0644); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(slurp(name), "precious\n");
}

TEST_F(LogRollover, RegularFileGetsAnEmptySuccessor)
{
    put(name, "content\n");
    put(name + ".0", "gen0\n");
    // Called in the test process itself: this variant gets its result from files alone and has no
    // output descriptors to switch.
    EXPECT_EQ(logmgr_rollover_regfile(name.c_str(), 2, 0600), 1);
    EXPECT_EQ(slurp(name + ".0"), "content\n");
    EXPECT_EQ(slurp(name + ".1"), "gen0\n");
    EXPECT_EQ(slurp(name), "");
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogRollover, LauncherSetsEnvironmentAndStartBanner)
{
    put(name, std::string(5000, 'z'));
    char *env[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    // Start index 1 leaves env[0] alone. The two settings go to slots 1 and 2, and the result, 3,
    // is the next free slot.
    int next = logmgr_initenv_rolloverlogfile(env, name.c_str(), "tclrun", 8192, 1, "node2");
    EXPECT_EQ(next, 3);
    EXPECT_STREQ(env[1], ("QEL_LOGFNAME_ENV=" + name).c_str());
    EXPECT_STREQ(env[2], "QEL_LOGFSIZE_ENV=8192");
    // 5000 bytes is above the limit less its 40960 bytes of room.
    EXPECT_EQ(slurp(name + ".0"), std::string(5000, 'z'));
    std::string banner = slurp(name);
    std::string bar(80, '=');
    // Five newlines, then 80 equals signs and their newline: 5 + 81 = 86 characters.
    EXPECT_EQ(banner.substr(0, 5 + 81), "\n\n\n\n\n" + bar + "\n");
    // The program name is padded to a field of 54 characters. "tclrun" takes 6, so 48 spaces
    // follow it.
    EXPECT_NE(banner.find("= LOGFILEMGR: tclrun" + std::string(54 - 6, ' ') + "\n" + bar +
                          "\n\n\n\n\nNode: node2, 3.1.3.258 by: "),
              std::string::npos)
        << banner;
    // The closing text has 18 characters and four newlines, 22 in all.
    EXPECT_EQ(banner.substr(banner.size() - 22), " in release format\n\n\n\n");
    // Both strings are on the heap and belong to the caller, while env itself is a local array.
    free(env[1]);
    free(env[2]);
}

TEST(LogWatcher, NotStartedWithoutEnvironment)
{
    // The variable may have been inherited from the shell that started the tests, so it is cleared
    // first.
    unsetenv(QEL_LOGFNAME_ENV);
    testing::internal::CaptureStdout();
    logmgr_spawn_monitorthread("prog", 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("LOGFILEMGR: Env QEL_LOGFNAME_ENV not set when prog was started up. prog was "
                       "probably started up manually. Log manager thread not started ...\n"),
              std::string::npos)
        << out;
}

// ---- Inside a simulated node: /common/log, the kernel setting, the thread.

qelsim::testing::SimCluster &cluster()
{
    // Built at the first call and then shared by the node tests in this program, so settings made
    // by one test are still there for the next.
    static qelsim::testing::SimCluster c(0x3);
    return c;
}

const std::string node_log = "/var/log/qel/prog";

// Clears the log and all its generations. With empty content no log file is made at all, which
// differs from a log of zero bytes.
void prepare_node_log(const std::string &content)
{
    (void)!system("mkdir -p /common/log /var/log/qel && rm -f /var/log/qel/prog*");
    if (!content.empty())
        put(node_log, content);
}

TEST(LogRolloverInNode, GenerationsFollowTheKernelSetting)
{
    // The test body runs in two roles. Outside a node it changes the setting and starts this same
    // test in node 1 for each value; inside the node it does the actual checks.
    if (!qelsim::testing::inside_node()) {
        for (const char *n : {"12", "5", "100"}) {
            ASSERT_EQ(cluster().set("kmod.num_log_files", n), "");
            auto r = qelsim::testing::run_current_test_in_node(cluster(), 1);
            ASSERT_EQ(r.status, 0) << "num_log_files " << n << ":\n" << r.out << r.err;
        }
        return;
    }
    ASSERT_EQ(sc_open_try(), 1);
    int keep = kern_query_num_logfiles();
    ASSERT_TRUE(keep == 12 || keep == 10) << keep; // 5 and 100 are out of range
    // 5 << 20 is 5242880 bytes, above the limit of 0x400000, which is 4194304.
    prepare_node_log(std::string(5 << 20, 'a'));
    for (int i = 0; i < 12; i++)
        put(node_log + "." + std::to_string(i), "g" + std::to_string(i));
    int r = as_logging_child(node_log, [] {
        return logmgr_check_logrollover(node_log.c_str(), 0, 0x400000);
    });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(slurp(node_log + ".0").substr(0, 5 << 20), std::string(5 << 20, 'a'));
    // Every generation moves up by one. With 12 kept, .11 ends up holding "g10"; with 10 kept, .9
    // holds "g8".
    EXPECT_EQ(slurp(node_log + "." + std::to_string(keep - 1)), "g" + std::to_string(keep - 2));
    if (keep == 10) {
        EXPECT_EQ(slurp(node_log + ".10"), "g10"); // beyond the generations kept: untouched
    }
    // A small log stays as it is.
    put(node_log, "small");
    r = as_logging_child(node_log, [] {
        return logmgr_check_logrollover(node_log.c_str(), 0, 0x400000);
    });
    EXPECT_EQ(r, 0);
}

TEST(LogRolloverInNode, ShortOfSpaceRollsEvenASmallLog)
{
    // The mount has 256 KiB and the fill file takes 40 * 4 = 160 KiB, so at most 96 KiB are left
    // for the space check to find.
    QELSIM_IN_NODE(cluster(), 0);
    (void)!system("mkdir -p /common/log && mount -t tmpfs -o size=256k tmpfs /common/log && "
                  "dd if=/dev/zero of=/common/log/fill bs=4k count=40 2>/dev/null");
    prepare_node_log("");
    ASSERT_EQ(sc_open_try(), 1);
    const int keep = kern_query_num_logfiles();
    const std::string oldest = node_log + "." + std::to_string(keep - 1);
    put(oldest, "oldest");
    // An empty log is left alone, but the oldest generation is deleted.
    put(node_log, "");
    // The result says whether the log was rolled, not whether anything was deleted, so it is 0
    // here although the oldest generation goes.
    EXPECT_EQ(as_logging_child(node_log, [] {
                  return logmgr_check_logrollover(node_log.c_str(), 0, 0x400000);
              }),
              0);
    EXPECT_FALSE(exists(oldest));
    put(node_log, "tiny");
    EXPECT_EQ(as_logging_child(node_log, [] {
                  return logmgr_check_logrollover(node_log.c_str(), 0, 0x400000);
              }),
              1);
    EXPECT_EQ(slurp(node_log + ".0").substr(0, 4), "tiny");
    (void)!system("umount /common/log");
}

TEST(LogRolloverInNode, WatcherThreadRollsOverTheLog)
{
    QELSIM_IN_NODE(cluster(), 0);
    prepare_node_log("");
    int r = as_logging_child(node_log, [] {
        setenv(QEL_LOGFNAME_ENV, node_log.c_str(), 1);
        setenv(QEL_LOGFSIZE_ENV, "1000", 1);
        // Set before the thread is started, so that the watcher works with the short interval from
        // its first round.
        logmgr_monitor_interval = 1;
        logmgr_spawn_monitorthread("prog", 0);
        // Write until the watcher has moved the log; give up after 60 s.
        for (int i = 0; i < 600; i++) {
            (void)!write(1, std::string(100, 'w').append("\n").c_str(), 101);
            // The appearance of generation 0 is the sign that the watcher has acted. The child
            // writes straight to descriptor 1, so its output follows when the descriptor is
            // switched.
            if (exists(node_log + ".0"))
                return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 1;
    });
    EXPECT_EQ(r, 0);
    EXPECT_NE(slurp(node_log).find(" LOGFILEMGR: The program started at "), std::string::npos);
}

} // namespace
