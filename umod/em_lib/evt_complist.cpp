// Building the list of components an event concerns: up to four components,
// each with up to four containers. The per-type component functions of the
// catalogue call these; a full list quietly takes nothing more.
#include <string.h>

#include "evt_text.h"
#include "qel_osdep.h"

namespace {

// Appends typed entries to a caller's evt_component_info_t, where each container attaches to the
// component added last, so a component has to be added before its containers. The public functions
// differ in whether they pass an id and a name; they end in append_component or append_container,
// which check the counts and let fill write the slot. The counts are read before anything is
// written, so the caller must have zeroed them for a new list.
bool has_name(const char* nm) { return nm != nullptr && nm[0] != 0 && strcmp(nm, "(NULL)") != 0; }

// An id that was not given is stored as 0, so only id_specified tells it apart from a real id of
// 0.
void fill(component_t* x, component_type_t type, bool id_given, qel_u64 id, const char* name) {
    memset(x, 0, sizeof *x);
    x->type = type;
    x->id_specified = id_given ? 1 : 0;
    x->id = id_given ? id : 0;
    if (name != nullptr) qel_strncpy(x->name, name, EVT_COMP_NAME_LEN);
}

void append_component(evt_component_info_t* c, component_type_t type, bool id_given, qel_u64 id,
                      const char* name) {
    if (c->count < 0 || c->count >= EVT_MAX_COMPONENTS) return;
    component_info_t* ci = &c->components[c->count++];
    // Also resets this component's container count, so append_container starts at its first slot.
    memset(ci, 0, sizeof *ci);
    fill(&ci->component, type, id_given, id, name);
}

// A container belongs to the last component; without one there is nothing
// to hang it on.
void append_container(evt_component_info_t* c, component_type_t type, bool id_given, qel_u64 id,
                      const char* name) {
    // A count above the maximum is refused too, because count - 1 would then index past the array.
    if (c->count <= 0 || c->count > EVT_MAX_COMPONENTS) return;
    component_info_t* ci = &c->components[c->count - 1];
    if (ci->count < 0 || ci->count >= EVT_MAX_CONTAINERS) return;
    fill(&ci->containers[ci->count++], type, id_given, id, name);
}

using AddFn = void (*)(evt_component_info_t*, component_type_t, bool, qel_u64, const char*);

// An id equal to inv_id counts as not given: with inv_id 0, id 7 is stored and flagged, while id 0
// is left unflagged. An entry with neither a usable id nor a name is still added, with its type
// alone.
void cond_add(AddFn add, evt_component_info_t* c, const char* nm, qel_u64 id, component_type_t cmp, qel_u64 inv_id) {
    add(c, cmp, id != inv_id, id, has_name(nm) ? nm : nullptr);
}

}  // namespace

extern "C" {

void add_component_typeonly(evt_component_info_t* c, component_type_t type) {
    append_component(c, type, false, 0, nullptr);
}
void add_component(evt_component_info_t* c, component_type_t type, qel_u64 id) {
    append_component(c, type, true, id, nullptr);
}
void add_component_noid(evt_component_info_t* c, const char* name, component_type_t type) {
    append_component(c, type, false, 0, name);
}
void add_named_component(evt_component_info_t* c, const char* name, component_type_t type, qel_u64 id) {
    append_component(c, type, true, id, name);
}

void add_container_typeonly(evt_component_info_t* c, component_type_t type) {
    append_container(c, type, false, 0, nullptr);
}
void add_container(evt_component_info_t* c, component_type_t type, qel_u64 id) {
    append_container(c, type, true, id, nullptr);
}
void add_container_noid(evt_component_info_t* c, const char* name, component_type_t type) {
    append_container(c, type, false, 0, name);
}
void add_named_container(evt_component_info_t* c, const char* name, component_type_t type, qel_u64 id) {
    append_container(c, type, true, id, name);
}

void cond_add_component_info(evt_component_info_t* c, const char* nm, qel_u64 id, component_type_t cmp,
                             qel_u64 inv_id) {
    cond_add(append_component, c, nm, id, cmp, inv_id);
}

void cond_add_container_info(evt_component_info_t* c, const char* nm, qel_u64 id, component_type_t cmp,
                             qel_u64 inv_id) {
    cond_add(append_container, c, nm, id, cmp, inv_id);
}

}  // extern "C"
