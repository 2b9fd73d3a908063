// Live patches driven through qelsim-livepatch: each run is a fresh node
// whose host threads keep calling the host functions while patches go in
// and out. Results are read back through the host's own entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kBin = QEL_BINARY_DIR;

// Maps a module's name to its path: kpatch_sample lies in lib, any other name in tests/kpatch.
// Nothing checks that the file exists, so a misspelt name shows up only as a run that cannot load
// it.
std::string mod(const std::string &name)
{
    return name == "kpatch_sample" ? kBin + "/lib/kpatch_sample.so" : kBin + "/tests/kpatch/" + name + ".so";
}

struct Output {
    // No process can exit with -1, so this value marks a run that did not start or did not end by
    // a normal exit.
    int status = -1;
    std::string out;
};

// Runs the tool once and collects all it prints. The words in args go through the shell, so spaces
// separate them and special characters would need quoting. Each call is a new process, and patches
// or changed host variables do not carry over to the next; a test that needs a sequence of steps
// puts them all into one string.
Output livepatch(const std::string &args)
{
    std::string cmd = kBin + "/bin/qelsim-livepatch --host-threads 4 " + args + " 2>&1";
    Output r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    std::size_t n;
    // The output is read to its end before pclose, which waits for the process: a tool still
    // writing into a full pipe would never finish. The length is passed along because buf has no
    // terminating null.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The lines of out that start with prefix, in order.
std::vector<std::string> lines_with(const std::string &out, const std::string &prefix)
{
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, prefix.size(), prefix) == 0)
            v.push_back(l);
    return v;
}

// The address and first nine bytes of a function: room for the jump's opcode, its 4-byte
// displacement and the four bytes of sign extension behind it. An address of 0 means that the
// wanted line was not in the output.
struct Peek {
    unsigned long addr = 0;
    unsigned char b[9] = {};
};

// Parses the n-th "peek NAME" line.
Peek peeked(const std::string &out, const std::string &name, std::size_t n = 0)
{
    Peek p;
    // The " at " belongs to the prefix so that qel_release_level does not also match the lines of
    // qel_release_level_patch_kpatch_sample.
    auto v = lines_with(out, name + " at ");
    if (v.size() <= n)
        return p;
    // The 4 is the length of " at ", so the stream begins with the address and goes on with the
    // bytes in hex.
    std::istringstream in(v[n].substr(name.size() + 4));
    std::string addr;
    in >> addr;
    p.addr = std::stoul(addr, nullptr, 16);
    for (auto &b : p.b) {
        // Read through an unsigned because extraction straight into an unsigned char takes a
        // single character: e9 would come out as the letter e.
        unsigned v2;
        in >> std::hex >> v2;
        b = static_cast<unsigned char>(v2);
    }
    return p;
}

// Fetches a function's unpatched bytes in a run of its own. It loads kpatch_nothing, which
// redirects no function; kpatch_sample would have rewritten the entry as soon as it was loaded.
std::string original_entry(const std::string &fn)
{
    Output r = livepatch(mod("kpatch_nothing") + " peek " + fn);
    Peek p = peeked(r.out, fn);
    return std::string(reinterpret_cast<char *>(p.b), 9);
}

std::string bytes(const Peek &p)
{
    // The length is given because code bytes may be 0, where a string built from the pointer alone
    // would end early.
    return std::string(reinterpret_cast<const char *>(p.b), 9);
}

// Loading alone installs the patch: there is no install among the words, yet the first status
// finds it installed. The same four calls run before and after the uninstall, so each value is
// seen patched and then restored: 201 and 200, 8 and 0, 128 and 64, 32 and 8.
TEST(LivePatch, SampleAppliesAtLoadAndUninstallRestoresHost)
{
    Output r = livepatch(mod("kpatch_sample") +
                      " status call qel_release_level call vol_check_request call vol_io_limit"
                      " call vol_queue_depth uninstall status call qel_release_level"
                      " call vol_check_request call vol_io_limit call vol_queue_depth");
    ASSERT_EQ(r.status, 0) << r.out;
    // Only the leading digits of the address are matched. They tell the host's region (40) from
    // the module's (48) and leave the exact place open, so a change in code size does not break
    // the test.
    const char *expected =
        "patch: kpatch_sample: successfully resolved function qel_release_level() at address 0000000040";
    EXPECT_THAT(r.out, HasSubstr(expected));
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_sample: newly loaded function vol_request_valid() at address 0000000048"));
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_sample: successfully resolved variable qel_queue_depth at address 0000000040"));
    // The replacement's local static, under its dotted symbol-table name.
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_sample: newly loaded variable level_calls.0 at address 0000000048"));
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_sample has been successfully installed\n"
                                 "stop_machine: machine stopped for "));
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_sample is currently installed\n"
                                 "qel_update_installed_kpatch_sample() = 1\n"
                                 "qel_release_level() = 201\n"
                                 "vol_check_request() = 8\n"
                                 "vol_io_limit() = 128\n"
                                 "vol_queue_depth() = 32\n"
                                 "patch: kpatch_sample has been successfully uninstalled\n"
                                 "qel_update_uninstall_kpatch_sample() = 0\n"));
    // A string of its own, because the uninstall's stop_machine line, with a time that varies, is
    // printed between the uninstall's result and this status. Lines joined in one string must
    // follow each other directly.
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_sample is currently uninstalled\n"
                                 "qel_update_installed_kpatch_sample() = 0\n"
                                 "qel_release_level() = 200\n"
                                 "vol_check_request() = 0\n"
                                 "vol_io_limit() = 64\n"
                                 "vol_queue_depth() = 8\n"));
}

// The jump's displacement lands on the replacement; its sign extension is
// 0x00 above the host and 0xFF below.
TEST(LivePatch, EntryBytesAfterInstallAndAfterUninstall)
{
    const std::string original = original_entry("qel_release_level");
    struct Case {
        const char *module;
        unsigned char sign;
    } cases[] = {{"kpatch_sample", 0x00}, {"kpatch_below", 0xFF}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.module);
        const std::string repl = std::string("qel_release_level_patch_") + c.module;
        // The three peeks of the entry are told apart by their order: 0 is after loading, 1 after
        // the uninstall and 2 after the second install. The replacement is looked at in the same
        // run, since libraries may land at other addresses in the next one.
        Output r = livepatch(mod(c.module) + " peek qel_release_level peek " + repl +
                          " uninstall peek qel_release_level install peek qel_release_level");
        ASSERT_EQ(r.status, 0) << r.out;
        Peek entry = peeked(r.out, "qel_release_level");
        Peek target = peeked(r.out, repl);
        ASSERT_NE(entry.addr, 0u);
        ASSERT_NE(target.addr, 0u);
        EXPECT_EQ(entry.b[0], 0xE9);
        std::int32_t disp;
        std::memcpy(&disp, entry.b + 1, 4);
        // The displacement counts from the end of the 5-byte jump. With an entry at 0x40001000 and
        // a replacement at 0x48002000 it is 0x08000FFB, and entry + 5 + 0x08000FFB gives the
        // replacement again. The cast to long keeps the sign for a module below the host, where
        // the displacement is negative.
        EXPECT_EQ(entry.addr + 5 + static_cast<long>(disp), target.addr);
        // The install overwrites these four bytes as well, which is why an entry needs nine bytes
        // and not just the five of the jump.
        for (int i = 5; i < 9; i++)
            EXPECT_EQ(entry.b[i], c.sign) << "byte " << i;
        EXPECT_EQ(bytes(peeked(r.out, "qel_release_level", 1)), original);
        EXPECT_EQ(bytes(peeked(r.out, "qel_release_level", 2)), bytes(entry));
    }
}

TEST(LivePatch, RepeatedInstallAndUninstallChangeNothing)
{
    // The patch is in place after loading, so the install here is already the second one. Both
    // repeated actions return 1, where a real change returns 0.
    Output r = livepatch(mod("kpatch_sample") + " install call qel_release_level uninstall uninstall"
                                             " call qel_release_level");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_sample is already installed\n"
                                 "qel_update_install_kpatch_sample() = 1\n"
                                 "qel_release_level() = 201\n"));
    EXPECT_THAT(r.out, HasSubstr("qel_update_uninstall_kpatch_sample() = 0\n"));
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_sample is already uninstalled\n"
                                 "qel_update_uninstall_kpatch_sample() = 1\n"
                                 "qel_release_level() = 200\n"));
    // Only the real install and uninstall stopped the machine.
    EXPECT_EQ(lines_with(r.out, "stop_machine: ").size(), 2u) << r.out;
}

// A second install saves what the host holds then, not what it held at the
// first one.
TEST(LivePatch, ReinstallSavesHostStateAfresh)
{
    // The queue depth shows which value was saved. Loading takes it from 8 to 32, the uninstall
    // puts back 8, vol_retune_queues makes it 16, and the install sets 32 again. The last
    // uninstall must give 16; a value kept from the first install would give 8.
    Output r = livepatch(mod("kpatch_sample") + " uninstall call vol_retune_queues install"
                                             " call vol_queue_depth uninstall call vol_queue_depth"
                                             " call qel_release_level");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("vol_queue_depth() = 32\n"
                                 "patch: kpatch_sample has been successfully uninstalled\n"
                                 "qel_update_uninstall_kpatch_sample() = 0\n"));
    EXPECT_THAT(r.out, HasSubstr("vol_queue_depth() = 16\nqel_release_level() = 200\n"));
}

// The host changes the depth from 32 to 16 while the patch is in. The uninstall finds a value
// other than the patch's own and leaves it, since putting back 8 would undo the host's change. The
// functions are still restored, and the result is 0 with the patch counted as uninstalled, though
// the message says partially.
TEST(LivePatch, UninstallLeavesAVariableTheHostChanged)
{
    Output r = livepatch(mod("kpatch_sample") + " call vol_retune_queues uninstall status"
                                             " call vol_queue_depth call qel_release_level call vol_io_limit");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_sample has been partially uninstalled\n"
                                 "patch: kpatch_sample might have been patched afterwards\n"
                                 "qel_update_uninstall_kpatch_sample() = 0\n"));
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_sample is currently uninstalled\n"
                                 "qel_update_installed_kpatch_sample() = 0\n"
                                 "vol_queue_depth() = 16\n"
                                 "qel_release_level() = 200\n"
                                 "vol_io_limit() = 64\n"));
}

TEST(LivePatch, UninstallLeavesAnEntryALaterPatchRedirected)
{
    // The load action adds a second module to the same run, and the uninstall after it still acts
    // on kpatch_sample. By then vol_io_limit leads to kpatch_later, so it must stay at 512 while
    // the other two functions and the variable go back.
    Output r = livepatch(mod("kpatch_sample") + " load " + mod("kpatch_later") +
                      " call vol_io_limit uninstall status call vol_io_limit call qel_release_level"
                      " call vol_check_request call vol_queue_depth");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_later has been successfully installed\n"));
    EXPECT_THAT(r.out, HasSubstr("vol_io_limit() = 512\n"
                                 "patch: kpatch_sample has been partially uninstalled\n"
                                 "patch: kpatch_sample might have been patched afterwards\n"
                                 "qel_update_uninstall_kpatch_sample() = 0\n"
                                 "stop_machine: "));
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_sample is currently uninstalled\n"
                                 "qel_update_installed_kpatch_sample() = 0\n"
                                 "vol_io_limit() = 512\n"
                                 "qel_release_level() = 200\n"
                                 "vol_check_request() = 0\n"
                                 "vol_queue_depth() = 8\n"));
}

// The first name that does not resolve ends preparation; nothing is
// applied and the install entry refuses.
TEST(LivePatch, UnresolvableFunctionStopsPreparation)
{
    const std::string original = original_entry("vol_check_request");
    // The module itself loads, with init_module() returning 0; the failure shows only when install
    // returns -1. The exit status stays 0 all the same, because the tool did each action it was
    // given.
    Output r = livepatch(mod("kpatch_unres") + " install status call vol_check_request call vol_io_limit"
                                            " peek vol_check_request");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_unres: successfully resolved function vol_check_request() at address "));
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_unres: failed to resolve function no_such_function()\n"
                                 "loaded kpatch_unres: init_module() = 0\n"
                                 "patch: kpatch_unres cannot be installed: preparation failed\n"
                                 "qel_update_install_kpatch_unres() = -1\n"
                                 "patch: kpatch_unres is currently uninstalled\n"));
    // These messages would come from names after the failing one, from the later tables or from an
    // install, so their absence shows that preparation ended at once. vol_check_request had
    // already resolved, hence the check below that its bytes are untouched.
    EXPECT_THAT(r.out, Not(HasSubstr("vol_io_limit() at")));
    EXPECT_THAT(r.out, Not(HasSubstr("newly loaded")));
    EXPECT_THAT(r.out, Not(HasSubstr("resolved variable")));
    EXPECT_THAT(r.out, Not(HasSubstr("stop_machine:")));
    EXPECT_THAT(r.out, HasSubstr("vol_check_request() = 0\nvol_io_limit() = 64\n"));
    EXPECT_EQ(bytes(peeked(r.out, "vol_check_request")), original);
}

// Entries too short for the jump, replacements out of its range and saved
// copies that cannot be allocated are refused at preparation.
TEST(LivePatch, PreparationRefusesWhatCannotBeAppliedSafely)
{
    // Each module fails for one reason, and unchanged is the host's own result for the function or
    // variable it aimed at. All three calls are made in each run, but only the one that matters to
    // the module is checked. The 67108864 bytes are 64 MiB, asked for as the saved copy of a
    // variable.
    struct Case {
        const char *module;
        const char *message;
        const char *unchanged;
    } cases[] = {
        {"kpatch_short", "patch: kpatch_short: failed to resolve function qel_host_stub(): entry shorter than 9 bytes\n",
         "qel_host_stub() = 7\n"},
        {"kpatch_far", "patch: kpatch_far: failed to resolve function vol_io_limit(): replacement beyond a 32-bit jump\n",
         "vol_io_limit() = 64\n"},
        {"kpatch_nomem", "patch: kpatch_nomem: failed to resolve variable qel_queue_depth: cannot allocate 67108864 bytes\n",
         "vol_queue_depth() = 8\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.module);
        Output r = livepatch(mod(c.module) + " install call qel_host_stub call vol_io_limit call vol_queue_depth");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.message));
        EXPECT_THAT(r.out, HasSubstr(std::string("patch: ") + c.module + " cannot be installed: preparation failed\n"));
        EXPECT_THAT(r.out, HasSubstr(c.unchanged));
        EXPECT_THAT(r.out, Not(HasSubstr("stop_machine:")));
    }
}

// A new symbol that cannot be found is only reported, with a (null) address, and the install still
// succeeds. This differs from a host function that does not resolve, which makes preparation fail.
// With nothing to replace, the patch can still be installed, removed and installed again.
TEST(LivePatch, EmptyTablesAndUnknownNewSymbols)
{
    Output r = livepatch(mod("kpatch_nothing") + " status uninstall install");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_nothing: newly loaded function no_such_new_function() at address (null)\n"
                                 "patch: kpatch_nothing: newly loaded variable no_such_new_variable at address (null)\n"
                                 "patch: kpatch_nothing has been successfully installed\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("resolved")));
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_nothing is currently installed\n"));
    EXPECT_THAT(r.out, HasSubstr("patch: kpatch_nothing has been successfully uninstalled\n"));
}

// Both runs fail while the module is being loaded, before preparation starts, so no symbol is
// reported as resolved. kpatch_missing lacks a symbol it links against, unlike kpatch_unres, which
// loads and fails later on a name in its table.
TEST(LivePatch, LoadRefusals)
{
    struct Case {
        std::string args;
        const char *message;
    } cases[] = {
        {"--host " + kBin + "/tests/kpatch/libqelhost_badmagic.so " + mod("kpatch_sample"),
         "patch: kpatch_sample: mismatching QEL_PATCH_MAGIC\n"},
        {mod("kpatch_missing"), "kpatch_missing: Unknown symbol qel_no_such_host_symbol\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        Output r = livepatch(c.args + " status");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.message));
        EXPECT_THAT(r.out, Not(HasSubstr("resolved")));
        // The status action would print "currently installed" or "currently uninstalled"; its
        // absence shows that no action runs after a failed load.
        EXPECT_THAT(r.out, Not(HasSubstr("currently")));
        EXPECT_THAT(r.out, HasSubstr("qelsim livepatch: cannot load "));
    }
}

}  // namespace
