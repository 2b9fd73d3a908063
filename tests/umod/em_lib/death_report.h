// Death tests of the event library: the panic report goes to standard output,
// so the child sends it to the stream the death test reads, without a core.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace evtq {

inline void report_to_stderr() {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    std::fflush(stdout);
    dup2(2, 1);
}

inline std::string regex_escape(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) r += '\\';
        r += c;
    }
    return r;
}

// What the assertion idiom prints for `cond` failing in source unit `unit`.
inline std::string assertion_report(const std::string& cond, const std::string& unit) {
    return "Assertion failed: " + regex_escape(cond) +
           "\n.*PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: Assertion point: file: " + unit + ", line: [0-9]+\n";
}

}  // namespace evtq
