/* Update history records: one record per package install in the
 * repository table "update_history". */
#ifndef QEL_PR_HISTORY_H
#define QEL_PR_HISTORY_H

#include <time.h>

#include "qel_pr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_HISTORY_TABLE "update_history"

/* Appends one record in one write transaction, retrying through transient
 * answers. 0: committed; 1: the repository cannot replicate the table (the
 * record is not written). */
int lib_append_pr_entry(const char *pkgname, const char *version, const char *relver, int do_pivot,
                        time_t current_time);

/* Increments *current_id and writes that record's five entries. 1 on
 * success; 0 when a write failed (the transaction is then rolled back and
 * the table released). */
int add_update_history_entry(pr_tableid *tableid, pr_transid *transid, time_t current_time, int *current_id,
                             const char *pkgname, const char *version, const char *releaseversion, int did_pivot);

/* Reads a 4-byte integer: 1 with the value (-1 for a missing key); 0 on
 * failure, after rolling back and releasing the table. */
int read_int_key(pr_tableid *tableid, pr_transid *transid, const char *key, int *val);

/* Writes one entry: 1 on success; 0 on failure, after rolling back and
 * releasing the table. */
int write_key(pr_tableid *tableid, pr_transid *transid, const char *key, const void *val, int size);

#ifdef __cplusplus
}
#endif

#endif
