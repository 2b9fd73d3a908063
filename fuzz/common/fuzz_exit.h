// Lets a program's main run inside a fuzz target: while an input is being
// run, exit() unwinds back to the target instead of ending the process. The
// target is linked with -Wl,--wrap=exit, so every call of exit from the
// program's own objects comes here.
#pragma once

namespace qelfuzz {

struct Exited {
    int status;
};

// Runs fn; returns the status it passed to exit, or -1 when it returned.
template <class Fn>
int run_intercepted(Fn fn);

void set_intercepting(bool on);
// True while run_intercepted is running its function.
bool intercepting();

template <class Fn>
int run_intercepted(Fn fn) {
    set_intercepting(true);
    int status = -1;
    try {
        fn();
    } catch (const Exited &e) {
        status = e.status;
    }
    set_intercepting(false);
    return status;
}

}  // namespace qelfuzz
