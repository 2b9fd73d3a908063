// The simulated kernel of one node: it loads the storage kernel module (the
// host) and patch modules as shared objects, keeps their symbol tables for
// kallsyms, captures printk and holds the other threads for stop_machine.
// One simulated kernel per process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kmodule.h"

namespace simk {

// Loads the host shared object; its symbols become visible to modules.
// Then runs the host's optional start-up, `int qelhost_init(void)`, which
// starts its service threads (non-zero fails the load). Only one host per
// process.
bool load_host(const std::string &path, std::string *err);

struct Module;

// Loads a patch module the way the kernel's loader does: module
// information checked, every referenced symbol bound at load, init_module
// called. Returns null when the load is refused (err says why); *init_result
// gets init_module's result when it ran.
Module *load_module(const std::string &path, std::string *err, int *init_result = nullptr);

const std::string &module_name(const Module *m);

// Calls the module's entry qel_update_<what>_<name> ("install",
// "uninstall", "installed"). *found is false when the module lacks it.
int module_entry(const Module *m, const std::string &what, bool *found = nullptr);

// Address of a symbol of the host or of a module (kallsyms), 0 if unknown.
std::uintptr_t lookup(const std::string &name);
// The same, with the symbol's size from the symbol table (0 when it has
// none) and whether it is a function.
std::uintptr_t lookup(const std::string &name, std::size_t *size, bool *func = nullptr);

// Captured kernel messages: everything printed since the last take.
std::string printk_take();
// Called with each message as it is printed (in addition to capture).
void printk_set_sink(std::function<void(const std::string &)> sink);

struct StopStats {
    std::uint64_t stopped_ns = 0;  // other threads held, for the step that ran
    unsigned attempts = 0;         // holds needed (retries after unsafe stops)
    unsigned held = 0;             // threads held for the step
    std::uint64_t count = 0;       // stop_machine calls so far
    std::uint64_t total_attempts = 0;  // holds over all of them
    // The parts of the stop that ran the step: from the first hold signal
    // until every other thread was parked; the second look at the thread
    // list and at where the threads were held; lifting and restoring the
    // protection of the pages written; the step itself; and waking the
    // threads again (after the stopped time).
    std::uint64_t park_ns = 0, relist_ns = 0, protect_ns = 0, step_ns = 0, release_ns = 0;
};
StopStats last_stop();

// Host threads: each runs the host's busy loop (qelhost_spin) until
// stop_host_threads. Returns false if the host has no busy loop.
bool start_host_threads(int n, std::string *err);
// Stops and joins them; returns the number of loop passes they made.
std::uint64_t stop_host_threads();

}  // namespace simk
