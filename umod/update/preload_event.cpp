// The event a successful preload leaves for the system manager: the online
// upgrade has started.
#include <string.h>

#include "evt.h"
#include "update.h"

extern "C" void post_preload_event(void)
{
    evt_online_upgrade_t ou;
    memset(&ou, 0, sizeof ou);
    ou.status = OU_STARTED;
    (void)evt_post_params(&ou.hdr, EVT_SEV_INFO, EVT_ALERT_CLASS, EVT_ONLINE_UPGRADE, sizeof ou);
}
