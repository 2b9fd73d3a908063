// Names of the repository server's messages as `qelsim set prsvr.*.OP` keys
// give them, by message code.
#pragma once

#include <string>

namespace qelsim::prsvr {

constexpr int kFirstCode = 15;
constexpr const char *kOpNames[] = {"read_file", "write_file", "fsync_file", "remove_file", "copy_file", "rename_file",
                                    "roll_file", "get_length", "stop",       "transition",  "sync_ide",  "get_state"};
constexpr int kOpCount = static_cast<int>(sizeof kOpNames / sizeof kOpNames[0]);

// "?" for a code the server does not know.
inline std::string op_name(int code) {
    return code >= kFirstCode && code < kFirstCode + kOpCount ? kOpNames[code - kFirstCode] : "?";
}

inline bool known_op(const std::string &name) {
    for (const char *n : kOpNames)
        if (name == n) return true;
    return false;
}

}  // namespace qelsim::prsvr
