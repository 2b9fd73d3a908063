// What the event benchmarks post: one object-changed record of 120 bytes,
// and the single-post loop that is their common peer.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>

#include "evt.h"

namespace qelbench {

inline evt_obj_t sample_record() {
    evt_obj_t o;
    std::memset(&o, 0, sizeof o);
    evt_init(&o.hdr, EVT_SEV_INFO, EVT_CONFIG_MOD_CLASS, EVT_CHANGED_OBJ_CONF, sizeof o);
    o.component_type = COMP_SW_VV;
    o.component_id = 42;
    o.component_id_specified = 1;
    std::strcpy(o.component_name, "volume-42");
    return o;
}

// One evt_post of the sample record per iteration.
inline void post_each(benchmark::State &state) {
    evt_obj_t o = sample_record();
    for (auto _ : state)
        if (evt_post(&o.hdr) != EM_SUCCESS) {
            state.SkipWithError("post refused");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace qelbench
