/* Formatted component events and the text side of events: names, the full,
 * alert, short and XML renderings, and the components an event concerns. */
#ifndef QEL_EVT_TEXT_H
#define QEL_EVT_TEXT_H

#include <stdarg.h>
#include <stddef.h>

#include "evt.h"
#include "evt_types.h"
#include "qel_osdep_print.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Payloads ------------------------------------------------------------ */

/* EVT_NOTIFY_VV: a formatted message about a virtual volume; the text runs
 * from `str` to total_len, terminated. */
typedef struct evt_notify_vv_str {
    evt_t hdr;
    dskid_t nv_vv_id;
    char nv_vv_name[EVT_NAME_LEN];
    qel_u32 nv_domain_id;
    char nv_domain_name[EVT_NAME_LEN];
    char str[MAX_EVENT_LEN - 120];
} evt_notify_vv_str_t;

#ifdef __cplusplus
static_assert(offsetof(evt_notify_vv_str_t, nv_vv_id) == 48, "nv_vv_id");
static_assert(offsetof(evt_notify_vv_str_t, nv_vv_name) == 52, "nv_vv_name");
static_assert(offsetof(evt_notify_vv_str_t, nv_domain_id) == 84, "nv_domain_id");
static_assert(offsetof(evt_notify_vv_str_t, nv_domain_name) == 88, "nv_domain_name");
static_assert(offsetof(evt_notify_vv_str_t, str) == 120, "str");
static_assert(sizeof(evt_notify_vv_str_t) == MAX_EVENT_LEN, "evt_notify_vv_str_t");
#endif

/* Text buffers handed to the renderers. */
#define EVT_STR_BUFLEN EVT_TEXT_BUFLEN
/* Room of the process-name cache. */
#define proc_namelen 80

/* ---- Component lists ----------------------------------------------------- */

#define EVT_MAX_COMPONENTS 4
#define EVT_MAX_CONTAINERS 4
#define EVT_COMP_NAME_LEN 256

typedef struct component {
    component_type_t type;
    int id_specified;
    qel_u64 id;
    char name[EVT_COMP_NAME_LEN];
} component_t;

typedef struct component_info {
    component_t component;
    int count; /* containers in use */
    component_t containers[EVT_MAX_CONTAINERS];
} component_info_t;

typedef struct evt_component_info {
    int count; /* components in use */
    component_info_t components[EVT_MAX_COMPONENTS];
} evt_component_info_t;

/* Id of a cage position (COMP_SW_CAGE_SLED): the cage number (signed, -6 for
 * none) in the upper 32 bits, then the side (1: side 0, 2: side 1), the sled
 * and the disk, one byte each. */
static inline qel_u64 evt_cage_pos_id(int cage, int side, int sled, int disk)
{
    return ((qel_u64)(qel_u32)cage << 32) | ((qel_u64)(side & 0xFF) << 16) | ((qel_u64)(sled & 0xFF) << 8) |
           (qel_u64)(disk & 0xFF);
}
static inline int evt_cage_pos_cage(qel_u64 id) { return (int)(qel_u32)(id >> 32); }
static inline int evt_cage_pos_side(qel_u64 id) { return (int)((id >> 16) & 0xFF); }
static inline int evt_cage_pos_sled(qel_u64 id) { return (int)((id >> 8) & 0xFF); }
static inline int evt_cage_pos_disk(qel_u64 id) { return (int)(id & 0xFF); }

void add_component_typeonly(evt_component_info_t* c, component_type_t type);
void add_component(evt_component_info_t* c, component_type_t type, qel_u64 id);
void add_component_noid(evt_component_info_t* c, const char* name, component_type_t type);
void add_named_component(evt_component_info_t* c, const char* name, component_type_t type,
                         qel_u64 id);
void add_container_typeonly(evt_component_info_t* c, component_type_t type);
void add_container(evt_component_info_t* c, component_type_t type, qel_u64 id);
void add_container_noid(evt_component_info_t* c, const char* name, component_type_t type);
void add_named_container(evt_component_info_t* c, const char* name, component_type_t type,
                         qel_u64 id);
/* Adds a named component when nm is non-empty and not "(NULL)", with its id
 * when id differs from inv_id; the container form does the same for a
 * container of the last component. */
void cond_add_component_info(evt_component_info_t* c, const char* nm, qel_u64 id,
                             component_type_t cmp, qel_u64 inv_id);
void cond_add_container_info(evt_component_info_t* c, const char* nm, qel_u64 id,
                             component_type_t cmp, qel_u64 inv_id);

/* ---- Posting formatted events -------------------------------------------- */

int evt_comp_printf_options(int severity, int evt_class, int type, int ctype, qel_u64 cid,
                            int cont_type, qel_u64 cont_id, int show_pidname, int print_stdout,
                            const char* f, ...) QEL_PRINTF(10, 11);
int evt_comp_printf(int severity, int evt_class, int type, int ctype, qel_u64 cid, int cont_type,
                    qel_u64 cont_id, const char* f, ...) QEL_PRINTF(8, 9);
int evt_vv_printf(int severity, int evt_class, dskid_t vv_id, char* vv_name, qel_u32 domain_id,
                  char* domain_name, const char* f, ...) QEL_PRINTF(7, 8);
void evt_get_pname(int pid);
void qel_coding_bug(evt_severity_t sev, const char* file_pz, unsigned int line, const char* fmt,
                    ...) QEL_PRINTF(4, 5);
void qel_vcoding_bug(evt_severity_t sev, const char* file_pz, unsigned int line, const char* fmt,
                     va_list ap);

/* ---- Names and descriptions ---------------------------------------------- */

const char* evt_type_to_type_string(evt_type_t type);
const char* evt_type_to_description(evt_type_t type);
evt_type_t evt_type_string_to_type(const char* s);
const char* evt_class_to_type_string(int classid);
const char* evt_class_to_string(int classid);
const char* evt_alert_state_to_type_string(int state);
const char* evt_alert_state_to_string(int state);
const char* component_type_to_type_string(component_type_t type);
const char* component_type_to_description(component_type_t type);
const char* component_type_to_long_desc(component_type_t type);
qel_u32 component_type_to_keycode(component_type_t type);
qel_u32 evt_type_to_keycode(evt_type_t type);
qel_u32 evt_to_keycode(evt_t* e);
int evt_get_class_info(evt_t* e);

/* ---- Rendering (buf holds EVT_STR_BUFLEN bytes) -------------------------- */

void evt_type_data_to_string(evt_t* evt, char* buf);
void evt_type_data_to_alert_string(evt_t* evt, char* buf);
void evt_type_data_to_short_string(evt_t* evt, char* buf);
void evt_type_data_to_xml(evt_t* evt, char* buf);
void evt_get_component_info(evt_t* evt, evt_component_info_t* c);
void evt_get_component_info_str(evt_t* evt, char* buf, int parseable);
/* The text of a component list as evt_get_component_info_str writes it. */
void evt_component_list_to_str(const evt_component_info_t* c, char* buf, int parseable);

/* XML lists for management clients: the length written, or 0 when buflen is
 * too small. */
#define MIN_COMP_TYPES_XML_BUF_SIZE 13939
int evt_get_evt_types_xml(char* buf, int buflen);
int evt_get_classes_xml(char* buf, int buflen);
int evt_get_alert_states_xml(char* buf, int buflen);
int evt_get_comp_types_xml(char* buf, int buflen);

/* Duplicate test of two events (the type's compare function). */
int evt_is_duplicate_alert(evt_t* e1, evt_t* e2);

/* Platform with the CC and DC subsystem controllers. */
int is_ilda(void);

#ifdef __cplusplus
}
#endif

#endif
