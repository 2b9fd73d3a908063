/*
 * Builds a throwaway root file system for one simulated node and runs commands inside it. The
 * constructor fills a temporary directory, and each run forks a child that takes new mount and PID
 * namespaces, assembles the root from that directory and the machine's own /usr and /dev, and
 * executes the command there. The caller meanwhile collects output and status through pipes. One
 * table of path pairs ties the mounts to the path translation used by the file helpers, so files
 * prepared outside appear inside. The directory lasts as long as the object, so successive runs
 * see each other's files.
 */
#include "node_view.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace updtest {
namespace {

// The constructor creates every `dir`, enter_view mounts it at `view`, and host() translates
// between them, so a new private path needs only a new entry. /etc is the exception: its directory
// is the overlay's upper layer and is not bound.
struct Mapping {
    const char *view;
    const char *dir;
};
// Private directories of the view and their place under the root.
const Mapping mappings[] = {
    {"/common", "common"},           {"/tmp", "tmp"},         {"/opt/qel", "opt_qel"},
    {"/var/log/qel", "var_log_qel"}, {"/var/opt/qel", "var_opt_qel"},
    {"/altroot", "altroot"},         {"/etc", "etc_upper"},
};

// Any result but zero throws, so a caller that goes on knows the command succeeded.
int system_checked(const std::string &cmd)
{
    int rc = ::system(cmd.c_str());
    if (rc != 0)
        throw std::runtime_error("command failed: " + cmd);
    return rc;
}

// For the forked processes only: _exit skips the exit handlers and stdio buffers copied from the
// test program. The message lands in RunResult::err and 120 in its status.
[[noreturn]] void die(const char *what)
{
    dprintf(2, "node view: %s: %s\n", what, strerror(errno));
    _exit(120);
}

// Takes every path as absolute: "/x//y" makes /x and then /x/y. Results of mkdir are ignored
// because existing directories are normal; a real failure shows up in the mount or file operation
// that follows.
void mkdirs(const std::string &path)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += "/" + part;
        mkdir(cur.c_str(), 0755);
    }
}

// The mount point has to exist first. Without `recursive`, file systems mounted below `from` would
// not come along, which matters for /dev with its /dev/pts.
void bind(const std::string &from, const std::string &to, bool recursive = false)
{
    mkdirs(to);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) != 0)
        die(("bind " + from).c_str());
}

// Runs in the first process of the new PID namespace: builds the root and
// starts the command in it.
[[noreturn]] void enter_view(const std::string &root, const std::vector<std::string> &argv,
                             const RunOptions &opts)
{
    // This has to precede every other mount; on a machine whose root is shared, the mounts below
    // would otherwise propagate out of the namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die("make private");
    const std::string nr = root + "/newroot";
    mkdirs(nr);
    // The new root lives in memory and vanishes with the namespace, so files written outside the
    // mapped paths do not survive the run.
    if (mount("tmpfs", nr.c_str(), "tmpfs", 0, "mode=0755") != 0)
        die("root tmpfs");
    bind("/usr", nr + "/usr", true);
    bind("/dev", nr + "/dev", true);
    for (const char *l : {"bin", "lib", "lib64", "sbin", "lib32"}) {
        char target[256];
        // Where /bin and the others are links into /usr, the same links are made in the new root.
        // A real or absent directory makes readlink fail and is passed over. readlink adds no
        // terminating zero, hence the spare byte.
        ssize_t n = readlink((std::string("/") + l).c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            symlink(target, (nr + "/" + l).c_str());
        }
    }
    mkdirs(nr + "/etc");
    // Changes to /etc collect in etc_upper while the machine's own /etc stays untouched. Overlayfs
    // wants the work directory on the same file system as the upper one, so both sit under `root`.
    std::string ovl = "lowerdir=/etc,upperdir=" + root + "/etc_upper,workdir=" + root + "/etc_work";
    if (mount("overlay", (nr + "/etc").c_str(), "overlay", 0, ovl.c_str()) != 0)
        die("etc overlay");
    for (const Mapping &m : mappings) {
        if (std::string(m.view) == "/etc")
            continue;
        // A value of 512 mounts an empty tmpfs with "size=512k". It replaces the private directory
        // for this run, so files put there through host() are not visible, and what the command
        // writes is lost afterwards.
        if (opts.small_common_kb > 0 && std::string(m.view) == "/common") {
            mkdirs(nr + m.view);
            std::string o = "size=" + std::to_string(opts.small_common_kb) + "k";
            if (mount("tmpfs", (nr + m.view).c_str(), "tmpfs", 0, o.c_str()) != 0)
                die("small common");
            mkdirs(nr + "/common/log");
            continue;
        }
        bind(root + "/" + m.dir, nr + m.view);
    }
    // The build and source trees at their own paths.
    for (const char *d : {QEL_SOURCE_DIR, QEL_BINARY_DIR})
        bind(d, nr + d);
    // Mounted by a process already in the new PID namespace, so that /proc shows that namespace's
    // processes.
    mkdirs(nr + "/proc");
    if (mount("proc", (nr + "/proc").c_str(), "proc", 0, nullptr) != 0)
        die("proc");
    if (chroot(nr.c_str()) != 0 || chdir("/") != 0)
        die("chroot");

    // execve does not search PATH, so argv[0] must be a path that exists in the view. The fixed
    // environment keeps the tester's own variables out.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const char *env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "TZ=UTC", nullptr};
    (void)opts;
    // Run the command as a child so that this process stays the namespace's
    // first process and reaps what the command leaves behind.
    pid_t pid = fork();
    if (pid == 0) {
        execve(args[0], args.data(), const_cast<char **>(env));
        dprintf(2, "node view: cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // When this process exits, the kernel kills whatever else still runs in the PID namespace,
    // which also closes their ends of the output pipes.
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
}

// Reads both pipes as data arrives; emptying one first could leave the command blocked on the
// other. Takes over both descriptors and closes each at its end of file.
void drain(int out_fd, int err_fd, RunResult &r)
{
    struct pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *dest[2] = {&r.out, &r.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || p[i].revents == 0)
                continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(p[i].fd);
                // poll skips entries with a negative descriptor, so the array keeps its shape
                // while the other pipe goes on.
                p[i].fd = -1;
                open_count--;
            }
        }
    }
}

} // namespace

NodeView::NodeView()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qel-node.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = buf.data();
    for (const Mapping &m : mappings)
        mkdirs(root_ + "/" + m.dir);
    mkdirs(root_ + "/etc_work");
    // mkdirs gave this directory mode 0755; a node's /tmp is writable by all and sticky.
    chmod((root_ + "/tmp").c_str(), 01777);
    // What every node starts with.
    system_checked("cp -a '" QEL_SOURCE_DIR "/sim/nodefs/opt/qel/.' '" + root_ + "/opt_qel/'");
    system_checked("cp -a '" QEL_SOURCE_DIR "/sim/nodefs/common/.' '" + root_ + "/common/'");
}

NodeView::~NodeView()
{
    (void)::system(("rm -rf '" + root_ + "'").c_str());
}

std::string NodeView::update_binary()
{
    return QEL_BINARY_DIR "/bin/update";
}

RunResult NodeView::run(const std::vector<std::string> &argv, const RunOptions &opts)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    int master = -1, slave = -1;
    // Close-on-exec keeps the original pipe ends out of the command, while the copies made by dup2
    // lose the flag and stay open as 0, 1 and 2.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    if (opts.tty_input && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");

    pid_t pid = fork();
    if (pid == 0) {
        // Only standard input becomes a terminal; output and error remain separate pipes in both
        // cases.
        if (opts.tty_input) {
            setsid();
            dup2(slave, 0);
            close(slave);
            close(master);
        } else {
            dup2(in_pipe[0], 0);
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The new PID namespace takes in only children forked later, not the caller, so a second
        // fork is needed to get its first process. Doing this in a child leaves the test program
        // in its own namespaces.
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
            die("unshare");
        pid_t init = fork();
        if (init == 0)
            enter_view(root_, argv, opts);
        int st = 0;
        while (waitpid(init, &st, 0) < 0 && errno == EINTR) {
        }
        // The status passes unchanged through each waiting process: a command killed by signal 9
        // becomes 137 in enter_view and is still 137 in the RunResult.
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (slave >= 0)
        close(slave);
    int in_fd = opts.tty_input ? master : in_pipe[1];
    if (!opts.input.empty())
        (void)!::write(in_fd, opts.input.data(), opts.input.size());
    close(in_pipe[1]);

    RunResult r;
    drain(out_pipe[0], err_pipe[0], r);
    // The master stays open until the output is drained, because closing it hangs up the terminal
    // the command reads from.
    if (master >= 0)
        close(master);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

RunResult NodeView::sh(const std::string &command, const RunOptions &opts)
{
    return run({"/bin/sh", "-c", command}, opts);
}

RunResult NodeView::update(const std::vector<std::string> &args, const RunOptions &opts)
{
    std::vector<std::string> argv{update_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

std::string NodeView::host(const std::string &view_path) const
{
    for (const Mapping &m : mappings) {
        std::string v = m.view;
        // The added slash stops "/tmpfile" from matching "/tmp". "/etc/x" becomes etc_upper/x
        // under the root, and a path outside the table throws.
        if (view_path == v || view_path.rfind(v + "/", 0) == 0)
            return root_ + "/" + m.dir + view_path.substr(v.size());
    }
    throw std::runtime_error("not a private path of the view: " + view_path);
}

std::string NodeView::read(const std::string &view_path) const
{
    // A file that cannot be opened reads as empty text. For /etc that includes files the view
    // shows only from the machine's own lower layer.
    std::ifstream in(host(view_path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void NodeView::write(const std::string &view_path, const std::string &text, int mode) const
{
    std::string h = host(view_path);
    mkdirs(h.substr(0, h.rfind('/')));
    std::ofstream(h, std::ios::binary) << text;
    // The explicit mode is needed because creation is subject to the umask and an existing file
    // would keep its old mode.
    chmod(h.c_str(), (mode_t)mode);
}

bool NodeView::exists(const std::string &view_path) const
{
    struct stat st;
    // lstat counts a link without following it, since its target is meant for the view and may
    // name something else out here.
    return lstat(host(view_path).c_str(), &st) == 0;
}

std::string NodeView::make_package(const std::string &name, const std::string &options)
{
    std::string view_path = "/tmp/" + name;
    // `options` goes in unquoted so that it can carry several switches.
    system_checked(QEL_BINARY_DIR "/bin/make-package " + options + " '" + host(view_path) +
                   "' >/dev/null");
    return view_path;
}

} // namespace updtest
