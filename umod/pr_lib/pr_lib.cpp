// Persistent repository client: one control-device request per operation.

#include "qel_pr.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qel_ioctl.h"
#include "qel_osdep.h"

// Request layouts as the repository reads them.
static_assert(sizeof(pr_id) == 24);
static_assert(offsetof(pr_id, incn) == 4);
static_assert(offsetof(pr_id, pr_pid) == 8);
static_assert(offsetof(pr_id, pr_transition_incn) == 12);
static_assert(offsetof(pr_id, id) == 16);
static_assert(offsetof(pr_id, tid) == 20);

static_assert(sizeof(pr_lookup_table_req_t) == 672);
static_assert(offsetof(pr_lookup_table_req_t, u.req.s_nid) == 592);
static_assert(offsetof(pr_lookup_table_req_t, u.req.s_incn) == 596);
static_assert(offsetof(pr_lookup_table_req_t, u.req.flags) == 600);
static_assert(offsetof(pr_lookup_table_req_t, u.req.table_name) == 604);
// The reply code sits at 592, where the request has s_nid: request and reply share the bytes after
// the header, so a reply overwrites request fields.
static_assert(offsetof(pr_lookup_table_req_t, u.rep.err) == 592);
static_assert(offsetof(pr_lookup_table_req_t, u.rep.tableid) == 596);
static_assert(offsetof(pr_lookup_table_req_t, u.rep.created) == 620);
static_assert(offsetof(pr_lookup_table_req_t, u.rep.keys_cnt) == 624);

static_assert(sizeof(pr_table_op_req_t) == 624);
static_assert(offsetof(pr_table_op_req_t, u.req.s_incn) == 596);
static_assert(offsetof(pr_table_op_req_t, u.req.id) == 600);

static_assert(sizeof(pr_start_trans_req_t) == 800);
static_assert(offsetof(pr_start_trans_req_t, u.req.mode) == 600);
static_assert(offsetof(pr_start_trans_req_t, u.req.num_tableids) == 604);
// From 608 to the end at 800 there are 192 bytes, room for at most eight 24-byte ids, so
// pr_start_trans must bound the count before it copies them.
static_assert(offsetof(pr_start_trans_req_t, u.req.tableids) == 608);
static_assert(offsetof(pr_start_trans_req_t, u.rep.transid) == 596);

static_assert(sizeof(pr_read_value_req_t) == 66136);
static_assert(offsetof(pr_read_value_req_t, u.req.transid) == 592);
static_assert(offsetof(pr_read_value_req_t, u.req.tableid) == 616);
static_assert(offsetof(pr_read_value_req_t, u.req.keylen) == 640);
static_assert(offsetof(pr_read_value_req_t, u.req.key) == 644);
static_assert(offsetof(pr_read_value_req_t, u.rep.valuelen) == 596);
// The value area runs from 600 to the end of the structure: 66136 - 600 = 65536 bytes.
static_assert(offsetof(pr_read_value_req_t, u.rep.value) == 600);
// pr_remove_entry allocates only this many bytes of the read request, yet may write a key of the
// full length, so the shortened buffer must reach the end of the key field.
static_assert(PR_REMOVE_ENTRY_SIZE >= offsetof(pr_read_value_req_t, u.req.key) + PR_MAX_KEY_LEN);

static_assert(sizeof(pr_key_ctr_req_t) == 1624);
static_assert(offsetof(pr_key_ctr_req_t, u.req.tableid) == 616);
static_assert(offsetof(pr_key_ctr_req_t, u.rep.keylen) == 596);
static_assert(offsetof(pr_key_ctr_req_t, u.rep.key) == 600);
// The reset request ends right after the table id, at 616 + 24 = 640 bytes; the key part of the
// reply is not fully backed by it.
static_assert(PR_RESET_KEY_CTR_SIZE == offsetof(pr_key_ctr_req_t, u.req.tableid) + sizeof(pr_id));

static_assert(sizeof(pr_set_entry_req_t) == 67208);
static_assert(offsetof(pr_set_entry_req_t, u.req.keylen) == 640);
static_assert(offsetof(pr_set_entry_req_t, u.req.key) == 644);
// The key field takes 1668 - 644 = 1024 bytes, and the value length follows it directly.
static_assert(offsetof(pr_set_entry_req_t, u.req.valuelen) == 1668);
static_assert(offsetof(pr_set_entry_req_t, u.req.value) == 1672);

static_assert(sizeof(pr_remove_entry_table_req_t) == 1688);
static_assert(offsetof(pr_remove_entry_table_req_t, u.req.keylen) == 656);
static_assert(offsetof(pr_remove_entry_table_req_t, u.req.key) == 660);
// Here the flags follow the key, whereas the read and set requests that name their table carry
// them before the key length.
static_assert(offsetof(pr_remove_entry_table_req_t, u.req.flags) == 1684);

static_assert(sizeof(pr_read_value_table_req_t) == 66136);
static_assert(offsetof(pr_read_value_table_req_t, u.req.flags) == 656);
static_assert(offsetof(pr_read_value_table_req_t, u.req.keylen) == 660);
static_assert(offsetof(pr_read_value_table_req_t, u.req.key) == 664);
static_assert(offsetof(pr_read_value_table_req_t, u.rep.valuelen) == 596);
static_assert(offsetof(pr_read_value_table_req_t, u.rep.value) == 600);

// The value starts at 1692 and takes 65536 bytes, ending at 67228; four bytes of padding bring the
// size to a multiple of eight.
static_assert(sizeof(pr_set_entry_table_req_t) == 67232);
static_assert(offsetof(pr_set_entry_table_req_t, u.req.flags) == 656);
static_assert(offsetof(pr_set_entry_table_req_t, u.req.keylen) == 660);
static_assert(offsetof(pr_set_entry_table_req_t, u.req.key) == 664);
static_assert(offsetof(pr_set_entry_table_req_t, u.req.valuelen) == 1688);
static_assert(offsetof(pr_set_entry_table_req_t, u.req.value) == 1692);

extern "C" {

// Indexed directly by error code, so each row must stand at the position of its own code.
// pr_check_error_table panics when one does not.
pr_err_entry_t pr_errors[PR_LAST_ERR] = {
    {PR_SUCCESS, "Success"},
    {PR_FAIL, "Fail"},
    {PR_TABLE_EXISTS, "Table exists"},
    {PR_TABLE_BUSY, "Table busy"},
    {PR_READONLY_TRANS, "Transaction is readonly"},
    {PR_NOMEM, "Could not allocate memory"},
    {PR_INVAL_NAME, "Invalid name"},
    {PR_INVAL_TABLEID, "Invalid table id"},
    {PR_INVAL_TRANSID, "Invalid transaction id"},
    {PR_INVAL_KEY, "Invalid key"},
    {PR_BLOCKED, "Request blocked"},
    {PR_EIO, "IO error"},
    {PR_NO_MORE_KEYS, "No more keys"},
    {PR_INVAL_VERSION, "Invalid version"},
    {PR_STALE_TABLEID, "Stale table id"},
    {PR_STALE_TRANSID, "Stale transaction id"},
    {PR_CRC_MISMATCH, "CRC mismatch"},
    {PR_NO_SVR, "No PR server process"},
    {PR_CANTREPLICATE, "Can't replicate table file"},
    {PR_STATECHANGE, "PR state has changed"},
    {PR_AT_MAX_VALUES, "Reached maximum value length"},
};

}  // extern "C"

namespace {

// The first send is included, so at most five waits of 200 ms, one second in all, are spent
// between them.
constexpr int kBusySends = 6;         // sends of a start request on a busy table
constexpr int kBusyWaitMs = 200;

// One request buffer of the given command, cleared, freed on scope exit.
template <class Req>
class Request {
public:
    // `total` may be smaller than the structure when a command needs only its leading fields.
    // Members beyond that size must then not be touched through operator->.
    explicit Request(unsigned cmd, unsigned total = sizeof(Req))
        : r_(static_cast<Req*>(ioctl_alloc(static_cast<ioctl_enum_t>(cmd), total))) {}
    ~Request() { ioctl_free(&r_); }
    // A copy would free the same buffer a second time.
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    Req* operator->() { return r_; }
    // The reply arrives in the request's own buffer, so reply fields are valid only after this
    // returns PR_SUCCESS.
    pr_error_t send() { return pr_ioctl_check(r_); }
    // Clears the reply code before the request is sent again.
    void clear_err() { std::memcpy(reinterpret_cast<char*>(r_) + PR_IOHDR_SIZE, "\0\0\0\0", 4); }

private:
    Req* r_;
};

// An oversized key is a programming error and panics instead of returning a code. The check has to
// come before the key is copied into its fixed field; a length of exactly PR_MAX_KEY_LEN passes.
void check_key(qel_u32 keylen) {
    if (keylen > PR_MAX_KEY_LEN) qel_panic("key length too long");
}

// The same rule for values: the maximum itself is accepted, one byte more panics.
void check_value(qel_u32 valuelen) {
    if (valuelen > PR_MAX_VALUE_LEN) qel_panic("value length too long");
}

// Copies a table name into its 64-byte field; false when it does not fit
// with its terminating zero.
bool copy_name(char (&field)[PR_MAX_TABLE_NAME], const char* name) {
    // The length is capped at the field size, so the copy cannot run past it. No terminator is
    // written; it comes from the cleared request buffer. A 63-character name fits, while one of 64
    // fills the field and gives false.
    std::size_t n = strnlen(name, PR_MAX_TABLE_NAME);
    std::memcpy(field, name, n);
    return n < PR_MAX_TABLE_NAME;
}

// Copies a reply value into the caller's buffer of `*valuelen` bytes and
// reports the stored length.
void copy_value(qel_u32 replied, const char* src, void* value, qel_u32* valuelen) {
    // The replied length is capped before it is used as a copy size. With 100 bytes stored and
    // room for 40, 40 are copied and 100 is reported, so a caller sees truncation as a length
    // above its capacity. A null `value` just asks for the length.
    qel_u32 full = std::min<qel_u32>(replied, PR_MAX_VALUE_LEN);
    if (value) std::memcpy(value, src, std::min(full, *valuelen));
    *valuelen = full;
}

// Shared by lookup and create, which differ only in the command. On failure neither *tableid nor
// *keys_cnt is written.
template <class Req>
pr_error_t table_request(unsigned cmd, const char* tablename, int flags, qel_u32* keys_cnt, pr_tableid* tableid) {
    Request<Req> r(cmd);
    r->u.req.s_nid = QEL_LOCAL_NODE;
    r->u.req.flags = flags;
    // A name that does not fit its field is refused here rather than cut.
    if (!copy_name(r->u.req.table_name, tablename)) return PR_INVAL_NAME;
    pr_error_t e = r.send();
    if (e == PR_SUCCESS) {
        *tableid = r->u.rep.tableid;
        // The count comes with every successful reply; callers that do not need it pass null.
        if (keys_cnt) *keys_cnt = r->u.rep.keys_cnt;
    }
    return e;
}

// Serves table and transaction ids alike, since both travel as a pr_id. The id is copied into the
// request, so the caller's own copy stays as it was.
pr_error_t id_request(unsigned cmd, const pr_id* id) {
    Request<pr_table_op_req_t> r(cmd);
    r->u.req.s_nid = QEL_LOCAL_NODE;
    r->u.req.id = *id;
    return r.send();
}

}  // namespace

extern "C" {

// Folds three kinds of failure into one result: a failed call, a bad status in the header, and an
// error code after it. The buffer must reach at least four bytes beyond the header. PR_NO_SVR from
// the device is also turned into PR_EIO.
pr_error_t pr_ioctl_check(void* ptr) {
    auto* hdr = static_cast<iohdr_t*>(ptr);
    int rc = ioctl_call_no_eintr(ptr);
    if (rc < 0) {
        // Marking the header as failed sends this case through the status check below and leaves
        // the text in the buffer for whoever inspects it.
        hdr->io_status = 1;
        std::snprintf(hdr->io_ertxt, sizeof hdr->io_ertxt, "ioctl call failed with %d", rc);
    }
    // The status is tested first because the bytes after the header hold a reply code only when
    // the request was carried out.
    if (hdr->io_status != 0) return PR_EIO;
    qel_i32 err;
    std::memcpy(&err, static_cast<char*>(ptr) + PR_IOHDR_SIZE, sizeof err);
    // A code the repository does not define is a reply that cannot be trusted.
    if (err == PR_NO_SVR || err < 0 || err >= PR_LAST_ERR) return PR_EIO;
    return static_cast<pr_error_t>(err);
}

const char* pr_err_to_string(pr_error_t err) {
    // The unsigned cast makes a negative code very large, so a single comparison rejects both ends
    // of the range.
    if (static_cast<unsigned>(err) >= PR_LAST_ERR) return "Unknown error";
    return pr_errors[err].err_string;
}

// Meant to run before error strings are used; pr_init calls it while setting up.
void pr_check_error_table(void) {
    for (int i = 0; i < PR_LAST_ERR; ++i)
        if (pr_errors[i].err != i) qel_panic("PR error table invalid!\n");
}

pr_error_t pr_lookup_table(const char* tablename, int flags, pr_tableid* tableid) {
    return table_request<pr_lookup_table_req_t>(PRCMD_LOOKUP_TABLE, tablename, flags, nullptr, tableid);
}

// Same request as pr_lookup_table, with the key count also copied out on success.
pr_error_t pr_lookup_table_keyscnt(const char* tablename, int flags, qel_u32* keys_cnt, pr_tableid* tableid) {
    return table_request<pr_lookup_table_req_t>(PRCMD_LOOKUP_TABLE, tablename, flags, keys_cnt, tableid);
}

pr_error_t pr_create_table(const char* tablename, int flags, pr_tableid* tableid) {
    // Creating with a name of 64 characters or more panics, whereas a lookup with the same name
    // returns PR_INVAL_NAME.
    if (strnlen(tablename, PR_MAX_TABLE_NAME) >= PR_MAX_TABLE_NAME) qel_panic("Table name too long");
    return table_request<pr_lookup_table_req_t>(PRCMD_CREATE_TABLE, tablename, flags, nullptr, tableid);
}

pr_error_t pr_remove_table(pr_tableid* tableid) { return id_request(PRCMD_REMOVE_TABLE, tableid); }

// An id from a lookup is given back here once the work on the table is over, after the commit or
// rollback, as pr_iterate_table does.
pr_error_t pr_release_table(pr_tableid* tableid) { return id_request(PRCMD_RELEASE_TABLE, tableid); }

pr_error_t pr_commit_trans(pr_transid* transid) { return id_request(PRCMD_COMMIT_TRANS, transid); }

pr_error_t pr_rollback_trans(pr_transid* transid) { return id_request(PRCMD_ROLLBACK_TRANS, transid); }

// Sends again by itself while the table is busy, so PR_TABLE_BUSY reaches the caller only after
// the sixth send. *transid is written only on success.
pr_error_t pr_start_trans(pr_tableid* tableids, int num_tableids, int mode, pr_transid* transid) {
    if (num_tableids > PR_MAX_TRANS_TABLES) qel_panic("Too many tables in transaction");
    Request<pr_start_trans_req_t> r(PRCMD_START_TRANS);
    r->u.req.s_nid = QEL_LOCAL_NODE;
    r->u.req.mode = mode;
    r->u.req.num_tableids = num_tableids;
    for (int i = 0; i < num_tableids; ++i) r->u.req.tableids[i] = tableids[i];
    // The request fields do not overlap the reply code, so the same buffer
    // goes out again while the table is busy.
    pr_error_t e = r.send();
    // `sends` starts at 1 for the send above. Only PR_TABLE_BUSY repeats the request; any other
    // result ends the loop at once.
    for (int sends = 1; e == PR_TABLE_BUSY && sends < kBusySends; ++sends) {
        qel_milli_sleep(kBusyWaitMs);
        r.clear_err();
        e = r.send();
    }
    if (e == PR_SUCCESS) *transid = r->u.rep.transid;
    return e;
}

// On entry *valuelen must hold the size of `value`; on success it becomes the stored length, which
// may be larger. On failure it is left alone.
pr_error_t pr_read_value(pr_transid* transid, pr_tableid* tableid, const void* key, qel_u32 keylen, void* value,
                         qel_u32* valuelen) {
    check_key(keylen);
    Request<pr_read_value_req_t> r(PRCMD_READ_VALUE);
    r->u.req.transid = *transid;
    r->u.req.tableid = *tableid;
    r->u.req.keylen = keylen;
    std::memcpy(r->u.req.key, key, keylen);
    pr_error_t e = r.send();
    if (e == PR_SUCCESS) copy_value(r->u.rep.valuelen, r->u.rep.value, value, valuelen);
    return e;
}

// Reads the value into a scratch buffer and keeps only the outcome. A missing key, reported as
// PR_INVAL_KEY, is a successful answer with *exists 0. Other errors also set *exists to 0, so the
// result must be checked before the flag is believed.
pr_error_t pr_key_exists(pr_transid* transid, pr_tableid* tableid, const void* key, qel_u32 keylen, int* exists) {
    auto* buf = static_cast<char*>(get_memoryn(PR_MAX_VALUE_LEN));
    qel_u32 len = PR_MAX_VALUE_LEN;
    pr_error_t e = pr_read_value(transid, tableid, key, keylen, buf, &len);
    free(buf);
    *exists = e == PR_SUCCESS;
    return e == PR_INVAL_KEY ? PR_SUCCESS : e;
}

pr_error_t pr_set_entry(pr_transid* transid, pr_tableid* tableid, const void* key, qel_u32 keylen, const void* value,
                        qel_u32 valuelen) {
    check_key(keylen);
    check_value(valuelen);
    Request<pr_set_entry_req_t> r(PRCMD_SET_ENTRY);
    r->u.req.transid = *transid;
    r->u.req.tableid = *tableid;
    r->u.req.keylen = keylen;
    std::memcpy(r->u.req.key, key, keylen);
    r->u.req.valuelen = valuelen;
    // An empty value may come with a null pointer, so the copy is skipped.
    if (valuelen) std::memcpy(r->u.req.value, value, valuelen);
    return r.send();
}

pr_error_t pr_remove_entry(pr_transid* transid, pr_tableid* tableid, const void* key, qel_u32 keylen) {
    check_key(keylen);
    // Borrows the read request's layout, whose leading fields are the same, but allocates only the
    // part up to the key rather than the full 64 KiB value area.
    Request<pr_read_value_req_t> r(PRCMD_REMOVE_ENTRY, PR_REMOVE_ENTRY_SIZE);
    r->u.req.transid = *transid;
    r->u.req.tableid = *tableid;
    r->u.req.keylen = keylen;
    std::memcpy(r->u.req.key, key, keylen);
    return r.send();
}

// The position of a key walk is not held by the caller: neither this request nor pr_read_next_key
// carries one. A walk therefore starts with this call and then reads keys with the same
// transaction and table ids.
pr_error_t pr_reset_key_ctr(pr_transid* transid, pr_tableid* tableid) {
    Request<pr_key_ctr_req_t> r(PRCMD_RESET_KEY_CTR, PR_RESET_KEY_CTR_SIZE);
    r->u.req.transid = *transid;
    r->u.req.tableid = *tableid;
    return r.send();
}

// `key` must have room for PR_MAX_KEY_LEN bytes. Unlike the value length in pr_read_value, *keylen
// is output only and is not taken as a capacity.
pr_error_t pr_read_next_key(pr_transid* transid, pr_tableid* tableid, void* key, qel_u32* keylen) {
    Request<pr_key_ctr_req_t> r(PRCMD_READ_NEXT_KEY);
    r->u.req.transid = *transid;
    r->u.req.tableid = *tableid;
    pr_error_t e = r.send();
    if (e == PR_SUCCESS) {
        // Caps the replied length so that the copy stays inside both the reply field and the
        // caller's buffer.
        qel_u32 n = std::min<qel_u32>(r->u.rep.keylen, PR_MAX_KEY_LEN);
        std::memcpy(key, r->u.rep.key, n);
        *keylen = n;
    }
    return e;
}

// Names the table directly, so the caller needs neither a table id nor a transaction. The value
// and its length follow the same rules as in pr_read_value. A busy table is reported at once,
// without a second send.
pr_error_t pr_read_value_table(const char* table_name, int flags, const void* key, qel_u32 keylen, void* value,
                               qel_u32* valuelen) {
    check_key(keylen);
    Request<pr_read_value_table_req_t> r(PRCMD_READ_VALUE_TABLE);
    copy_name(r->u.req.table_name, table_name);
    r->u.req.flags = flags;
    r->u.req.keylen = keylen;
    std::memcpy(r->u.req.key, key, keylen);
    pr_error_t e = r.send();
    if (e == PR_SUCCESS) copy_value(r->u.rep.valuelen, r->u.rep.value, value, valuelen);
    return e;
}

// Writes one entry in a single request, without a transaction from the caller. Both lengths are
// checked before the buffer is allocated, and a zero valuelen allows a null value.
pr_error_t pr_set_entry_table(const char* table_name, int flags, const void* key, qel_u32 keylen, const void* value,
                              qel_u32 valuelen) {
    check_key(keylen);
    check_value(valuelen);
    Request<pr_set_entry_table_req_t> r(PRCMD_SET_ENTRY_TABLE);
    copy_name(r->u.req.table_name, table_name);
    r->u.req.flags = flags;
    r->u.req.keylen = keylen;
    std::memcpy(r->u.req.key, key, keylen);
    r->u.req.valuelen = valuelen;
    if (valuelen) std::memcpy(r->u.req.value, value, valuelen);
    return r.send();
}

// One send, with the flags as the last argument although the read and set calls take them second.
pr_error_t pr_remove_entry_table(const char* table_name, const void* key, qel_u32 keylen, int flags) {
    check_key(keylen);
    Request<pr_remove_entry_table_req_t> r(PRCMD_REMOVE_ENTRY_TABLE);
    copy_name(r->u.req.table_name, table_name);
    r->u.req.keylen = keylen;
    std::memcpy(r->u.req.key, key, keylen);
    r->u.req.flags = flags;
    return r.send();
}

}  // extern "C"

namespace {

// Up to `tries` attempts, `retry_sleep` seconds apart, while the table is busy.
template <class Op>
pr_error_t retry_busy(int tries, int retry_sleep, Op op) {
    // The result when `tries` is zero or negative, as the operation is then not called at all.
    pr_error_t e = PR_FAIL;
    for (int i = 0; i < tries; ++i) {
        // Waits come only between attempts: three tries two seconds apart sleep twice, four
        // seconds in all, and the last failure returns without a wait.
        if (i > 0) qel_milli_sleep(retry_sleep * 1000);
        e = op();
        if (e != PR_TABLE_BUSY) break;
    }
    return e;
}

}  // namespace

extern "C" {

// Each try is a whole pr_start_trans with its own short resends. With 3 tries 2 seconds apart, a
// table that stays busy gets up to 18 sends and about 4 + 3 × 1 = 7 seconds of sleeping.
pr_error_t pr_start_trans_retry(pr_tableid* tableids, int num_tableids, int mode, pr_transid* transid, int tries,
                                int retry_sleep) {
    return retry_busy(tries, retry_sleep, [&] { return pr_start_trans(tableids, num_tableids, mode, transid); });
}

pr_error_t pr_read_value_table_retry(const char* table_name, int flags, const void* key, qel_u32 keylen, void* value,
                                     qel_u32* valuelen, int tries, int retry_sleep) {
    // Repeating with the same `valuelen` works because a busy reply leaves it untouched, so it
    // still holds the buffer's capacity.
    return retry_busy(tries, retry_sleep,
                      [&] { return pr_read_value_table(table_name, flags, key, keylen, value, valuelen); });
}

// Each try is a single send here, so `tries` is also the upper limit on requests.
pr_error_t pr_remove_entry_table_retry(const char* table_name, const void* key, qel_u32 keylen, int tries,
                                       int retry_sleep, int flags) {
    return retry_busy(tries, retry_sleep, [&] { return pr_remove_entry_table(table_name, key, keylen, flags); });
}

}  // extern "C"
