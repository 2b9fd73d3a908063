// The simulated repository as the storage kernel module serves it: the
// PRCMD_* control-device commands, answered from the cluster's database
// "repo.db" in the state directory.
#pragma once

#include "sim/core/cluster.h"

namespace qelsim {

// Opens the cluster's repository database and registers the repository's
// commands, its `qelsim set repo.` keys and its `qelsim show repo` section.
// The daemon calls it once at start-up. Throws std::runtime_error when the
// database cannot be opened.
void repo_init(Cluster& c);

}  // namespace qelsim
