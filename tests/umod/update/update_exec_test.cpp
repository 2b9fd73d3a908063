// The child runner: announcement, output lines, end reports, capture and
// the spinner.
#include "node_view.h"
#include "update.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <sstream>

using updtest::NodeView;

namespace {

const char log_path[] = "/var/log/qel/update_wrapper";
const std::string probe = QEL_BINARY_DIR "/tests/exec_probe";

// The log lines of a runner log without their timestamps.
std::vector<std::string> entries(const std::string &log)
{
    // Cuts each line after its first " UTC ", so "<time> UTC sh *o : hi" becomes "sh *o : hi"; the
    // 5 is the length of that marker. Lines without the marker are dropped, so a test that
    // compares entries does not see them.
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find(" UTC ");
        if (p != std::string::npos)
            out.push_back(line.substr(p + 5));
    }
    return out;
}

// googletest builds a new fixture for each test, so each has its own NodeView. The tests compare
// whole logs and therefore count on starting without entries.
class ChildRunner : public ::testing::Test {
protected:
    NodeView node;

    // Puts the probe's own flags before "--" and the command after it. With {"--join"} and "echo
    // oops >&2" the view runs: exec_probe --join -- /bin/sh -c "echo oops >&2".
    updtest::RunResult run(const std::vector<std::string> &flags, const std::string &shell_cmd)
    {
        std::vector<std::string> argv{probe};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.insert(argv.end(), {"--", "/bin/sh", "-c", shell_cmd});
        return node.run(argv);
    }
    std::vector<std::string> log() { return entries(node.read(log_path)); }
};

TEST_F(ChildRunner, SameOptionsRunTheSameCommandAgain)
{
    auto r = run({"--twice"}, "echo hi");
    EXPECT_EQ(r.out, "result=0\nresult=0\n");
    // The announcement ends in a blank because one follows every argument, the last included. The
    // label "sh" is the last path component of /bin/sh.
    const std::vector<std::string> once{"sh *  : /bin/sh -c echo hi ", "sh *o : hi", "sh ***: Succeeded with status: 0"};
    std::vector<std::string> expect = once;
    expect.insert(expect.end(), once.begin(), once.end());
    EXPECT_EQ(log(), expect);
}

TEST_F(ChildRunner, LogsLinesPerStreamAndEndReports)
{
    struct Case {
        std::vector<std::string> flags;
        std::string cmd;
        int result;
        std::vector<std::string> lines; // after the announcement
    };
    // The empty line printed by printf gives no entry, and --join turns the error line from "*e"
    // into "*o". A death by signal returns the bare signal number, so result 9 alone looks like an
    // exit with status 9; only the end report tells them apart.
    const std::vector<Case> cases = {
        {{}, "printf 'a\\n\\nb\\n'", 0, {"sh *o : a", "sh *o : b", "sh ***: Succeeded with status: 0"}},
        {{}, "echo oops >&2; exit 3", 3, {"sh *e : oops", "sh ***: Failed    with status: 3"}},
        {{"--join"}, "echo oops >&2", 0, {"sh *o : oops", "sh ***: Succeeded with status: 0"}},
        {{}, "kill -9 $$", 9, {"sh ***: Died      with signal: 9"}},
    };
    for (const Case &c : cases) {
        // The comparison below covers the whole log, so the entries of the previous case have to
        // go first.
        unlink(node.host(log_path).c_str());
        auto r = run(c.flags, c.cmd);
        EXPECT_EQ(r.out, "result=" + std::to_string(c.result) + "\n") << c.cmd;
        std::vector<std::string> expect{"sh *  : /bin/sh -c " + c.cmd + " "};
        expect.insert(expect.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(log(), expect) << c.cmd;
    }
}

TEST_F(ChildRunner, ScreenFlagShowsTheLinesToo)
{
    auto r = run({"--screen"}, "echo hello");
    EXPECT_EQ(r.out, "sh *  : /bin/sh -c echo hello \nsh *o : hello\n"
                     "sh ***: Succeeded with status: 0\nresult=0\n");
}

TEST_F(ChildRunner, ProgramThatCannotStartIsAFailedCommand)
{
    // The announcement is logged before the start is known to fail. The reason then arrives as an
    // ordinary output line of the command, and the result is 1.
    auto r = node.run({probe, "--", "/nonexistent/prog", "x"});
    EXPECT_EQ(r.out, "result=1\n");
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "prog *  : /nonexistent/prog x ",
                         "prog *o : Could not start command: prog error: No such file or directory",
                         "prog ***: Failed    with status: 1"}));
}

TEST_F(ChildRunner, NothingIsLostFromLargeOutput)
{
    // 1 MiB and more of numbered lines, most of it still in the pipe when
    // the command ends; the capture buffer and the log both get everything.
    const std::string cmd = "seq 1 200000";
    std::string expected;
    for (int i = 1; i <= 200000; i++)
        expected += std::to_string(i) + "\n";
    // The numbers take 1088895 digits and 200000 newlines, 1288895 bytes in all: more than 1 MiB
    // (1048576), yet below the 2 MiB capture buffer used next, so nothing may be cut.
    ASSERT_GT(expected.size(), 1u << 20);
    // This has to be the same checksum that the probe prints over its buffer. Unsigned arithmetic
    // wraps without error, and unsigned char keeps bytes from turning negative.
    unsigned long sum = 0;
    for (unsigned char ch : expected)
        sum = sum * 31 + ch;

    auto r = run({"--capture", std::to_string(2u << 20)}, cmd);
    EXPECT_EQ(r.out, "result=0\ncaptured=" + std::to_string(expected.size()) +
                         " sum=" + std::to_string(sum) + "\n");
    // Removes the 8 characters of "sh *o : " from each output entry. The log keeps no newlines, so
    // 1288895 - 200000 = 1088895 bytes must remain.
    size_t logged = 0;
    for (const std::string &e : log())
        if (e.rfind("sh *o : ", 0) == 0)
            logged += e.size() - 8;
    EXPECT_EQ(logged, expected.size() - 200000) << "bytes other than newlines";

    // A full capture buffer stops copying but not logging.
    r = run({"--capture", "10"}, "seq 1 1000");
    // The blank after 10 matters: without it "captured=100" would match too.
    EXPECT_NE(r.out.find("captured=10 "), std::string::npos) << r.out;
    EXPECT_EQ(log().back(), "sh ***: Succeeded with status: 0");
}

TEST_F(ChildRunner, SilentCommandTurnsTheSpinner)
{
    auto r = run({"--dots"}, "sleep 7");
    EXPECT_EQ(r.out, "result=0\n");
    // At least 24 ticks: one "." mark, then the erase.
    EXPECT_NE(r.err.find("-\b\\\b|\b/\b"), std::string::npos);
    EXPECT_NE(r.err.find('.'), std::string::npos);
    // The output must end in n backspaces, n blanks and n backspaces. The last character that is
    // no backspace is the final blank, so the backspaces behind it give n, and the last 3 * n
    // characters are the whole erase sequence.
    size_t tail = r.err.find_last_not_of('\b');
    ASSERT_NE(tail, std::string::npos);
    size_t n = r.err.size() - 1 - tail;
    EXPECT_GE(n, 7u);
    EXPECT_EQ(r.err.substr(r.err.size() - 3 * n), std::string(n, '\b') + std::string(n, ' ') +
                                                       std::string(n, '\b'));
}

// The spinner itself, without a child: it only writes to standard error.
std::string capture_stderr(const std::function<void()> &fn)
{
    // Text already buffered must reach the real standard error before descriptor 2 is switched.
    // The second flush, after fn, is needed for the same reason: late text would miss the
    // temporary file.
    fflush(stderr);
    int saved = dup(2);
    FILE *tmp = tmpfile();
    dup2(fileno(tmp), 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    rewind(tmp);
    // An int, so that EOF stays distinct from a byte of value 255.
    int ch;
    while ((ch = fgetc(tmp)) != EOF)
        out += (char)ch;
    fclose(tmp);
    return out;
}

TEST(Spinner, MarksAndErase)
{
    // The counter is global to the process, so the test sets its start value. The second capture
    // goes on from tick 24 without a reset and ends with tick 1200.
    propellerp = 0;
    std::string s = capture_stderr([] {
        for (int i = 0; i < 24; i++)
            do_dotty();
    });
    EXPECT_EQ(s.substr(0, 8), "-\b\\\b|\b/\b");
    // Every tick writes a mark and a backspace, 48 bytes for 24 ticks, and the 24th adds the dot.
    EXPECT_EQ(s.size(), 24u * 2 + 1);
    EXPECT_EQ(s.back(), '.');

    s = capture_stderr([] {
        for (int i = 24; i < 1200; i++)
            do_dotty();
    });
    EXPECT_EQ(s.substr(s.size() - 2), "|\n");
    EXPECT_NE(s.find(':'), std::string::npos);

    propellerp = 10;
    EXPECT_EQ(capture_stderr(clear_dotty), "\b\b\b   \b\b\b");
    // Clearing resets the counter, which is why a second clear writes nothing.
    EXPECT_EQ(propellerp, 0);
    EXPECT_EQ(capture_stderr(clear_dotty), "");
}

TEST(PackArgs, ShortNameAndGrowth)
{
    std::vector<const char *> v{"sh"};
    std::vector<std::string> args;
    for (int i = 0; i < 25; i++)
        args.push_back("a" + std::to_string(i));
    // The pointers are taken only after args has stopped growing, since growth moves the strings
    // and would leave them dangling.
    for (const auto &a : args)
        v.push_back(a.c_str());
    v.push_back(nullptr);
    char **packed = ulog_pack_args(v.data());
    // The result holds the program as given, then its short name, then the arguments. One name and
    // 25 arguments therefore put "a24" at index 26 and the closing null at 27.
    EXPECT_STREQ(packed[0], "sh");
    EXPECT_STREQ(packed[1], "sh");
    EXPECT_STREQ(packed[2], "a0");
    EXPECT_STREQ(packed[26], "a24");
    EXPECT_EQ(packed[27], nullptr);
    const char *with_dir[] = {"/usr/bin/tar", "-xf", nullptr};
    char **p2 = ulog_pack_args(with_dir);
    EXPECT_STREQ(p2[1], "tar");
    EXPECT_EQ(p2[3], nullptr);
    // The caller owns the array and each string in it. Entries 0 and 1 are separate allocations
    // even when their text is equal, or this loop would free one twice.
    for (char **p : {packed, p2}) {
        for (int i = 0; p[i] != nullptr; i++)
            free(p[i]);
        free(p);
    }
}

TEST(ExecLimits, TwentiethArgumentIsRefused)
{
    use_log = 0;
    // Nineteen arguments run: the shell exits with the count of its own.
    EXPECT_EQ(ulog_execl("/bin/sh", "-c", "exit $#", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                         "11", "12", "13", "14", "15", "16", (char *)nullptr, (ulog_func_t) nullptr),
              16);
    // EXPECT_EXIT runs the statement in a child process and matches only its standard error, so
    // standard output is pointed there first. The exit and the changed descriptor do not reach the
    // test process.
    EXPECT_EXIT((dup2(2, 1), ulog_execl("/bin/true", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11",
                                        "12", "13", "14", "15", "16", "17", "18", "19", "20", (char *)nullptr,
                                        (ulog_func_t) nullptr)),
                ::testing::ExitedWithCode(25), "Too many arguements passed for command: /bin/true");
}

} // namespace
