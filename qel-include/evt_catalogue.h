/* The event type catalogue: one row per event type with its names and the
 * functions that render it, list its components and test duplicates; the
 * tables of classes, alert states, component types and service keycodes; and
 * the display descriptors that render many types from a format and an
 * argument list. */
#ifndef QEL_EVT_CATALOGUE_H
#define QEL_EVT_CATALOGUE_H

#include "evt.h"
#include "evt_text.h"
#include "evt_types.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Catalogue rows ------------------------------------------------------ */

/* Writes one terminated text of at most EVT_STR_BUFLEN - 1 characters. */
typedef void (*conv_data_to_str)(evt_t* evt, char* buf);
/* Adds at most EVT_MAX_COMPONENTS components to a cleared list. */
typedef void (*get_evt_compinfo)(evt_t* evt, evt_component_info_t* c);
/* 1 when two events of one type describe the same condition. */
typedef int (*compare_evt)(evt_t* e1, evt_t* e2);

typedef struct type_info {
    evt_type_t type;
    const char* type_str;
    const char* description;
    conv_data_to_str evt_conv_fn;
    conv_data_to_str short_conv_fn;
    conv_data_to_str xml_conv_fn;
    get_evt_compinfo get_compinfo_fn;
    compare_evt compare_evt_fn;
} type_info_t;

extern const type_info_t type_info_table[EVT_LAST + 1];

typedef struct class_types {
    int evt_class;
    const char* class_str;
    const char* description;
} class_types_t;
#define EVT_NUM_CLASSES 18
extern const class_types_t classes[EVT_NUM_CLASSES];

typedef struct alert_states {
    int state;
    const char* state_str;
    const char* description;
} alert_states_t;
extern const alert_states_t alerts[ALERT_LAST + 1];

typedef struct component_types {
    component_type_t type;
    qel_u32 keycode;
    const char* type_str;
} component_types_t;
extern const component_types_t components[COMP_LAST + 1];

typedef struct component_type_xlat {
    component_type_t type;
    const char* short_desc; /* "sw_port" */
    const char* long_desc;  /* "Port" */
} component_type_xlat_t;
extern const component_type_xlat_t component_type_xlat[COMP_LAST + 1];

typedef struct keycode_types {
    qel_u32 keycode;
    evt_type_t e_type;
    const char* desc1;
    const char* desc2;
    const char* desc3;
    const char* desc4;
    const char* desc5;
    const char* desc6;
} keycode_types_t;
/* Ended by a row with keycode 0. */
extern const keycode_types_t keycodes[];

/* ---- Default functions --------------------------------------------------- */

void def_conv(evt_t* evt, char* buf);
void def_short_conv(evt_t* evt, char* buf);
void def_xml_conv(evt_t* evt, char* buf);
void def_comp_info(evt_t* evt, evt_component_info_t* c);
int def_evt_compare(evt_t* e1, evt_t* e2);

/* ---- Compare functions --------------------------------------------------- */

int comp_evt_compare(evt_t* e1, evt_t* e2);
int memcmp_evt_compare(evt_t* e1, evt_t* e2);
int memory_evt_compare(evt_t* e1, evt_t* e2);
int nid_evt_compare(evt_t* e1, evt_t* e2);
int bin_true_evt_compare(evt_t* e1, evt_t* e2);
int gen_mcu_evt_compare(evt_t* e1, evt_t* e2);
int update_status_evt_compare(evt_t* e1, evt_t* e2);

/* ---- Payload families ---------------------------------------------------- */

void str_to_str(evt_t* evt, char* buf);
void comp_str_to_str(evt_t* evt, char* buf);
void comp_str_comp_info(evt_t* evt, evt_component_info_t* c);
void evt_vv_printf_to_str(evt_t* evt, char* buf);
void evt_vv_printf_comp_info(evt_t* evt, evt_component_info_t* c);
void obj_str(evt_t* evt, char* buf);
void obj_comp_info(evt_t* evt, evt_component_info_t* c);
void gen_mcu_evt_to_str(evt_t* evt, char* buf);
void gen_mcu_evt_to_compid(evt_t* evt, evt_component_info_t* c);
void obj_statechange_str(evt_t* evt, char* buf);
void obj_statechange_short_str(evt_t* evt, char* buf);
void obj_statechange_xml(evt_t* evt, char* buf);
void obj_statechange_comp_info(evt_t* evt, evt_component_info_t* c);
void jbod_jtype_comp_info(evt_t* evt, evt_component_info_t* c);

/* ---- Display descriptors ------------------------------------------------- */

typedef enum convert_type_enum {
    CONVT_VOID = 0,
    CONVT_INT = 1,
    CONVT_FLOAT = 2,
    CONVT_DOUBLE = 3,
    CONVT_LONGDOUBLE = 4,
    CONVT_UINT8 = 5,
    CONVT_SINT8 = 6,
    CONVT_UINT16 = 7,
    CONVT_SINT16 = 8,
    CONVT_UINT32 = 9,
    CONVT_SINT32 = 10,
    CONVT_UINT64 = 11,
    CONVT_SINT64 = 12,
    CONVT_STRUCT = 13,
    CONVT_POINTER = 14,
    CONVT_STRING = 15,
    CONVT_PATHSTATUS = 17,
    CONVT_SMAGSTATE_ERR_E = 18,
    CONVT_START_UPGRADE = 19,
    CONVT_SUBSYS_ID = 20,
    CONVT_TSTART = 21,
    CONVT_WHY_NO_DB = 22
} convert_type_enum_t;

#define EVD_MAX_ARGS 7

typedef struct event_display_desc {
    const char* evd_format;
    const char* evd_shortf;
    evt_type_t evd_num;
    component_type_t evd_comp_id;
    int evd_arg_ct;
    convert_type_enum_t evd_arg_type[EVD_MAX_ARGS];
} event_display_desc_t;

#define EVT_NUM_DISPLAY_DESCS 82
/* Sorted by evd_num. */
extern const event_display_desc_t* const display_desc_list[EVT_NUM_DISPLAY_DESCS];

typedef union event_arg {
    qel_u64 value;
    const void* ptr;
    const char* str;
} event_arg_t;

typedef struct event_argv {
    int eav_ct;
    event_arg_t eav_args[EVD_MAX_ARGS];
} event_argv_t;

typedef const char* (*enum_to_str_fn)(qel_u64 value);
/* Indexed by the conversion type minus 16 (row 0 unused). */
extern const enum_to_str_fn enum_to_str_table[7];
/* Texts of the enumerations carried by descriptor arguments; a value out of
 * range gives a fixed "unknown" text. */
const char* pathstatus_enum_to_str(qel_u64 value);
const char* smagstate_err_e_enum_to_str(qel_u64 value);
const char* start_upgrade_enum_to_str(qel_u64 value);
const char* subsys_id_enum_to_str(qel_u64 value);
const char* tstart_enum_to_str(qel_u64 value);
const char* why_no_db_enum_to_str(qel_u64 value);

const event_display_desc_t* evt_find_display_desc(evt_type_t type);
/* Decodes the payload into argv. Every read stays inside the record's
 * total_len: eav_ct counts the arguments that lie wholly inside it (an
 * argument cut off by the end of the record, and all behind it, is left at
 * the 0x7F fill). */
void evt_unmarshall(evt_t* evt, event_argv_t* argv, int enum_to_str);
void unmarshall_event(evt_t* evt, event_argv_t* argv);
/* Formatter and component function of the descriptor-driven rows. */
void evt_desc_to_str(evt_t* evt, char* buf);
void evt_desc_comp_info(evt_t* evt, evt_component_info_t* c);
/* evt_desc_to_str through the descriptor d instead of the type's own. */
void evt_desc_render(const event_display_desc_t* d, evt_t* evt, char* buf);

/* ---- Checks -------------------------------------------------------------- */

/* Checks the catalogue's own consistency (row i holds type i, unique type
 * strings, every descriptor's conversions match its argument types). Returns
 * 0, or -1 after writing the first fault it found into why. */
int evt_catalogue_check(char* why, int whylen);
/* Checks the display descriptors: sorted by type without repeats, each type a
 * postable one, 0 to EVD_MAX_ARGS arguments of known conversion types, and
 * every conversion of each format served by an argument of its type. Returns
 * 0, or -1 after writing the first fault into why. The list form checks any
 * table of count descriptors. */
int evt_display_desc_check(char* why, int whylen);
int evt_display_desc_list_check(const event_display_desc_t* const* list, int count, char* why,
                                int whylen);

#ifdef __cplusplus
}
#endif

#endif
