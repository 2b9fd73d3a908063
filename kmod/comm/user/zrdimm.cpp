// Node memory decode: which cache-memory address range belongs to which DIMM.
//
// The table is built once per process from the ASIC's memory-decode registers
// and the board type, during single-threaded start-up; afterwards it is only
// read. All address arithmetic is 64-bit.
#include <string.h>

#include "qel_osdep_print.h"
#include "zr_dimm.h"
#include "zripc.h"

extern "C" {

zr_dimm_info_t zr_dimm[ZR_MAX_DIMMS];
int zr_dimm_init = 0;
qel_u32 dimm_mask = 0xFF;
// Indexed by the status bit number minus 8; the value is the DIMM number. In the second table, -1
// marks banks without a DIMM.
const int zr_mbank_dc_std[16] = {4, 0, 4, 0, 5, 1, 5, 1, 6, 2, 6, 2, 7, 3, 7, 3};
const int zr_mbank_dc_qx4[16] = {0, 2, 0, 2, 1, 3, 1, 3, -1, -1, -1, -1, -1, -1, -1, -1};
// zorn_init_dimm_mask() switches this to the other table for one board type, so that function has
// to run before the table is used.
const int* zr_mbank_dc = zr_mbank_dc_std;

}  // extern "C"

namespace {

int dimm_mask_init = 0;

constexpr int kDecodeOffset = 128;
constexpr unsigned kBoardQx4 = 0x201;
constexpr unsigned kBoardTwelveSlots = 0x202;

// Decode register `seg` (0 to 7) of a raw register block.
qel_u32 decode_reg(const qel_u8* block, int seg) {
    const qel_u8* p = block + kDecodeOffset + 4 * seg;
    return static_cast<qel_u32>(p[0]) | static_cast<qel_u32>(p[1]) << 8 | static_cast<qel_u32>(p[2]) << 16 |
           static_cast<qel_u32>(p[3]) << 24;
}

void read_block(qel_u8 (&block)[ZR_REG_BLOCK_SIZE]) {
    // The hook's result is not checked. Clearing first means that a hook that writes nothing
    // yields zero registers, which decode as no memory.
    memset(block, 0, sizeof block);
    zr_read_regs(reinterpret_cast<zr_reg_t*>(block));
}

int slot_limit(int vantel) { return vantel ? ZR_MAX_DIMMS : ZR_ZORN_DIMMS; }

}  // namespace

extern "C" {

int zr_read_regs(zr_reg_t* regs) {
    return qel_krn_hook(ZR_HOOK_READ_REGS, reinterpret_cast<qel_uintptr>(regs), 0, 0, 0);
}

int get_cbios_node_info(unsigned* brdsrs, unsigned* brdsrsrev, unsigned* brdfpga) {
    return qel_krn_hook(ZR_HOOK_NODE_INFO, reinterpret_cast<qel_uintptr>(brdsrs),
                        reinterpret_cast<qel_uintptr>(brdsrsrev), reinterpret_cast<qel_uintptr>(brdfpga), 0);
}

int zr_system_series(void) {
    int series = 0;
    qel_krn_hook(ZR_HOOK_SYSTEM_SERIES, reinterpret_cast<qel_uintptr>(&series), 0, 0, 0);
    return series;
}

// If the hook stores nothing, the series stays 0 and the answer is no.
int IS_VANTEL(void) {
    int series = zr_system_series();
    return series >= 13 && series <= 21;
}

// Consecutive 128-byte blocks rotate over three channels in descending order: block 0 gives 0,
// block 1 gives (3 - 1) % 3 = 2, block 2 gives 1, block 3 gives 0 again.
int vnt_cmpa2chnl(qel_u64 cm_addr) { return static_cast<int>((3 - ((cm_addr >> 7) % 3)) % 3); }

void zorn_init_dimm_mask(void) {
    if (dimm_mask_init) return;
    // Set before the query, so a failed query is not repeated and the default mask 0xFF stays in
    // force.
    dimm_mask_init = 1;
    unsigned series = 0, revision = 0, fpga = 0;
    if (get_cbios_node_info(&series, &revision, &fpga) != 0) return;
    if (series == kBoardQx4) {
        dimm_mask = 0x33;
        zr_mbank_dc = zr_mbank_dc_qx4;
        return;
    }
    // Only the high byte decides here, so 0x712 counts as family 0x700.
    unsigned family = series & 0xFF00;
    if (series == kBoardTwelveSlots || family == 0x700 || family == 0x800 || family == 0x900 || family == 0x1000)
        dimm_mask = 0xFFF;
}

void zorn_init_dimm_decode(void) {
    if (zr_dimm_init) return;
    zorn_init_dimm_mask();
    qel_u8 block[ZR_REG_BLOCK_SIZE];
    read_block(block);
    memset(zr_dimm, 0, sizeof zr_dimm);

    const int vantel = IS_VANTEL();
    const qel_u32 rows = vantel ? 3 : 2;
    const qel_u32 unit = vantel ? 256 : 128;
    qel_u64 addr = 0;
    qel_u32 prev_top = 0;
    for (int set = 0; set < 4; set++) {
        qel_u32 top = decode_reg(block, 2 * set + 1);
        // On these systems the upper limit sits in bits 8 to 15 of the register, elsewhere in bits
        // 0 to 7.
        if (vantel) top >>= 8;
        top &= 0xFF;
        // A top below the previous one decodes nothing.
        qel_u32 size = top > prev_top ? (top - prev_top) * unit / rows : 0;
        for (qel_u32 row = 0; row < rows; row++) {
            zr_dimm_info_t* d = &zr_dimm[set + 4 * row];
            d->dimm_size = size;
            if (size == 0) continue;
            d->dimm_base = addr;
            d->dimm_bound = addr + static_cast<qel_u64>(size) * (1ull << 20) * rows;
            addr = d->dimm_bound;
        }
        prev_top = top;
    }
    zr_dimm_init = 1;
}

// Builds the table on first use. Numbers outside the system's slot count give null, while an empty
// slot gives an entry of size 0.
const zr_dimm_info_t* zorn_dimm_info(int dimm) {
    if (dimm < 0 || dimm >= slot_limit(IS_VANTEL())) return nullptr;
    zorn_init_dimm_decode();
    return &zr_dimm[dimm];
}

// Numbers the populated slots by counting the mask bits below seg. With mask 0x33, segment 4 has
// bits 0 and 1 below it and becomes DIMM 2, while segment 2 is not in the mask and gives -1.
int zorn_seg2dimm(int seg) {
    zorn_init_dimm_mask();
    if (seg < 0 || seg >= 32 || !(dimm_mask & (1u << seg))) return -1;
    int limit = slot_limit(IS_VANTEL());
    int n = 0;
    for (int i = 0; i < seg && i < limit; i++)
        if (dimm_mask & (1u << i)) n++;
    return n;
}

int zorn_cmpa2dimm(qel_u64 cm_addr, qel_u32 reg_status) {
    zorn_init_dimm_decode();
    if (IS_VANTEL()) {
        qel_u8 block[ZR_REG_BLOCK_SIZE];
        read_block(block);
        // The register limits are in units of 256 MB, so address 0x30000000 is block 3. Segments 2
        // and 3 both lead to DIMMs 3 to 5, depending on the channel.
        qel_u64 blk = cm_addr >> 28;
        for (int i = 0; i < ZR_DECODE_SEGS; i++) {
            qel_u32 r = decode_reg(block, i);
            if (r != 0 && blk >= (r & 0xFF) && blk <= ((r >> 8) & 0xFF)) return (i / 2) * 3 + vnt_cmpa2chnl(cm_addr);
        }
        return -1;
    }
    if (reg_status != 0) {
        // The bank bits 8-23 of the status name the DIMM directly.
        for (int i = 0; i < 16; i++)
            if (reg_status & (1u << (i + 8))) return zr_mbank_dc[i];
        return -1;  // a status without a bank bit names no DIMM
    }
    // With mask 0x33, a hit in set 1 gives DIMM 1 when address bit 6 is set; when it is clear,
    // segment 5 becomes DIMM 3.
    for (int i = 0; i < 4; i++) {
        const zr_dimm_info_t* d = &zr_dimm[i];
        if (d->dimm_size != 0 && d->dimm_base <= cm_addr && cm_addr < d->dimm_bound)
            return zorn_seg2dimm((cm_addr & 0x40) ? i : i + 4);  // the set's two DIMMs alternate by 64-byte line
    }
    return -1;
}

}  // extern "C"
