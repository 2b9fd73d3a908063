// Runs `qelsim-livepatch` as a fresh process (modules never unload, so
// every case gets its own node) and checks its output as a whole: lines
// expected in order, lines that must not appear.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace lptest {

struct Run {
    int status = -1;  // exit status; -1 when killed by a signal
    std::string out;  // standard output and error together
};

inline std::string shell_quote(const std::string &w) {
    std::string q = "'";
    for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// argv: the words after the program name, passed unchanged (a 'TEXT'
// argument keeps its quotes).
inline Run livepatch(const std::vector<std::string> &argv) {
    std::string cmd = std::string(QEL_BINARY_DIR) + "/bin/qelsim-livepatch";
    for (const auto &w : argv) cmd += " " + shell_quote(w);
    cmd += " 2>&1";
    Run r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::vector<std::string> split_lines(const std::string &out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Whether `line` matches `pattern`, in which '*' stands for any text.
inline bool glob_match(const char *pattern, const char *line) {
    if (*pattern == '\0') return *line == '\0';
    if (*pattern == '*') {
        for (const char *l = line;; l++) {
            if (glob_match(pattern + 1, l)) return true;
            if (*l == '\0') return false;
        }
    }
    return *line == *pattern && glob_match(pattern + 1, line + 1);
}

// Each of `in_order` must match a whole line ('*' stands for any text),
// after the line the previous one matched. None of `absent` may be found
// as a part of any line.
inline void expect_lines(const std::string &out, const std::vector<std::string> &in_order,
                         const std::vector<std::string> &absent = {}) {
    auto lines = split_lines(out);
    std::size_t at = 0;
    for (const auto &want : in_order) {
        bool found = false;
        for (; at < lines.size(); at++) {
            if (glob_match(want.c_str(), lines[at].c_str())) {
                found = true;
                at++;
                break;
            }
        }
        EXPECT_TRUE(found) << "line not found in order: \"" << want << "\"\n--- output:\n" << out;
        if (!found) return;
    }
    for (const auto &bad : absent)
        EXPECT_EQ(out.find(bad), std::string::npos) << "unexpected: \"" << bad << "\"\n--- output:\n" << out;
}

// One case of a table: the words, the exit status, the lines.
struct Case {
    const char *name;
    std::vector<std::string> argv;
    int status;
    std::vector<std::string> in_order;
    std::vector<std::string> absent = {};
};

inline void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

inline void run_case(const Case &c) {
    SCOPED_TRACE(c.name);
    Run r = livepatch(c.argv);
    EXPECT_EQ(r.status, c.status) << r.out;
    expect_lines(r.out, c.in_order, c.absent);
}

}  // namespace lptest
