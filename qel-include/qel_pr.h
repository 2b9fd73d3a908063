/* Persistent repository client: tables, transactions and key/value entries
 * of the cluster-wide repository, reached through control-device requests. */
#ifndef QEL_PR_H
#define QEL_PR_H

#include "qel_types.h"
#include "qel_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle issued by the repository; copied whole. */
typedef struct pr_id {
    qel_u8  nid;
    qel_u8  pr_id_pad[3];
    qel_u32 incn;
    qel_i32 pr_pid;
    qel_i32 pr_transition_incn;
    qel_u32 id;
    qel_u32 tid;
} pr_id;
typedef pr_id pr_tableid;
typedef pr_id pr_transid;

typedef enum pr_error {
    PR_SUCCESS = 0,
    PR_FAIL = 1,
    PR_TABLE_EXISTS = 2,
    PR_TABLE_BUSY = 3,
    PR_READONLY_TRANS = 4,
    PR_NOMEM = 5,
    PR_INVAL_NAME = 6,
    PR_INVAL_TABLEID = 7,
    PR_INVAL_TRANSID = 8,
    PR_INVAL_KEY = 9,
    PR_BLOCKED = 10,
    PR_EIO = 11,
    PR_NO_MORE_KEYS = 12,
    PR_INVAL_VERSION = 13,
    PR_STALE_TABLEID = 14,
    PR_STALE_TRANSID = 15,
    PR_CRC_MISMATCH = 16,
    PR_NO_SVR = 17,
    PR_CANTREPLICATE = 18,
    PR_STATECHANGE = 19,
    PR_AT_MAX_VALUES = 20,
    PR_LAST_ERR = 21
} pr_error_t;

typedef struct pr_err_entry {
    pr_error_t  err;
    const char *err_string;
} pr_err_entry_t;

/* Row i holds error i. */
extern pr_err_entry_t pr_errors[PR_LAST_ERR];

#define PR_MAX_TABLE_NAME   64      /* names are shorter than this */
#define PR_MAX_KEY_LEN      1024
#define PR_MAX_VALUE_LEN    65536
#define PR_MAX_TRANS_TABLES 8

/* Request buffers. Each starts with the 592-byte control-device header;
 * request and reply share the buffer. */
#define PR_IOHDR_SIZE 592

typedef struct pr_lookup_table_req {
    qel_u8  pr_hdr[PR_IOHDR_SIZE];
    union {
        struct {
            qel_u8  s_nid;
            qel_u8  s_pad[3];
            qel_u32 s_incn;
            qel_i32 flags;
            char    table_name[PR_MAX_TABLE_NAME];
        } req;
        struct {
            qel_i32 err;
            pr_id   tableid;
            qel_i32 created;
            qel_u32 keys_cnt;
        } rep;
    } u;
    qel_u8 pr_tail[4];
} pr_lookup_table_req_t;                 /* also PRCMD_CREATE_TABLE */

typedef struct pr_table_op_req {
    qel_u8  pr_hdr[PR_IOHDR_SIZE];
    union {
        struct {
            qel_u8  s_nid;
            qel_u8  s_pad[3];
            qel_u32 s_incn;
            pr_id   id;                  /* tableid or transid */
        } req;
        struct {
            qel_i32 err;
        } rep;
    } u;
} pr_table_op_req_t;                     /* remove/release table, roll back, commit */

typedef struct pr_start_trans_req {
    qel_u8  pr_hdr[PR_IOHDR_SIZE];
    union {
        struct {
            qel_u8  s_nid;
            qel_u8  s_pad[3];
            qel_u32 s_incn;
            qel_i32 mode;
            qel_i32 num_tableids;
            pr_id   tableids[PR_MAX_TRANS_TABLES];
        } req;
        struct {
            qel_i32 err;
            pr_id   transid;
        } rep;
    } u;
} pr_start_trans_req_t;

typedef struct pr_read_value_req {
    qel_u8  pr_hdr[PR_IOHDR_SIZE];
    union {
        struct {
            pr_id   transid;
            pr_id   tableid;
            qel_u32 keylen;
            char    key[PR_MAX_KEY_LEN];
        } req;
        struct {
            qel_i32 err;
            qel_u32 valuelen;
            char    value[PR_MAX_VALUE_LEN];
        } rep;
    } u;
} pr_read_value_req_t;

/* PRCMD_REMOVE_ENTRY carries the request part of a read-value buffer. */
#define PR_REMOVE_ENTRY_SIZE 1672

typedef struct pr_key_ctr_req {
    qel_u8  pr_hdr[PR_IOHDR_SIZE];
    union {
        struct {
            pr_id   transid;
            pr_id   tableid;
        } req;
        struct {
            qel_i32 err;
            qel_u32 keylen;
            char    key[PR_MAX_KEY_LEN];
        } rep;
    } u;
} pr_key_ctr_req_t;                      /* read next key */

#define PR_RESET_KEY_CTR_SIZE 640

typedef struct pr_set_entry_req {
    qel_u8  pr_hdr[PR_IOHDR_SIZE];
    union {
        struct {
            pr_id   transid;
            pr_id   tableid;
            qel_u32 keylen;
            char    key[PR_MAX_KEY_LEN];
            qel_u32 valuelen;
            char    value[PR_MAX_VALUE_LEN];
        } req;
        struct {
            qel_i32 err;
        } rep;
    } u;
} pr_set_entry_req_t;

typedef struct pr_remove_entry_table_req {
    qel_u8  pr_hdr[PR_IOHDR_SIZE];
    union {
        struct {
            char    table_name[PR_MAX_TABLE_NAME];
            qel_u32 keylen;
            char    key[PR_MAX_KEY_LEN];
            qel_i32 flags;
        } req;
        struct {
            qel_i32 err;
        } rep;
    } u;
} pr_remove_entry_table_req_t;

typedef struct pr_read_value_table_req {
    qel_u8  pr_hdr[PR_IOHDR_SIZE];
    union {
        struct {
            char    table_name[PR_MAX_TABLE_NAME];
            qel_i32 flags;
            qel_u32 keylen;
            char    key[PR_MAX_KEY_LEN];
        } req;
        struct {
            qel_i32 err;
            qel_u32 valuelen;
            char    value[PR_MAX_VALUE_LEN];
        } rep;
    } u;
} pr_read_value_table_req_t;

typedef struct pr_set_entry_table_req {
    qel_u8  pr_hdr[PR_IOHDR_SIZE];
    union {
        struct {
            char    table_name[PR_MAX_TABLE_NAME];
            qel_i32 flags;
            qel_u32 keylen;
            char    key[PR_MAX_KEY_LEN];
            qel_u32 valuelen;
            char    value[PR_MAX_VALUE_LEN];
        } req;
        struct {
            qel_i32 err;
        } rep;
    } u;
    qel_u8 pr_tail[4];
} pr_set_entry_table_req_t;

/* What an iteration callback receives for each entry. */
typedef struct pr_keyvalue {
    pr_tableid *tableid;
    pr_transid *transid;
    qel_u32     keylen;
    qel_u32     valuelen;
    char       *key;
    char       *value;
} pr_keyvalue_t;

/* A callback result other than 0 ends the walk. */
typedef int (*pr_iterate_cb_t)(pr_keyvalue_t *kv, void *arg);

/* Cached copy of a table. */
struct pr_cached_table;

typedef struct pr_cached_link {
    struct pr_cached_link *next;
} pr_cached_link_t;

typedef struct pr_cached_entry {
    pr_cached_link_t        pr_link;
    struct pr_cached_table *p;
    qel_u32                 keylen;
    qel_u32                 valuelen;
    /* key, padded to a multiple of 8 bytes, then the value */
    qel_u64                 pr_data[];
} pr_cached_entry_t;

/* Decides whether an entry goes into the cache (non-zero: yes). */
typedef int (*pr_valid_entry_fn)(pr_keyvalue_t *kv);
/* Bucket of an entry, in [0, num_buckets). */
typedef int (*pr_hash_fn)(int num_buckets, pr_cached_entry_t *e);
/* 0 when the two entries match. */
typedef int (*pr_hash_cmp_fn)(pr_cached_entry_t *key, pr_cached_entry_t *candidate);
/* A result other than 0 ends a walk. */
typedef int (*pr_cached_walk_fn)(pr_cached_entry_t *e, void *arg);

typedef struct pr_cached_hash {
    int                num_buckets;
    int                elm;
    pr_cached_link_t **bucket;
} pr_cached_hash_t;

typedef struct pr_cached_table {
    pr_valid_entry_fn valid_entry;
    pr_hash_fn        hash_func;
    pr_hash_cmp_fn    hash_cmp;
    int               pr_state;
    qel_u8            pr_node;
    pr_cached_hash_t  pr_entries;
} pr_cached_table_t;

/* Key and value of a cached entry. */
char *pr_cached_key(pr_cached_entry_t *e);
char *pr_cached_value(pr_cached_entry_t *e);

/* Tables and transactions. */
pr_error_t pr_lookup_table(const char *tablename, int flags, pr_tableid *tableid);
pr_error_t pr_lookup_table_keyscnt(const char *tablename, int flags, qel_u32 *keys_cnt,
                                   pr_tableid *tableid);
pr_error_t pr_create_table(const char *tablename, int flags, pr_tableid *tableid);
pr_error_t pr_remove_table(pr_tableid *tableid);
pr_error_t pr_release_table(pr_tableid *tableid);
pr_error_t pr_start_trans(pr_tableid *tableids, int num_tableids, int mode, pr_transid *transid);
pr_error_t pr_commit_trans(pr_transid *transid);
pr_error_t pr_rollback_trans(pr_transid *transid);

/* Entries. */
pr_error_t pr_read_value(pr_transid *transid, pr_tableid *tableid, const void *key, qel_u32 keylen,
                         void *value, qel_u32 *valuelen);
pr_error_t pr_key_exists(pr_transid *transid, pr_tableid *tableid, const void *key, qel_u32 keylen,
                         int *exists);
pr_error_t pr_set_entry(pr_transid *transid, pr_tableid *tableid, const void *key, qel_u32 keylen,
                        const void *value, qel_u32 valuelen);
pr_error_t pr_remove_entry(pr_transid *transid, pr_tableid *tableid, const void *key, qel_u32 keylen);
pr_error_t pr_reset_key_ctr(pr_transid *transid, pr_tableid *tableid);
pr_error_t pr_read_next_key(pr_transid *transid, pr_tableid *tableid, void *key, qel_u32 *keylen);

/* Single operations by table name. */
pr_error_t pr_read_value_table(const char *table_name, int flags, const void *key, qel_u32 keylen,
                               void *value, qel_u32 *valuelen);
pr_error_t pr_set_entry_table(const char *table_name, int flags, const void *key, qel_u32 keylen,
                              const void *value, qel_u32 valuelen);
pr_error_t pr_remove_entry_table(const char *table_name, const void *key, qel_u32 keylen, int flags);

/* Retry forms: up to `tries` attempts, `retry_sleep` seconds apart, while the table is busy. */
pr_error_t pr_start_trans_retry(pr_tableid *tableids, int num_tableids, int mode, pr_transid *transid,
                                int tries, int retry_sleep);
pr_error_t pr_read_value_table_retry(const char *table_name, int flags, const void *key, qel_u32 keylen,
                                     void *value, qel_u32 *valuelen, int tries, int retry_sleep);
pr_error_t pr_remove_entry_table_retry(const char *table_name, const void *key, qel_u32 keylen,
                                       int tries, int retry_sleep, int flags);

/* Sends one repository request and gives its answer: PR_EIO when the
 * device call or the request failed, else the reply's error code (with
 * PR_NO_SVR reported as PR_EIO). */
pr_error_t pr_ioctl_check(void *ptr);

const char *pr_err_to_string(pr_error_t err);
void pr_check_error_table(void);

/* Iteration. */
pr_error_t pr_iterate_open_table(pr_tableid *tableid, pr_transid *transid, pr_iterate_cb_t cb, void *arg);
pr_error_t pr_iterate_table(const char *tablename, int mode, pr_iterate_cb_t cb, void *arg);

/* Cache. */
pr_cached_table_t *pr_create_cached_table(int num_buckets, pr_valid_entry_fn valid_entry,
                                          pr_hash_fn hash_func, pr_hash_cmp_fn hash_cmp);
void pr_free_cached_table(pr_cached_table_t *p);
pr_error_t pr_populate_cache(pr_cached_table_t *p, pr_tableid *tableid, pr_transid *transid,
                             int max_cache_entries, int *entries_cnt_over_max);
int pr_add_cached_entry(pr_cached_table_t *p, pr_keyvalue_t *k);
void pr_delete_all_entries(pr_cached_table_t *p);
int pr_cached_walk(pr_cached_table_t *p, pr_cached_walk_fn walk_cb, void *arg);
int pr_cached_walk_bucket(pr_cached_table_t *p, int bucket_num, pr_cached_walk_fn walk_cb, void *arg);
int pr_find_cached_entry(pr_cached_table_t *p, pr_keyvalue_t *k, pr_cached_entry_t **ret_k);
int pr_delete_cached_entry(pr_cached_table_t *p, pr_keyvalue_t *k);

/* ---- Repository server: replicated files, state and control ------------- */

/* States the server reports; it serves requests in states 2 and 3. */
typedef enum pr_svr_state {
    PR_STATE_UNINIT = 0,
    PR_STATE_STARTING_UP = 1,
    PR_STATE_ON_IDE = 2,
    PR_STATE_ON_ADMIN_VOL = 3,
    PR_STATE_NO_SVR = 4,
    PR_STATE_IN_TROUBLE = 5
} pr_svr_state_t;

/* Name the server binds on the IPC transport. */
#define PR_SERVER_NAME "pr"
/* Version of the server's messages. */
#define PR_MSG_VERSION 1
/* File names are zero-terminated in fields of this size. */
#define PR_MAX_FILE_NAME 64
/* Node number of a stop message that stops the server everywhere. */
#define PR_STOP_ALL_NODES 8

typedef enum pr_transition_type {
    PR_TRANSITION_ADMIN_VOL = 0,
    PR_TRANSITION_IDE = 1
} pr_transition_type_t;

typedef struct pr_read_file_msg {
    char    fname[PR_MAX_FILE_NAME];
    qel_u32 pos;
    qel_u32 count;
} pr_read_file_msg_t;

typedef struct pr_read_file_msg_reply {
    qel_i32 error;
    qel_i32 pr_state;
    qel_u8  nid;
    qel_u8  pad[3];
    qel_u32 count;
    char    data[];
} pr_read_file_msg_reply_t;

typedef struct pr_write_file_msg {
    char    fname[PR_MAX_FILE_NAME];
    qel_i32 append;
    qel_u32 pos;
    qel_u32 count;
    qel_i32 sync_when_done;
    char    data[];
} pr_write_file_msg_t;

typedef struct pr_write_file_msg_reply {
    qel_i32 error;
    qel_u32 count;
    qel_u32 len;
} pr_write_file_msg_reply_t;

typedef struct pr_fsync_file_msg {
    char fname[PR_MAX_FILE_NAME];
} pr_fsync_file_msg_t;

typedef struct pr_remove_file_msg {
    char fname[PR_MAX_FILE_NAME];
} pr_remove_file_msg_t;

typedef struct pr_copy_file_msg {
    char old_fname[PR_MAX_FILE_NAME];
    char new_fname[PR_MAX_FILE_NAME];
} pr_copy_file_msg_t;

typedef pr_copy_file_msg_t pr_rename_file_msg_t;

typedef struct pr_roll_file_msg {
    char    fname[PR_MAX_FILE_NAME];
    qel_i32 num_files;
} pr_roll_file_msg_t;

typedef struct pr_get_length_msg {
    char fname[PR_MAX_FILE_NAME];
} pr_get_length_msg_t;

typedef struct pr_get_length_msg_reply {
    qel_i32 error;
    qel_u32 len;
} pr_get_length_msg_reply_t;

/* Reply of the file operations that answer only their result. */
typedef struct pr_file_msg_reply {
    qel_i32 error;
} pr_file_msg_reply_t;

typedef struct pr_stop_msg {
    qel_u8 nid;
} pr_stop_msg_t;

typedef struct pr_transition_msg {
    qel_i32 type;
} pr_transition_msg_t;

typedef struct pr_transition_msg_reply {
    qel_i32 error;
} pr_transition_msg_reply_t;

typedef struct pr_sync_ide_msg {
    qel_u8 s_nid;
} pr_sync_ide_msg_t;

typedef struct pr_sync_ide_msg_reply {
    qel_i32 error;
} pr_sync_ide_msg_reply_t;

typedef struct pr_get_state_msg_reply {
    qel_i32 state;
    qel_u8  nid;
} pr_get_state_msg_reply_t;

/* Message code of a server request: its position after PRCMD_LOOKUP_TABLE. */
#define PR_MSG_CODE(cmd) ((int)(cmd) - (int)PRCMD_LOOKUP_TABLE)

/* Starts the file service once per process: the request queue and the
 * thread that hands its requests to the server. */
void pr_init(void);

/* File operations, sent one at a time through the request queue. */
pr_error_t pr_read_file(const char *filename, void *buf, qel_u32 *count, qel_u32 pos, int *pr_state, qel_u8 *nid);
pr_error_t pr_write_file(const char *filename, const void *buf, qel_u32 *count, qel_u32 pos, int sync_when_done);
pr_error_t pr_append_file(const char *filename, const void *buf, qel_u32 *count, qel_u32 *len, int sync_when_done);
pr_error_t pr_fsync_file(const char *filename);
pr_error_t pr_remove_file(const char *filename);
pr_error_t pr_copy_file(const char *old_fname, const char *new_fname);
pr_error_t pr_rename_file(const char *old_fname, const char *new_fname);
pr_error_t pr_roll_file(const char *filename, int num_files);
pr_error_t pr_get_length(const char *filename, qel_u32 *len);

/* State and control of the server. */
pr_error_t pr_transition_to_admin_vol(void);
pr_error_t pr_transition_to_ide(void);
pr_error_t pr_sync_ide(void);
pr_error_t pr_stop(void);
pr_error_t pr_stop_on_node(qel_u8 nid);
int pr_get_state_node(qel_u8 *nid);
int pr_get_state(void);

/* 1 when the admin volume device exists. */
int pr_vv_setup(void);

/* 1 when the server reached `state` (0: ready, 2 or 3) within `time_wait`
 * seconds (0 or less: 25); the last state seen goes to *pr_state. */
int pr_wait_ready_state(int state, int *pr_state, int time_wait);
int pr_wait_ready(int *state);

/* One entry read, written or removed, every failure reported as an event;
 * 1 on success, 0 with the reason in *pr_err. */
int pr_wrapper_read(const char *table, const char *key, int buffer_size, void *buffer, int dont_log_invalid,
                    pr_error_t *pr_err);
int pr_wrapper_write(const char *table, const char *key, int buffer_size, const void *buffer, pr_error_t *pr_err);
int pr_wrapper_remove(const char *table, const char *key, int dont_log_invalid, pr_error_t *pr_err);

#ifdef __cplusplus
}
#endif

#endif
