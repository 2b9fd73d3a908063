// Exception counters of the simulated storage kernel modules.
//
// Each node keeps, per software module, a list of counter names and a list of
// instances (64-bit identifier, name, one 32-bit value per counter). The
// counters come from the fixture's "faultmeter" section and are served through
// the five FAULTMETER_* device commands.
//
// Fixture:
//   "faultmeter": {
//     "modules": [                       every node starts with these
//       { "name": "mirror", "counters": ["timeouts", "retries"],
//         "instances": [ { "id": "0x1a", "name": "port0", "values": [3, 0] } ] } ],
//     "nodes": { "2": { "modules": [ ... ] } }   replaces the list on node 2
//   }
//   An id is a number or a string in C notation ("0x1a", "26"); missing values
//   are 0.
//
// `qelsim set` keys (every node, or only node N with the "node.N." form):
//   faultmeter.[node.N.]MOD.INSTANCE.COUNTER=VALUE   set a value; "+N" adds N
//   faultmeter.[node.N.]status.COMMAND=STATUS        answer COMMAND (its name,
//       e.g. FAULTMETER_GET_MOD, or clear/mod_nb/mod_names/mod_sz/mod) with
//       STATUS instead of serving it; "off" serves it again
//   faultmeter.[node.N.]fail.COMMAND=STATUS          fail COMMAND's request with
//       io_status STATUS (the ioctl returns an error); "off" serves it again
// `qelsim show faultmeter [N]` prints what every node (or node N) holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/core/cluster.h"

namespace qelsim {

struct FaultmeterInstance {
  std::uint64_t id = 0;
  std::string name;
  std::vector<std::uint32_t> values;  // one per counter of the module
};

struct FaultmeterModule {
  std::string name;
  std::vector<std::string> counters;
  std::vector<FaultmeterInstance> instances;
};

struct FaultmeterNode {
  std::vector<FaultmeterModule> modules;
  std::map<std::uint32_t, std::int32_t> forced_status;  // command code -> faultmeter_ioc_status
  std::map<std::uint32_t, std::int32_t> failed_status;  // command code -> io_status of a failed request
};

// Builds every node's counters from a fixture's "faultmeter" section (null or
// absent: no modules). Throws std::runtime_error with a clear text on a bad
// section.
std::vector<FaultmeterNode> faultmeter_load(const nlohmann::json& section);

// Answers one FAULTMETER_* request in place. `buf` is the whole request
// buffer; the result is what the ioctl returns (0, or -errno).
int faultmeter_answer(FaultmeterNode& node, std::uint32_t cmd, std::vector<std::uint8_t>& buf);

// Applies one `qelsim set` key (without the "faultmeter." prefix) to `nodes`;
// returns "" or an error text.
std::string faultmeter_set(std::vector<FaultmeterNode>& nodes, const std::string& key,
                           const std::string& value);

// Prints what `node` holds.
void faultmeter_show(const FaultmeterNode& node, std::ostream& out);

// Loads the counters from c.fixture and registers the device commands, the
// "faultmeter." settings and the "faultmeter" show section.
void faultmeter_init(Cluster& c);

}  // namespace qelsim
