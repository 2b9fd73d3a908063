/*
 * Event records: the 48-byte header every event starts with, its
 * initialiser, the payloads built by the event library, the post and batch
 * requests of the event queue, and the producer's interface.
 *
 * An event record travels unchanged to the storage kernel module's event
 * queue: every layout below is a wire format (little-endian, natural
 * alignment).
 */
#ifndef QEL_EVT_H
#define QEL_EVT_H

#include <sys/types.h>

#include "evt_types.h"
#include "qel_ioctl.h"
#include "qel_osdep_print.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The header ---------------------------------------------------------- */

#define MAX_EVENT_LEN 768
#define EVT_ORDER_MAX 5
#define EVT_ORDER_DEFAULT 3
/* Highest type a producer may post; records read back accept one less. */
#define EVT_POST_TYPE_MAX 519
/* EVT_LAST is 519, so a record of that type may be posted but fails the check when it is read
   back. Both limits are literals and do not follow the enumeration. When a new event type moves
   EVT_LAST, they have to be changed by hand together with the assertion at the end of this header. */
#define EVT_SANE_TYPE_MAX 518

typedef usec_time_t evt_time_t;

/* The one-byte node at offset 4 and the three pad bytes after it bring eincn to offset 8, its
   natural alignment. The pad is spelled out so that the gap is part of the format and not left to
   the compiler. The whole id takes 16 bytes. */
typedef struct evt_id {
    qel_u32 id;       /* event number, assigned by the event queue */
    node_t nid;       /* node of the event */
    qel_u8 pad[3];
    qel_i64 eincn;    /* incarnation of the queue that numbered it */
} evt_id_t;

/* The offsets run 0 for the id, 16 for the time, 24 and 28 for ordering and severity, 32 and 34
   for the two 16-bit fields, 36 for the type and 40 for the length. The last word fills the header
   to 48, a multiple of 8, so a payload that begins with a 64-bit id needs no gap after the header. */
typedef struct evt {
    evt_id_t evt_id;
    evt_time_t evt_time;
    qel_u32 ordering;     /* ordering class 0 to EVT_ORDER_MAX, set by the post */
    qel_u32 severity;     /* evt_severity_t */
    qel_u16 evt_class;    /* evt_class_t */
    qel_u16 evt_autofix;  /* 1: the alert fixed itself */
    /* Stored as a plain 32-bit integer, so the width on the wire does not depend on how a compiler
       sizes the enumeration. */
    qel_u32 type;         /* evt_type_t */
    /* With no separate payload length, a reader gets it by subtracting the 48 header bytes: an
       object event of 120 bytes carries 72. In a batch this value is also the distance to the next
       record, so a wrong length misplaces the records behind it. */
    qel_u32 total_len;    /* whole record, header included */
    qel_u32 padding;
} evt_t;

/* Room for the biggest permitted record: 48 header bytes and 720 of filler make 768. Because it
   starts with an evt_t it is aligned like one, so a shorter record can be copied in and read
   through el_hdr. The bytes past el_hdr.total_len are not part of the record. */
typedef struct evt_largest_evt {
    evt_t el_hdr;
    char el_filler[MAX_EVENT_LEN - sizeof(evt_t)];
} evt_largest_evt_t;

/* Lower numbers are more serious, so a test for "at least major" is severity <= EVT_SEV_MAJOR, not
   >=. */
typedef enum evt_severity {
    EVT_SEV_FATAL = 0,
    EVT_SEV_CRITICAL = 1,
    EVT_SEV_MAJOR = 2,
    EVT_SEV_MINOR = 3,
    EVT_SEV_DEGRADED = 4,
    EVT_SEV_INFO = 5,
    EVT_SEV_DEBUG = 6
} evt_severity_t;

#define EVT_EXT_CLASS 0x8000
/* Takes the class number out of an extended class: EVT_FEDMGR_CLASS is 32770, or 0x8002, and
   masking gives 2. Test EVT_EXT_CLASS first, because 2 without that bit is EVT_ALERT_CLASS. */
#define EVT_EXT_CLASS_MASK 2047

/* Two encodings share 16 bits. Values from 1 to 16384 are single bits and can be combined into a
   mask. Values with bit 15 set are extended classes, numbered in the low bits, and must be
   compared as whole numbers: OR-ing 32769 with 32770 gives 32771, which is another enumerator and
   not a set of two. */
typedef enum evt_class {
    EVT_SYSMGR_CLASS = 1,
    /* Same value as EVT_SYSMGR_CLASS. The two cannot be told apart in a record and cannot both be
       case labels of one switch. */
    EVT_MANGLER_CLASS = 1,
    EVT_ALERT_CLASS = 2,
    EVT_CONFIG_ADD_CLASS = 4,
    EVT_CONFIG_DEL_CLASS = 8,
    EVT_CONFIG_MOD_CLASS = 16,
    EVT_STATUS_MOD_CLASS = 32,
    EVT_OPERATIONAL_CLASS = 64,
    EVT_NOTIFY_CLASS = 128,
    EVT_DEBUG_CLASS = 256,
    EVT_TOCSVR_CLASS = 512,
    EVT_SVCALERT_CLASS = 1024,
    EVT_INTERNAL_CLASS = 2048,
    EVT_HAHANDLER_CLASS = 4096,
    EVT_SCSI_CLASS = 8192,
    EVT_CACHESVR_CLASS = 16384,
    EVT_DARSVR_CLASS = 32769,
    EVT_FEDMGR_CLASS = 32770,
    EVT_EXT_LAST_CLASS = 32771,
    /* Sets all 16 bits, the extended flag included, and is the largest value that the header's
       evt_class field can hold. */
    EVT_ALL_CLASSES = 65535
} evt_class_t;

enum {
    ALERT_UNDEFINED = 0,
    ALERT_NEW = 1,
    ALERT_ACKED = 2,
    ALERT_FIXED = 3,
    ALERT_REMOVE = 4,
    ALERT_AUTOFIXED = 5,
    /* An end marker, not a state. The alert state table is declared with ALERT_LAST + 1 rows, so a
       state added before this one needs a row there too. */
    ALERT_LAST = 6
};

/* Result of a post, as the event queue reports it. */
typedef enum em_status {
    EM_SUCCESS = 0,
    EM_NO_MORE_EVENTS = 1,
    EM_INVAL = 2,
    EM_TOO_BIG = 3,
    EM_NO_MEM = 4,
    EM_BUSY = 5,
    EM_EIO = 6,
    EM_LAST = 7
} em_status_t;

/* ---- Payloads ------------------------------------------------------------ */

#define EVT_NAME_LEN 32

/* Object added, removed or changed (120 bytes). */
typedef struct evt_obj {
    evt_t hdr;
    qel_u64 component_id;
    qel_u64 container_id1;
    qel_u64 container_id2;
    int component_type;
    /* Tells a record with a real component_id from one that identifies its object by name alone.
       The id field is present in both cases, and its value cannot show which case applies. */
    int component_id_specified;
    char component_name[EVT_NAME_LEN];
    int container_type1;
    int container_type2;
} evt_obj_t;

/* Component string: the text runs from `str` to total_len, terminated. */
typedef struct evt_comp_str {
    evt_t hdr;
    qel_u64 component_id;
    qel_u64 container_id;
    int component_type;
    int container_type;
    /* Begins at offset 72, after the header and 24 bytes of ids and types. This leaves 696 bytes,
       or 695 characters and the terminator. A three-letter text gives a total_len of 72 + 3 + 1 =
       76. */
    char str[MAX_EVENT_LEN - 72];
} evt_comp_str_t;

/* Free text from offset 48 to total_len, terminated. */
typedef struct evt_str {
    evt_t hdr;
    /* Holds 768 - 48 = 720 bytes, so the longest text has 719 characters before its terminator. */
    char str[MAX_EVENT_LEN - sizeof(evt_t)];
} evt_str_t;

/* Online upgrade of the cluster (56 bytes). */
typedef struct evt_online_upgrade {
    evt_t hdr;
    qel_u32 status;
    qel_u32 padding;
} evt_online_upgrade_t;

enum { OU_STARTED = 1, OU_ABORTED = 2, OU_COMPLETED = 3 };

/* ---- Requests to the event queue ----------------------------------------- */

#define EVT_POST_HDR_LEN 600
/* Larger than the structure below, whose members end at 600 + 768 = 1368. Use this constant where
   the request size is meant, since sizeof gives a different number. */
#define EVT_POST_INFO_SIZE 1416

/* EMCMD_POST: one record. */
typedef struct evt_post_info {
    iohdr_t hdr;
    int err;        /* the event queue's em_status_t */
    int padding;
    evt_largest_evt_t evt;
} evt_post_info_t;

/* EMCMD_POST_BATCHED: records back to back from `evts`; hdr.io_len counts the
 * bytes in use (EVT_POST_HDR_LEN when empty), hdr.io_total the buffer. */
typedef struct evt_post_batched_info {
    iohdr_t hdr;
    int err;
    int padding;
    /* Marks where the records start; the real length comes from the allocation. Compute sizes from
       EVT_POST_HDR_LEN, not sizeof, which also counts this element and its tail padding. A
       120-byte record followed by a 56-byte one puts the second at offset 720 and brings
       hdr.io_len to 776. */
    char evts[1];
} evt_post_batched_info_t;

/* ---- Records consumers keep ---------------------------------------------- */

#define EVT_MAGIC 0x12344321
#define evt_types_version 501

/* Keeps the 48-byte header of an event without its payload, 64 bytes in all. The event.total_len
   field still describes the original record, so it must not be used to read on past this
   structure. */
typedef struct evt_log {
    int magic;
    int version;
    qel_u32 alertid;
    qel_u32 padding;
    evt_t event;
} evt_log_t;

/* Six 32-bit fields and two times take 40 bytes, followed by two full-size records at offsets 40
   and 808. Like evt_log it opens with a magic number and a version, which a reader can check
   before relying on the layout behind them. */
typedef struct em_alert {
    int al_magic;
    int al_version;
    int al_state;
    qel_u32 al_id;
    qel_u32 al_count;
    qel_u32 al_padding;
    evt_time_t al_last_time;
    evt_time_t al_last_state_time;
    evt_largest_evt_t al_lastevent;
    evt_largest_evt_t al_fixevent;
} em_alert_t;

/* 40 + 2 * 768. The size follows MAX_EVENT_LEN, so raising that limit also changes the format of
   kept alerts. */
#define EM_ALERT_SIZE 1576

/* ---- Component state changes and fork failures --------------------------- */

typedef enum evt_compstate {
    ES_UNKNOWN = 0,
    ES_NORMAL = 1,
    ES_DEGRADED = 2,
    ES_FAILED = 3
} evt_compstate_e;

/* Each state costs 8 bytes, one int in either array. With 64 the record takes 752 bytes; 66 would
   fill the 768-byte limit exactly and 67 would exceed it. */
#define SC_MAX_STATES 64

/* One bit per id field, because an id's value alone does not show whether it was given. A record
   with a component id and a first container id has sc_flags 0x1 | 0x2 = 0x3. */
#define SC_COMPID_SPECIFIED 0x1
#define SC_CONTID_SPECIFIED1 0x2
#define SC_CONTID_SPECIFIED2 0x4
#define SC_CONTID_SPECIFIED3 0x8

/* EVT_COMP_STATE_CHANGE (752 bytes). */
typedef struct evt_obj_statechange {
    evt_t hdr;
    qel_u64 sc_compid;
    qel_u64 sc_contid1;
    qel_u64 sc_contid2;
    qel_u64 sc_contid3;
    int sc_compstate;
    int sc_comptype;     /* component_type_t */
    qel_u8 sc_flags;     /* SC_COMPID_SPECIFIED, SC_CONTID_SPECIFIED1..3 */
    qel_u8 sc_padding[7];
    char sc_compname[EVT_NAME_LEN];
    int sc_conttype1;
    char sc_contname1[EVT_NAME_LEN];
    int sc_conttype2;
    char sc_contname2[EVT_NAME_LEN];
    int sc_conttype3;
    char sc_contname3[EVT_NAME_LEN];
    /* Runs parallel to sc_cstates: entry i of both arrays describes the same item. The arrays are
       fixed in size, so sc_statecnt must stay between 0 and SC_MAX_STATES before it is used as a
       loop bound. */
    int sc_ctypes[SC_MAX_STATES];
    int sc_cstates[SC_MAX_STATES];
    int sc_statecnt;
} evt_obj_statechange_t;

typedef enum ffork_handle_enum {
    FFORK_RETURN = 0,
    FFORK_WAIT = 1,
    FFORK_PANIC = 2
} ffork_handle_enum_t;

/* ---- Record initialisers ------------------------------------------------- */

/* Fills the header of a record of `len` bytes (48 to 768). The id, the time
 * and the ordering class are left alone: the post and the queue set them. */
static inline void evt_init(evt_t* e, int severity, int evt_class, int type, qel_u32 len)
{
    /* The length is unsigned, so a negative value passed by mistake turns into a huge one and
       fails the upper bound. A length of 48 is valid and means a header with no payload. */
    QEL_ASSERT((len <= MAX_EVENT_LEN) && (len >= sizeof (*e)));
    e->severity = (qel_u32)severity;
    /* Narrowed to 16 bits, which holds all evt_class_t values up to EVT_ALL_CLASSES. */
    e->evt_class = (qel_u16)evt_class;
    e->evt_autofix = 0;
    e->type = (qel_u32)type;
    /* Only header fields are written here. The payload and the padding word keep whatever the
       memory held, so the caller fills or clears them before the record is posted. */
    e->total_len = len;
}

static inline void evt_init_autofix(evt_t* e, int severity, int evt_class, int type, qel_u32 len)
{
    /* Must run before the flag is set, because evt_init resets evt_autofix to 0. */
    evt_init(e, severity, evt_class, type, len);
    e->evt_autofix = 1;
}

/* ---- Producer state ------------------------------------------------------ */

extern int mod_p_init;
extern evt_post_info_t* em_cmd;
extern qel_mutex_t em_cmd_lock;
extern char* pname;
extern qel_mutex_t pname_lock;
extern int in_developer_mode;
extern qel_u32 evtinj_post_point_id;
extern char* this_program_name;

#define EVT_DEVELOPER_FILE "/etc/orin/DEVELOPER"

/* ---- Records ------------------------------------------------------------- */

evt_t* evt_alloc(int severity, int evt_class, int type, qel_u32 len);
void evt_free(evt_t* event, qel_u32 len);

/* ---- Posting ------------------------------------------------------------- */

int evt_post_ordered(evt_t* e, int order);
int evt_post(evt_t* e);
/* Takes severity, class, type and length in the same order as evt_init. The first three are plain
   ints, so the compiler does not notice when two of them are swapped. */
int evt_post_params(evt_t* e, int severity, int evt_class, int type, qel_u32 len);
int evt_post_params_autofix(evt_t* e, int severity, int evt_class, int type, qel_u32 len);
int evt_post_str(int severity, int evt_class, int type, char* str);
/* The type comes before the id in these arguments, while evt_comp_str stores both ids first and
   the types after them. */
int evt_post_comp_str(int sev, int evt_class, int evt_typ, int component_type, qel_u64 component_id,
                      int container_type, qel_u64 container_id, const char* str);

evt_post_batched_info_t* evt_queue_alloc(qel_u32 size);
/* Takes the address of the caller's queue pointer, as evt_queue_flush does, so the callee is able
   to change the pointer itself. Do not keep a second copy of it across these calls. */
int evt_queue(evt_t* e, evt_post_batched_info_t** queue);
void evt_queue_flush(evt_post_batched_info_t** queue);

/* ---- Object events ------------------------------------------------------- */

void evt_post_new_obj(int ctype, qel_u64 cid);
/* The object event functions return nothing, so a caller cannot learn from them whether the post
   succeeded. */
void evt_post_new_named_obj(int ctype, qel_u64 cid, const char* name);
void evt_post_new_obj_container(int ctype, qel_u64 cid, int cont_type, qel_u64 cont_id);
void evt_post_new_named_obj_container(int ctype, qel_u64 cid, const char* name, int cont_type,
                                      qel_u64 cont_id);
/* For objects known by name alone: there is no id parameter, the case that component_id_specified
   exists to mark in the record. */
void evt_post_new_noid_obj(int ctype, const char* name);

void evt_post_removed_obj(int ctype, qel_u64 cid);
void evt_post_removed_named_obj(int ctype, qel_u64 cid, const char* name);
void evt_post_removed_obj_container(int ctype, qel_u64 cid, int cont_type, qel_u64 cont_id);
void evt_post_removed_named_obj_container(int ctype, qel_u64 cid, const char* name, int cont_type,
                                          qel_u64 cont_id);
void evt_post_removed_noid_obj(int ctype, const char* name);

void evt_post_modified_obj(int ctype, qel_u64 cid);
void evt_post_modified_named_obj(int ctype, qel_u64 cid, const char* name);
void evt_post_modified_obj_container(int ctype, qel_u64 cid, int cont_type, qel_u64 cont_id);
void evt_post_modified_named_obj_container(int ctype, qel_u64 cid, const char* name, int cont_type,
                                           qel_u64 cont_id);
void evt_post_modified_noid_obj(int ctype, const char* name);
/* Unlike the other modified-object functions, this one lets the caller choose the event class and
   name two containers, matching the two container slots of evt_obj. */
void evt_post_modified_class_named_obj_2containers(int ctype, qel_u64 cid, int evt_class,
                                                   const char* name, int cont_type1,
                                                   qel_u64 cont_id1, int cont_type2,
                                                   qel_u64 cont_id2);

/* ---- Producer start-up --------------------------------------------------- */

void em_init(void);
void em_producer_init(void);
void em_init_mutex(void);
qel_bool em_has_inited(void);

/* ---- Validation of records read back ------------------------------------- */

int sane_event_fields(qel_u32 severity, qel_u32 evt_class, qel_u32 type);
int sane_event(evt_t* e);
int sane_event_log(evt_log_t* l);
int sane_alert(em_alert_t* a, qel_u32 al_id, qel_u32 valuelen);
void sanitize_evt_string(char* event, int eventlen);

/* Text buffers of the event renderers and formatters. */
#define EVT_TEXT_BUFLEN 8192
/* No buffer size is passed, so the caller and this function have to agree on it beforehand. */
int evt_appendf(char* buf, const char* fmt, ...) QEL_PRINTF(2, 3);

/* ---- Component state changes --------------------------------------------- */

int evt_post_statechange(int state, int comptype, int compid_specified, qel_u64 compid,
                         const char* compname, int container_type, qel_u64 container_id,
                         int container_type2, qel_u64 container_id2, int statecnt,
                         const int* cstates);
int evt_post_statechange_forceautofix(int state, int comptype, int compid_specified,
                                      qel_u64 compid, const char* compname, int container_type,
                                      qel_u64 container_id, int container_type2,
                                      qel_u64 container_id2, int statecnt, const int* cstates);
/* Adds ctypes, an array parallel to cstates with statecnt entries in both. The plain form above
   takes states without component types. */
int evt_post_statechange_ctypes(int state, int comptype, int compid_specified, qel_u64 compid,
                                const char* compname, int conttype1, qel_u64 contid1,
                                int conttype2, qel_u64 contid2, int statecnt, const int* ctypes,
                                const int* cstates);
int evt_post_statechange_ctypes_autofix(int state, int comptype, int compid_specified,
                                        qel_u64 compid, const char* compname, int conttype1,
                                        qel_u64 contid1, int conttype2, qel_u64 contid2,
                                        int statecnt, const int* ctypes, const int* cstates);
/* Adds the third container and makes the autofix choice a run-time argument instead of part of the
   function name. */
int evt_post_statechange_ctypes_cont3_forceautofix(int state, int comptype, int compid_specified,
                                                   qel_u64 compid, const char* compname,
                                                   int conttype1, qel_u64 contid1, int conttype2,
                                                   qel_u64 contid2, int conttype3, qel_u64 contid3,
                                                   int statecnt, const int* ctypes,
                                                   const int* cstates, int forceautofix);
int evt_post_statechange_ctypes_cont3_forceautofix_post_alert(
    int state, int comptype, int compid_specified, qel_u64 compid, const char* compname,
    int conttype1, qel_u64 contid1, int conttype2, qel_u64 contid2, int conttype3,
    qel_u64 contid3, int statecnt, const int* ctypes, const int* cstates, int forceautofix,
    int post_alert);
/* Each container is passed as type, specified flag, id and name, so an absent id can be stated
   outright. The forms without names have such a flag for the component only. */
int evt_post_statechange_named(int state, int comptype, int compid_specified, qel_u64 compid,
                               const char* compname, int conttype1, int contid_specified1,
                               qel_u64 contid1, const char* contname1, int conttype2,
                               int contid_specified2, qel_u64 contid2, const char* contname2,
                               int statecnt, const int* cstates);
int evt_post_statechange_autofix_named(int state, int comptype, int compid_specified,
                                       qel_u64 compid, const char* compname, int conttype1,
                                       int contid_specified1, qel_u64 contid1,
                                       const char* contname1, int conttype2,
                                       int contid_specified2, qel_u64 contid2,
                                       const char* contname2, int statecnt,
                                       const int* cstates);

/* ---- Fork failures ------------------------------------------------------- */

pid_t evt_fork_fail(ffork_handle_enum_t now_what);
void set_this_program_name(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
/* These checks are compiled only when a C++ source includes the header; a C source gets the same
   layouts unchecked. They sit after the extern "C" block so that the standard header is not
   included with C linkage. */
static_assert(sizeof(evt_id_t) == 16);
static_assert(sizeof(evt_t) == 48, "event header");
/* Adds the offset of the id within the record to that of the node within the id, which gives the
   node's position from the start of the record. */
static_assert(offsetof(evt_t, evt_id) + offsetof(evt_id_t, nid) == 4);
static_assert(offsetof(evt_t, evt_id) + offsetof(evt_id_t, eincn) == 8);
static_assert(offsetof(evt_t, evt_time) == 16);
static_assert(offsetof(evt_t, ordering) == 24);
static_assert(offsetof(evt_t, severity) == 28);
static_assert(offsetof(evt_t, evt_class) == 32);
static_assert(offsetof(evt_t, evt_autofix) == 34);
static_assert(offsetof(evt_t, type) == 36);
static_assert(offsetof(evt_t, total_len) == 40);
static_assert(sizeof(evt_largest_evt_t) == MAX_EVENT_LEN);
static_assert(sizeof(evt_obj_t) == 120, "object event");
static_assert(offsetof(evt_obj_t, component_id) == 48);
static_assert(offsetof(evt_obj_t, container_id1) == 56);
static_assert(offsetof(evt_obj_t, container_id2) == 64);
static_assert(offsetof(evt_obj_t, component_type) == 72);
static_assert(offsetof(evt_obj_t, component_id_specified) == 76);
static_assert(offsetof(evt_obj_t, component_name) == 80);
static_assert(offsetof(evt_obj_t, container_type1) == 112);
static_assert(offsetof(evt_obj_t, container_type2) == 116);
static_assert(offsetof(evt_comp_str_t, component_id) == 48);
static_assert(offsetof(evt_comp_str_t, container_id) == 56);
static_assert(offsetof(evt_comp_str_t, component_type) == 64);
static_assert(offsetof(evt_comp_str_t, container_type) == 68);
static_assert(offsetof(evt_comp_str_t, str) == 72);
static_assert(sizeof(evt_comp_str_t) == MAX_EVENT_LEN);
static_assert(offsetof(evt_str_t, str) == 48 && sizeof(evt_str_t) == MAX_EVENT_LEN);
static_assert(offsetof(evt_online_upgrade_t, status) == 48 && sizeof(evt_online_upgrade_t) == 56);
static_assert(offsetof(evt_post_info_t, err) == 592);
static_assert(offsetof(evt_post_info_t, padding) == 596);
static_assert(offsetof(evt_post_info_t, evt) == EVT_POST_HDR_LEN);
/* Uses <= because the request size is deliberately allowed to exceed the structure; the check only
   guarantees that the structure fits. */
static_assert(sizeof(evt_post_info_t) <= EVT_POST_INFO_SIZE);
static_assert(offsetof(evt_post_batched_info_t, err) == 592);
static_assert(offsetof(evt_post_batched_info_t, evts) == EVT_POST_HDR_LEN);
static_assert(sizeof(evt_log_t) == 64 && offsetof(evt_log_t, event) == 16);
static_assert(offsetof(evt_log_t, alertid) == 8);
static_assert(sizeof(em_alert_t) == EM_ALERT_SIZE, "alert record");
static_assert(offsetof(em_alert_t, al_count) == 16);
static_assert(offsetof(em_alert_t, al_last_time) == 24);
static_assert(offsetof(em_alert_t, al_last_state_time) == 32);
static_assert(offsetof(em_alert_t, al_lastevent) == 40);
static_assert(offsetof(em_alert_t, al_fixevent) == 808);
static_assert(sizeof(evt_obj_statechange_t) == 752, "state change event");
static_assert(offsetof(evt_obj_statechange_t, sc_compid) == 48);
static_assert(offsetof(evt_obj_statechange_t, sc_contid3) == 72);
static_assert(offsetof(evt_obj_statechange_t, sc_compstate) == 80);
static_assert(offsetof(evt_obj_statechange_t, sc_comptype) == 84);
static_assert(offsetof(evt_obj_statechange_t, sc_flags) == 88);
static_assert(offsetof(evt_obj_statechange_t, sc_compname) == 96);
static_assert(offsetof(evt_obj_statechange_t, sc_conttype1) == 128);
static_assert(offsetof(evt_obj_statechange_t, sc_contname1) == 132);
static_assert(offsetof(evt_obj_statechange_t, sc_conttype2) == 164);
static_assert(offsetof(evt_obj_statechange_t, sc_contname2) == 168);
static_assert(offsetof(evt_obj_statechange_t, sc_conttype3) == 200);
static_assert(offsetof(evt_obj_statechange_t, sc_contname3) == 204);
static_assert(offsetof(evt_obj_statechange_t, sc_ctypes) == 236);
/* 236 + 64 * 4 = 492, and another 256 bytes lead to the count at 748. A change to SC_MAX_STATES
   moves both offsets. */
static_assert(offsetof(evt_obj_statechange_t, sc_cstates) == 492);
static_assert(offsetof(evt_obj_statechange_t, sc_statecnt) == 748);
/* Pins the numbers used as literals elsewhere: EVT_LAST matches EVT_POST_TYPE_MAX, and both end
   markers size the catalogue tables, with one row more than their value. The width check keeps
   evt_type_t as wide as the header's type field. */
static_assert(sizeof(evt_type_t) == 4 && EVT_LAST == 519 && COMP_LAST == 110);
#endif

#endif
