/*
 * Turns exit() into a thrown Exited while the flag is set.
 */
#include "fuzz_exit.h"

#include <cstdio>

namespace {
bool active = false;
}

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (!active) __real_exit(status);
    // The real exit, which would flush this, never runs.
    std::fflush(stdout);
    throw qelfuzz::Exited{status};
}

namespace qelfuzz {
void set_intercepting(bool on) {
    active = on;
}
bool intercepting() {
    return active;
}
}  // namespace qelfuzz
