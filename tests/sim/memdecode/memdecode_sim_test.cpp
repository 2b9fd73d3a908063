// Loading and scripting the simulated register blocks and board information.
#include "sim/memdecode/memdecode_sim.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace qelsim {
namespace {

using json = nlohmann::json;

// Puts a 32-bit register together from four bytes, lowest first. The top byte is made unsigned
// before the shift, since a value such as 0xde shifted by 24 does not fit an int. off + 3 must lie
// inside the block, so 1020 is the last usable offset.
std::uint32_t reg(const MemdecodeNode& n, std::size_t off) {
  return n.regs[off] | n.regs[off + 1] << 8 | n.regs[off + 2] << 16 | static_cast<std::uint32_t>(n.regs[off + 3]) << 24;
}

TEST(MemdecodeSim, FixtureWithNodeOverrides) {
  // Top-level keys apply to all eight nodes, and an entry under nodes then overrides single
  // values. Numbers may be JSON numbers or strings in hex.
  auto nodes = memdecode_load(json::parse(R"({
    "generation": 2, "board": {"series": "0x201", "fpga": 7},
    "decode": [1, "0x0C00"], "regs": {"0x3fc": "0xdeadbeef"},
    "nodes": {"5": {"system_series": 9, "board": {"status": -3}, "decode": [0, 4]}}})"));
  ASSERT_EQ(nodes.size(), 8u);
  EXPECT_EQ(nodes[0].system_series, 13);
  EXPECT_EQ(nodes[0].board_series, 0x201u);
  EXPECT_EQ(nodes[0].board_fpga, 7u);
  EXPECT_EQ(reg(nodes[0], 128), 1u);
  EXPECT_EQ(reg(nodes[0], 132), 0xC00u);
  EXPECT_EQ(reg(nodes[0], 140), 16u);  // defaults stay where the fixture says nothing
  EXPECT_EQ(reg(nodes[0], 1020), 0xdeadbeefu);
  EXPECT_EQ(nodes[5].system_series, 9);
  EXPECT_EQ(nodes[5].board_status, -3);
  // Node 5 overrides just the board's status; the series still comes from the shared board, so
  // nested objects are merged and not replaced.
  EXPECT_EQ(nodes[5].board_series, 0x201u);
  EXPECT_EQ(reg(nodes[5], 132), 4u);

  // A null document is valid and gives the defaults, with system series 10 instead of the 13 that
  // came with generation 2.
  auto plain = memdecode_load(json());
  EXPECT_EQ(plain[3].system_series, 10);
  EXPECT_EQ(reg(plain[3], 156), 32u);  // 4 GiB: set 3 ends at 32 units of 128 MiB
}

TEST(MemdecodeSim, BadFixturesAreRefused) {
  // Each entry breaks one rule, such as nine decode values for eight registers, an offset that is
  // no multiple of 4, or 1024, the first offset past the block.
  const char* bad[] = {
      R"([1])",
      R"({"generation": 3})",
      R"({"decode": [0, 0, 0, 0, 0, 0, 0, 0, 0]})",
      R"({"decode": [0, "nine"]})",
      R"({"regs": {"2": 1}})",
      R"({"regs": {"1024": 1}})",
      R"({"board": {"series": -1}})",
      R"({"colour": 1})",
      R"({"nodes": {"8": {}}})",
      R"({"board": {"fpga": 1.5}})",
  };
  // The library's own parse errors do not derive from std::runtime_error, so a typing mistake in
  // one of these texts fails the test instead of passing as a refusal.
  for (const char* b : bad) EXPECT_THROW(memdecode_load(json::parse(b)), std::runtime_error) << b;
}

TEST(MemdecodeSim, Settings) {
  auto nodes = memdecode_load(json());
  EXPECT_EQ(memdecode_set(nodes, "node.2.generation", "2"), "");
  // Without a node.N. prefix a key changes all nodes; the line above it touches node 2 alone, as
  // the checks on nodes 1 and 2 show.
  EXPECT_EQ(memdecode_set(nodes, "decode.7", "0x40"), "");
  EXPECT_EQ(memdecode_set(nodes, "node.6.board.status", "22"), "");
  EXPECT_EQ(nodes[2].system_series, 13);
  EXPECT_EQ(nodes[1].system_series, 10);
  EXPECT_EQ(reg(nodes[4], 156), 0x40u);
  EXPECT_EQ(nodes[6].board_status, 22);

  struct {
    const char* key;
    const char* value;
    const char* error;
  } refused[] = {
      {"node.9.generation", "1", "memdecode.node.9.generation: \"9\" is no node number 0 to 7"},
      {"decode.8", "1", "memdecode.decode.8: \"8\" is no decode register 0 to 7"},
      {"reg.6", "1", "memdecode.reg.6: \"6\" is no register offset (a multiple of 4 below 1024)"},
      {"board.series", "0x1FFFFFFFF", "memdecode.board.series: \"0x1FFFFFFFF\" is no 32-bit unsigned number"},
      {"speed", "1", "memdecode.speed: unknown key (generation, system_series, board.series, board.revision, "
                     "board.fpga, board.status, decode.I, reg.OFFSET)"},
  };
  // The full message is compared: it repeats the key with the memdecode. prefix and names the part
  // that was wrong.
  for (const auto& r : refused) EXPECT_EQ(memdecode_set(nodes, r.key, r.value), r.error);

  std::ostringstream out;
  memdecode_show(nodes[2], out);
  // The last decode value is 0x40 from the shared setting, while the series values come from node
  // 2's own generation. The refused settings above have left no trace.
  EXPECT_EQ(out.str(),
            "  system series 13, board series 0x200 revision 1 fpga 1, board status 0\n"
            "  decode 0x00000000 0x00000008 0x00000000 0x00000010 0x00000000 0x00000018 0x00000000 0x00000040\n");
}

}  // namespace
}  // namespace qelsim
