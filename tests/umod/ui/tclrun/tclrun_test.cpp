// tclrun runs outside any node here only with QELUIMAIN pointing at a
// script in a temporary directory; nothing under /opt/qel is looked at.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

const std::string tclrun = QEL_BINARY_DIR "/bin/tclrun";

struct Result {
    int status = -1;
    std::string out;
};

// Runs `path` with `argv` (argv[0] included) and the environment `env`,
// collecting standard output and standard error together.
Result run(const std::string &path, const std::vector<std::string> &argv,
           const std::vector<std::string> &env)
{
    // Both standard streams of the child go to the one pipe. The call returns only after the child
    // has ended.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> av, ev;
    for (auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    // posix_spawn needs both arrays to end in a null pointer. They only borrow the strings of
    // `argv` and `env`, which outlive the call.
    av.push_back(nullptr);
    for (auto &e : env)
        ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid;
    Result r;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its own write end before reading; while it stays open, the loop below
    // never sees end of file.
    close(fds[1]);
    // posix_spawn returns an error number instead of setting errno. The caller then gets status -1
    // and no output.
    if (rc != 0) {
        close(fds[0]);
        ADD_FAILURE() << "cannot start " << path;
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, n);
    close(fds[0]);
    int st;
    // Waiting comes after the pipe is drained, since a child with more output than the pipe holds
    // would otherwise block and never exit.
    waitpid(pid, &st, 0);
    // Death by a signal is folded into the status as a shell does it: signal 11 gives 139.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

class TclrunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tclrun_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string script(const std::string &name, const std::string &body)
    {
        std::string p = (dir / name).string();
        // The stream is a temporary, so the file is flushed and closed before its path is handed
        // out to be run.
        std::ofstream(p) << body;
        return p;
    }

    fs::path dir;
};

TEST(TclrunBinary, IsAnI386Executable)
{
    std::ifstream f(tclrun, std::ios::binary);
    ASSERT_TRUE(f) << tclrun;
    Elf32_Ehdr eh{};
    f.read(reinterpret_cast<char *>(&eh), sizeof eh);
    ASSERT_TRUE(f);
    // The identification bytes have no terminating zero, so the length SELFMAG bounds the string.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(eh.e_ident), SELFMAG), ELFMAG);
    EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(eh.e_machine, EM_386);
}

TEST_F(TclrunTest, QeluimainScriptGetsArgumentsAndGivesItsStatus)
{
    std::string s = script("echo.tbc",
                           "puts \"argv0=$argv0 argc=$argc argv=$argv\"\n"
                           "exit 7\n");
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    } cases[] = {
        {{}, "argc=0 argv=\n"},
        {{"a", "b"}, "argc=2 argv=a b\n"},
        {{"with space", "-x"}, "argc=2 argv={with space} -x\n"},
    };
    for (const auto &c : cases) {
        // The first element becomes the program's argv[0] and is not counted in argc. The script
        // sees its own path as argv0, not "showfoo", and Tcl puts braces around a list element
        // that holds a space.
        std::vector<std::string> argv{"showfoo"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = run(tclrun, argv, {"QELUIMAIN=" + s});
        EXPECT_EQ(r.status, 7) << r.out;
        EXPECT_EQ(r.out, "argv0=" + s + " " + c.expect);
    }
}

TEST_F(TclrunTest, ScriptErrorsBecomeAFailureStatus)
{
    std::string s = script("bad.tbc", "no_such_command\n");
    Result r = run(tclrun, {"showbad"}, {"QELUIMAIN=" + s});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("invalid command name \"no_such_command\""), std::string::npos) << r.out;

    // The same failure status is expected when the script cannot be opened at all, so the message
    // is what tells the two cases apart.
    r = run(tclrun, {"showbad"}, {"QELUIMAIN=" + (dir / "missing.tbc").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("couldn't read file"), std::string::npos) << r.out;
}

} // namespace
