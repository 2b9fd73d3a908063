// update against files another user planted, packages another user can
// change, broken package scripts and runs that were killed.
#include "node_view.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

using updtest::NodeView;

namespace {

const char log_path[] = "/var/log/qel/update_wrapper";
const char fallback_path[] = "/tmp/update.log";
const std::string failed = "Update failed.\n\n";
// A prefix for exactly one command. A redirection written after it would still be opened by the
// outer root shell, so scenarios that must create a file as this user wrap the whole command in sh
// -c '...'.
const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

bool contains(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// Shell helpers for the scenarios below: waiting for a file, and whether a
// process still runs (an orphan nobody reaps stays a zombie, which holds
// nothing).
const std::string sh_helpers =
    "wait_file() { i=0; while [ ! -e \"$1\" ] && [ $i -lt 600 ]; do sleep 0.05; "
    "i=$((i+1)); done; }\n"
    "alive() { [ -n \"$1\" ] || return 1; s=$(awk '{print $3}' /proc/$1/stat 2>/dev/null); [ -n \"$s\" ] && [ \"$s\" "
    "!= Z ]; }\n"
    "wait_gone() { i=0; while alive $1 && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; }\n";

// Replaces /bin/tar inside the view (its own mount namespace) by `script`;
// the real tar stays reachable as /tmp/real-tar.
std::string fake_tar(NodeView &node, const std::string &script) {
    // Writes the script at once but only returns the commands that put it in place, so the caller
    // must run them in its shell before update. The copy has to come before the mount, because
    // afterwards /usr/bin/tar is the script. Status 99 marks a failed setup.
    node.write("/tmp/fake-tar", "#!/bin/sh\n" + script, 0755);
    return "cp /usr/bin/tar /tmp/real-tar && mount --bind /tmp/fake-tar /usr/bin/tar || exit 99\n";
}

// One member of a package built by pack(). For example {"/var/opt/qel/victim.conf", 0} is a link
// to that path, while {"9.9.9\n", 0644} is a regular file.
struct Entry {
    std::string text;  // file contents, or the target of a link
    int mode;          // 0 for a symbolic link
};

// Builds a package from the given entries under qelpackage/; returns its
// view path. The file is root's and only root may write it.
std::string pack(NodeView &node, const std::string &name, const std::map<std::string, Entry> &entries) {
    const std::string src = node.host("/tmp/src-" + name);
    for (const auto &[path, e] : entries) {
        std::string h = src + "/qelpackage/" + path;
        if (e.mode == 0) {
            // symlink() does not create parent directories, so a file is written into qelpackage
            // first to have the directory there even when the link is the first entry.
            node.write("/tmp/src-" + name + "/qelpackage/.keep", "");
            EXPECT_EQ(symlink(e.text.c_str(), h.c_str()), 0) << h;
        } else {
            node.write("/tmp/src-" + name + "/qelpackage/" + path, e.text, e.mode);
        }
    }
    const std::string out = node.host("/tmp/" + name);
    // With -C the member names start at qelpackage/ and carry no trace of the source directory.
    EXPECT_EQ(system(("tar -cf '" + out + "' -C '" + src + "' qelpackage").c_str()), 0);
    // Sets the mode whatever the umask is. A package that its group or others may write would be
    // refused with status 4 before the scenario begins.
    chmod(out.c_str(), 0644);
    return "/tmp/" + name;
}

// Members are initialized in the order they are declared, so node has to stay ahead of pkg, which
// is built through it.
class Hostile : public ::testing::Test {
  protected:
    NodeView node;
    std::string pkg = node.make_package("p.tar");
    std::string u = NodeView::update_binary();
};

TEST_F(Hostile, ThingsPlantedAtTheLogPathsDoNotHangOrRedirectTheLog) {
    struct Case {
        const char *what;
        std::string plant;       // shell commands run as nobody (or root for root's files)
        bool main_log_unusable;  // the main log is a directory
    };
    // Where the flag is true the main log is made a directory, which cannot be opened for writing,
    // and update must turn to the planted fallback. With the fifo at the main log the fallback
    // path is free. The last case is a hard link, which lstat cannot tell from an ordinary file by
    // its type.
    const std::vector<Case> cases = {
        {"fifo at the fallback", as_nobody + "mkfifo /tmp/update.log", true},
        {"fifo at the main log", "mkfifo /var/log/qel/update_wrapper", false},
        {"link at the fallback", as_nobody + "ln -s /tmp/target /tmp/update.log", true},
        {"user's file at the fallback", as_nobody + "sh -c 'echo mine > /tmp/update.log'", true},
        {"second name of root's file", "ln /tmp/target /tmp/update.log", true},
    };
    for (const Case &c : cases) {
        // The previous case may have left a directory, a fifo or a link, hence -r and -f. The
        // target is rewritten afterwards so that each case is checked against known contents.
        node.sh("rm -rf /var/log/qel/update_wrapper /tmp/update.log");
        node.write("/tmp/target", "precious\n");
        if (c.main_log_unusable) mkdir(node.host(log_path).c_str(), 0755);
        // A run that blocks on the log is stopped by timeout (status 124).
        auto r = node.sh(c.plant + " && timeout 60 " + u + " --nosysmgr --file " + pkg + " && timeout 60 " + u +
                         " --nosysmgr --file " + pkg);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.out << r.err;
        EXPECT_FALSE(contains(r.out, "Unable to create log file")) << c.what << ": " << r.out;
        EXPECT_EQ(node.read("/tmp/target"), "precious\n") << c.what;
        // Every case ends up in a fallback log of root's own.
        const std::string used = fallback_path;
        // lstat does not follow links, so a link left in place would show up as a link and not as
        // the file behind it.
        struct stat st;
        ASSERT_EQ(lstat(node.host(used).c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_uid, 0u) << c.what;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        std::string log = node.read(used);
        EXPECT_FALSE(contains(log, "mine")) << c.what;
        // Searching again from first + 1 proves a second, separate success entry, so the second
        // run did not start the log afresh.
        size_t first = log.find("Update successful.");
        EXPECT_NE(first, std::string::npos) << c.what;
        EXPECT_NE(log.find("Update successful.", first + 1), std::string::npos) << c.what;
    }
}

TEST_F(Hostile, UserRunLogsToItsOwnFallbackAndRootTakesItOver) {
    // A directory at the main log path sends both runs to the fallback. The user's run creates it
    // first, with uid 65534 as owner.
    mkdir(node.host(log_path).c_str(), 0755);
    auto r = node.sh(as_nobody + u + " --nosysmgr --file " + pkg);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.out, "You must be root to run update.\n" + failed);
    struct stat st;
    ASSERT_EQ(stat(node.host(fallback_path).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_TRUE(contains(node.read(fallback_path), "You must be root to run update."));

    r = node.update({"--nosysmgr", "--file", pkg});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "Unable to create log file")) << r.out;
    ASSERT_EQ(stat(node.host(fallback_path).c_str(), &st), 0);
    // The same path now belongs to root with mode 0600. Together with the missing "You must be
    // root" text this shows that the file was replaced and not merely given a new owner.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string log = node.read(fallback_path);
    EXPECT_TRUE(contains(log, "Update successful.")) << log;
    EXPECT_FALSE(contains(log, "You must be root")) << "root appended to the user's file";
}

TEST_F(Hostile, UsersUpdateProcessIsNotCounted) {
    // The user's update blocks writing a long message into a pipe nobody
    // reads, so it stays alive while root runs.
    auto r =
        node.sh(sh_helpers + as_nobody + u + " \"$(head -c 100000 /dev/zero | tr '\\0' x)\" | sleep 30 &\n" +
                "i=0; until pgrep -u 65534 -x update >/dev/null || [ $i -gt 600 ]; do sleep 0.05; i=$((i+1)); done\n" +
                u + " --nosysmgr --file " + pkg + "; echo root=$?; pkill -x sleep");
    EXPECT_TRUE(contains(r.out, "Update successful.")) << r.out;
    EXPECT_TRUE(contains(r.out, "root=0")) << r.out;
}

TEST_F(Hostile, PackageOthersCanChangeIsRefusedBeforeAnythingRuns) {
    // The script's only effect is a marker file, so finding /var/opt/qel/owned would mean that
    // code from the refused package ran as root.
    node.write("/tmp/evil.sh", "#!/bin/sh\nUPDATE_SCRIPT_VERSION=9\ntouch /var/opt/qel/owned\n", 0755);
    std::string evil = node.make_package("evil.tar", "--script " + node.host("/tmp/evil.sh"));
    // One condition at a time: writable by all, writable by the group, and owned by another user
    // with mode 0644.
    for (const std::string &prepare : {"chmod 0666 " + evil, "chmod 0620 " + evil, "chown 65534 " + evil}) {
        // Undoes the mode and owner of the previous case. The log is removed as well, so the
        // search for "tar *" sees this run only.
        node.sh("rm -f /var/log/qel/update_wrapper; chmod 0644 " + evil + "; chown 0 " + evil);
        auto r = node.sh(prepare + " && " + u + " --nosysmgr --file " + evil);
        EXPECT_EQ(r.status, 4) << prepare;
        EXPECT_TRUE(contains(r.out, "Error: " + evil + " can be changed by other users; not installing it.\n" + failed))
            << prepare << ": " << r.out;
        EXPECT_FALSE(node.exists("/var/opt/qel/owned")) << prepare;
        EXPECT_FALSE(contains(node.read(log_path), "tar *")) << prepare << ": tar ran";
    }
    // The user's own copy, staged for root in /tmp: refused the same way.
    auto r = node.sh(as_nobody + "sh -c 'cat " + evil + " > /tmp/qel-9.9.tar; chmod 0666 /tmp/qel-9.9.tar' && " + u +
                     " --nosysmgr --file /tmp/qel-9.9.tar");
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_FALSE(node.exists("/var/opt/qel/owned"));
}

TEST_F(Hostile, UnusablePackageScriptGetsTheDefaultOne) {
    node.write("/var/opt/qel/victim.conf", "keep me\n");
    // Version 4 is high enough for a package's own script to be used, so in the second case the
    // missing run bit is the only ground for the default script.
    const std::string script = "#!/bin/sh\nUPDATE_SCRIPT_VERSION=4\necho package script ran\n";
    struct Case {
        const char *what;
        Entry update;
    };
    for (const Case &c : {Case{"link", {"/var/opt/qel/victim.conf", 0}}, Case{"no run bit", {script, 0644}}}) {
        std::string p = pack(node, "s.tar", {{"update", c.update}, {"VERSION", {"9.9.9\n", 0644}}});
        auto r = node.update({"--nosysmgr", "--file", p});
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.out;
        EXPECT_TRUE(contains(r.out, "default_update_script 4: installing QEL 9.9.9")) << c.what << ": " << r.out;
        EXPECT_FALSE(contains(r.out, "package script ran")) << c.what;
        // In the link case this file is the link's target. Writing the default script or setting
        // its mode through the link would have changed the victim.
        EXPECT_EQ(node.read("/var/opt/qel/victim.conf"), "keep me\n") << c.what;
        struct stat st;
        ASSERT_EQ(lstat(node.host("/common/tmp/qelpackage/update").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 0111, 0111u) << c.what;
        // Both cases build from the same source directory. A link left at "update" would still be
        // there when the next case writes its regular file.
        node.sh("rm -rf /tmp/src-s.tar");
    }
}

TEST_F(Hostile, ScriptThatCannotStartLeavesItsReason) {
    // The script file exists and may be run, but its interpreter does not exist. The kernel
    // reports that as "No such file or directory" for the script itself, which is why the reason
    // names the script's path.
    std::string p = pack(node, "bad.tar", {{"update", {"#!/nonexistent/sh\nUPDATE_SCRIPT_VERSION=4\n", 0755}}});
    auto r = node.update({"--nosysmgr", "--file", p});
    EXPECT_EQ(r.status, 1);
    const std::string reason =
        "Could not start command: /common/tmp/qelpackage/update error: No such file or directory";
    EXPECT_TRUE(contains(r.out, reason + "\n")) << r.out;
    EXPECT_TRUE(contains(node.read(log_path), reason)) << node.read(log_path);
}

TEST_F(Hostile, ScriptStartsWithDefaultSigpipeAndTerminalSignalsIgnored) {
    // head ends after one line while seq is still writing. With the default action SIGPIPE ends
    // seq silently; were the signal ignored, a setting that passes through exec, seq would see a
    // write error and its complaint would be caught by 2>&1.
    node.write("/tmp/pipe.sh",
               "#!/bin/sh\nUPDATE_SCRIPT_VERSION=4\necho \"pipe: $( (seq 1 2000000 | head -1) 2>&1)\"\n"
               "grep SigIgn /proc/$$/status\n",
               0755);
    std::string p = node.make_package("pipe.tar", "--script " + node.host("/tmp/pipe.sh"));
    auto r = node.update({"--nosysmgr", "--file", p});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "pipe: 1\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Broken pipe")) << r.out;
    size_t at = r.out.find("SigIgn:");
    ASSERT_NE(at, std::string::npos) << r.out;
    // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGHUP (1), SIGINT (2) and
    // SIGTERM (15) give 0x1, 0x2 and 0x4000, and SIGPIPE (13) would be 0x1000.
    unsigned long ignored = std::stoul(r.out.substr(at + 7), nullptr, 16);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_TRUE(ignored & (1ul << (sig - 1))) << sig;
    EXPECT_FALSE(ignored & (1ul << (SIGPIPE - 1)));
}

TEST_F(Hostile, KilledRunBlocksTheNextUntilWhatItStartedEnds) {
    // The script waits for /tmp/release. While /tmp/hold exists, tar starts
    // a process of its own and waits.
    node.write("/tmp/wait.sh",
               "#!/bin/sh\nUPDATE_SCRIPT_VERSION=4\necho $$ > /tmp/s.new && mv /tmp/s.new /tmp/survivor.pid\n"
               "i=0; while [ ! -e /tmp/release ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n",
               0755);
    const std::string tar_setup =
        fake_tar(
            node,
            "[ -e /tmp/hold ] || exec /tmp/real-tar \"$@\"\n"
            "echo $$ > /tmp/tar.pid\nsleep 60 &\necho $! > /tmp/s.new && mv /tmp/s.new /tmp/survivor.pid\nwait\n") +
        "touch /tmp/hold\n";
    struct Case {
        const char *what;
        std::string setup;
        std::string package;
        const char *signal;
        std::string first;  // how the killed run and its helper ended
        const char *end;    // ends what survived the run
    };
    // The shell reports a death by signal as 128 plus its number: 137 for KILL, 143 for TERM. In
    // the first case the package script outlives update. In the second tar ends with update, but
    // the sleep it started lives on, and that alone must block the next run.
    const std::vector<Case> cases = {
        {"script", "", node.make_package("w.tar", "--script " + node.host("/tmp/wait.sh")), "KILL", "first=137\n",
         "touch /tmp/release"},
        {"tar", tar_setup, pkg, "TERM", "first=143\ntar=gone\n", "kill $(cat /tmp/survivor.pid); rm /tmp/hold"},
    };
    for (const Case &c : cases) {
        node.sh("rm -f /tmp/*.pid /tmp/release /tmp/hold");
        const std::string run = u + " --nosysmgr --file " + c.package;
        // The order carries the test: kill the first run only after the survivor is known, make
        // the second run while it lives, then end it and wait until it is gone before the third.
        // Without that last wait the third run could still be refused.
        auto r = node.sh(sh_helpers + c.setup + run + " >/tmp/first.out 2>&1 & first=$!\n" +
                         "wait_file /tmp/survivor.pid; kill -" + c.signal + " $first; wait $first; echo first=$?\n" +
                         "if [ -e /tmp/tar.pid ]; then wait_gone $(cat /tmp/tar.pid); "
                         "alive $(cat /tmp/tar.pid) && echo tar=alive || echo tar=gone; fi\n" +
                         run + "; echo second=$?\n" + c.end + "; wait_gone $(cat /tmp/survivor.pid)\n" + run +
                         "; echo third=$?");
        EXPECT_TRUE(contains(r.out, c.first)) << c.what << ": " << r.out;
        EXPECT_TRUE(contains(r.out, "Update is already running on this system.\n" + failed + "second=1\n"))
            << c.what << ": " << r.out;
        EXPECT_TRUE(contains(r.out, "Update successful.\n\nthird=0")) << c.what << ": " << r.out;
    }
}

TEST_F(Hostile, BackgroundHolderOfTheOutputDoesNotStallTheRun) {
    // The background sleep inherits tar's output pipes and keeps them open after tar has ended. A
    // runner that read until end of file would wait the full 20 seconds. exec then lets the real
    // tar take over the script's process, so update sees its normal end.
    const std::string setup = fake_tar(node,
                                       "echo unpacking\necho warning >&2\nsleep 20 &\n"
                                       "echo $! > /tmp/holder.pid\nexec /tmp/real-tar \"$@\"\n");
    auto r = node.sh(sh_helpers + setup + u + " --nosysmgr --file " + pkg +
                     "; echo status=$?; alive $(cat /tmp/holder.pid) && echo holder=alive");
    // The holder still runs when update has ended: update did not wait for it.
    EXPECT_TRUE(contains(r.out, "Update successful.\n\nstatus=0\nholder=alive\n")) << r.out;
    std::string log = node.read(log_path);
    // Although end of file never came during the run, the lines written before tar ended must be
    // in the log, from both streams.
    EXPECT_TRUE(contains(log, "tar *o : unpacking\n")) << log;
    EXPECT_TRUE(contains(log, "tar *e : warning\n")) << log;
}

TEST_F(Hostile, TooManyOptionsNameTheScriptBound) {
    // 70 repeated options go past the bound. The output is compared as a whole, so the refusal
    // must come before "Extracting..." is printed.
    std::vector<std::string> args(70, "--noreboot");
    args.insert(args.end(), {"--nosysmgr", "--file", pkg});
    auto r = node.update(args);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "Error: Too many options for the update script.\n" + failed);
}

}  // namespace
