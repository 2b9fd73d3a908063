// The whole kpatch_mirror module: what it resolves on release 258, what it
// writes into the host's entries and takes back, and its refusal of a host
// of another release.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../livepatch_run.h"

namespace {

// Loads the complete module into a release-258 host with `qelsim-livepatch` and judges it by the
// text that run prints. named() collects function names from the load messages, and peeked() turns
// one printed memory line into an address and nine bytes, so the tests can compare names, jump
// targets and restored bytes. The entry test needs two runs, one without the module for the
// original bytes and one that peeks before and after the uninstall. The last test expects a
// release-242 host to reject the module.
const std::string kModule = std::string(QEL_BINARY_DIR) + "/lib/kpatch_mirror.so";

// Compared as a whole vector with the names in the output, so the order here must be the order of
// the load messages; a missing, extra or moved name fails the test.
const std::vector<std::string> kRedirects = {
    "rm_mreq_hash_func",
    "rmm_rmt_timeout",
    "add_mirror_packet",
    "ticket_transition",
    "rmm_cancel_logentries",
    "ticket_start",
    "rmm_replay_backup_taglog",
    "rmm_tkt_disp_handle_node_down",
    "rmm_relog_dtd_logentries",
    "rmm_dtd_replay_backup_taglog",
    "do_upload",
    "sdt_xcopy_lite_thread",
    "cur_snap_diff_result",
    "bdev_vvolcm_async",
    "rmcmd_vv_config",
    "vio_ldio_pvio",
    "vol_io_read",
};
const std::vector<std::string> kNew = {"hash_get_prev_from_list", "ticket_return_policy",
                                       "rm_dtd_ticket_return_policy"};

std::vector<std::string> lines_of(const std::string &out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// The names of the lines "<prefix>NAME() at address ..." in order.
std::vector<std::string> named(const std::string &out, const std::string &prefix) {
    std::vector<std::string> v;
    // A name ends at the first "()" of its line. Lines that do not begin with the prefix are
    // passed over, so messages of other kinds may stand in between.
    for (const std::string &l : lines_of(out))
        if (l.compare(0, prefix.size(), prefix) == 0)
            v.push_back(l.substr(prefix.size(), l.find("()") - prefix.size()));
    return v;
}

// An address of 0 means that no matching line was found, which the caller must check before using
// the bytes.
struct Peek {
    std::uint64_t addr = 0;
    unsigned char b[9] = {};
};

// The n-th "NAME at ADDR: b0 ... b8" line.
Peek peeked(const std::string &out, const std::string &name, int n = 0) {
    Peek p;
    for (const std::string &l : lines_of(out)) {
        // The " at " after the name keeps do_upload from matching the line of
        // do_upload_patch_kpatch_mirror. `n--` runs only for lines of the right name, so n = 1
        // skips the first such line and takes the second.
        if (l.compare(0, name.size() + 4, name + " at ") != 0 || n-- > 0) continue;
        std::istringstream in(l.substr(name.size() + 4));
        std::string addr;
        in >> addr;
        p.addr = std::stoull(addr, nullptr, 16);
        for (auto &b : p.b) {
            // Read through an unsigned, because extracting into an unsigned char would take one
            // character instead of a hex number.
            unsigned v;
            in >> std::hex >> v;
            b = static_cast<unsigned char>(v);
        }
        break;
    }
    return p;
}

TEST(MirrorModule, ResolvesSeventeenFunctionsAndThreeNewOnes) {
    lptest::Run r = lptest::livepatch({"--host-threads", "0", "--host", "r258", kModule, "status"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(named(r.out, "patch: kpatch_mirror: successfully resolved function "), kRedirects) << r.out;
    EXPECT_EQ(named(r.out, "patch: kpatch_mirror: newly loaded function "), kNew) << r.out;
    EXPECT_EQ(r.out.find("variable"), std::string::npos) << r.out;
    lptest::expect_lines(
        r.out,
        {"patch: kpatch_mirror has been successfully installed", "loaded kpatch_mirror: init_module() = 0",
         "patch: kpatch_mirror is currently installed", "qel_update_installed_kpatch_mirror() = 1"},
        {});
    for (const std::string &fn : kNew)
        EXPECT_NE(r.out.find("patch: kpatch_mirror: newly loaded function " + fn + "() at address 0000000048"),
                  std::string::npos)
            << fn;
}

// Each entry jumps onto its replacement, which lies above the host (sign
// bytes 0), and holds its own bytes again after the uninstall.
TEST(MirrorModule, EntriesJumpToTheReplacementsAndComeBack) {
    std::vector<std::string> plain = {"--host-threads", "0", "--host", "r258"};
    std::vector<std::string> patched = {"--host-threads", "0", "--host", "r258", kModule};
    for (const std::string &fn : kRedirects) {
        plain.insert(plain.end(), {"peek", fn});
        // Each entry is peeked once here and once after the uninstall, so peeked() finds the
        // patched bytes as occurrence 0 and the restored ones as occurrence 1.
        patched.insert(patched.end(), {"peek", fn, "peek", fn + "_patch_kpatch_mirror"});
    }
    patched.push_back("uninstall");
    for (const std::string &fn : kRedirects) patched.insert(patched.end(), {"peek", fn});
    lptest::Run before = lptest::livepatch(plain);
    ASSERT_EQ(before.status, 0) << before.out;
    lptest::Run r = lptest::livepatch(patched);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string &fn : kRedirects) {
        SCOPED_TRACE(fn);
        Peek original = peeked(before.out, fn);
        Peek entry = peeked(r.out, fn);
        Peek target = peeked(r.out, fn + "_patch_kpatch_mirror");
        Peek after = peeked(r.out, fn, 1);
        ASSERT_NE(entry.addr, 0u);
        ASSERT_NE(target.addr, 0u);
        EXPECT_EQ(entry.b[0], 0xE9);
        std::int32_t disp;
        std::memcpy(&disp, entry.b + 1, 4);
        // The displacement counts from the end of the five-byte jump. An entry at 0x1000 with
        // target 0x3000 holds 0x1FFB, since 0x1000 + 5 + 0x1FFB = 0x3000.
        EXPECT_EQ(entry.addr + 5 + static_cast<std::int64_t>(disp), target.addr);
        for (int i = 5; i < 9; i++) EXPECT_EQ(entry.b[i], 0x00) << "byte " << i;
        EXPECT_EQ(std::memcmp(after.b, original.b, 9), 0);
        EXPECT_EQ(after.addr, original.addr);
    }
}

TEST(MirrorModule, HostOfAnotherReleaseRefusesTheLoad) {
    if (access((std::string(QEL_BINARY_DIR) + "/lib/libqelhost_r242.so").c_str(), R_OK) != 0)
        GTEST_SKIP() << "no host of release 242 is built";
    lptest::Run r = lptest::livepatch({"--host-threads", "0", "--host", "r242", kModule, "status"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("kpatch_mirror: Unknown symbol "), std::string::npos) << r.out;
    // "resolved" is part of the success message for a redirected function, so its absence shows
    // that none was reported before the refusal.
    EXPECT_EQ(r.out.find("resolved"), std::string::npos) << r.out;
}

}  // namespace
