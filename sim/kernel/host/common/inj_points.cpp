// The host's fault-injection tables: every point number a release uses is
// in the table, and two generic actions cover what a point needs done.
// The engine itself is the project's own, linked unchanged.
//
// Names and their class:
//   qelhost_inj_arm, qelhost_inj_clear   host machinery (arm a point from a test)
//   register_inj, qel_real_inj, ...      linked (the injection engine)
#include <cstdio>
#include <cstring>
#include <mutex>

#include "qel_inj.h"
#include "qelhost_rt.h"

namespace {

inj_point_t g_points[QELHOST_INJ_POINTS];

int act_log(void *, qel_inj_t *inj, inj_action_t *) {
    qelhost_logf("inj(%u)", inj->inj_ifp.inj_point);
    return INJ_ACTION_FIRED;
}

int act_set_int(void *context, qel_inj_t *inj, inj_action_t *) {
    if (context) *static_cast<int *>(context) = inj->inj_ifp.inj_value;
    qelhost_logf("inj(%u)", inj->inj_ifp.inj_point);
    return INJ_ACTION_FIRED;
}

inj_action_t g_actions[] = {
    {{QELHOST_INJ_LOG, "log", "record that the point was reached"}, nullptr, act_log, nullptr},
    {{QELHOST_INJ_SET_INT, "set_int", "store the value into the point's int"}, nullptr, act_set_int, nullptr},
};

// Installed when the first injection is armed: until then every point's
// check finds injection off.
std::once_flag g_installed;

void install_points() {
    for (unsigned i = 0; i < QELHOST_INJ_POINTS; i++) {
        g_points[i].ifc_point.id = i;
        std::snprintf(g_points[i].ifc_point.name, sizeof g_points[i].ifc_point.name, "point_%u", i);
    }
    init_inj_context(g_points, QELHOST_INJ_POINTS, g_actions, sizeof g_actions / sizeof g_actions[0]);
}

}  // namespace

extern "C" {

long qelhost_inj_arm(long point, long action, long value, long recurring) {
    std::call_once(g_installed, install_points);
    qel_inj_ifc_t ifc;
    std::memset(&ifc, 0, sizeof ifc);
    ifc.inj_point = unsigned(point);
    ifc.inj_action = unsigned(action);
    ifc.inj_value = int(value);
    ifc.inj_recurring = recurring ? 1u : 0u;
    return long(register_inj(&ifc));
}

long qelhost_inj_clear(void) {
    return long(remove_allinjs());
}

}  // extern "C"
