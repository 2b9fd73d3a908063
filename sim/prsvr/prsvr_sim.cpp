/*
 * Runs the repository server as a separate process and steers it with JSON requests over a socket
 * pair. The wanted behaviour is kept here whether or not a process runs, so start() can hand it to
 * a new one and set_key can pass changes to a live one. Going up, down or being killed is handled
 * by set_mode, which start-up uses too. Settings, show and start-up hold State::mu throughout, and
 * alive() is asked before the process's descriptors are used.
 */
#include "sim/prsvr/prsvr_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/ctl.h"
#include "qel_pr.h"
#include "sim/prsvr/prsvr_ops.h"

namespace qelsim {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Holds the behaviour asked for, which outlasts a process, next to the handles of the current
// process. ctl and pidfd are either both open or both -1; the functions that change them do so
// together.
struct State {
    std::mutex mu;            // guards everything below, the channel included
    std::string mode = "up";  // up, down, killed
    int state = PR_STATE_ON_IDE;
    // Operation name to the code it answers with. A name that is absent is handled normally, which
    // differs from a stored 0.
    std::map<std::string, int> fail;
    std::set<std::string> stall;
    std::map<std::string, std::string> malformed;
    std::string stop = "exit";
    Launcher launch;
    // Node of the last server started. It is kept after that server ends and is -1 before the
    // first.
    int node = -1;
    int ctl = -1;
    int pidfd = -1;
};

State &st() {
    static State s;
    return s;
}

std::string files_dir(Cluster &c) {
    return c.dir + "/prsvr";
}

json config_of(const State &s) {
    return {{"node", s.node}, {"fail", s.fail}, {"stall", s.stall}, {"malformed", s.malformed}, {"stop", s.stop}};
}

// Whether the process still runs; reaps it when it ended (a stop message ends it).
bool alive(State &s) {
    if (s.pidfd < 0) return false;
    // A pidfd becomes readable when its process ends, so no event within a zero timeout means it
    // still runs.
    pollfd p{s.pidfd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    // Collecting the exit status keeps a zombie from staying behind. Both descriptors are then
    // dropped, and the next call returns at the first test.
    siginfo_t si{};
    ::waitid(P_PIDFD, static_cast<id_t>(s.pidfd), &si, WEXITED | WNOHANG);
    ::close(s.pidfd);
    ::close(s.ctl);
    s.pidfd = s.ctl = -1;
    return false;
}

// set_mode compares against this text to tell a dead channel from an error the server reported, so
// control() must return it unchanged.
constexpr const char *kNoAnswer = "the server does not answer";

// One request on the control channel; "" or what went wrong.
std::string control(State &s, json req, const std::vector<int> &fds = {}, json *answer = nullptr) {
    if (!alive(s)) return "the server is not running";
    json rep;
    // One reply belongs to one request. State::mu, held by the callers, keeps two exchanges from
    // mixing on the stream.
    if (!send_msg(s.ctl, req, fds) || !recv_msg(s.ctl, rep)) return kNoAnswer;
    if (answer) *answer = rep;
    return rep.value("error", std::string());
}

void kill_server(State &s) {
    if (!alive(s)) return;
    ::syscall(SYS_pidfd_send_signal, s.pidfd, SIGKILL, nullptr, 0);
    siginfo_t si{};
    // Blocks until the killed process is reaped, so a new one can be started right after. A signal
    // to the daemon only interrupts the wait, which is then repeated.
    while (::waitid(P_PIDFD, static_cast<id_t>(s.pidfd), &si, WEXITED) < 0 && errno == EINTR) {
    }
    ::close(s.pidfd);
    ::close(s.ctl);
    s.pidfd = s.ctl = -1;
}

// Starts the server on the lowest node that is up, hands it its files and
// its behaviour; the caller binds it.
std::string start(Cluster &c, State &s) {
    int node = -1;
    {
        // State::mu is already held here, which fixes the lock order: State::mu first, then c.mu.
        std::lock_guard<std::mutex> g(c.mu);
        for (int n = 0; n < kMaxNodes && node < 0; ++n)
            if (c.nodes[n].present && c.nodes[n].up) node = n;
    }
    if (node < 0) return "no node is up";
    if (!s.launch) return "the simulator cannot start processes";
    std::error_code ec;
    fs::create_directories(files_dir(c), ec);
    // The directory is handed over as an open descriptor, so the server needs no path to it. This
    // open also catches a failed create_directories, whose error is not looked at.
    int dir = ::open(files_dir(c).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return "cannot open " + files_dir(c);
    int ctl[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) < 0) {
        ::close(dir);
        return "socketpair failed";
    }
    int log = ::open((c.dir + "/prsvr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::error_code ec2;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec2);
    // Finds the server relative to the running program: for one in /opt/x/bin this gives
    // /opt/x/libexec/qelsim/qelsim-prsvr.
    std::string prog = (exe.parent_path() / "../libexec/qelsim/qelsim-prsvr").lexically_normal().string();
    int fds[3] = {ctl[1], log, log};
    std::string err;
    // The parent closes its copy of ctl[1] after this call. While it stayed open, reading ctl[0]
    // would not show end of file when the server dies.
    int pidfd = s.launch(node, {prog}, fds, &err);
    ::close(ctl[1]);
    if (log >= 0) ::close(log);
    if (pidfd < 0) {
        ::close(ctl[0]);
        ::close(dir);
        return err;
    }
    s.node = node;
    s.ctl = ctl[0];
    s.pidfd = pidfd;
    // The configuration goes first since it carries the directory that file requests depend on;
    // the caller binds the name only after both requests have succeeded.
    err = control(s, {{"op", "config"}, {"config", config_of(s)}}, {dir});
    ::close(dir);
    if (err.empty()) err = control(s, {{"op", "state"}, {"state", s.state}});
    return err;
}

std::string set_mode(Cluster &c, State &s, const std::string &v) {
    if (v == "kill") {
        kill_server(s);
        s.mode = "killed";
        return "";
    }
    if (v != "up" && v != "down") return "prsvr: expected up, down or kill, not '" + v + "'";
    std::string err;
    // Only "up" starts a process. "down" leaves it running without its name, so a later "up" just
    // binds again; with no process, "down" returns the error from control().
    if (v == "up" && !alive(s)) err = start(c, s);
    if (err.empty()) err = control(s, {{"op", v == "up" ? "bind" : "unbind"}});
    if (v == "up" && err == kNoAnswer) {
        // It was on its way out (a stop message ends it): let it end and start anew.
        kill_server(s);
        err = start(c, s);
        if (err.empty()) err = control(s, {{"op", "bind"}});
    }
    if (!err.empty()) return "prsvr: " + err;
    s.mode = v;
    return "";
}

std::string set_key(Cluster &c, const std::string &key, const std::string &v) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    if (key == "prsvr") return set_mode(c, s, v);
    std::string sub = key.substr(std::string("prsvr.").size());
    if (sub == "state") {
        // The digit is compared, not parsed, so "05" and "+3" are refused.
        if (v.size() != 1 || v[0] < '0' || v[0] > '5') return key + ": expected a state 0 to 5, not '" + v + "'";
        s.state = v[0] - '0';
        if (alive(s)) return control(s, {{"op", "state"}, {"state", s.state}});
        return "";
    }
    if (sub == "stop") {
        if (v != "exit" && v != "reply") return key + ": expected exit or reply, not '" + v + "'";
        s.stop = v;
    } else {
        auto dot = sub.find('.');
        // "prsvr.fail.read_file" splits into kind "fail" and op "read_file". Without a second dot
        // op is empty, which known_op() refuses.
        std::string kind = sub.substr(0, dot), op = dot == std::string::npos ? "" : sub.substr(dot + 1);
        bool counted = op == "read_file" || op == "write_file";
        if ((kind != "fail" && kind != "stall" && kind != "malformed") ||
            !(prsvr::known_op(op) || (kind == "stall" && op == "all")))
            return "unknown key " + key +
                   " (prsvr, prsvr.state, prsvr.stop, prsvr.fail.OP, prsvr.stall.OP, prsvr.malformed.OP)";
        if (kind == "stall") {
            if (v != "0" && v != "1") return key + ": expected 0 or 1";
            if (v == "1")
                s.stall.insert(op);
            else
                s.stall.erase(op);
        } else if (kind == "malformed") {
            if (v != "short" && v != "overcount" && v != "off")
                return key + ": expected short, overcount or off, not '" + v + "'";
            if (v == "overcount" && !counted) return key + ": only read_file and write_file replies carry a count";
            if (v == "off")
                s.malformed.erase(op);
            else
                s.malformed[op] = v;
        } else if (v == "off") {
            s.fail.erase(op);
        } else {
            char *end = nullptr;
            // Codes the repository does not define are allowed: a client
            // must cope with a server that sends one.
            long code = std::strtol(v.c_str(), &end, 0);
            // An empty value would pass the *end test and count as 0, so it is refused separately.
            if (v.empty() || *end || code < INT32_MIN || code > INT32_MAX)
                return key + ": expected a 32-bit error code or off";
            s.fail[op] = static_cast<int>(code);
        }
    }
    // Sends the whole configuration, not just the change, because the server replaces what it had.
    if (alive(s)) return control(s, {{"op", "config"}, {"config", config_of(s)}});
    return "";
}

void show(Cluster &c, std::ostream &out, const std::vector<std::string> &args) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    bool running = alive(s);
    int state = s.state;
    json rep;
    // A client's transition message may have changed the server's state, so its own answer is
    // preferred. s.state serves only when no answer comes.
    if (running && control(s, {{"op", "state"}}, {}, &rep).empty()) state = rep.value("state", state);
    out << "Repository server: " << (running ? s.mode : std::string("not running")) << " (node " << s.node
        << "), state " << state << "\n";
    for (auto &[op, code] : s.fail) out << "  " << op << " answers " << code << "\n";
    for (auto &op : s.stall) out << "  " << op << " is held without an answer\n";
    for (auto &[op, how] : s.malformed) out << "  " << op << " replies malformed (" << how << ")\n";
    out << "  a stop message " << (s.stop == "exit" ? "ends the server" : "is answered") << "\n";
    std::error_code ec;
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    // A directory that cannot be opened gives an empty list. is_regular_file follows links, hence
    // the extra symlink test.
    for (auto &e : fs::directory_iterator(files_dir(c), ec))
        if (e.is_regular_file(ec) && !e.is_symlink(ec)) files.emplace_back(e.path().filename(), e.file_size(ec));
    std::sort(files.begin(), files.end());
    out << "Files: " << files.size() << "\n";
    for (auto &[name, size] : files) {
        out << "  " << name << " (" << size << " bytes)\n";
        if (args.empty() || args[0] != name) continue;
        // The named file's content, unprintable bytes as \xNN.
        std::ifstream in(files_dir(c) + "/" + name, std::ios::binary);
        out << "    \"";
        for (char ch; in.get(ch);) {
            auto u = static_cast<unsigned char>(ch);
            // Quote and backslash are escaped as well, so the quoted text stays unambiguous: a
            // quote shows as \x22, a newline as \x0a.
            if (u >= 0x20 && u < 0x7f && u != '\\' && u != '"') {
                out << ch;
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", u);
                out << hex;
            }
        }
        out << "\"\n";
    }
}

void startup(Cluster &c, const Launcher &launch) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    // Kept because a later "prsvr" setting may have to start the server again.
    s.launch = launch;
    std::string err = set_mode(c, s, "up");
    if (!err.empty()) std::fprintf(stderr, "qelsimd: %s\n", err.c_str());
}

}  // namespace

void prsvr_init(Cluster &) {
    register_setting("prsvr", set_key);
    register_show("prsvr", show);
    register_startup(startup);
}

}  // namespace qelsim
