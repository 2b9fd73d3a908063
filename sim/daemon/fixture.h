// The fixture of `qelsim up --fixture FILE`: a JSON object describing the
// cluster's starting state. Keys this file knows:
//   "nodes": {"N": {"up": bool, "member": bool, "integrated": bool, "reachable": bool}}
//   "files": {"N": {"/absolute/path": "content"}}   files created in node N's view
//            (only under /tmp, /common, /altroot, /etc, /opt, /var, /usr)
// Other top-level keys belong to other parts of the simulator and are kept in
// Cluster::fixture for them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/cluster.h"

namespace qelsim {

// Marks the nodes of `mask` present, reads FILE (when not empty) into
// c.fixture and applies its "nodes" section. Returns false with *err filled
// when the file is unreadable or a known section is malformed.
bool load_fixture(Cluster& c, unsigned mask, const std::string& file, std::string* err);
// Checks a parsed fixture against a node mask; returns "" or the error.
std::string check_fixture(const nlohmann::json& fx, unsigned mask);

// The "files" of node n.
std::vector<std::pair<std::string, std::string>> fixture_files(const Cluster& c, int n);

}  // namespace qelsim
