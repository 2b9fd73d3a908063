// Update history records in the repository table "update_history".

#include "pr_history.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

// Appends one numbered record to a repository table inside a single transaction.
// lib_append_pr_entry opens the table, starts the transaction, reads the last number, writes the
// record's keys and the new number, then commits. The helpers return 1 on success; on 0 they have
// already rolled back and released both handles, so the caller must not use them again. Failures
// start over from opening the table, without a limit on attempts, except that PR_CANTREPLICATE
// from the open or the start ends the call.
extern "C" void ulog_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace {

constexpr int kKeyBufSize = 256;

// Answers after which the transaction and the table handle are no good.
bool handle_gone(pr_error_t e) {
    return e == PR_INVAL_TABLEID || e == PR_INVAL_TRANSID || e == PR_STALE_TABLEID || e == PR_STALE_TRANSID;
}

void give_up(pr_tableid* tableid, pr_transid* transid) {
    pr_rollback_trans(transid);
    pr_release_table(tableid);
}

// Repeats `op` a second apart while it answers `transient` (or PR_EIO).
template <class Op>
pr_error_t retry_while(pr_error_t transient, Op op) {
    // The first try runs without a delay. `op` can run many times, so it must be repeatable.
    pr_error_t e;
    while ((e = op()) == PR_EIO || e == transient) sleep(1);
    return e;
}

// A call inside the transaction failed: report it unless the handles went
// bad, then roll back and release.
int failed(pr_tableid* tableid, pr_transid* transid, const char* call, pr_error_t e) {
    // Bad handles go unreported because the caller recovers by opening new ones.
    if (!handle_gone(e)) ulog_message("PR error in %s: %d", call, e);
    give_up(tableid, transid);
    return 0;
}

}  // namespace

extern "C" {

// `size` counts bytes, so for text the caller includes the terminating zero; the key's length
// leaves it out.
int write_key(pr_tableid* tableid, pr_transid* transid, const char* key, const void* val, int size) {
    pr_error_t e = retry_while(PR_EIO, [&] {
        return pr_set_entry(transid, tableid, key, static_cast<qel_u32>(std::strlen(key)), val,
                            static_cast<qel_u32>(size));
    });
    return e == PR_SUCCESS ? 1 : failed(tableid, transid, "pr_set_entry", e);
}

int read_int_key(pr_tableid* tableid, pr_transid* transid, const char* key, int* val) {
    pr_error_t e = retry_while(PR_EIO, [&] {
        // Set anew on each try, since the call gets its address and may change it.
        qel_u32 len = sizeof *val;
        return pr_read_value(transid, tableid, key, static_cast<qel_u32>(std::strlen(key)), val, &len);
    });
    // A missing key is no failure: -1 makes the first record number 0, and the transaction stays
    // open.
    if (e == PR_INVAL_KEY) {
        *val = -1;
        return 1;
    }
    return e == PR_SUCCESS ? 1 : failed(tableid, transid, "pr_read_value", e);
}

int add_update_history_entry(pr_tableid* tableid, pr_transid* transid, time_t current_time, int* current_id,
                             const char* pkgname, const char* version, const char* releaseversion, int did_pivot) {
    // Advances the caller's counter too, so that it can be stored as last_id afterwards: from 4,
    // the keys are time_5, package_5 and so on.
    int id = ++*current_id;
    qel_i64 when = current_time;
    qel_i32 pivot = did_pivot;
    struct Entry {
        const char* format;
        const void* value;
        int size;
    } entries[] = {
        {"time_%d", &when, sizeof when},
        {"package_%d", pkgname, static_cast<int>(std::strlen(pkgname)) + 1},
        {"version_%d", version, static_cast<int>(std::strlen(version)) + 1},
        {"releaseversion_%d", releaseversion, static_cast<int>(std::strlen(releaseversion)) + 1},
        {"did_pivot_%d", &pivot, sizeof pivot},
    };
    char key[kKeyBufSize];
    for (const Entry& e : entries) {
        std::snprintf(key, sizeof key, e.format, id);
        if (!write_key(tableid, transid, key, e.value, e.size)) return 0;
    }
    return 1;
}

// Returns 0 once the record is committed, 1 when the repository answers PR_CANTREPLICATE.
int lib_append_pr_entry(const char* pkgname, const char* version, const char* relver, int do_pivot,
                        time_t current_time) {
    for (;;) {
        // Step 1: open the table.
        pr_tableid tableid;
        pr_error_t e = pr_lookup_table(UPDATE_HISTORY_TABLE, 3, &tableid);
        if (e == PR_CANTREPLICATE) return 1;
        if (e != PR_SUCCESS) {
            if (e != PR_EIO) ulog_message("PR error in pr_lookup_table: %d", e);
            sleep(1);
            continue;
        }

        // Step 2: hold it for writing.
        pr_transid transid;
        e = retry_while(PR_TABLE_BUSY, [&] { return pr_start_trans(&tableid, 1, 2, &transid); });
        if (e == PR_CANTREPLICATE) {
            pr_release_table(&tableid);
            return 1;
        }
        if (e != PR_SUCCESS) {
            if (e != PR_INVAL_TABLEID && e != PR_STALE_TABLEID) ulog_message("PR error in pr_start_trans: %d", e);
            pr_release_table(&tableid);
            continue;
        }

        // Step 3: the next record and the new last number. A failing call
        // has already rolled back and released.
        int last_id = 0;
        // The order matters: the second call increments the last_id that the third one stores. A
        // retry reads the number again, so a rolled-back attempt uses none up.
        if (!read_int_key(&tableid, &transid, "last_id", &last_id) ||
            !add_update_history_entry(&tableid, &transid, current_time, &last_id, pkgname, version, relver,
                                      do_pivot) ||
            !write_key(&tableid, &transid, "last_id", &last_id, sizeof last_id))
            continue;

        // Step 4: commit.
        e = retry_while(PR_EIO, [&] { return pr_commit_trans(&transid); });
        if (e == PR_SUCCESS) {
            pr_release_table(&tableid);
            return 0;
        }
        give_up(&tableid, &transid);
    }
}

}  // extern "C"
