// The shared libraries as a user of them sees them: each loads on its own
// in a fresh process, and a program linked against one library alone starts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

const std::string kBin = QEL_BINARY_DIR;

struct Outcome {
    int status;
    std::string out;
};

Outcome run(const std::string &cmd) {
    Outcome r{-1, ""};
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) r.out += buf;
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(SharedLibraries, EachLoadsOnItsOwn) {
    for (const char *lib : {"libqelosdep.so", "libqelcomm.so", "libqelcli.so", "libqelpr.so", "libqelem.so"}) {
        Outcome r = run(kBin + "/tests/dlopen_probe " + kBin + "/lib/" + lib);
        EXPECT_EQ(r.status, 0) << lib << ": " << r.out;
    }
}

TEST(SharedLibraries, AProgramNeedsOnlyTheLibraryItUses) {
    for (const char *prog : {"uses_device_layer", "uses_repository", "uses_management_calls"}) {
        Outcome r = run("LD_BIND_NOW=1 " + kBin + "/tests/" + prog);
        EXPECT_EQ(r.status, 0) << prog << ": " << r.out;
    }
}

}  // namespace
