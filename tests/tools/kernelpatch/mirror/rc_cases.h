// Remote-copy cases of release 258: each runs a fresh `qelsim livepatch`
// process with the r258 host and the test module, drives the host's own
// entries and reads the lines they print.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../livepatch_run.h"

namespace rc {

struct Case {
    std::string name;
    std::vector<std::string> actions;
    int status;                                           // exit status of the run
    std::vector<std::string> in_order;                    // whole lines in this order; '*' is any text
    std::vector<std::string> absent = {};                 // texts no line may contain
    std::vector<std::pair<std::string, int>> count = {};  // lines that appear exactly so often
    // The allocator's live blocks after the teardown of a normal run.
    std::string live = "allocs: live 0";
};

inline void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

inline std::string module_path() {
    return std::string(QEL_BINARY_DIR) + "/tests/kpatch/kpatch_mirror_rc.so";
}

// Splits "call a 1 2 call b" into words; 'quoted text' stays one word.
inline std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> v;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : s) {
        if (c == '\'') quoted = !quoted;
        if (c == ' ' && !quoted) {
            if (any) v.push_back(cur);
            cur.clear();
            any = false;
            continue;
        }
        cur += c;
        any = true;
    }
    if (any) v.push_back(cur);
    return v;
}

// Runs `actions` after the common set-up; a run expected to end normally
// then tears remote copy down and must leave no block of the allocator live
// and every freelist full.
inline void run(const Case &c, const std::string &setup) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"--host", "r258", module_path()};
    for (const std::string &a : {setup, std::string()})
        for (auto &w : words(a)) argv.push_back(w);
    for (auto &a : c.actions)
        for (auto &w : words(a)) argv.push_back(w);
    std::vector<std::string> in_order = c.in_order;
    if (c.status == 0) {
        for (auto &w : words("call qelhost_rc_teardown call qelhost_rc_state call qelhost_allocs 0")) argv.push_back(w);
        in_order.push_back("rc: free_mreqs=64/64 free_rreqs=16/16 free_tickets=64/64");
        in_order.push_back(c.live);
    }
    lptest::Run r = lptest::livepatch(argv);
    EXPECT_EQ(r.status, c.status) << r.out;
    lptest::expect_lines(r.out, in_order, c.absent);
    for (auto &[line, n] : c.count) {
        int seen = 0;
        std::size_t at = 0;
        while ((at = r.out.find(line + "\n", at)) != std::string::npos) {
            if (at == 0 || r.out[at - 1] == '\n') seen++;
            at += line.size();
        }
        EXPECT_EQ(seen, n) << line << "\n" << r.out;
    }
}

}  // namespace rc
