// Management calls: the call record, the client call over the IPC transport
// with its reply checks, attaching and pinging, the direct forms of the
// cached show calls, the list-reply accessors, and the toolkit the servers
// use to check requests and build growing replies.
#include <climits>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "ipcutil.h"
#include "mcall_records.h"
#include "qel_ioctl.h"
#include "qel_osdep.h"
#include "status_text.h"

extern "C" {

// Rows must stay in ascending opcode order, with both ends of a range inclusive, because
// mcall_to_svrname gives up at the first row that starts above the opcode. The row with a null
// name ends the walk.
const mcall_svrname_table_t svrname_table[] = {
    {"QELMCAL", MC_MANGLER_FIRST, MC_MANGLER_LAST},
    {"MCHDLR", MC_MCALLHDLR_FIRST, MC_MCALLHDLR_LAST},
    {"TSMCALL", MCTS_FIRST, MCTS_LAST},
    {"MCFILT", MC_FILTER_FIRST, MC_FILTER_LAST},
    {"MCNETC", MC_NET_FIRST, MC_NET_LAST},
    {"SCSID", MC_SCSI_FIRST, MC_SCSI_LAST},
    {"MCCACHE", MC_CACHE_FIRST, MC_CACHE_LAST},
    {"MCDAR", MC_DAR_FIRST, MC_DAR_LAST},
    {"FEDMGR", MC_FEDMGR_FIRST, MC_FEDMGR_LAST},
    {nullptr, 0, 0},
};

// While force_direct is set, mcall_alloc replaces an opcode on the left with the one on its right.
// The walk stops at a `from` of 1, so a pair added here must not start with that value and must
// stand above the last row.
const direct_trans_t direct_trans[] = {
    {MCVV_SHOW, MCVV_SHOW_DIRECT},
    {MCVV_SHOW_FOR_API, MCVV_SHOW_FOR_API_DIRECT},
    {MCVV_SHOW_SLICED, MCVV_SHOW_SLICED_DIRECT},
    {MCDO_SHOWDOMAIN, MCDO_SHOWDOMAIN_DIRECT},
    {MCSET_GET, MCSET_GET_DIRECT},
    {MCHO_SHOW, MCHO_SHOW_DIRECT},
    {MCVL_SHOW, MCVL_SHOW_DIRECT},
    {MCVL_SHOW_SLICED, MCVL_SHOW_SLICED_DIRECT},
    {MCVL_STATS, MCVL_STATS_DIRECT},
    {MCTP_SHOW, MCTP_SHOW_DIRECT},
    {MCLD_SHOW, MCLD_SHOW_DIRECT},
    {MCLD_SHOWCH, MCLD_SHOWCH_DIRECT},
    {MCLD_SHOWLDPATTERN, MCLD_SHOWLDPATTERN_DIRECT},
    {MCLD_SHOW_ID, MCLD_SHOW_ID_DIRECT},
    {MCLD_SHOW_SLICED, MCLD_SHOW_SLICED_DIRECT},
    {MCPD_SHOW, MCPD_SHOW_DIRECT},
    {MCPD_SHOWCH, MCPD_SHOWCH_DIRECT},
    {MCPD_SHOWMCH, MCPD_SHOWMCH_DIRECT},
    {MCTP_SHOWVV, MCTP_SHOWVV_DIRECT},
    {1, 1},
};

// Set by qelmopen and read by mcall_alloc, so a change affects records allocated afterwards and
// leaves existing ones with the opcode they have.
int force_direct = 0;

}  // extern "C"

namespace {

// Message sizes are counted in units of this many bytes, so buffers are rounded up to it and reply
// sizes are multiplied by it.
constexpr unsigned kUnit = 64;
constexpr unsigned kHdrSize = sizeof(mcall_t);
constexpr size_t kInitialCapacity = 10;
constexpr size_t kGrowStep = 1000000;

// Rounds up so that a partly filled unit is still sent: 64 bytes give 1 unit and 65 give 2.
unsigned units(size_t bytes) { return static_cast<unsigned>((bytes + kUnit - 1) / kUnit); }

// Records the transport's failure `s` in the record as error `code`.
status_t transport_error(mcall_t *mc, err_type_t code, status_t s) {
    mc->mc_status = s;
    // Transport codes have rows in texlat beside the other status codes; one without a row gets
    // the table's closing text.
    errinfo_set_str_txt(mc->mc_ertxt, MC_ERTXT_LEN, &mc->mc_errinfo, code, findtext(texlat, (unsigned)s));
    return s;
}

// Element `idx` of a list reply, or null when the record does not hold it.
// The element must lie inside what the record says it holds and inside its
// allocation, whatever the count claims.
void *list_element(const void *rec, size_t fixed, qel_u32 filter_size, qel_u32 count, int idx, size_t elem) {
    // A negative index turns into a huge unsigned value here and is refused like an index past the
    // end.
    if (!rec || (unsigned)idx >= count) return nullptr;
    const mcall_t *mc = static_cast<const mcall_t *>(rec);
    size_t held = mc->mc_size < mc->mc_bufsize ? mc->mc_size : mc->mc_bufsize;
    // Elements start after the fixed part and the filter. With a fixed part of 200 bytes, a filter
    // of 40 and elements of 100, index 2 starts at 440, so the record must hold at least 540
    // bytes.
    size_t at = fixed + filter_size + (size_t)(unsigned)idx * elem;
    if (at + elem > held) return nullptr;
    return const_cast<char *>(static_cast<const char *>(rec)) + at;
}

}  // namespace

extern "C" {

const char *mcall_to_svrname(unsigned opcode) {
    for (const mcall_svrname_table_t *row = svrname_table; row->svrname; row++) {
        // An opcode in a gap between two ranges ends here, below the next row's start. qelmcall
        // turns the null into TE_FAIL.
        if (row->start_opcode > opcode) return nullptr;
        if (opcode <= row->end_opcode) return row->svrname;
    }
    return nullptr;
}

// The size counts the mcall_t header, which is filled in unconditionally, so it must be at least
// that large. The caller owns the record until mcall_free.
mcall_t *mcall_alloc(unsigned opcode, size_t size) {
    if (force_direct) {
        for (const direct_trans_t *t = direct_trans; t->from != 1; t++) {
            if ((unsigned)t->from == opcode) {
                opcode = (unsigned)t->to;
                break;
            }
        }
    }
    // mc_size keeps the exact length while the buffer is rounded up, since qelmcall sends whole
    // units from it: a size of 100 gives a buffer of 128, and the 28 spare bytes start as zeros.
    size_t bufsize = (size + kUnit - 1) / kUnit * kUnit;
    mcall_t *hdr = static_cast<mcall_t *>(malloc(bufsize));
    QEL_ASSERT(hdr != NULL);
    memset(hdr, 0, bufsize);
    hdr->mc_opcode = opcode;
    hdr->mc_size = (unsigned)size;
    hdr->mc_bufsize = (unsigned)bufsize;
    hdr->mc_ertxt[0] = '\0';
    if (per_thread_buffer_t *p = get_thread_specific_buffer()) {
        qel_strncpy(hdr->mc_callerid, p->callerid, MC_CALLERID_LEN);
        memcpy(&hdr->mc_domain_info, &p->domains, sizeof hdr->mc_domain_info);
    }
    return hdr;
}

void mcall_free(void *hdr) { free_if_not_null(hdr); }

// Sends the record and reads the reply into the same memory, blocking until the server answers.
// The record may move to make room, so callers must go on with *hdr and drop older pointers into
// it. When no server covers the opcode, TE_FAIL is returned and nothing is recorded in the record.
status_t qelmcall(mcall_t **hdr) {
    QEL_ASSERT(*hdr != NULL);
    mcall_t *mc = *hdr;
    zripc_phandle_t self;
    (void)zripc_get_phandle(nullptr, &self);
    QEL_ASSERT(mc->mc_size >= sizeof (mcall_t));
    QEL_ASSERT(mc->mc_bufsize >= mc->mc_size);

    zripc_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_code = mc->mc_opcode;
    msg.msg_ver = MCALL_VERSION;
    msg.msg_size64 = (int)units(mc->mc_size);
    // The request carries the buffer size in usr_reason; mcall_check_inputs compares it with
    // mc_bufsize in the record.
    msg.usr_reason = (int)mc->mc_bufsize;
    // The record's address is the tag that ties the reply to this request, so it has to be
    // compared before the realloc below can move the record.
    msg.msg_tag = (qel_u64)(qel_uintptr)mc;
    zripc_buff_t piece = {(qel_u64)(qel_uintptr)mc, (qel_u64)msg.msg_size64};
    // The reply is read over the header, mc_bufsize included, so the true size of this allocation
    // is kept here and written back after the read.
    unsigned bufsize = mc->mc_bufsize;

    const char *name = mcall_to_svrname(mc->mc_opcode);
    if (!name) return TE_FAIL;

    errinfo_reset(&mc->mc_errinfo);
    mc->mc_ertxt[0] = '\0';

    qel_u64 ph = 0;
    status_t s = zripc_find_phandle(const_cast<char *>(name), &ph);
    if (s != 0) return transport_error(mc, ERR_QEL_ZRIPC_NOHANDLER, s);
    s = zripc_request(ph, &msg, &piece, 1);
    if (s != 0) return transport_error(mc, ERR_QEL_ZRIPC_REQUESTFAILED, s);
    s = zripc_listen(&msg, ZRIPC_FLAG_BLOCKED, -1);
    if (s != 0) return transport_error(mc, ERR_QEL_ZRIPC_LISTENFAILED, s);

    QEL_ASSERT(msg.msg_code == (mc->mc_opcode | ZRIPC_REPLY));
    QEL_ASSERT(msg.msg_tag == (qel_uintptr)mc);
    // mcall_check_inputs sends TE_INVALID without data when the message itself is unacceptable, a
    // foreign version being one cause. A refused record comes back with data and does not stop
    // here.
    if (msg.usr_reason == TE_INVALID && msg.msg_size64 == 0)
        qel_panic("%s has a different mcall version than we do!", name);

    // A reply size that is negative or does not fit in 32 bits is no reply.
    if (msg.msg_size64 < 0 || (unsigned)msg.msg_size64 > UINT_MAX / kUnit)
        return transport_error(mc, ERR_QEL_ZRIPC_READREPLYFAILED, ZRIPC_FAIL);
    unsigned size = (unsigned)msg.msg_size64 * kUnit;
    // Only a larger reply needs new memory: 3 units are 192 bytes, so a 128-byte buffer grows to
    // 192 and a 256-byte one is kept.
    if (size > bufsize) {
        mc = static_cast<mcall_t *>(realloc(mc, size));
        QEL_ASSERT(mc != NULL);
        *hdr = mc;
        bufsize = size;
    }
    zripc_buff_t reply = {(qel_u64)(qel_uintptr)mc, (qel_u64)msg.msg_size64};
    int count = zripc_read_reply(msg.msg_id, &reply, 1);
    // The read is all or nothing: a full count goes on, zero becomes a read failure and a count in
    // between trips the assertion.
    if ((unsigned)count != size) {
        QEL_ASSERT(count == 0);
        return transport_error(mc, ERR_QEL_ZRIPC_READREPLYFAILED, ZRIPC_FAIL);
    }
    mc->mc_bufsize = bufsize;
    if (msg.sys_reason != 0) return transport_error(mc, ERR_QEL_ZRIPC_TRANSPORTERR, msg.sys_reason);
    // A server may answer with a bare code and no data. The record then still holds the status it
    // was sent with, so a zero there is replaced by the code to satisfy the assertion below.
    if (msg.usr_reason != 0 && count == 0 && mc->mc_status == 0) {
        erbuff_printf(mc->mc_ertxt, "Zorn IPC user transport error: %d", msg.usr_reason);
        mc->mc_status = msg.usr_reason;
    }
    QEL_ASSERT(msg.usr_reason == mc->mc_status);
    return mc->mc_status;
}

// The process may have its handle already, so ZRIPC_ASSIGNED and ZRIPC_DUP count as success and
// the call can be repeated. Each successful pass looks for the marker file afresh and sets or
// clears force_direct.
status_t qelmopen(int do_ping) {
    zripc_phandle_t ph;
    status_t s = zripc_get_phandle(nullptr, &ph);
    if (s != 0 && s != ZRIPC_ASSIGNED && s != ZRIPC_DUP) return s;
    force_direct = access(MC_DIRECT_MARKER, F_OK) == 0 ? 1 : 0;
    return do_ping ? mc_ping() : TE_PASS;
}

// The request reserves one word after the header for the server's version. mcall_check_inputs lets
// MC_PING through with a foreign msg_ver, which is what allows the two versions to be compared
// here at all.
status_t mc_ping(void) {
    mcall_t *mc = mcall_alloc(MC_PING, kHdrSize + sizeof(qel_u32));
    status_t s = qelmcall(&mc);
    if (s != 0) {
        fprintf(stderr, "qelmcall MC_PING function failed --\n%s\n", mc->mc_ertxt);
    } else {
        qel_u32 version;
        memcpy(&version, reinterpret_cast<char *>(mc) + kHdrSize, sizeof version);
        if (version != MCALL_VERSION) {
            fprintf(stderr, "qelmcall MC_PING reports version %u, but I was compiled with version %u\n", version,
                    (unsigned)MCALL_VERSION);
            s = TE_INVALID;
        }
    }
    mcall_free(mc);
    return s;
}

// The result points into the reply, so it is valid only as long as the record and must not be
// freed by itself.
vluninfo_t *getvlunobj(showvlun_t *showvlun, int idx) {
    if (!showvlun) return nullptr;
    return static_cast<vluninfo_t *>(list_element(showvlun, SHOWVLUN_FIXED_SIZE, showvlun->showvlun_filter_size,
                                                  showvlun->showvlun_count, idx, VLUNINFO_SIZE));
}

vvol_t *getvvolobj(showvv_t *showvv, int idx) {
    if (!showvv) return nullptr;
    return static_cast<vvol_t *>(list_element(showvv, SHOWVV_FIXED_SIZE, showvv->showvv_filter_size,
                                              showvv->showvv_count, idx, VVOL_SIZE));
}

ldsk_t *getldobj(showld_t *showld, int idx) {
    if (!showld) return nullptr;
    return static_cast<ldsk_t *>(list_element(showld, SHOWLD_FIXED_SIZE, showld->showld_filter_size,
                                              showld->showld_count, idx, LDSK_SIZE));
}

// ---- Server side ----

int mcall_check_inputs(zripc_msg_t *msg, mcall_t *hdr, unsigned start_opcode, unsigned end_opcode) {
    // Both opcode bounds are exclusive, unlike the ranges in svrname_table. Until the message has
    // passed this test the header is not read, so the refusal carries no data.
    bool acceptable = (unsigned)msg->msg_size64 * kUnit > kHdrSize - 1 &&
                      (msg->msg_ver == MCALL_VERSION || msg->msg_code == MC_PING) &&
                      (unsigned)msg->usr_reason > kHdrSize - 1 && start_opcode < msg->msg_code &&
                      msg->msg_code < end_opcode;
    if (!acceptable) {
        zripc_reply(msg->msg_id, TE_INVALID, nullptr, 0);
        // A return of 1 means the reply has been sent already, so the caller must not answer the
        // message again.
        return 1;
    }
    if (hdr->mc_opcode == msg->msg_code && hdr->mc_size > kHdrSize - 1 &&
        hdr->mc_bufsize == (unsigned)msg->usr_reason && hdr->mc_bufsize >= hdr->mc_size)
        return 0;
    snprintf(hdr->mc_ertxt, MC_ERTXT_LEN,
             "Invalid mcall: msg code/len/tot = %u/%u/%u\n               hdr code/len/tot = %u/%u/%u",
             msg->msg_code, (unsigned)msg->msg_size64, (unsigned)msg->usr_reason, hdr->mc_opcode, hdr->mc_size,
             hdr->mc_bufsize);
    // Only the header goes back. Its status repeats the reply code because qelmcall asserts that
    // the two are equal.
    hdr->mc_size = kHdrSize;
    hdr->mc_status = TE_INVALID;
    zripc_buff_t piece = {(qel_u64)(qel_uintptr)hdr, units(kHdrSize)};
    zripc_reply(msg->msg_id, TE_INVALID, &piece, 1);
    return 1;
}

// The length must match exactly, while the buffer may be larger, as it is after mcall_alloc has
// rounded it up. On a mismatch the reason is left in the record and nothing is sent.
unsigned mcall_invlen(mcall_t *hdr, unsigned length) {
    if (hdr->mc_size == length && hdr->mc_bufsize >= length) return 0;
    if (hdr->mc_size != length)
        errinfo_set_internal(hdr->mc_ertxt, MC_ERTXT_LEN, "Command %u length was %u and should be %u",
                             hdr->mc_opcode, hdr->mc_size, length);
    else
        errinfo_set_internal(hdr->mc_ertxt, MC_ERTXT_LEN, "Command %u total was %u and should be at least %u",
                             hdr->mc_opcode, hdr->mc_bufsize, length);
    return 1;
}

status_t mcall_unsupported(mcall_t **inout_hdr) {
    qel_strncpy((*inout_hdr)->mc_ertxt, "This call is not supported.", MC_ERTXT_LEN);
    return TE_INVALID;
}

// Doubles while the elements take at most 1000000 bytes, then adds about that many bytes a time.
// With 100-byte elements the capacity runs 10, 20 and so on to 10240, which is 1024000 bytes, and
// the next step adds 10000 to give 20240.
void increase_capacity(reply_data_t *p) {
    if ((size_t)p->capacity * p->element_size <= kGrowStep)
        p->capacity *= 2;
    else
        p->capacity += (qel_u32)(kGrowStep / p->element_size);
}

void init_reply_data_t(reply_data_t *p, size_t request_size, size_t element_size) {
    p->capacity = kInitialCapacity;
    p->count = 0;
    p->request_size = request_size;
    p->element_size = element_size;
    p->buffer = nullptr;
}

// Moves the first request_size bytes into a new buffer and frees the old one, so the old record
// must hold that many. mc_bufsize is set last because the copy brought the old value along.
void realloc_reply_n(mcall_t **hdr, size_t bufsize, size_t request_size) {
    QEL_ASSERT(bufsize >= request_size);
    char *n = static_cast<char *>(get_memoryn((int)bufsize));
    memcpy(n, *hdr, request_size);
    memset(n + request_size, 0, bufsize - request_size);
    free(*hdr);
    *hdr = reinterpret_cast<mcall_t *>(n);
    (*hdr)->mc_bufsize = (unsigned)bufsize;
}

void realloc_reply(mcall_t **hdr, size_t request_size, size_t count, size_t element_size) {
    realloc_reply_n(hdr, request_size + element_size * count, request_size);
}

void init_reply(mcall_t **hdr, reply_data_t *p, size_t request_size, size_t element_size) {
    init_reply_data_t(p, request_size, element_size);
    realloc_reply(hdr, request_size, kInitialCapacity, element_size);
    p->buffer = *hdr;
}

// Reallocates the record to `size` bytes, keeping its contents.
static mcall_t *resize_record(mcall_t *old, size_t size) {
    mcall_t *n = static_cast<mcall_t *>(realloc(old, size));
    if (!n) qel_panic("Unable to allocate %lu bytes", (unsigned long)size);
    n->mc_bufsize = (unsigned)size;
    return n;
}

// Does not look at count: call it when count has reached capacity. Pointers to elements taken
// earlier are invalid afterwards.
void grow_reply(mcall_t **hdr, reply_data_t *p) {
    QEL_ASSERT(*hdr == p->buffer);
    increase_capacity(p);
    *hdr = resize_record(*hdr, p->request_size + (size_t)p->capacity * p->element_size);
    p->buffer = *hdr;
}

qel_u32 get_reply_count(reply_data_t *p) { return p->count; }

size_t get_reply_size(reply_data_t *p) { return p->request_size + (size_t)p->count * p->element_size; }

status_t data(status_t status, qel_u32 *count, mcall_t *hdr, reply_data_t *d) {
    QEL_ASSERT(hdr == d->buffer);
    *count = d->count;
    // Only filled elements count towards the length. A 200-byte request part with 3 elements of
    // 100 gives 500, even if the buffer has room for 10.
    hdr->mc_size = (unsigned)get_reply_size(d);
    return status;
}

// Elements of all levels share one area after the request and are packed in the order they are
// filled. With a request of 200 bytes and levels of 100 and 40, the first buffer is 200 + 1000 +
// 400 = 1600 bytes.
void init_nested_reply(mcall_t **hdr, nested_reply_data_t *p, size_t request_size, size_t element_size[]) {
    QEL_ASSERT(p->levels > 0);
    size_t bufsize = request_size;
    for (int i = 0; i < p->levels; i++) {
        init_reply_data_t(&p->reply_data[i], i == 0 ? request_size : element_size[i - 1], element_size[i]);
        bufsize += kInitialCapacity * element_size[i];
    }
    realloc_reply_n(hdr, bufsize, request_size);
    p->bufsize = bufsize;
    p->next_loc = reinterpret_cast<char *>(*hdr) + request_size;
    p->reply_data[0].buffer = *hdr;
}

void grow_nested_reply(mcall_t **hdr, nested_reply_data_t *p, int n) {
    reply_data_t *r = &p->reply_data[0];
    QEL_ASSERT(*hdr == r->buffer);
    QEL_ASSERT(n >= 0 && n < p->levels);
    reply_data_t *d = &p->reply_data[n];
    qel_u32 before = d->capacity;
    increase_capacity(d);
    // The buffer has room for every level's full capacity, so next_loc stays inside it as long as
    // no level's count passes its capacity.
    p->bufsize += (size_t)(d->capacity - before) * d->element_size;
    char *old = reinterpret_cast<char *>(*hdr);
    // Positions are taken as offsets before the realloc, since the old address is useless once the
    // record has moved. A parent offset of -1 marks a level that has no parent yet.
    size_t next_loc_offset = (size_t)(p->next_loc - old);
    QEL_ASSERT(next_loc_offset >= r->request_size);
    // Every parent lies inside the record; they all move with it.
    std::vector<ptrdiff_t> parents((size_t)p->levels, -1);
    for (int i = 1; i < p->levels; i++) {
        if (p->reply_data[i].buffer) parents[(size_t)i] = static_cast<char *>(p->reply_data[i].buffer) - old;
    }
    char *now = reinterpret_cast<char *>(resize_record(*hdr, p->bufsize));
    p->next_loc = now + next_loc_offset;
    for (int i = 1; i < p->levels; i++) {
        if (parents[(size_t)i] >= 0) p->reply_data[i].buffer = now + parents[(size_t)i];
    }
    *hdr = reinterpret_cast<mcall_t *>(now);
    r->buffer = now;
}

// The new element becomes the parent for level n + 1. With the sizes above, filling levels 0, 1,
// 1, 0 puts elements at offsets 200, 300, 340 and 380. A fill may move the record, so earlier
// results must be fetched again, a parent through outer_struct.
void *fill_nested_element(mcall_t **hdr, nested_reply_data_t *p, int n) {
    QEL_ASSERT(n >= 0 && n < p->levels);
    reply_data_t *d = &p->reply_data[n];
    if (d->count >= d->capacity) grow_nested_reply(hdr, p, n);
    char *elem = p->next_loc;
    p->next_loc += d->element_size;
    d->count++;
    if (n + 1 < p->levels) p->reply_data[n + 1].buffer = elem;
    return elem;
}

void *outer_struct(nested_reply_data_t *p, int n) {
    QEL_ASSERT(n >= 1 && n < p->levels);
    return p->reply_data[n].buffer;
}

// Counts back from next_loc, so the level's elements from idx up to lastentrycnt must be the last
// ones written, with nothing of another level between them. With lastentrycnt 5, index 3 lies two
// elements before next_loc.
void *get_nested_element(mcall_t **hdr, nested_reply_data_t *p, int n, qel_u32 lastentrycnt, qel_u32 idx) {
    (void)hdr;
    reply_data_t *d = n >= 0 && n < p->levels ? &p->reply_data[n] : nullptr;
    QEL_ASSERT(n >= 0 && n < p->levels && d->count > idx);
    return p->next_loc + (ptrdiff_t)d->element_size * ((ptrdiff_t)idx - (ptrdiff_t)lastentrycnt);
}

// The count reported is that of level 0 alone, while mc_size adds up the elements of every level.
status_t nested_data(status_t status, qel_u32 *count, mcall_t *hdr, nested_reply_data_t *p) {
    reply_data_t *r = &p->reply_data[0];
    QEL_ASSERT(hdr == r->buffer);
    *count = r->count;
    size_t size = r->request_size;
    for (int i = 0; i < p->levels; i++) size += (size_t)p->reply_data[i].count * p->reply_data[i].element_size;
    hdr->mc_size = (unsigned)size;
    return status;
}

}  // extern "C"
