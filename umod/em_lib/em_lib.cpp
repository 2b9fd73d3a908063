// Producer side of the event library: allocating event records, posting them
// to the storage kernel module's event queue (one at a time through the one
// preallocated request, or batched), the ready-made object and text events,
// the producer's start-up and the checks consumers run on records they read
// back.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "evt.h"
#include "ipcutil.h"
#include "qel_inj.h"
#include "qel_ioctl.h"
#include "qel_osdep.h"

#include "jbod_evt.h"
#include "zr_dimm.h"

extern "C" {

// Set as the last step of em_producer_init and asserted by evt_post_ordered, so a post before
// start-up is caught before em_cmd is used.
int mod_p_init = 0;
// The one request that evt_post_ordered fills and sends. em_cmd_lock must be held from the copy
// until err has been read, or two posters could mix their records or take each other's result.
evt_post_info_t* em_cmd = nullptr;
qel_mutex_t em_cmd_lock;
char* pname = nullptr;
qel_mutex_t pname_lock;
int in_developer_mode = 0;
qel_u32 evtinj_post_point_id = 0;

}  // extern "C"

namespace {

int em_init_done = 0;

// Both posting paths answer a type outside this range with EM_TOO_BIG, whereas a wrong length or
// severity trips an assertion.
bool type_postable(qel_u32 type) { return type != 0 && type <= EVT_POST_TYPE_MAX; }

// The checks every record gets before it is copied into a request.
void check_postable(const evt_t* e) {
    // total_len is the number of bytes that get copied, so it must cover the header and stay
    // within the largest record.
    QEL_ASSERT(e->total_len <= MAX_EVENT_LEN);
    QEL_ASSERT(e->total_len >= sizeof (evt_t));
}

void check_severity(const evt_t* e) {
    QEL_ASSERT((e->severity >= EVT_SEV_FATAL) && (e->severity <= EVT_SEV_DEBUG));
}

// Common end of the object events. The record can live on the stack because evt_post copies it
// into em_cmd. The posting result is dropped, so callers of these events do not learn of a
// failure.
void post_obj(int severity, int evt_class, int type, int ctype, bool id_given, qel_u64 cid,
              const char* name, int cont_type1, qel_u64 cont_id1, int cont_type2, qel_u64 cont_id2) {
    evt_obj_t o;
    // Clears padding and unused fields as well, so no leftover stack bytes go out with the record.
    memset(&o, 0, sizeof o);
    evt_init(&o.hdr, severity, evt_class, type, sizeof o);
    o.component_type = ctype;
    // The flag keeps a real id of 0 apart from no id, since component_id is 0 in both cases.
    o.component_id_specified = id_given ? 1 : 0;
    o.component_id = id_given ? cid : 0;
    qel_strncpy(o.component_name, name ? name : "", sizeof o.component_name);
    o.container_type1 = cont_type1;
    o.container_id1 = cont_id1;
    o.container_type2 = cont_type2;
    o.container_id2 = cont_id2;
    (void)evt_post(&o.hdr);
}

// Ties an event type to its class, so the wrappers below pick both with one name and cannot pair
// them wrongly.
struct ObjKind {
    int type, evt_class;
};
constexpr ObjKind kNew{EVT_NEW_OBJ, EVT_CONFIG_ADD_CLASS};
constexpr ObjKind kRemoved{EVT_REMOVED_OBJ, EVT_CONFIG_DEL_CLASS};
constexpr ObjKind kModified{EVT_CHANGED_OBJ_CONF, EVT_CONFIG_MOD_CLASS};

// Fixes the severity and leaves the second container empty. Wrappers without a container pass 0
// for both its type and its id.
void obj(ObjKind k, int ctype, bool id_given, qel_u64 cid, const char* name, int cont_type, qel_u64 cont_id) {
    post_obj(EVT_SEV_INFO, k.evt_class, k.type, ctype, id_given, cid, name, cont_type, cont_id, 0, 0);
}

}  // namespace

extern "C" {

// ---- Records -------------------------------------------------------------

evt_t* evt_alloc(int severity, int evt_class, int type, qel_u32 len) {
    // The length is checked before the allocation so a wild length panics
    // with the record rule, not with an allocation failure.
    evt_t probe;
    evt_init(&probe, severity, evt_class, type, len);
    auto* e = static_cast<evt_t*>(get_memory((int)len));
    // The first evt_init only filled the probe, so the allocated record needs its own.
    evt_init(e, severity, evt_class, type, len);
    return e;
}

void evt_free(evt_t* event, qel_u32 len) {
    (void)len;
    free(event);
}

// ---- Posting -------------------------------------------------------------

int evt_post_ordered(evt_t* e, int order) {
    QEL_ASSERT(mod_p_init);
    // An action may change the record: it is checked after the injection point.
    QEL_INJ_CHECK(evtinj_post_point_id, e);
    QEL_ASSERT(e->total_len <= MAX_EVENT_LEN);
    // Tested before the lock is taken, so a refused record leaves the shared request untouched.
    if (!type_postable(e->type)) return EM_TOO_BIG;
    QEL_ASSERT(e->total_len >= sizeof (evt_t));
    check_severity(e);
    QEL_ASSERT((order >= 0) && (order <= EVT_ORDER_MAX));

    qel_mutex_enter(&em_cmd_lock);
    memcpy(&em_cmd->evt, e, e->total_len);
    // The order goes into the request's copy and the caller's record keeps its own value;
    // evt_queue writes to the caller's record instead.
    em_cmd->evt.el_hdr.ordering = (qel_u32)order;
    ioctl_check(em_cmd);
    // Read while the lock is still held, because the next poster reuses this request.
    int err = em_cmd->err;
    qel_mutex_exit(&em_cmd_lock);
    return err;
}

int evt_post(evt_t* e) { return evt_post_ordered(e, EVT_ORDER_DEFAULT); }

int evt_post_params(evt_t* e, int severity, int evt_class, int type, qel_u32 len) {
    evt_init(e, severity, evt_class, type, len);
    return evt_post(e);
}

int evt_post_params_autofix(evt_t* e, int severity, int evt_class, int type, qel_u32 len) {
    evt_init_autofix(e, severity, evt_class, type, len);
    return evt_post(e);
}

int evt_post_str(int severity, int evt_class, int type, char* str) {
    size_t text = strlen(str);
    // Room for header, text and terminator, capped at the largest record. A 10-character text
    // gives the header size plus 11; a text that does not fit is cut short.
    qel_u32 len = text + sizeof(evt_t) + 1 > MAX_EVENT_LEN ? MAX_EVENT_LEN : (qel_u32)(text + sizeof(evt_t) + 1);
    evt_t* e = evt_alloc(severity, evt_class, type, len);
    char* dst = reinterpret_cast<evt_str_t*>(e)->str;
    // The count leaves out the header and the last byte, which the next line sets to zero, so a
    // shortened text is terminated too. This relies on str starting right after the evt_t header.
    memcpy(dst, str, len - sizeof(evt_t) - 1);
    reinterpret_cast<char*>(e)[len - 1] = 0;
    int r = evt_post(e);
    evt_free(e, len);
    return r;
}

int evt_post_comp_str(int sev, int evt_class, int evt_typ, int component_type, qel_u64 component_id,
                      int container_type, qel_u64 container_id, const char* str) {
    // The unsigned cast turns a negative type into a large value, so one comparison checks both
    // ends.
    QEL_ASSERT((unsigned)component_type < COMP_LAST);
    QEL_ASSERT((unsigned)container_type < COMP_LAST);
    // The text follows the component and container fields here, so its offset takes the place of
    // the bare header size used in evt_post_str.
    const size_t head = offsetof(evt_comp_str_t, str);
    size_t text = strlen(str);
    qel_u32 len = text + head + 1 > MAX_EVENT_LEN ? MAX_EVENT_LEN : (qel_u32)(text + head + 1);
    evt_t* e = evt_alloc(sev, evt_class, evt_typ, len);
    auto* c = reinterpret_cast<evt_comp_str_t*>(e);
    c->component_type = component_type;
    c->component_id = component_id;
    c->container_type = container_type;
    c->container_id = container_id;
    memcpy(c->str, str, len - head - 1);
    reinterpret_cast<char*>(e)[len - 1] = 0;
    int r = evt_post(e);
    evt_free(e, len);
    return r;
}

// ---- Batches -------------------------------------------------------------

evt_post_batched_info_t* evt_queue_alloc(qel_u32 size) {
    // Guarantees that a flushed queue can take a record of the greatest length, so evt_queue need
    // not refuse one for lack of room.
    QEL_ASSERT(size >= EVT_POST_HDR_LEN + MAX_EVENT_LEN);
    auto* q = static_cast<evt_post_batched_info_t*>(ioctl_allocn(EMCMD_POST_BATCHED, size));
    // io_len counts the header too, so this value means an empty queue.
    q->hdr.io_len = EVT_POST_HDR_LEN;
    return q;
}

// Appends the record to the batch and sends the batch only when room runs out, so EM_SUCCESS means
// queued and not yet posted. Callers must finish with evt_queue_flush. No lock is taken, so
// threads sharing a queue have to take turns.
int evt_queue(evt_t* e, evt_post_batched_info_t** queue) {
    QEL_INJ_CHECK(evtinj_post_point_id, e);
    if (!type_postable(e->type)) return EM_TOO_BIG;
    check_postable(e);
    check_severity(e);
    e->ordering = EVT_ORDER_DEFAULT;
    evt_post_batched_info_t* q = *queue;
    // Flushes even when the record would fill the buffer exactly: with 900 bytes used, a record of
    // 100 and a total of 1000, the batch goes out first. The test after it allows an exact fit, so
    // a record that just fits an empty queue is still accepted.
    if (q->hdr.io_len + e->total_len >= q->hdr.io_total) evt_queue_flush(queue);
    // A queue smaller than its header and one record cannot take this one,
    // even when empty: refuse it rather than write past the buffer.
    if (q->hdr.io_len + e->total_len > q->hdr.io_total) return EM_TOO_BIG;
    memcpy(reinterpret_cast<char*>(q) + q->hdr.io_len, e, e->total_len);
    q->hdr.io_len += e->total_len;
    return EM_SUCCESS;
}

void evt_queue_flush(evt_post_batched_info_t** queue) {
    evt_post_batched_info_t* q = *queue;
    // An empty queue makes no ioctl, so a flush is harmless at any time.
    if (q->hdr.io_len == EVT_POST_HDR_LEN) return;
    ioctl_check(q);
    q->hdr.io_len = EVT_POST_HDR_LEN;
}

// ---- Object events -------------------------------------------------------

void evt_post_new_obj(int ctype, qel_u64 cid) { obj(kNew, ctype, true, cid, nullptr, 0, 0); }
void evt_post_new_named_obj(int ctype, qel_u64 cid, const char* name) { obj(kNew, ctype, true, cid, name, 0, 0); }
void evt_post_new_obj_container(int ctype, qel_u64 cid, int cont_type, qel_u64 cont_id) {
    obj(kNew, ctype, true, cid, nullptr, cont_type, cont_id);
}
void evt_post_new_named_obj_container(int ctype, qel_u64 cid, const char* name, int cont_type, qel_u64 cont_id) {
    obj(kNew, ctype, true, cid, name, cont_type, cont_id);
}
void evt_post_new_noid_obj(int ctype, const char* name) { obj(kNew, ctype, false, 0, name, 0, 0); }

void evt_post_removed_obj(int ctype, qel_u64 cid) { obj(kRemoved, ctype, true, cid, nullptr, 0, 0); }
void evt_post_removed_named_obj(int ctype, qel_u64 cid, const char* name) {
    obj(kRemoved, ctype, true, cid, name, 0, 0);
}
void evt_post_removed_obj_container(int ctype, qel_u64 cid, int cont_type, qel_u64 cont_id) {
    obj(kRemoved, ctype, true, cid, nullptr, cont_type, cont_id);
}
void evt_post_removed_named_obj_container(int ctype, qel_u64 cid, const char* name, int cont_type, qel_u64 cont_id) {
    obj(kRemoved, ctype, true, cid, name, cont_type, cont_id);
}
void evt_post_removed_noid_obj(int ctype, const char* name) { obj(kRemoved, ctype, false, 0, name, 0, 0); }

void evt_post_modified_obj(int ctype, qel_u64 cid) { obj(kModified, ctype, true, cid, nullptr, 0, 0); }
void evt_post_modified_named_obj(int ctype, qel_u64 cid, const char* name) {
    obj(kModified, ctype, true, cid, name, 0, 0);
}
void evt_post_modified_obj_container(int ctype, qel_u64 cid, int cont_type, qel_u64 cont_id) {
    obj(kModified, ctype, true, cid, nullptr, cont_type, cont_id);
}
void evt_post_modified_named_obj_container(int ctype, qel_u64 cid, const char* name, int cont_type,
                                           qel_u64 cont_id) {
    obj(kModified, ctype, true, cid, name, cont_type, cont_id);
}
void evt_post_modified_noid_obj(int ctype, const char* name) { obj(kModified, ctype, false, 0, name, 0, 0); }

void evt_post_modified_class_named_obj_2containers(int ctype, qel_u64 cid, int evt_class, const char* name,
                                                   int cont_type1, qel_u64 cont_id1, int cont_type2,
                                                   qel_u64 cont_id2) {
    // Calls post_obj directly because obj offers neither a class of the caller's choice nor a
    // second container.
    post_obj(EVT_SEV_INFO, evt_class, EVT_CHANGED_OBJ_CONF, ctype, true, cid, name, cont_type1, cont_id1,
             cont_type2, cont_id2);
}

// ---- Start-up ------------------------------------------------------------

void em_init_mutex(void) {
    qel_mutex_init(&pname_lock);
    qel_mutex_init(&em_cmd_lock);
}

void em_producer_init(void) {
    if (mod_p_init) return;
    sc_open();
    log_message_init();
    pname = nullptr;
    em_init_mutex();
    em_cmd = static_cast<evt_post_info_t*>(ioctl_alloc(EMCMD_POST, EVT_POST_INFO_SIZE));
    in_developer_mode = access(EVT_DEVELOPER_FILE, F_OK) == 0 ? 1 : 0;
    // Set only after the locks and em_cmd exist, since posting relies on both.
    mod_p_init = 1;
}

void em_init(void) {
    if (em_init_done) return;
    // em_producer_init may have run on its own before; its own guard then makes the call below do
    // nothing, and the remaining steps still run.
    em_init_done = 1;
    em_producer_init();
    // Then the node memory decode tables and the check of the cage event
    // decoders.
    zorn_init_dimm_decode();
    jbod_init();
}

qel_bool em_has_inited(void) { return mod_p_init != 0; }

// ---- Validation ----------------------------------------------------------

namespace {
// Bits 11 to 14 are masked out before the comparison, so 0x0803 is judged as 0x0003.
bool class_sane(qel_u32 evt_class) { return (evt_class & 0x87ffu) <= EVT_FEDMGR_CLASS; }
}  // namespace

int sane_event_fields(qel_u32 severity, qel_u32 evt_class, qel_u32 type) {
    // The class needs its own upper limit because the mask in class_sane drops higher bits:
    // 0x10001 would otherwise pass as 1.
    return type >= 1 && type <= EVT_SANE_TYPE_MAX && severity <= EVT_SEV_DEBUG && evt_class <= 0xffffu &&
           class_sane(evt_class);
}

int sane_event(evt_t* e) {
    // The record must have at least sizeof(evt_t) readable bytes, since header fields are read to
    // judge it. Node ids 0 to 7 are accepted.
    return e->total_len >= sizeof(evt_t) && e->total_len <= MAX_EVENT_LEN && e->type >= 1 &&
           e->type <= EVT_SANE_TYPE_MAX && e->severity <= EVT_SEV_DEBUG && e->ordering <= EVT_ORDER_MAX &&
           class_sane(e->evt_class) && e->evt_id.nid < 8;
}

int sane_event_log(evt_log_t* l) {
    // Magic and version come first, so the event is judged only when its layout is the one known
    // here.
    return l->magic == EVT_MAGIC && l->version == evt_types_version && sane_event(&l->event);
}

int sane_alert(em_alert_t* a, qel_u32 al_id, qel_u32 valuelen) {
    // The length is tested before a is dereferenced, so a value of the wrong size is turned down
    // unread.
    return valuelen == EM_ALERT_SIZE && (a->al_lastevent.el_hdr.evt_class & EVT_ALERT_CLASS) != 0 &&
           a->al_magic == EVT_MAGIC && a->al_version == evt_types_version && a->al_id == al_id &&
           sane_event(&a->al_lastevent.el_hdr);
}

void sanitize_evt_string(char* event, int eventlen) {
    for (int i = 0; i < eventlen && event[i] != 0; i++) {
        unsigned char c = (unsigned char)event[i];
        // The unsigned byte makes values from 128 up compare as above 126 and not as negative.
        // Newlines stay, while a tab becomes ~.
        if ((c < 32 || c > 126) && c != '\n') event[i] = '~';
    }
}

int evt_appendf(char* buf, const char* fmt, ...) {
    // buf must be EVT_TEXT_BUFLEN bytes long. If no terminator is found within it, nothing is
    // written and that length is returned.
    size_t cur = strnlen(buf, EVT_TEXT_BUFLEN);
    if (cur >= EVT_TEXT_BUFLEN) return (int)cur;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + cur, EVT_TEXT_BUFLEN - cur, fmt, ap);
    va_end(ap);
    // This is the length the new piece needed, not the total, and it can exceed the space left
    // when the text was cut short.
    return n;
}

}  // extern "C"
