// Convenience wrappers: one table entry read, written or removed, each
// failure reported as a debug event about the calling process.

#include <cstdarg>
#include <cstring>
#include <memory>

#include "evt.h"
#include "evt_text.h"
#include "evt_types.h"
#include "qel_pr.h"

namespace {

void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void report(const char *fmt, ...) {
    char text[MAX_EVENT_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    evt_comp_printf(EVT_SEV_DEBUG, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, 0, 0, 0, 0, "%s", text);
}

// Waits for the server; when it is not ready, reports it in the name of `op`
// and gives 0.
bool ready(const char *op, const char *table, const char *key, pr_error_t *pr_err) {
    int state = PR_STATE_UNINIT;
    if (pr_wait_ready(&state)) return true;
    report("%s: pr_wait_ready: table %s: key %s -- state is %i, expecting %i or %i\n", op, table, key, state,
           PR_STATE_ON_IDE, PR_STATE_ON_ADMIN_VOL);
    if (pr_err) *pr_err = PR_FAIL;
    return false;
}

// The steps around one entry change: look the table up, start a write
// transaction, change the entry, commit, release. A failed step reports
// itself and makes the result 0 with its status; the table is released and
// the transaction committed whatever happened after they were opened.
template <class Change>
int change_entry(const char *op, const char *change_name, const char *table, const char *key, pr_error_t *pr_err,
                 Change change) {
    int result = 1;
    pr_error_t status = PR_SUCCESS;
    auto step = [&](const char *name, pr_error_t e, bool quiet = false) {
        if (e == PR_SUCCESS) return true;
        if (!quiet) report("%s: %s: table %s: key %s -- %s\n", op, name, table, key, pr_err_to_string(e));
        result = 0;
        status = e;
        return false;
    };
    pr_tableid tableid;
    if (step("pr_lookup_table", pr_lookup_table(table, 3, &tableid))) {
        pr_transid transid;
        if (step("pr_start_trans", pr_start_trans(&tableid, 1, 2, &transid))) {
            pr_error_t e = change(&transid, &tableid);
            step(change_name, e, change.quiet(e));
            step("pr_commit_trans", pr_commit_trans(&transid));
        }
        step("pr_release_table", pr_release_table(&tableid));
    }
    if (result == 0 && pr_err) *pr_err = status;
    return result;
}

struct SetEntry {
    const char *key;
    int size;
    const void *buffer;
    pr_error_t operator()(pr_transid *x, pr_tableid *t) const {
        return pr_set_entry(x, t, key, static_cast<qel_u32>(strlen(key)), buffer, static_cast<qel_u32>(size));
    }
    bool quiet(pr_error_t) const { return false; }
};

struct RemoveEntry {
    const char *key;
    int dont_log_invalid;
    pr_error_t operator()(pr_transid *x, pr_tableid *t) const {
        return pr_remove_entry(x, t, key, static_cast<qel_u32>(strlen(key)));
    }
    bool quiet(pr_error_t e) const { return dont_log_invalid && e == PR_INVAL_KEY; }
};

}  // namespace

extern "C" {

int pr_wrapper_read(const char *table, const char *key, int buffer_size, void *buffer, int dont_log_invalid,
                    pr_error_t *pr_err) {
    static const char op[] = "pr_wrapper_read";
    if (!ready(op, table, key, pr_err)) return 0;
    std::unique_ptr<char[]> value(new char[PR_MAX_VALUE_LEN]);
    qel_u32 len = PR_MAX_VALUE_LEN;
    pr_error_t e = pr_read_value_table(table, 0, key, static_cast<qel_u32>(strlen(key)), value.get(), &len);
    if (pr_err) *pr_err = e;
    if (e != PR_SUCCESS) {
        if (!(dont_log_invalid && (e == PR_INVAL_NAME || e == PR_INVAL_KEY)))
            report("%s: pr_read_value: table %s: key %s -- %s\n", op, table, key, pr_err_to_string(e));
        return 0;
    }
    if (buffer_size < 0 || len > static_cast<qel_u32>(buffer_size)) {
        report("%s: : table %s: key %s -- not enough buffer space, allocated: %i needed: %i\n", op, table, key,
               buffer_size, static_cast<int>(len));
        return 0;
    }
    if (len) std::memcpy(buffer, value.get(), len);
    return 1;
}

int pr_wrapper_write(const char *table, const char *key, int buffer_size, const void *buffer, pr_error_t *pr_err) {
    static const char op[] = "pr_wrapper_write";
    if (!ready(op, table, key, pr_err)) return 0;
    return change_entry(op, "pr_set_entry", table, key, pr_err, SetEntry{key, buffer_size, buffer});
}

int pr_wrapper_remove(const char *table, const char *key, int dont_log_invalid, pr_error_t *pr_err) {
    static const char op[] = "pr_wrapper_remove";
    if (!ready(op, table, key, pr_err)) return 0;
    return change_entry(op, "pr_remove_entry", table, key, pr_err, RemoveEntry{key, dont_log_invalid});
}

}  // extern "C"
