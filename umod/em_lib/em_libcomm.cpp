// Ready-made events: a component's state change and a failed fork, and the
// program name the event library reports itself under.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "evt.h"
#include "qel_osdep.h"

extern "C" {
// Fills in event records for callers and hands them to evt_post. The state-change entry points all
// end in post_statechange, most of them by way of by_id or named, which supply the arguments their
// callers leave out. evt_fork_fail takes a separate path: it saves errno, makes sure
// this_program_name is set and posts a record of variable length that carries the name and the
// error. The name is looked up on first need and then kept for the whole process.
char* this_program_name = nullptr;
}

namespace {

// The specified member only controls a flag bit: type and id go into the record either way, and a
// null name becomes an empty one.
struct Container {
    int type;
    bool specified;
    qel_u64 id;
    const char* name;
};

// Maps the state to a severity and class, fills one record on the stack and returns the result of
// evt_post. For ES_DEGRADED with post_alert 1, a forceautofix of 0 adds the alert class, while 1
// leaves that class out and sets evt_autofix instead.
int post_statechange(int state, int comptype, int compid_specified, qel_u64 compid, const char* compname,
                     const Container (&conts)[3], int statecnt, const int* ctypes, const int* cstates,
                     int forceautofix, int post_alert) {
    QEL_ASSERT(state != ES_UNKNOWN);
    // The count sizes the copies into the record's own arrays further down, so it is bounded
    // before anything is written.
    QEL_ASSERT(statecnt <= SC_MAX_STATES);
    // A negative count would read nothing sensible either.
    QEL_ASSERT(statecnt >= 0);

    int severity = EVT_SEV_INFO;
    int evt_class = EVT_STATUS_MOD_CLASS;
    switch (state) {
        case ES_DEGRADED:
            severity = EVT_SEV_DEGRADED;
            if (post_alert && !forceautofix) evt_class |= EVT_ALERT_CLASS;
            break;
        case ES_FAILED:
            severity = EVT_SEV_MAJOR;
            // Unlike the degraded case, forceautofix does not hold back the alert here; post_alert
            // alone decides.
            if (post_alert) evt_class |= EVT_ALERT_CLASS;
            break;
        default:
            break;
    }

    evt_obj_statechange_t sc;
    // Must come before evt_init, which writes the header. The flags are only ORed in, and unused
    // state entries are not written at all, so both depend on starting from zero.
    memset(&sc, 0, sizeof sc);
    evt_init(&sc.hdr, severity, evt_class, EVT_COMP_STATE_CHANGE, sizeof sc);
    if (state == ES_NORMAL || (state == ES_DEGRADED && forceautofix)) sc.hdr.evt_autofix = 1;

    sc.sc_compstate = state;
    sc.sc_comptype = comptype;
    sc.sc_compid = compid;
    if (compid_specified) sc.sc_flags |= SC_COMPID_SPECIFIED;
    qel_strncpy(sc.sc_compname, compname ? compname : "", EVT_NAME_LEN);

    // The record names its three sets of container fields separately; these tables let the loop
    // reach them by index, in the order of conts.
    qel_u64* ids[3] = {&sc.sc_contid1, &sc.sc_contid2, &sc.sc_contid3};
    int* types[3] = {&sc.sc_conttype1, &sc.sc_conttype2, &sc.sc_conttype3};
    char* names[3] = {sc.sc_contname1, sc.sc_contname2, sc.sc_contname3};
    for (int i = 0; i < 3; i++) {
        *types[i] = conts[i].type;
        *ids[i] = conts[i].id;
        // Relies on the three container flags being adjacent bits: index 2 shifts the first flag
        // left by two.
        if (conts[i].specified) sc.sc_flags |= (qel_u8)(SC_CONTID_SPECIFIED1 << i);
        qel_strncpy(names[i], conts[i].name ? conts[i].name : "", EVT_NAME_LEN);
    }

    sc.sc_statecnt = statecnt;
    // With a count of zero neither array is read, so both may be null. Otherwise cstates must hold
    // statecnt entries, while a null ctypes leaves the types zero.
    if (statecnt != 0) {
        if (ctypes) memcpy(sc.sc_ctypes, ctypes, sizeof(int) * (size_t)statecnt);
        memcpy(sc.sc_cstates, cstates, sizeof(int) * (size_t)statecnt);
    }
    return evt_post(&sc.hdr);
}

// The variants without a third container mark it specified with type and id 0.
int by_id(int state, int comptype, int compid_specified, qel_u64 compid, const char* compname, int t1, qel_u64 id1,
          int t2, qel_u64 id2, int statecnt, const int* ctypes, const int* cstates, int forceautofix) {
    const Container conts[3] = {{t1, true, id1, nullptr}, {t2, true, id2, nullptr}, {0, true, 0, nullptr}};
    return post_statechange(state, comptype, compid_specified, compid, compname, conts, statecnt, ctypes, cstates,
                            forceautofix, 1);
}

// Unlike by_id, this takes a name and a specified flag for each of two containers, and leaves the
// third unflagged.
int named(int state, int comptype, int compid_specified, qel_u64 compid, const char* compname, int t1, int s1,
          qel_u64 id1, const char* n1, int t2, int s2, qel_u64 id2, const char* n2, int statecnt, const int* cstates,
          int forceautofix) {
    const Container conts[3] = {{t1, s1 != 0, id1, n1}, {t2, s2 != 0, id2, n2}, {0, false, 0, nullptr}};
    return post_statechange(state, comptype, compid_specified, compid, compname, conts, statecnt, nullptr, cstates,
                            forceautofix, 1);
}

// The record has three parts: the evt_t header, the name padded to a multiple of 8 bytes, and the
// error widened to 64 bits.
void post_fork_fail(const char* name, int err) {
    if (!name) name = "(NULL)";
    const size_t namelen = strlen(name);
    // Rounds namelen + 1 up to a multiple of 8, so the terminator has room: 7 characters give 15,
    // masked to 8, and 8 characters give 16.
    const size_t area = (namelen + 8) & ~(size_t)7;
    const size_t full = sizeof(evt_t) + area + sizeof(qel_i64);
    const qel_u32 len = full > MAX_EVENT_LEN ? MAX_EVENT_LEN : (qel_u32)full;
    // Allocated at the full size even when len is capped, so both copies below stay inside the
    // buffer. The free at the end must pass this same size, not len.
    auto* rec = static_cast<char*>(qel_alloc((int)full, 1, 1));
    auto* e = reinterpret_cast<evt_t*>(rec);
    evt_init(e, EVT_SEV_CRITICAL, EVT_ALERT_CLASS, EVT_FORK_FAIL, len);
    memcpy(rec + sizeof(evt_t), name, namelen + 1);
    const qel_i64 errnum = err;
    memcpy(rec + sizeof(evt_t) + area, &errnum, sizeof errnum);
    // A cut can fall inside the name and drop its terminator, so the last byte kept becomes zero.
    // The error number sits at the very end and is then lost wholly or in part.
    if (len < full) rec[len - 1] = 0;
    (void)evt_post(e);
    qel_free(rec, (int)full);
}

}  // namespace

extern "C" {

int evt_post_statechange(int state, int comptype, int compid_specified, qel_u64 compid, const char* compname,
                         int container_type, qel_u64 container_id, int container_type2, qel_u64 container_id2,
                         int statecnt, const int* cstates) {
    return by_id(state, comptype, compid_specified, compid, compname, container_type, container_id, container_type2,
                 container_id2, statecnt, nullptr, cstates, 0);
}

int evt_post_statechange_forceautofix(int state, int comptype, int compid_specified, qel_u64 compid,
                                      const char* compname, int container_type, qel_u64 container_id,
                                      int container_type2, qel_u64 container_id2, int statecnt, const int* cstates) {
    return by_id(state, comptype, compid_specified, compid, compname, container_type, container_id, container_type2,
                 container_id2, statecnt, nullptr, cstates, 1);
}

int evt_post_statechange_ctypes(int state, int comptype, int compid_specified, qel_u64 compid, const char* compname,
                                int conttype1, qel_u64 contid1, int conttype2, qel_u64 contid2, int statecnt,
                                const int* ctypes, const int* cstates) {
    return by_id(state, comptype, compid_specified, compid, compname, conttype1, contid1, conttype2, contid2, statecnt,
                 ctypes, cstates, 0);
}

int evt_post_statechange_ctypes_autofix(int state, int comptype, int compid_specified, qel_u64 compid,
                                        const char* compname, int conttype1, qel_u64 contid1, int conttype2,
                                        qel_u64 contid2, int statecnt, const int* ctypes, const int* cstates) {
    return by_id(state, comptype, compid_specified, compid, compname, conttype1, contid1, conttype2, contid2, statecnt,
                 ctypes, cstates, 1);
}

// The one entry point that lets the caller choose post_alert; the others fix it at 1. With 0, even
// a failed component is posted without the alert class.
int evt_post_statechange_ctypes_cont3_forceautofix_post_alert(int state, int comptype, int compid_specified,
                                                              qel_u64 compid, const char* compname, int conttype1,
                                                              qel_u64 contid1, int conttype2, qel_u64 contid2,
                                                              int conttype3, qel_u64 contid3, int statecnt,
                                                              const int* ctypes, const int* cstates, int forceautofix,
                                                              int post_alert) {
    const Container conts[3] = {
        {conttype1, true, contid1, nullptr}, {conttype2, true, contid2, nullptr}, {conttype3, true, contid3, nullptr}};
    return post_statechange(state, comptype, compid_specified, compid, compname, conts, statecnt, ctypes, cstates,
                            forceautofix, post_alert);
}

int evt_post_statechange_ctypes_cont3_forceautofix(int state, int comptype, int compid_specified, qel_u64 compid,
                                                   const char* compname, int conttype1, qel_u64 contid1,
                                                   int conttype2, qel_u64 contid2, int conttype3, qel_u64 contid3,
                                                   int statecnt, const int* ctypes, const int* cstates,
                                                   int forceautofix) {
    return evt_post_statechange_ctypes_cont3_forceautofix_post_alert(state, comptype, compid_specified, compid,
                                                                     compname, conttype1, contid1, conttype2, contid2,
                                                                     conttype3, contid3, statecnt, ctypes, cstates,
                                                                     forceautofix, 1);
}

int evt_post_statechange_named(int state, int comptype, int compid_specified, qel_u64 compid, const char* compname,
                               int conttype1, int contid_specified1, qel_u64 contid1, const char* contname1,
                               int conttype2, int contid_specified2, qel_u64 contid2, const char* contname2,
                               int statecnt, const int* cstates) {
    return named(state, comptype, compid_specified, compid, compname, conttype1, contid_specified1, contid1, contname1,
                 conttype2, contid_specified2, contid2, contname2, statecnt, cstates, 0);
}

int evt_post_statechange_autofix_named(int state, int comptype, int compid_specified, qel_u64 compid,
                                       const char* compname, int conttype1, int contid_specified1, qel_u64 contid1,
                                       const char* contname1, int conttype2, int contid_specified2, qel_u64 contid2,
                                       const char* contname2, int statecnt, const int* cstates) {
    return named(state, comptype, compid_specified, compid, compname, conttype1, contid_specified1, contid1, contname1,
                 conttype2, contid_specified2, contid2, contname2, statecnt, cstates, 1);
}

// Keeps the last path element of the running executable, so /usr/bin/prog gives prog. The result
// is either a strdup copy or a string literal, so it must not be freed or written through. Callers
// test for null first, as a second call would replace the pointer.
void set_this_program_name(void) {
    char path[64];
    char link[1024];
    snprintf(path, sizeof path, "/proc/%d/exe", (int)getpid());
    // readlink does not terminate its result; asking for one byte less than the buffer keeps index
    // n valid for the zero, even when n is 1023.
    ssize_t n = readlink(path, link, sizeof link - 1);
    if (n < 0) {
        this_program_name = const_cast<char*>("unknowable-program-name");
        return;
    }
    link[n] = 0;
    const char* slash = strrchr(link, '/');
    this_program_name = strdup(slash ? slash + 1 : link);
    if (!this_program_name) this_program_name = const_cast<char*>("unknowable-program-name");
}

// Call it before anything else can change errno, since the cause of the failure is read from
// there. FFORK_RETURN hands back what fork itself would, -1 with errno restored; any other value
// ends in qel_panic.
pid_t evt_fork_fail(ffork_handle_enum_t now_what) {
    const int err = errno;
    // Before the library is initialised no event is posted, but the failure is still returned or
    // panicked on.
    if (em_has_inited()) {
        if (!this_program_name) set_this_program_name();
        post_fork_fail(this_program_name, err);
    }
    if (now_what == FFORK_RETURN) {
        errno = err;
        return -1;
    }
    qel_panic("fs error %d (%s) on fork(2)\n", err, strerror(err));
}

}  // extern "C"
