// The interconnect ASIC and board of each simulated node, as the memory
// decode reads them: the 1024-byte register block (hook 11), the board
// series, revision and FPGA version (hook 51) and the system series (hook 52).
//
// Fixture (every key optional; "nodes" overrides keys for one node):
//   "memdecode": {
//     "generation": 2,              1 (system series 10, the default) or 2 (13)
//     "system_series": 15,          overrides "generation"
//     "board": { "series": "0x201", "revision": 1, "fpga": 3, "status": 0 },
//                                   status: what hook 51 answers (0 = success)
//     "decode": [0, "0x4", 0, "0x8", 0, 8, 0, 8],
//                                   the eight memory-decode registers (offset 128)
//     "regs": { "0x40": "0x1234" }, any 32-bit register by byte offset
//     "nodes": { "2": { ...same keys... } }
//   }
//   Numbers are JSON numbers or strings in C notation ("0x201", "513").
//   Without a fixture a node has a first-generation ASIC, board series 0x200
//   and 4 GiB decoded as 1 GiB per DIMM set.
//
// `qelsim set memdecode.[node.N.]KEY=VALUE` (every node, or node N):
//   generation, system_series, board.series, board.revision, board.fpga,
//   board.status, decode.I (I = 0 to 7), reg.OFFSET (a multiple of 4 below 1024)
// `qelsim show memdecode [N]` prints what every node (or node N) holds.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/core/cluster.h"

namespace qelsim {

struct MemdecodeNode {
  int system_series = 10;
  std::uint32_t board_series = 0x200, board_revision = 1, board_fpga = 1;
  std::int32_t board_status = 0;
  std::array<std::uint8_t, 1024> regs{};
};

// Builds every node's state from a fixture's "memdecode" section (null or
// absent: the defaults). Throws std::runtime_error with a clear text on a bad
// section.
std::vector<MemdecodeNode> memdecode_load(const nlohmann::json& section);

// Applies one `qelsim set` key (without the "memdecode." prefix); returns ""
// or an error text.
std::string memdecode_set(std::vector<MemdecodeNode>& nodes, const std::string& key, const std::string& value);

void memdecode_show(const MemdecodeNode& node, std::ostream& out);

// Loads the state from c.fixture and registers hooks 11, 51 and 52, the
// "memdecode." settings and the "memdecode" show section.
void memdecode_init(Cluster& c);

}  // namespace qelsim
