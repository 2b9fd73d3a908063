// Killed runs of an install and a chaos run of the rolling upgrade, on a
// simulated four-node cluster with the system manager up (the demo's road:
// update --file ... --rolling 0x5 with a package whose script calls back into
// update --lib).
//
// The short forms run in the suite; scripts/chaos.sh runs the full ones:
//   QEL_CHAOS_KILLS   killed runs (default 8)
//   QEL_CHAOS_RUNS    chaos runs (default 4)
//   QEL_CHAOS_SEED    replays a run; every test prints the seed it used
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim_cluster.h"

namespace {

using qelsim::testing::ExecResult;
using qelsim::testing::SimCluster;
using Args = std::vector<std::string>;

const std::string kBin = QEL_BINARY_DIR "/bin";
const std::string kInjBin = QEL_BINARY_DIR "/tests/chaos-bin";
const std::string kProbe = QEL_BINARY_DIR "/tests/chaos_probe";
const char *const kLog = "/var/log/qel/update_wrapper";
const int kSmallFiles = 200;

std::string fixture() {
    std::ifstream in(QEL_SOURCE_DIR "/scripts/demo.d/25-rolling.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long env_number(const char *name, long fallback) {
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : fallback;
}

unsigned seed_for(const char *what) {
    unsigned seed = static_cast<unsigned>(env_number("QEL_CHAOS_SEED", std::random_device{}()));
    printf("%s: seed %u (QEL_CHAOS_SEED=%u replays it)\n", what, seed, seed);
    return seed;
}

bool contains(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// key=value lines of the probe.
std::map<std::string, std::string> parse(const std::string &out) {
    std::map<std::string, std::string> kv;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// The cluster of the demo's road, with two packages of different versions on
// node 0, so that a tree mixing two installs shows.
class Road {
  public:
    Road() : c_(0xF, fixture()) {
        for (const char *v : {"3.1.3.301", "3.1.3.302"}) {
            ExecResult r = sh(0, kBin + "/make-package --version " + v +
                                     " --script " QEL_SOURCE_DIR "/sim/packages/rolling-update --small-files " +
                                     std::to_string(kSmallFiles) + " --big-file-mb 4 /tmp/qel-" + v + ".tar");
            if (r.status != 0) throw std::runtime_error("make-package: " + r.out + r.err);
        }
    }
    const SimCluster &cluster() const { return c_; }

    ExecResult sh(int node, const std::string &command) const { return c_.exec(node, {"sh", "-c", command}); }

    // Runs the install of `version` through the probe; its output goes to a
    // file of its own in node 0's /tmp.
    std::map<std::string, std::string> install(const std::string &version, const Args &probe_options,
                                               const std::string &bin = kBin, const Args &env = {}) {
        out_file_ = "/tmp/run-" + std::to_string(++runs_) + ".out";
        Args argv{kProbe, "run"};
        argv.insert(argv.end(), probe_options.begin(), probe_options.end());
        argv.insert(argv.end(), {"--", "sh", "-c", "exec \"$@\" >" + out_file_ + " 2>&1", "sh", "env",
                                 "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin"});
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {bin + "/update", "--file", "/tmp/qel-" + version + ".tar", "--rolling", "0x5"});
        ExecResult r = c_.exec(0, argv);
        auto kv = parse(r.out);
        if (r.status != 0) kv["probe_error"] = r.out + r.err;
        return kv;
    }
    // What the last install printed (so far).
    std::string output() const { return sh(0, "cat " + out_file_).out; }

    long log_size() const {
        return atol(sh(0, std::string("stat -c %s ") + kLog + " 2>/dev/null || echo 0").out.c_str());
    }
    std::string log_since(long size) const {
        return sh(0, "tail -c +" + std::to_string(size + 1) + " " + kLog + " 2>/dev/null").out;
    }

    // Processes left on any node that are neither the simulator's nor the
    // probe's; waits up to `grace_ms` for them to end.
    std::string strays(int grace_ms = 5000) const {
        std::string left;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
        for (;;) {
            left.clear();
            for (int n = 0; n < 4; n++) {
                std::string s = c_.exec(n, {kProbe, "strays"}).out;
                if (!s.empty()) left += "node " + std::to_string(n) + ": " + s + "\n";
            }
            if (left.empty() || std::chrono::steady_clock::now() > until) return left;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // "" when every record of the update history is whole and nothing lies
    // outside them; else what is wrong.
    std::string history_fault() const {
        std::string shown = c_.show("repo update_history");
        std::map<std::string, std::string> keys;
        std::istringstream in(shown);
        for (std::string line; std::getline(in, line);) {
            size_t q1 = line.find('"'), q2 = line.find('"', q1 + 1), eq = line.find(" = ", q2);
            if (q1 != 2 || q2 == std::string::npos || eq == std::string::npos) continue;
            keys[line.substr(q1 + 1, q2 - q1 - 1)] = line.substr(eq + 3);
        }
        if (keys.empty()) return "";
        auto last = keys.find("last_id");
        if (last == keys.end()) return "entries without last_id:\n" + shown;
        unsigned long raw = strtoul(last->second.c_str(), nullptr, 16);
        // The value is shown as its bytes in order: little-endian.
        int id = (int)(((raw & 0xFF) << 24) | ((raw & 0xFF00) << 8) | ((raw >> 8) & 0xFF00) | ((raw >> 24) & 0xFF));
        size_t expected = 1;
        for (int i = 0; i <= id; i++) {
            for (const char *k : {"time_", "package_", "version_", "releaseversion_", "did_pivot_"}) {
                auto it = keys.find(k + std::to_string(i));
                if (it == keys.end()) return "record " + std::to_string(i) + " lacks " + k + ":\n" + shown;
                const std::string &v = it->second;
                bool text = std::string(k) != "time_" && std::string(k) != "did_pivot_";
                if (text ? v.size() < 4 || v.compare(v.size() - 3, 3, "\\0\"") != 0
                         : v.size() != (std::string(k) == "time_" ? 18u : 10u))
                    return "record " + std::to_string(i) + ": " + k + " = " + v;
                expected++;
            }
        }
        if (keys.size() != expected) return "entries beyond record " + std::to_string(id) + ":\n" + shown;
        return "";
    }

    // "" when node 0's alternate root holds exactly `version`'s payload.
    std::string tree_fault(const std::string &version) const {
        std::string out = sh(0,
                             "cat /altroot/opt/qel/VERSION; find /altroot/opt/qel/files -type f | wc -l; "
                             "grep -rLx 'file [0-9]* of QEL " +
                                 version + "' /altroot/opt/qel/files | head -3")
                              .out;
        std::string want = version + "\n" + std::to_string(kSmallFiles) + "\n";
        return out == want ? "" : "tree of " + version + " is mixed or incomplete:\n" + out;
    }

    // "" when every run logged since `size` that got past its start-up
    // checks ends with its closing block.
    std::string closing_fault(long size) const {
        std::string log = log_since(size);
        for (size_t at = 0; (at = log.find("= CMD: ", at)) != std::string::npos; at++) {
            size_t eol = log.find('\n', at);
            std::string line = log.substr(at, eol - at);
            // Only runs that passed the start-up checks log "Start:" and owe
            // the closing block.
            size_t next = log.find("= CMD: ", eol);
            if (log.substr(eol, next == std::string::npos ? std::string::npos : next - eol).find("Start: ") ==
                std::string::npos)
                continue;
            size_t p = line.rfind("pid:");
            int pid = atoi(line.c_str() + p + 4);
            char closing[64];
            snprintf(closing, sizeof closing, "= update ending pid: %5d             =", pid);
            if (log.find(closing, eol) == std::string::npos) return "no closing block for: " + line;
        }
        return "";
    }

  private:
    SimCluster c_;
    std::string out_file_;
    int runs_ = 0;
};

// Counts of outcomes by a key, printed as a table.
struct Tally {
    std::map<std::string, std::map<std::string, int>> rows;
    void add(const std::string &row, const std::string &what) { rows[row][what]++; }
    void print(const char *title) const {
        printf("%s\n", title);
        for (auto &[row, cols] : rows) {
            int total = 0;
            for (auto &c : cols) total += c.second;
            printf("  %-28s %3d:", row.c_str(), total);
            for (auto &[col, n] : cols) printf(" %s %d;", col.c_str(), n);
            printf("\n");
        }
        fflush(stdout);
    }
};

// ---- killed runs ------------------------------------------------------------

TEST(KilledRun, NextRunRefusesOrCompletesAndNothingIsHalfDone) {
    const long kills = env_number("QEL_CHAOS_KILLS", 8);
    std::mt19937 rng(seed_for("killed runs"));
    Road road;

    // Normal runs give each stage's length (the shortest of three); the kills
    // fall at random moments inside the stage they aim at. A short stage the
    // probe happens not to see in a normal run counts as 1 ms long.
    const std::vector<std::string> stages = {"extract", "script", "inventory", "history"};
    std::map<std::string, long> length;
    for (int round = 0; round < 3; round++) {
        auto normal = road.install("3.1.3.302", {});
        ASSERT_EQ(normal["status"], "0") << road.output() << normal["probe_error"];
        for (auto &s : stages) {
            auto it = normal.find("stage." + s);
            if (it == normal.end()) continue;
            long first = atol(it->second.c_str()), last = atol(it->second.c_str() + it->second.find(',') + 1);
            length[s] = length.count(s) ? std::min(length[s], last - first) : last - first;
        }
    }
    for (auto &s : stages) {
        if (length.count(s))
            printf("stage %-9s %6ld us in a normal run\n", s.c_str(), length[s]);
        else
            printf("stage %-9s not seen in a normal run\n", s.c_str());
        length[s] = std::max(length[s], 1000L);
    }

    Tally tally;
    std::vector<std::string> order;
    for (long k = 0; k < kills; k++) {
        if (order.empty()) {
            order = stages;
            std::shuffle(order.begin(), order.end(), rng);
        }
        const std::string stage = order.back();
        order.pop_back();
        const std::string victim = rng() % 2 ? "top" : "session";
        const long delay = std::uniform_int_distribution<long>(0, length[stage])(rng);
        const std::string where =
            "kill " + std::to_string(k) + " (" + stage + ", " + victim + ", +" + std::to_string(delay) + " us)";
        SCOPED_TRACE(where);
        for (int n : {0, 2}) road.sh(n, "rm -f /altroot/present_vluns");

        auto killed =
            road.install("3.1.3.301", {"--kill", stage, "--delay-us", std::to_string(delay), "--victim", victim});
        ASSERT_EQ(killed["probe_error"], "");
        // The innermost stage alive at the kill (the script runs through the
        // inventory and the history append).
        std::string at = killed["killed_in"];
        for (const char *s : {"extract", "script", "inventory", "history"})
            if (contains("," + killed["killed_in"] + ",", std::string(",") + s + ",")) at = s;

        long log_at = road.log_size();
        auto next = road.install("3.1.3.302", {"--prev-sid", killed["sid"]});
        std::string out = road.output();
        std::string outcome;
        if (next["status"] == "1" && contains(out, "Update is already running on this system.")) {
            outcome = "refused";
            EXPECT_NE(next["prev_alive_before"], "") << "refused with nothing of the killed run alive\n" << out;
            ExecResult gone = road.cluster().exec(0, {kProbe, "wait-gone", killed["sid"], "60"});
            EXPECT_EQ(gone.status, 0) << "the killed run's processes did not end: " << gone.out;
            log_at = road.log_size();
            next = road.install("3.1.3.302", {});
            out = road.output();
            EXPECT_EQ(next["status"], "0") << "the run after the survivors ended\n" << out;
        } else if (next["status"] == "0") {
            outcome = "completed";
            EXPECT_TRUE(contains(out, "Update successful.")) << out;
            EXPECT_EQ(next["prev_overlap"], "0") << "the killed run went on beside a completed run";
            EXPECT_EQ(next["prev_alive_after"], "") << "the killed run outlived a completed run";
        } else {
            outcome = "exit " + next["status"];
            ADD_FAILURE() << "next run neither refused nor completed (status \"" << next["status"] << "\"):\n" << out;
        }
        if (next["status"] == "0") {
            EXPECT_EQ(road.tree_fault("3.1.3.302"), "");
        }
        EXPECT_EQ(road.closing_fault(log_at), "");
        EXPECT_EQ(road.history_fault(), "");
        EXPECT_EQ(road.strays(), "");
        tally.add("aimed at " + stage + ", " + victim, "killed in " + at + ": " + outcome);
        if (HasFailure()) break;
    }
    tally.print("killed runs: aimed stage and victim -> stage alive at the kill: what the next run did");
}

// ---- chaos run of the rolling upgrade -----------------------------------------

// The inventory of the demo's fixture, with the port parameters left out:
// they read 0 when a port's node is down.
std::string without_port_params(std::string s) {
    for (size_t at = 0; (at = s.find("PPARAMS=", at)) != std::string::npos; at += 9) s.replace(at + 8, 16, "?");
    return s;
}

TEST(RollingUpgradeChaos, EveryRunEndsCleanlyWhateverFails) {
    const long runs = env_number("QEL_CHAOS_RUNS", 4);
    std::mt19937 rng(seed_for("chaos runs"));
    Road road;
    const SimCluster &c = road.cluster();

    // A normal run gives the run's length, the inventory and how many device
    // calls each update process makes.
    road.sh(0, "rm -f /tmp/devcount");
    auto normal = road.install("3.1.3.302", {}, kInjBin, {"QELCHAOS_DEVCOUNT=/tmp/devcount"});
    ASSERT_EQ(normal["status"], "0") << road.output() << normal["probe_error"];
    const long run_us = atol(normal["elapsed_us"].c_str());
    const std::string inventory = without_port_params(road.sh(0, "cat /altroot/present_vluns").out);
    ASSERT_TRUE(contains(inventory, "VERSION 4\n"));
    std::vector<std::pair<std::string, long>> device_calls;
    {
        std::istringstream in(road.sh(0, "cat /tmp/devcount").out);
        std::string kind;
        long n;
        while (in >> kind >> n)
            if (n > 0) device_calls.push_back({kind, n});
        ASSERT_FALSE(device_calls.empty());
    }
    printf("a normal run: %ld us;", run_us);
    for (auto &[kind, n] : device_calls) printf(" %s %ld device calls;", kind.c_str(), n);
    printf("\n");

    const std::vector<std::string> kinds = {"node_down",      "node_unreachable",   "sysmgr_killed",
                                            "sysmgr_stalled", "device_call_failed", "repo_commit_failed"};
    const std::vector<std::string> calls = {"MC_PING",   "MCPD_SHOW", "MCISCSI_SHOWPORT", "MCHO_SHOWPERS",  "MCVL_SHOW",
                                            "MCVV_SHOW", "MCHO_SHOW", "MCLD_PSHOW",       "MC_NODESHUTDOWN"};
    const std::vector<std::string> commit_codes = {"PR_EIO",  "PR_STALE_TRANSID", "PR_INVAL_TRANSID",
                                                   "PR_FAIL", "PR_CANTREPLICATE", "ioctl"};
    // update's own statuses on this road (cluster not fit, package, inventory)
    // and those of the package script's failing steps.
    const std::set<std::string> known_statuses = {"0", "1", "4", "25", "3", "11", "12", "13"};
    Tally tally;
    for (long k = 0; k < runs; k++) {
        const std::string kind = kinds[k < (long)kinds.size() ? k : rng() % kinds.size()];
        const long delay = std::uniform_int_distribution<long>(0, run_us)(rng);
        std::string fault = kind;
        std::vector<std::pair<std::string, std::string>> during, undo;
        Args env;
        std::string bin = kBin;
        const int node = rng() % 4;
        if (kind == "node_down" || kind == "node_unreachable") {
            std::string key = "node." + std::to_string(node) + (kind == "node_down" ? ".up" : ".reachable");
            during = {{key, "0"}};
            undo = {{key, "1"}};
            fault += " node " + std::to_string(node);
        } else if (kind == "sysmgr_killed") {
            during = {{"sysmgr", "kill"}};
            undo = {{"sysmgr", "up"}};
        } else if (kind == "sysmgr_stalled") {
            const std::string &call = calls[rng() % calls.size()];
            during = {{"sysmgr.stall." + call, "1"}};
            // An operator ends a stalled system manager; it is started again.
            undo = {{"sysmgr", "kill"}, {"sysmgr.stall." + call, "0"}, {"sysmgr", "up"}};
            fault += " " + call;
        } else if (kind == "device_call_failed") {
            auto &[proc, n] = device_calls[rng() % device_calls.size()];
            long nth = std::uniform_int_distribution<long>(1, n)(rng);
            road.sh(0, "rm -f /tmp/devfail");
            env = {"QELCHAOS_DEVFAIL=" + proc + ":" + std::to_string(nth) + ":/tmp/devfail"};
            bin = kInjBin;
            fault += " " + proc + " #" + std::to_string(nth);
        } else {
            const std::string &code = commit_codes[rng() % commit_codes.size()];
            std::string count = std::to_string(1 + rng() % 3);
            c.set("repo.fail.commit_trans", code + ":" + count);
            undo = {{"repo.fail.commit_trans", "off"}};
            fault += " " + code + " x" + count;
        }
        if (!during.empty()) fault += " at +" + std::to_string(delay) + " us";
        SCOPED_TRACE("run " + std::to_string(k) + ": " + fault);
        for (int n : {0, 2}) road.sh(n, "rm -f /altroot/present_vluns /tmp/present_vluns");
        const long log_at = road.log_size();

        auto running = std::async(std::launch::async, [&] {
            return road.install("3.1.3.302", {"--timeout", "90"}, bin, env);
        });
        if (!during.empty()) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            for (auto &[key, value] : during) EXPECT_EQ(c.set(key, value), "") << key;
            // A stalled call is given time to be noticed before the stalled
            // system manager is ended and started again.
            if (kind == "sysmgr_stalled") {
                running.wait_for(std::chrono::seconds(2));
                for (auto &[key, value] : undo) EXPECT_EQ(c.set(key, value), "") << key;
                undo.clear();
            }
        }
        auto result = running.get();
        for (auto &[key, value] : undo) c.set(key, value);
        const std::string out = road.output();
        const std::string status = result["status"];
        ASSERT_EQ(result["probe_error"], "");
        if (kind == "device_call_failed" && road.sh(0, "test -s /tmp/devfail").status != 0) fault += " (not reached)";

        EXPECT_EQ(result["timeout"], "0") << "the run did not end\n" << out;
        EXPECT_TRUE(known_statuses.count(status)) << "exit status " << status << "\n" << out;
        EXPECT_EQ(road.closing_fault(log_at), "");
        for (int n : {0, 2}) {
            ExecResult inv = road.sh(n, "cat /altroot/present_vluns");
            if (inv.status == 0) {
                EXPECT_EQ(without_port_params(inv.out), inventory) << "inventory on node " << n;
            }
        }
        EXPECT_EQ(road.history_fault(), "");
        EXPECT_EQ(road.strays(), "");
        tally.add(kind, "exit " + status);
        printf("run %ld: %s -> exit %s\n", k, fault.c_str(), status.c_str());

        // The next run starts from a whole cluster with its system manager.
        bool up = false;
        for (int i = 0; i < 300 && !up; i++) {
            up = c.exec(0, {kBin + "/update", "--lib", "is_sysmgr_up"}).status == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(up) << "the system manager did not come back";
        if (HasFailure()) break;
    }
    tally.print("chaos runs: fault -> update's exit status");
}

}  // namespace
