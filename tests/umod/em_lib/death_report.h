// Death tests of the event library: what a failed assertion reports.
#pragma once

#include <cstring>
#include <string>

#include "../../kmod/osdep/user/capture.h"

namespace evtq {

using ::report_to_stderr;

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
