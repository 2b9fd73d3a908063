// Formatted events: a printf-style message about one component (or one
// virtual volume) posted as an event, optionally led by the posting process's
// name and thread id and echoed on the console; the process-name cache; and
// coding-bug reports.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "evt.h"
#include "evt_text.h"
#include "qel_osdep.h"

namespace {

// Backing storage for pname, filled once in evt_get_pname under pname_lock. An empty string here
// means the name could not be read.
char pname_buf[proc_namelen];

// Writes the optional "(name : tid) " prefix and the caller's message into
// `text` (room bytes, terminator included) and returns the characters used.
// The message is cut to the room left; the text is always terminated.
int format_text(char* text, int room, bool show_pidname, bool print_stdout, const char* f, va_list ap) {
    int prefix = 0;
    if (show_pidname) {
        int tid = qel_gettid();
        // Must come before pname is used: the call guarantees it is non-null on return.
        evt_get_pname(tid);
        prefix = snprintf(text, (size_t)room, "(%s : %d) ", pname, tid);
        if (prefix < 0) prefix = 0;
        // snprintf returns the length it wanted, not what it wrote. With room 100 and a wanted
        // prefix of 120, prefix becomes 99, so msg lands on the terminator, left is 1 and the
        // message comes out empty.
        if (prefix > room - 1) prefix = room - 1;
    }
    char* msg = text + prefix;
    int left = room - prefix;
    int n = vsnprintf(msg, (size_t)left, f, ap);
    if (n < 0) {
        n = 0;
        msg[0] = 0;
    }
    // Same correction for the message: left 50 and a result of 80 give 49, the characters really
    // stored.
    if (n > left - 1) n = left - 1;
    // The echo carries the message as cut for the record, without the name and thread id.
    if (print_stdout) qel_print("%s", msg);
    return prefix + n;
}

int comp_vprintf(int severity, int evt_class, int type, int ctype, qel_u64 cid, int cont_type, qel_u64 cont_id,
                 int show_pidname, int print_stdout, const char* f, va_list ap) {
    // The record built below has the component layout, so a plain notify is posted under the
    // component type.
    if (type == EVT_NOTIFY) type = EVT_NOTIFY_COMP;
    evt_t* e = evt_alloc(severity, evt_class, type, MAX_EVENT_LEN);
    QEL_ASSERT((ctype >= COMP_UNDEFINED) && (ctype < COMP_LAST));
    QEL_ASSERT((cont_type >= COMP_UNDEFINED) && (cont_type < COMP_LAST));
    auto* c = reinterpret_cast<evt_comp_str_t*>(e);
    c->component_type = ctype;
    c->component_id = cid;
    c->container_type = cont_type;
    c->container_id = cont_id;
    const int head = (int)offsetof(evt_comp_str_t, str);
    int used = format_text(c->str, MAX_EVENT_LEN - 1 - head, show_pidname != 0, print_stdout != 0, f, ap);
    // The length covers the header fields, the text and its terminator. As used is at most room -
    // 1, it never exceeds MAX_EVENT_LEN - 1.
    e->total_len = (qel_u32)(head + used + 1);
    int r = evt_post(e);
    // Freed with the size given to evt_alloc, not the shorter total_len.
    evt_free(e, MAX_EVENT_LEN);
    return r;
}

}  // namespace

extern "C" {

// Fills pname on the first call only; later calls return with that name whatever pid they pass.
void evt_get_pname(int pid) {
    qel_mutex_enter(&pname_lock);
    if (pname == nullptr) {
        pname_buf[0] = 0;
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        char stat[512];
        size_t got = 0;
        if (FILE* fp = fopen(path, "r")) {
            got = fread(stat, 1, sizeof stat - 1, fp);
            fclose(fp);
        }
        // If the file could not be opened or read, got is 0 and the empty text fails the
        // parenthesis test below, leaving the name empty.
        stat[got] = 0;
        // "pid (comm) state ...": the name is what the outermost parentheses
        // hold, spaces and parentheses of its own included.
        const char* open = strchr(stat, '(');
        const char* close = strrchr(stat, ')');
        int id;
        if (open != nullptr && close != nullptr && close > open && sscanf(stat, "%d", &id) == 1) {
            size_t len = (size_t)(close - open - 1);
            if (len > sizeof pname_buf - 1) len = sizeof pname_buf - 1;
            memcpy(pname_buf, open + 1, len);
            pname_buf[len] = 0;
        }
        // Set even after a failed read, so the empty name is kept and /proc is not tried again.
        pname = pname_buf;
    }
    qel_mutex_exit(&pname_lock);
}

int evt_comp_printf_options(int severity, int evt_class, int type, int ctype, qel_u64 cid, int cont_type,
                            qel_u64 cont_id, int show_pidname, int print_stdout, const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int r = comp_vprintf(severity, evt_class, type, ctype, cid, cont_type, cont_id, show_pidname, print_stdout, f,
                         ap);
    va_end(ap);
    return r;
}

// evt_comp_printf_options with the prefix and the console echo both on.
int evt_comp_printf(int severity, int evt_class, int type, int ctype, qel_u64 cid, int cont_type, qel_u64 cont_id,
                    const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int r = comp_vprintf(severity, evt_class, type, ctype, cid, cont_type, cont_id, 1, 1, f, ap);
    va_end(ap);
    return r;
}

int evt_vv_printf(int severity, int evt_class, dskid_t vv_id, char* vv_name, qel_u32 domain_id, char* domain_name,
                  const char* f, ...) {
    evt_t* e = evt_alloc(severity, evt_class, EVT_NOTIFY_VV, MAX_EVENT_LEN);
    auto* v = reinterpret_cast<evt_notify_vv_str_t*>(e);
    v->nv_vv_id = vv_id;
    v->nv_domain_id = domain_id;
    // A null name is stored as an empty one.
    qel_strncpy(v->nv_vv_name, vv_name != nullptr ? vv_name : "", EVT_NAME_LEN);
    qel_strncpy(v->nv_domain_name, domain_name != nullptr ? domain_name : "", EVT_NAME_LEN);
    const int head = (int)offsetof(evt_notify_vv_str_t, str);
    va_list ap;
    va_start(ap, f);
    int used = format_text(v->str, MAX_EVENT_LEN - 1 - head, true, true, f, ap);
    va_end(ap);
    e->total_len = (qel_u32)(head + used + 1);
    int r = evt_post(e);
    evt_free(e, MAX_EVENT_LEN);
    return r;
}

void qel_vcoding_bug(evt_severity_t sev, const char* file_pz, unsigned int line, const char* fmt, va_list ap) {
    va_list again;
    // The measuring pass uses up ap, so the formatting pass needs its own copy.
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    if (n < 0) n = 0;
    // Sized to the whole message: 12 characters take 13 bytes, and qel_free must be given the same
    // 13. A failed measurement still leaves one byte for the terminator.
    auto* msg = static_cast<char*>(get_memory(n + 1));
    if (vsnprintf(msg, (size_t)n + 1, fmt, again) < 0) msg[0] = 0;
    va_end(again);
    // Posted before the panic below, so the report goes out first. The event may hold a cut
    // message, while qel_panic gets all of it.
    evt_comp_printf(sev, EVT_NOTIFY_CLASS, EVT_CODING_BUG, COMP_SW_SYSTEM, 0, 0, 0, "coding bug in %s line %d: %s",
                    file_pz, (int)line, msg);
    if (in_developer_mode || sev == EVT_SEV_FATAL) qel_panic("%s", msg);
    qel_free(msg, n + 1);
}

void qel_coding_bug(evt_severity_t sev, const char* file_pz, unsigned int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    qel_vcoding_bug(sev, file_pz, line, fmt, ap);
    va_end(ap);
}

}  // extern "C"
