// Runs inside a simulated node for the killed-run and chaos tests: starts a
// command in a session of its own, watches which stage of an install it is
// in, and can kill it at a chosen moment; lists what is still running.
//
//   chaos_probe run [--timeout S] [--kill STAGE --delay-us D --victim top|session]
//                   [--prev-sid SID] -- ARGV...
//   chaos_probe alive SID            the live processes of session SID
//   chaos_probe wait-gone SID S      waits up to S seconds for session SID to end
//   chaos_probe strays               processes that are neither the simulator's
//                                    nor this probe's ancestors
//
// `run` prints key=value lines: sid, status (128+N when killed by signal N),
// timeout, stage.NAME=FIRST_US,LAST_US for every stage seen, killed_in (the
// stages alive at the kill), prev_alive_before / prev_alive_after (live
// processes of --prev-sid before the command started and after it ended) and
// prev_overlap (1 when the command had started processes of its own while
// --prev-sid still ran).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Proc {
    pid_t pid;
    pid_t ppid;
    pid_t sid;
    char state;
    std::string comm, exe;
    std::vector<std::string> args;
};

// A /proc file's text; empty when the process has gone meanwhile.
std::string slurp(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    close(fd);
    return text;
}

bool read_proc(pid_t pid, Proc &p) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) return false;
    p.pid = pid;
    p.comm = stat.substr(open + 1, close - open - 1);
    int pgrp = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d %d %d", &p.state, &p.ppid, &pgrp, &p.sid) != 4) return false;
    std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    p.args.clear();
    for (size_t at = 0; at < cmd.size();) {
        size_t end = cmd.find('\0', at);
        if (end == std::string::npos) end = cmd.size();
        p.args.push_back(cmd.substr(at, end - at));
        at = end + 1;
    }
    char exe[1024];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    p.exe = n > 0 ? std::string(exe, n) : "";
    return true;
}

// Every live (not zombie) process of the node.
std::vector<Proc> processes() {
    std::vector<Proc> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *de = readdir(d)) {
        if (de->d_name[0] < '1' || de->d_name[0] > '9') continue;
        Proc p;
        if (read_proc(atoi(de->d_name), p) && p.state != 'Z' && p.state != 'X') out.push_back(p);
    }
    closedir(d);
    return out;
}

std::vector<Proc> in_session(pid_t sid) {
    std::vector<Proc> out;
    for (auto &p : processes())
        if (p.sid == sid && p.pid != getpid()) out.push_back(p);
    return out;
}

bool has_arg(const Proc &p, const char *word) {
    for (auto &a : p.args)
        if (a == word) return true;
    return false;
}

// The stage a process of an install stands for, or "" when none.
std::string stage_of(const Proc &p) {
    if (p.comm == "tar") return "extract";
    if (has_arg(p, "append_pr_entry")) return "history";
    if (has_arg(p, "prepare_rolling")) return "inventory";
    if (p.args.size() > 1 && p.args[1] == "/common/tmp/qelpackage/update") return "script";
    return "";
}

std::string describe(const std::vector<Proc> &ps) {
    std::string s;
    for (auto &p : ps) {
        s += (s.empty() ? "" : ";") + std::to_string(p.pid) + ":" + p.comm;
        for (size_t i = 1; i < p.args.size() && i < 4; i++) s += " " + p.args[i];
    }
    return s;
}

int decode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void kill_session(pid_t sid) {
    // New processes may be forked while the session is being killed: repeat
    // until a pass finds none.
    for (int round = 0; round < 1000; round++) {
        auto ps = in_session(sid);
        if (ps.empty()) return;
        for (auto &p : ps) kill(p.pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

int run(int argc, char **argv) {
    double timeout_s = 120;
    std::string kill_stage, victim = "top";
    long delay_us = 0;
    pid_t prev_sid = 0;
    int i = 2;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return 2;
        if (a == "--timeout")
            timeout_s = atof(argv[++i]);
        else if (a == "--kill")
            kill_stage = argv[++i];
        else if (a == "--delay-us")
            delay_us = atol(argv[++i]);
        else if (a == "--victim")
            victim = argv[++i];
        else if (a == "--prev-sid")
            prev_sid = atoi(argv[++i]);
        else
            return 2;
    }
    if (i + 1 >= argc) return 2;
    if (prev_sid) printf("prev_alive_before=%s\n", describe(in_session(prev_sid)).c_str());
    fflush(stdout);
    const Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        execvp(argv[i + 1], argv + i + 1);
        _exit(125);
    }
    printf("sid=%d\n", (int)pid);
    auto us = [&] { return (long)std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(); };
    std::map<std::string, std::pair<long, long>> seen;
    bool killed = false, timed_out = false, overlap = false;
    long kill_due = -1;
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        long now = us();
        auto mine = in_session(pid);
        // The command has started a process of its own (so it is past its
        // start-up checks) while the previous session still runs.
        if (prev_sid && mine.size() > 1 && !in_session(prev_sid).empty()) overlap = true;
        for (auto &p : mine) {
            std::string s = stage_of(p);
            if (s.empty()) continue;
            auto it = seen.find(s);
            if (it == seen.end())
                seen[s] = {now, now};
            else
                it->second.second = now;
        }
        if (!killed && !kill_stage.empty() && kill_due < 0 && seen.count(kill_stage)) kill_due = now + delay_us;
        if (!killed && kill_due >= 0 && now >= kill_due) {
            std::set<std::string> alive;
            for (auto &p : in_session(pid))
                if (!stage_of(p).empty()) alive.insert(stage_of(p));
            std::string list;
            for (auto &s : alive) list += (list.empty() ? "" : ",") + s;
            printf("killed_in=%s\nkilled_at_us=%ld\n", list.empty() ? "none" : list.c_str(), now);
            if (victim == "session")
                kill_session(pid);
            else
                kill(pid, SIGKILL);
            killed = true;
        }
        if (now > timeout_s * 1e6) {
            timed_out = true;
            kill_session(pid);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    if (!kill_stage.empty() && !killed) printf("killed_in=never\n");
    printf("status=%d\ntimeout=%d\nelapsed_us=%ld\n", decode(status), timed_out ? 1 : 0, us());
    for (auto &[s, t] : seen) printf("stage.%s=%ld,%ld\n", s.c_str(), t.first, t.second);
    if (prev_sid)
        printf("prev_alive_after=%s\nprev_overlap=%d\n", describe(in_session(prev_sid)).c_str(), overlap ? 1 : 0);
    return 0;
}

int strays() {
    std::set<pid_t> mine;
    for (pid_t p = getpid(); p > 1;) {
        mine.insert(p);
        Proc pr;
        if (!read_proc(p, pr)) break;
        p = pr.ppid;
    }
    std::vector<Proc> out;
    for (auto &p : processes()) {
        if (p.pid == 1 || mine.count(p.pid)) continue;
        // The simulator's own processes: its daemon and the stand-ins.
        if (p.exe.find("/libexec/qelsim/") != std::string::npos || p.comm.rfind("qelsim", 0) == 0) continue;
        out.push_back(p);
    }
    printf("%s", describe(out).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) return 2;
    std::string cmd = argv[1];
    if (cmd == "run") return run(argc, argv);
    if (cmd == "alive" && argc == 3) {
        printf("%s", describe(in_session(atoi(argv[2]))).c_str());
        return 0;
    }
    if (cmd == "wait-gone" && argc == 4) {
        auto until = Clock::now() + std::chrono::milliseconds((long)(atof(argv[3]) * 1000));
        for (;;) {
            auto ps = in_session(atoi(argv[2]));
            if (ps.empty()) return 0;
            if (Clock::now() > until) {
                printf("%s", describe(ps).c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (cmd == "strays") return strays();
    return 2;
}
