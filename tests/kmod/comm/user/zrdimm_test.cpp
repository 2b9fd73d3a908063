// The node memory decode against simulated register blocks, one node per
// board and ASIC generation.
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/testing/sim_cluster.h"
#include "zr_dimm.h"

namespace {

using qelsim::testing::SimCluster;

constexpr std::uint64_t MiB = 1ull << 20;

// Node 0: first generation, odd decode registers 4, 8, 8, 8 (128 MiB units).
// Node 1: the same registers on board series 0x201.
// Node 2: second generation; set 0 ends at block 12, set 1 at 24, set 2 at 255.
// Node 3: first generation, a top below the previous one, failing board query.
// Node 4: second generation on a twelve-slot board.
const char* kFixture = R"({"memdecode": {
  "decode": [0, 4, 0, 8, 0, 8, 0, 8],
  "nodes": {
    "1": {"board": {"series": "0x201"}},
    "2": {"generation": 2, "decode": [0, "0x0C00", 0, "0x180D", 0, "0xFF19", 0, 0]},
    "3": {"decode": [0, 8, 0, 4, 0, 12, 0, 12], "board": {"status": 5, "series": "0x201"}},
    "4": {"system_series": 21, "board": {"series": "0x0802"}, "decode": [0, "0x0300", 0, 0, 0, 0, 0, 0]}
  }}})";

SimCluster& cluster() {
    static SimCluster c(0x1F, kFixture);
    return c;
}

struct Entry {
    int dimm;
    std::uint32_t size;
    std::uint64_t base, bound;
};

void expect_table(std::initializer_list<Entry> entries, int slots) {
    for (int d = 0; d < slots; d++) {
        const zr_dimm_info_t* info = zorn_dimm_info(d);
        ASSERT_NE(info, nullptr) << d;
        Entry want{d, 0, 0, 0};
        for (const Entry& e : entries)
            if (e.dimm == d) want = e;
        EXPECT_EQ(info->dimm_size, want.size) << "dimm " << d;
        EXPECT_EQ(info->dimm_base, want.base) << "dimm " << d;
        EXPECT_EQ(info->dimm_bound, want.bound) << "dimm " << d;
    }
    EXPECT_EQ(zorn_dimm_info(slots), nullptr);
    EXPECT_EQ(zorn_dimm_info(-1), nullptr);
}

TEST(MemDecode, FirstGenerationTable) {
    QELSIM_IN_NODE(cluster(), 0);
    zorn_init_dimm_decode();
    EXPECT_EQ(IS_VANTEL(), 0);
    expect_table({{0, 256, 0, 512 * MiB},
                  {4, 256, 512 * MiB, 1024 * MiB},
                  {1, 256, 1024 * MiB, 1536 * MiB},
                  {5, 256, 1536 * MiB, 2048 * MiB}},
                 8);
    struct {
        std::uint64_t addr;
        std::uint32_t status;
        int dimm;
    } cases[] = {
        {0x40, 0, 0},                    // odd line of set 0
        {0, 0, 4},                       // even line of set 0
        {1024 * MiB + 0x40, 0, 1},       // set 1
        {1024 * MiB, 0, 5},
        {600 * MiB, 0, -1},              // beyond the row-0 ranges
        {1ull << 40, 0, -1},
        {1ull << 40, 0x100, 4},          // bank bits name the DIMM, the address is not looked at
        {0, 0x8000, 1},                  // bank bit 7
        {0x40, 0x00800000, 3},           // bank bit 15
        {0x40, 0x1, -1},                 // a status without a bank bit names no DIMM
        {0x40, 0x01000000, -1},          // bit 24 lies above the bank bits
    };
    for (const auto& c : cases) EXPECT_EQ(zorn_cmpa2dimm(c.addr, c.status), c.dimm) << std::hex << c.addr << " " << c.status;
    for (int seg = 0; seg < 8; seg++) EXPECT_EQ(zorn_seg2dimm(seg), seg);
    for (int seg : {-1, 8, 31, 32, 1000}) EXPECT_EQ(zorn_seg2dimm(seg), -1) << seg;
}

TEST(MemDecode, QuadBoardSlotsAndBanks) {
    QELSIM_IN_NODE(cluster(), 1);
    zorn_init_dimm_mask();
    EXPECT_EQ(dimm_mask, 0x33u);
    const int want[8] = {0, 1, -1, -1, 2, 3, -1, -1};
    for (int seg = 0; seg < 8; seg++) EXPECT_EQ(zorn_seg2dimm(seg), want[seg]) << seg;
    EXPECT_EQ(zorn_cmpa2dimm(0, 0x100), 0);
    EXPECT_EQ(zorn_cmpa2dimm(0, 0x1000), 1);   // bank 4
    EXPECT_EQ(zorn_cmpa2dimm(0, 0x10000), -1); // bank 8 has no DIMM on this board
    // Address lookups go through the populated-slot numbering.
    EXPECT_EQ(zorn_cmpa2dimm(0x40, 0), 0);
    EXPECT_EQ(zorn_cmpa2dimm(0, 0), 2);
}

TEST(MemDecode, SecondGenerationTable) {
    QELSIM_IN_NODE(cluster(), 2);
    zorn_init_dimm_decode();
    EXPECT_EQ(IS_VANTEL(), 1);
    // Set 2 grows by 231 blocks of 256 MiB: 19712 MiB per DIMM, far beyond 32-bit bounds.
    const std::uint64_t g = 1024 * MiB, big = 19712 * MiB * 3;
    expect_table({{0, 1024, 0, 3 * g},
                  {4, 1024, 3 * g, 6 * g},
                  {8, 1024, 6 * g, 9 * g},
                  {1, 1024, 9 * g, 12 * g},
                  {5, 1024, 12 * g, 15 * g},
                  {9, 1024, 15 * g, 18 * g},
                  {2, 19712, 18 * g, 18 * g + big},
                  {6, 19712, 18 * g + big, 18 * g + 2 * big},
                  {10, 19712, 18 * g + 2 * big, 18 * g + 3 * big}},
                 12);
    // Segment 1 holds DIMMs 0 to 2 by channel; the bank bits of the status play no part.
    EXPECT_EQ(zorn_cmpa2dimm(0, 0x100), 0);
    EXPECT_EQ(zorn_cmpa2dimm(128, 0x100), 2);
    EXPECT_EQ(zorn_cmpa2dimm(256, 0), 1);
    struct {
        std::uint64_t addr;
        int first;  // first DIMM of the segment pair
    } cases[] = {
        {(12ull << 28) + 384, 0},  // last block of segment 1
        {(13ull << 28) + 128, 3},  // segment 3
        {(24ull << 28), 3},
        {(25ull << 28) + 256, 6},  // segment 5
        {(255ull << 28), 6},
    };
    for (const auto& c : cases) EXPECT_EQ(zorn_cmpa2dimm(c.addr, 0), c.first + vnt_cmpa2chnl(c.addr)) << std::hex << c.addr;
    EXPECT_EQ(zorn_cmpa2dimm(256ull << 28, 0), -1);  // beyond every segment
}

TEST(MemDecode, FallingTopAndFailedBoardQuery) {
    QELSIM_IN_NODE(cluster(), 3);
    zorn_init_dimm_decode();
    EXPECT_EQ(dimm_mask, 0xFFu);  // the query failed: defaults, even on a 0x201 board
    EXPECT_EQ(zr_mbank_dc, zr_mbank_dc_std);
    // Set 1's top falls below set 0's: it decodes nothing; set 2 starts again from 4.
    expect_table({{0, 512, 0, 1024 * MiB},
                  {4, 512, 1024 * MiB, 2048 * MiB},
                  {2, 512, 2048 * MiB, 3072 * MiB},
                  {6, 512, 3072 * MiB, 4096 * MiB}},
                 8);
}

TEST(MemDecode, TwelveSlotBoard) {
    QELSIM_IN_NODE(cluster(), 4);
    EXPECT_EQ(IS_VANTEL(), 1);
    EXPECT_EQ(zorn_seg2dimm(11), 11);
    EXPECT_EQ(zorn_seg2dimm(12), -1);
    EXPECT_EQ(dimm_mask, 0xFFFu);
    EXPECT_EQ(zorn_cmpa2dimm(3ull << 28, 0), 0);
    EXPECT_EQ(zorn_cmpa2dimm(4ull << 28, 0), -1);
}

TEST(MemDecode, ChannelInterleave) {
    struct {
        std::uint64_t addr;
        int chnl;
    } cases[] = {{0, 0}, {127, 0}, {128, 2}, {256, 1}, {384, 0},
                 {1ull << 40, 1},            // line 2^33, and 2^33 mod 3 = 2
                 {(1ull << 40) + 128, 0}};
    for (const auto& c : cases) EXPECT_EQ(vnt_cmpa2chnl(c.addr), c.chnl) << c.addr;
}

}  // namespace
