// Internal tables of the simulated kernel shared by the loader, kallsyms and
// stop_machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simk::detail {

struct Symbol {
    std::string name;
    std::uintptr_t addr = 0;
    std::size_t size = 0;
    bool func = false;
};

// Read from a shared object's file: its symbols (the full symbol table with
// local symbols when present, else the dynamic one), its module information
// strings and its loadable segments.
struct ElfImage {
    std::vector<Symbol> symbols;          // addresses relative to the load base
    std::vector<std::string> modinfo;     // "tag=value" strings of .modinfo
    struct Segment {
        std::uintptr_t vaddr;
        std::size_t memsz;
        int prot;                          // PROT_* bits
    };
    std::vector<Segment> segments;
};

bool read_elf(const std::string &path, ElfImage *img, std::string *err);

// A page range whose protection stop_machine lifts to read-write for the
// step, and the protection it gets back afterwards.
struct Range {
    std::uintptr_t start;
    std::size_t len;
    int prot;
};

// Where a loaded patch module keeps its tables of redirected functions and
// replaced variables, with their counts; 0 for a table it does not have.
struct PatchTables {
    std::uintptr_t fu = 0, fu_count = 0, du = 0, du_count = 0;
};

// Immutable snapshot read by stop_machine while other threads are held:
// it must not take locks or allocate then.
struct StopTables {
    std::vector<std::uintptr_t> entries;  // function starts, sorted
    std::vector<Range> code;              // the host's non-writable pages
    std::vector<PatchTables> patches;     // of every loaded patch module
};

// The tables current at the call; never freed.
const StopTables *stop_tables();
void publish_stop_tables(StopTables t);

}  // namespace simk::detail
