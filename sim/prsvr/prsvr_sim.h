// The simulator's repository server, seen from the daemon: the process it
// starts on the lowest node that is up (qelsim-prsvr), the `qelsim set prsvr...`
// keys and the `qelsim show prsvr` section.
#pragma once

#include "sim/core/cluster.h"

namespace qelsim {

// Registers the settings, the show section and the start-up step.
void prsvr_init(Cluster &c);

}  // namespace qelsim
