// Installing a package, its failures, the script choice and the reverts.
#include "node_view.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using updtest::NodeView;
using updtest::RunOptions;

namespace {

const std::string failed = "Update failed.\n\n";

bool contains(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

class Install : public ::testing::Test {
protected:
    NodeView node;
};

TEST_F(Install, PackageIsUnpackedAndItsScriptRun)
{
    std::string pkg = node.make_package("p.tar", "--version 9.9.9");
    // A leftover from an earlier unpacking; the run has to remove it, as the last check shows.
    node.write("/common/tmp/property", "stale");
    auto r = node.update({"--nosysmgr", "--file", pkg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Extracting...\nApplying new package...\n"
                                "package update script 4 for QEL 9.9.9\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\nUpdate successful.\n\n"));
    // The package's script installs onto the alternate root, so the version is read there.
    EXPECT_EQ(node.read("/altroot/opt/qel/VERSION"), "9.9.9\n");
    EXPECT_FALSE(node.exists("/common/tmp/property"));
}

TEST_F(Install, ScriptEndBecomesTheExitStatus)
{
    node.write("/tmp/killed.sh", "#!/bin/sh\nUPDATE_SCRIPT_VERSION=4\nkill -9 $$\n", 0755);
    struct Case {
        std::string options;
        int status;
    };
    // Exit statuses pass through unchanged up to 255. A script killed by a signal has none, and
    // update then ends with 1, not with the signal number.
    for (const Case &c : {Case{"--exit 17", 17}, Case{"--exit 255", 255},
                          Case{"--script " + node.host("/tmp/killed.sh"), 1}}) {
        std::string pkg = node.make_package("p.tar", c.options);
        auto r = node.update({"--nosysmgr", "--file", pkg});
        EXPECT_EQ(r.status, c.status) << c.options;
        // The size is checked first because compare() throws when its start lies beyond the end,
        // and the unsigned subtraction would wrap for an output shorter than the message.
        EXPECT_TRUE(r.out.size() >= failed.size() &&
                    r.out.compare(r.out.size() - failed.size(), failed.size(), failed) == 0)
            << c.options << ": " << r.out;
    }
}

TEST_F(Install, PackageErrorsExitFour)
{
    std::string pkg = node.make_package("p.tar");
    // tar works in blocks of 512 bytes, so 1500 bytes end in the middle of the third block and
    // unpacking must fail.
    ASSERT_EQ(truncate(node.host(pkg).c_str(), 1500), 0);
    struct Case {
        std::string file;
        std::string message;
    };
    for (const Case &c : {Case{"/tmp/missing", "\nCould not read file /tmp/missing\n\n\n"},
                          Case{"/tmp", "\n/tmp is not a regular file.\n\n\n"},
                          Case{pkg, "Checksums did not match - corrupted file.\n"}}) {
        auto r = node.update({"--nosysmgr", "--file", c.file});
        EXPECT_EQ(r.status, 4) << c.file;
        // Joining the two texts also demands that nothing is printed between the reason and the
        // closing "Update failed.".
        EXPECT_TRUE(contains(r.out, c.message + failed)) << c.file << ": " << r.out;
    }
}

TEST_F(Install, FullFileSystemIsReportedAsShortOfSpace)
{
    const std::string full = "Not enough disk space to extract the package.\n";
    const std::string corrupt = "Checksums did not match - corrupted file.\n";
    std::string big = node.make_package("big.tar", "--big-file-mb 6");
    std::string cut = node.make_package("cut.tar");
    ASSERT_EQ(truncate(node.host(cut).c_str(), 1500), 0);
    // A failed extraction is blamed on space only when fewer than 2048
    // blocks (of 4 KiB here) are left where the package unpacks.
    struct Case {
        std::string pkg;
        int common_kb;
        // Refers to one of the two strings above, which outlive the array.
        const std::string &message;
    } cases[] = {
        {big, 2048, full},     // filled up by the package
        {cut, 7 * 1024, full}, // 1792 blocks in all
        {cut, 9 * 1024, corrupt},  // 2304 blocks in all
    };
    for (const Case &c : cases) {
        RunOptions o;
        o.small_common_kb = c.common_kb;
        auto r = node.update({"--nosysmgr", "--file", c.pkg}, o);
        EXPECT_EQ(r.status, 4) << c.pkg << " " << c.common_kb << ": " << r.out;
        EXPECT_TRUE(contains(r.out, c.message + failed)) << c.pkg << " " << c.common_kb << ": " << r.out;
    }
}

TEST_F(Install, DefaultScriptReplacesMissingOrOlderOnes)
{
    struct Case {
        std::string options;
        std::string banner;
    };
    // The default script has version 4 and wins only against a missing or lower one. At 4 against
    // 4 the package's own script runs.
    for (const Case &c : {Case{"--no-script", "default_update_script 4: installing"},
                          Case{"--script-version 3", "default_update_script 4: installing"},
                          Case{"--script-version 4", "package update script 4"},
                          Case{"--script-version 5", "package update script 5"}}) {
        std::string pkg = node.make_package("p.tar", c.options);
        auto r = node.update({"--nosysmgr", "--file", pkg});
        EXPECT_EQ(r.status, 0) << c.options << ": " << r.out;
        EXPECT_TRUE(contains(r.out, c.banner)) << c.options << ": " << r.out;
    }
}

TEST_F(Install, StaleUpdateEntryIsRemovedByItsOwnName)
{
    // The long name and the name cut at 29 characters of its path.
    const std::string long_name = "/common/tmp/update-leftover-from-an-earlier-run";
    // The first 29 characters give "/common/tmp/update-leftover-f". Both files exist, so a removal
    // that cut the name would delete the wrong one and leave the long entry behind for good.
    const std::string cut_name = long_name.substr(0, 29);
    node.write(long_name, "old");
    node.write(cut_name, "old");
    std::string pkg = node.make_package("p.tar");
    ASSERT_EQ(node.update({"--nosysmgr", "--file", pkg}).status, 0);
    // Comparing the two results with NE holds only if exactly one file is left. Which one goes
    // first is left open, as it may depend on the order in which the directory is read; the second
    // run must take the other.
    EXPECT_NE(node.exists(long_name), node.exists(cut_name)) << "one entry per run";
    ASSERT_EQ(node.update({"--nosysmgr", "--file", pkg}).status, 0);
    EXPECT_FALSE(node.exists(long_name));
    EXPECT_FALSE(node.exists(cut_name));
}

TEST_F(Install, RevertPreparesThePackageDirectory)
{
    // No saved packages were put in place, so this is the revert to the alternate root. The absent
    // "partial" mark is what separates it from the in-place revert below, which sets it.
    auto r = node.update({"--nosysmgr", "--revert"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Applying revert...\n"));
    EXPECT_TRUE(contains(r.out, "prerevert: reverting to the release on the alternate root"));
    EXPECT_TRUE(contains(r.out, "\nRevert successful.\n\n"));
    EXPECT_TRUE(node.exists("/common/tmp/qelpackage/dists"));
    EXPECT_TRUE(node.exists("/common/tmp/qelpackage/preupdate"));
    EXPECT_FALSE(node.exists("/common/tmp/qelpackage/partial"));
}

TEST_F(Install, InPlaceRevertCopiesTheSavedPackagesAndMarks)
{
    // A file in this directory is the only difference from the test above, and it is enough to
    // select the in-place revert.
    node.write("/var/opt/qel/packages_localrevert/saved.txt", "saved");
    auto r = node.update({"--nosysmgr", "--revert"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Applying in-place revert...\n"));
    EXPECT_TRUE(contains(r.out, "prerevert: in-place revert"));
    EXPECT_EQ(node.read("/common/tmp/qelpackage/saved.txt"), "saved");
    // These marks are empty of meaning for the test itself: it checks that they exist, not what
    // they contain.
    for (const char *m : {"nopivot", "noreboot", "doreset", "partial", "clean_packages_localrevert",
                          "preupdate"})
        EXPECT_TRUE(node.exists(std::string("/common/tmp/qelpackage/") + m)) << m;
}

} // namespace
