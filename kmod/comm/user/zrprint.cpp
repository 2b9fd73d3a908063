// Dumps of the interconnect ASIC's register block, one register per line:
// offset in the block, offset in the sub-block, name and value.
#include <stddef.h>
#include <string.h>

#include "qel_osdep_print.h"
#include "zr_dimm.h"

namespace {

// A block is 16 registers of four bytes, 64 bytes in all. The steps of 64ul between PCI blocks and
// between link blocks rest on this, so the numbers must change together.
constexpr int kRegsPerBlock = 16;
// Upper limit for the length of a register name: print_block subtracts the length from this as an
// unsigned size, so a longer name would wrap the padding count.
constexpr int kNameColumn = 33;

using Names = const char* const[kRegsPerBlock];

// Position is meaning in these tables: entry i names the word at byte 4 * i, so "Node id", entry
// 10, is at 0x28. A table with fewer than 16 names still compiles, but leaves null pointers that
// strlen cannot take.
Names kCentral = {"XCB queue producer", "XCB queue consumer", "XCB queue base", "XCB queue size",
                  "Interrupt status", "Interrupt mask", "Error status", "Error mask",
                  "Error address low", "Error address high", "Node id", "Revision",
                  "Scratch 0", "Scratch 1", "Timer", "Control"};
Names kCmem = {"CM control", "CM status", "CM error status", "CM error address low",
               "CM error address high", "CM ECC syndrome", "CM correctable count", "CM scrub control",
               "CM scrub address", "CM refresh", "CM timing 0", "CM timing 1",
               "CM config", "CM debug 0", "CM debug 1", "CM spare"};
Names kDecode = {"Segment 0 top", "Segment 1 top", "Segment 2 top", "Segment 3 top",
                 "Segment 4 top", "Segment 5 top", "Segment 6 top", "Segment 7 top",
                 "Decode control 0", "Decode control 1", "Decode control 2", "Decode control 3",
                 "Decode control 4", "Decode control 5", "Decode control 6", "Decode control 7"};
Names kCtrl = {"MC control", "MC status", "MC mode", "MC timing 0",
               "MC timing 1", "MC timing 2", "MC refresh", "MC power",
               "MC error status", "MC error address", "MC error count", "MC init",
               "MC training", "MC debug 0", "MC debug 1", "MC spare"};
Names kPci = {"PCI control", "PCI status", "PCI error status", "PCI error address low",
              "PCI error address high", "PCI interrupt status", "PCI interrupt mask", "PCI DMA control",
              "PCI DMA status", "PCI window base", "PCI window size", "PCI link status",
              "PCI link control", "PCI retry count", "PCI debug", "PCI spare"};
Names kLink = {"Link control", "Link status", "Link error status", "Link error count",
               "Link CRC count", "Link retry count", "Link training", "Link speed",
               "Link TX credit", "Link RX credit", "Link interrupt status", "Link interrupt mask",
               "Link remote node", "Link debug 0", "Link debug 1", "Link spare"};

// `off` counts bytes from the start of `regs` and serves both for reading and for the printed
// offset; `names` must hold 16 entries.
void print_block(const zr_reg_t* regs, unsigned long off, const char* title, const char* const* names) {
    qel_cprint("0x%08lx|      : %s\n", off, title);
    const auto* base = reinterpret_cast<const unsigned char*>(regs);
    for (int i = 0; i < kRegsPerBlock; i++) {
        qel_u32 v;
        // Copying the bytes reads a register by its offset alone, with no field name or typed
        // pointer into the struct.
        memcpy(&v, base + off + 4 * i, sizeof v);
        char name[kNameColumn + 1];
        size_t n = strlen(names[i]);
        memcpy(name, names[i], n);
        // Dots fill the name to a fixed width so the values line up: "Timer" has 5 characters and
        // gets 28 dots.
        memset(name + n, '.', kNameColumn - n);
        name[kNameColumn] = 0;
        qel_cprint("0x%08lx|0x%08lx:   %s: 0x%08x\n", off + 4 * i, 4ul * i, name, v);
    }
}

}  // namespace

extern "C" {

void zr_print_mm_decode(const zr_reg_t* regs) {
    print_block(regs, offsetof(zr_reg_t, zr_mm_decode), "Memory Decode Register Block", kDecode);
}

void zr_print_mm_ctrl(const zr_reg_t* regs) {
    print_block(regs, offsetof(zr_reg_t, zr_mm_ctrl), "Memory Control Register Block", kCtrl);
}

void zr_print_pci_regs(const zr_reg_t* regs, int pci) {
    // An index outside 0 and 1 prints nothing, as its offset would lie past the two blocks.
    if (pci < 0 || pci >= 2) return;
    print_block(regs, offsetof(zr_reg_t, zr_pci) + 64ul * pci, pci ? "PCI 1 Register Block" : "PCI 0 Register Block",
                kPci);
}

void zr_print_link_regs(const zr_reg_t* regs, int link) {
    static const char* const titles[7] = {"Link 0 Register Block", "Link 1 Register Block", "Link 2 Register Block",
                                          "Link 3 Register Block", "Link 4 Register Block", "Link 5 Register Block",
                                          "Link 6 Register Block"};
    // Must come before the call below, since `link` also indexes `titles`.
    if (link < 0 || link >= 7) return;
    // Link 3, for example, starts 192 bytes after link 0.
    print_block(regs, offsetof(zr_reg_t, zr_link) + 64ul * link, titles[link], kLink);
}

// Lines go out through qel_cprint, without a timestamp. With asynchronous printing on, each is
// queued separately, so output of other threads can fall between them.
void zr_print_regs(const zr_reg_t* regs) {
    qel_cprint("Zorn Registers\n");
    print_block(regs, offsetof(zr_reg_t, zr_central), "Central Register Block", kCentral);
    print_block(regs, offsetof(zr_reg_t, zr_cmem), "Cluster Memory Register Block", kCmem);
    zr_print_mm_decode(regs);
    zr_print_mm_ctrl(regs);
    for (int pci = 0; pci < 2; pci++) zr_print_pci_regs(regs, pci);
    for (int link = 0; link < 7; link++) zr_print_link_regs(regs, link);
}

}  // extern "C"
