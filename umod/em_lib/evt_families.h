// Per-type formatters and component functions of catalogue rows that share no
// public family; the catalogue table points at them.
#ifndef QEL_EM_LIB_EVT_FAMILIES_H
#define QEL_EM_LIB_EVT_FAMILIES_H

#include "evt_catalogue.h"

// Node events: the node in the header.
void node_evt_to_str(evt_t* evt, char* buf);
void node_evt_comp_info(evt_t* evt, evt_component_info_t* c);
// Free text: its first line only.
void str_first_line_short(evt_t* evt, char* buf);
// Online upgrade of the cluster: started, aborted or completed.
void online_upgrade_to_str(evt_t* evt, char* buf);
// XML forms of a host port going down and of a file transfer request.
void hostportdown_xml(evt_t* evt, char* buf);
void transfer_request_xml(evt_t* evt, char* buf);

#endif
