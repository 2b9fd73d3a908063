// update --check: every check an install or revert with the same options
// would make, reported together, with nothing changed on the way.
#include "update.h"
#include "update_cluster.h"

#include "ipcutil.h"
#include "mcall.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs the checks of an update one after another and prints an ok, skip or FAIL line for each.
// update_check is the entry point: it tests the local preconditions, then the system manager and
// the cluster, then the package, and last the other members and the rolling mask. Results go
// through ok, skip and fail, which share one set of counters. The member mask that check_cluster
// hands back decides which remote nodes are asked, so the cluster check has to come before those.
constexpr size_t listing_capacity = 64u << 20;
// Limits in bytes for captured tar output: 64 MiB for a listing and 1 MiB for the script text.
// tar_output allocates the full capacity up front, whatever the real output size.
constexpr size_t script_capacity = 1u << 20;

struct Outcome {
    int checks = 0;
    int failed = 0;
    // Zero doubles as "nothing failed yet", so fail must be given a nonzero status. With failures
    // of status 7, 4 and 1 in that order, the result stays 7.
    int first_status = 0;
};

// update_check does not reset this, so the counts are right for one call per process.
Outcome outcome;

void ok(const std::string &name) {
    outcome.checks++;
    printf("ok   %s\n", name.c_str());
}

void skip(const std::string &name, const std::string &why) {
    // A skipped check counts in the total but not as a failure, so it leaves the returned status
    // alone.
    outcome.checks++;
    printf("skip %s: %s\n", name.c_str(), why.c_str());
}

// A failure with the message the run would print and the status it would
// end with.
void fail(const std::string &name, const std::string &message, int status) {
    outcome.checks++;
    outcome.failed++;
    if (outcome.first_status == 0) outcome.first_status = status;
    printf("FAIL %s: %s\n", name.c_str(), message.c_str());
}

// The attribute has the compiler check arguments against the format string. GCC accepts it here on
// a declaration but not after the parameter list of a definition, hence the two lines.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    std::string s = n >= 0 ? std::string(text, (size_t)n) : std::string();
    free(text);
    return s;
}

// Runs a command on a node; true when it ends with status 0.
bool on_node(int node, const char *command) {
    // The first null ends the argument list, and the casts give the variadic call pointers of the
    // expected types. node must be 0 to 7, the range of the host name table.
    return ulog_execl(rsh, nodehostnames_zrnet[node], command, (char *)nullptr, (ulog_func_t) nullptr) == 0;
}

// Runs tar with the package as its standard input and returns what it
// printed, or false when it failed.
bool tar_output(int fd, const char *mode, const char *member, size_t capacity, std::string &out) {
    // The child shares this file offset, so one tar run leaves it moved. Without the rewind,
    // extracting the script after the listing would not start at the head of the archive.
    if (lseek(fd, 0, SEEK_SET) != 0) return false;
    // One byte more than the capacity given to the runner, so a zero remains after a full capture.
    std::vector<char> buf(capacity + 1, '\0');
    ulog_exec_opts_t ops{};
    ops.ulog_buf_stdout = buf.data();
    ops.ulog_buf_stdout_len = (uint32_t)capacity;
    ops.ulog_prefunc = ulog_stdin_from;
    ops.ulog_prefunc_arg = &fd;
    // A null member ends the vector early, and tar then lists the whole archive. With -xOf the
    // named member goes to standard output instead of the disk.
    const char *vec[] = {tar, mode, "/dev/stdin", member, nullptr};
    ops.ulog_exec_vec = const_cast<char **>(vec);
    if (ulog_exec_ops(&ops, nullptr) != 0) return false;
    // The text is copied out here because buf ends with this function. Its length is the distance
    // between the start and current pointers, so a zero byte inside does not cut it short.
    const ulog_exec_state_t *st = ulog_exec_states;
    out.assign(st->ulog_st_stdout, (size_t)(st->ulog_st_stdout_cur - st->ulog_st_stdout));
    return true;
}

struct Member {
    char type;  // first letter of the mode: '-' file, 'd' directory, 'l' link
    bool executable;
    unsigned long long size;
    std::string name;
};

// The verbose listing: mode, owner/group, size, date, time, name.
std::vector<Member> parse_listing(const std::string &listing) {
    std::vector<Member> members;
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(pos, end - pos);
        pos = end + 1;
        char mode[16], owner[256], date[32], time[32];
        unsigned long long size = 0;
        int name_at = 0;
        // Each width is one less than its array, leaving room for the final zero. sscanf does not
        // count %n, so 5 is a complete match, and name_at stays 0 when the scan stops before
        // reaching the name.
        if (sscanf(line.c_str(), "%15s %255s %llu %31s %31s %n", mode, owner, &size, date, time, &name_at) < 5 ||
            name_at == 0)
            continue;
        std::string name = line.substr((size_t)name_at);
        // Links are listed with their target behind the name, which would spoil comparisons by
        // name. For "a -> b" the separator is found at 1 and the name becomes "a".
        if (mode[0] == 'l' || mode[0] == 'h') {
            size_t arrow = name.find(mode[0] == 'l' ? " -> " : " link to ");
            if (arrow != std::string::npos) name.resize(arrow);
        }
        if (name.rfind("./", 0) == 0) name.erase(0, 2);
        // An execute bit for owner, group or others is enough, and a lower-case s means set-id
        // together with execute. Starting at mode + 1 keeps the type letter out of the search.
        bool exec = strchr(mode + 1, 'x') != nullptr || strchr(mode + 1, 's') != nullptr;
        members.push_back({mode[0], exec, size, name});
    }
    return members;
}

// Space the unpack would take, in blocks of `bsize`: each member rounded
// up to whole blocks, and one block for its directory entry and inode.
unsigned long long blocks_needed(const std::vector<Member> &members, unsigned long long bsize) {
    unsigned long long blocks = 0;
    // With bsize 4096, a member of 5000 bytes takes (5000 + 4095) / 4096 = 2 blocks plus 1, so 3;
    // an empty one takes 1. bsize must not be zero.
    for (const Member &m : members) blocks += (m.size + bsize - 1) / bsize + 1;
    return blocks;
}

// nftw passes no user argument to its callback, so add_blocks sums into this variable, and
// check_package clears it before each walk.
unsigned long long old_unpack_bytes = 0;

int add_blocks(const char *, const struct stat *st, int, struct FTW *) {
    // st_blocks counts units of 512 bytes whatever the filesystem's block size, which gives the
    // space allocated rather than the file length. Returning 0 keeps the walk going.
    old_unpack_bytes += (unsigned long long)st->st_blocks * 512;
    return 0;
}

int script_version_of(const std::string &text) {
    // Lets the version parser read the text from memory without a file on disk. The stream is
    // read-only, so the cast does not lead to a write; if it cannot be opened, the version is 0.
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (f == nullptr) return 0;
    int version = update_script_version_in(f);
    fclose(f);
    return version;
}

// The package: the same steps and messages as the install, then a listing
// of the archive in place of the unpack.
void check_package(const char *file) {
    const std::string name = "package";
    std::string message;
    // A package that cannot be opened or listed gives a single FAIL line, and the script and space
    // checks, which need the listing, are left out.
    if (!package_file_ok(file, message)) {
        fail(name, message, 4);
        return;
    }
    int fd = package_open_trusted(file, message);
    if (fd < 0) {
        fail(name, message, 4);
        return;
    }
    std::string listing;
    if (!tar_output(fd, "-tvf", nullptr, listing_capacity, listing)) {
        fail(name, "Checksums did not match - corrupted file.", 4);
        close(fd);
        return;
    }
    ok(name);
    std::vector<Member> members = parse_listing(listing);

    // The update script and its version against the default one.
    const std::string script_member = std::string(update_script).substr(strlen(tmpdir) + 1);
    const Member *script = nullptr;
    // The loop goes on after a match, so the last of several members with the same name is kept,
    // the one that an unpack would leave on disk.
    for (const Member &m : members)
        if (m.name == script_member) script = &m;
    std::string text;
    // The order matters: the null test guards the two after it, and the text is extracted only for
    // an executable regular file.
    if (script == nullptr || script->type != '-' || !script->executable ||
        !tar_output(fd, "-xOf", script_member.c_str(), script_capacity, text)) {
        fail("update script",
             "The package holds no executable update script; the default script would be used instead.", 4);
    } else {
        ok("update script");
        int package_version = script_version_of(text);
        int default_version = determine_update_script_version(default_update_script);
        if (package_version < default_version)
            fail("update script version",
                 format("The package's update script has version %d, older than the default script's %d; the "
                        "default script would be used instead.",
                        package_version, default_version),
                 4);
        else
            ok("update script version");
    }
    close(fd);

    // Free space, counting what the removal of the previous unpack frees.
    // The scratch directory is created by the run; before that its parent
    // holds the space.
    struct statfs fs;
    // Takes what stands before the last slash: "/common/tmp" gives "/common". The path must hold a
    // slash, because the result of strrchr is used directly.
    const std::string parent = std::string(tmpdir).substr(0, strrchr(tmpdir, '/') - tmpdir);
    if (statfs(tmpdir, &fs) != 0 && statfs(parent.c_str(), &fs) != 0) {
        skip("space", format("Cannot query %s: %s", tmpdir, strerror(errno)));
        return;
    }
    const unsigned long long bsize = fs.f_bsize > 0 ? (unsigned long long)fs.f_bsize : 4096;
    old_unpack_bytes = 0;
    // FTW_PHYS counts links themselves instead of following them out of the tree. If the directory
    // does not exist, the walk fails and the sum stays 0, so the result needs no test.
    nftw(updatepackdir, add_blocks, 16, FTW_PHYS);
    // Freed bytes are rounded down to blocks while the need is rounded up per member, so rounding
    // leans toward reporting too little space.
    unsigned long long available = (unsigned long long)fs.f_bfree + old_unpack_bytes / bsize;
    if (blocks_needed(members, bsize) > available)
        fail("space", "Not enough disk space to extract the package.", 4);
    else
        ok("space");
}

struct ClusterFindings {
    // Indexed by step number, in the same order as the names in check_cluster, so the steps must
    // lie within 0 to 3.
    std::vector<std::string> messages[4];
};

void check_cluster(int *members_out) {
    ClusterFindings found;
    // The lambda captures nothing, so it converts to a plain function pointer; found reaches it
    // through the void pointer instead.
    int members = cluster_fitness(
        1,
        [](int step, const char *message, void *arg) {
            static_cast<ClusterFindings *>(arg)->messages[step].push_back(message);
        },
        &found);
    *members_out = members;
    // The mask was stored before this return, so the caller sees the negative value and leaves out
    // the checks on other nodes.
    if (members < 0) {
        skip("cluster membership", "The control device cannot be opened.");
        return;
    }
    const char *names[] = {"cluster membership", "node integration", "node pairs", "node reachability"};
    for (int step = CLUSTER_MASTER; step <= CLUSTER_REACH; step++) {
        // Messages are looked at before the reasons for a skip, so a step that reported a problem
        // is shown as failed in any case.
        if (!found.messages[step].empty()) {
            std::string all;
            for (const std::string &m : found.messages[step]) all += (all.empty() ? "" : "\n") + m;
            fail(names[step], all, 1);
        } else if (members == 0 && step != CLUSTER_MASTER) {
            skip(names[step], "No cluster master.");
        } else if (nosysmgr && (step == CLUSTER_INTEGRATION || step == CLUSTER_PAIRS)) {
            skip(names[step], "Not checked with --nosysmgr.");
        } else {
            ok(names[step]);
        }
    }
}

}  // namespace

extern "C" int update_check(const char *source_location, int do_revert, int is_rolling) {
    // Nothing is logged: the runner's lines and reports go nowhere.
    use_log = 0;

    if (do_revert) {
        if (access("/online_old", F_OK) == 0)
            fail("online upgrade", "A revert cannot be performed while an online upgrade is in progress.", 7);
        else
            ok("online upgrade");
    }

    char self_link[64];
    char self[1024];
    snprintf(self_link, sizeof self_link, "/proc/%d/exe", (int)getpid());
    ssize_t n = readlink(self_link, self, sizeof self - 1);
    // readlink adds no final zero, which is why one byte was held back above. On failure self
    // becomes empty and the process search below is not made.
    self[n < 0 ? 0 : n] = '\0';
    const bool root = getuid() == 0;
    // The lock is tested only as root; for another user the process search alone decides.
    if ((n >= 0 && another_update_running(self)) || (root && update_lock_busy(0)))
        fail("another run", "Update is already running on this system.", 1);
    else
        ok("another run");

    if (!root)
        fail("root", "You must be root to run update.", 23);
    else
        ok("root");

    if (access(noupdate_flag, F_OK) == 0)
        fail("noupdate", format("Error: Cannot update when %s present.", noupdate_flag), 7);
    else
        ok("noupdate");

    if (source_location == nullptr && !do_revert)
        fail("source", "Error: You must specify a source.", 7);
    else if (source_location != nullptr && do_revert)
        fail("source", "Error: You cannot specify a source and --revert.", 7);
    else if (do_revert && is_rolling)
        fail("source", "Error: Revert not currently supported with rolling upgrades.\n", 7);
    else
        ok("source");

    // Stays -1 when the cluster is not asked; the remote checks are then left out and the rolling
    // mask is skipped.
    int members = -1;
    if (nosysmgr) {
        skip("system manager", "Not contacted with --nosysmgr.");
    } else {
        // A connection without the ping: the name lookup says whether the
        // system manager runs, and no call reaches it.
        int status = qelopen_sys(0);
        if (status == 0 || status == 129)
            ok(status == 0 ? "system manager" : "system manager (not running; the run goes on without it)");
        else
            fail("system manager",
                 format("Error contacing system manager: qelopen returned 0x%x.\nCheck that the correct version "
                        "of update is being used.\n",
                        status),
                 25);
        skip("system manager version and state", "Asking needs a management call, which --check does not make.");
        check_cluster(&members);
    }

    if (source_location != nullptr) check_package(source_location);

    // The marker and other runs on the other members, which the package's
    // script meets once it works on them.
    if (members > 0) {
        const int me = getthisnode();
        char lock_test[256];
        // Succeeds only if the file exists and a shared lock cannot be had at once, so when
        // somebody holds it exclusively. Without test -e, flock would create a missing file;
        // without -n it would wait.
        snprintf(lock_test, sizeof lock_test, "test -e %s && ! flock -n -s %s true", update_lockfile, update_lockfile);
        char flag_test[256];
        snprintf(flag_test, sizeof flag_test, "test -e %s", noupdate_flag);
        for (int node = 0; node < 8; node++) {
            // Bit n stands for node n: with members 0x0B on node 1, only nodes 0 and 3 are asked.
            // The local node was covered by the checks above.
            if (!((members >> node) & 1) || node == me) continue;
            const std::string where = format(" on node %d", node);
            if (on_node(node, flag_test))
                fail("noupdate" + where, format("Error: Cannot update when %s present.", noupdate_flag), 7);
            else
                ok("noupdate" + where);
            if (on_node(node, lock_test))
                fail("another run" + where, "Update is already running on this system.", 1);
            else
                ok("another run" + where);
        }
    }

    if (is_rolling && !do_revert) {
        if (members <= 0) {
            skip("rolling mask", "The cluster's members are not known.");
        } else {
            // Leaves the nodes that are in the rolling mask but not in the cluster. With
            // expeditionmask 0x0C and members 0x07 this is 0x08, and the loop below stops at node
            // 3.
            int outside = expeditionmask & 0xFF & ~members;
            int node = 0;
            while (outside != 0 && !((outside >> node) & 1)) node++;
            if (outside != 0)
                fail("rolling mask", format("Unable to prepare node %d to present temporary vluns.\n", node), 25);
            else
                ok("rolling mask");
        }
        skip("rolling inventory", "Asking needs management calls, which --check does not make.");
    }

    printf("%d checks, %d failed\n", outcome.checks, outcome.failed);
    return outcome.first_status;
}
