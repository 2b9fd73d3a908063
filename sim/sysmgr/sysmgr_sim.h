// The simulator's system manager and process-manager clients, seen from the
// daemon: the processes it starts in the node views (qelsim-sysmgr), the
// `qelsim set sysmgr...` and `node.N.pmc` keys and the `qelsim show calls`
// and `sysmgr` sections.
#pragma once

#include "sim/core/cluster.h"

namespace qelsim {

// Registers the settings, the show sections and the start-up step that
// launches the processes once the cluster runs.
void sysmgr_init(Cluster& c);

}  // namespace qelsim
