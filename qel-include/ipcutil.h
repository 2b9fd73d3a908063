/* Message exchange over the kernel IPC transport: requests with checked
 * replies, remote command execution through each node's process-manager
 * client, the server loop, and the library's diagnostics switch. */
#ifndef QEL_IPCUTIL_H
#define QEL_IPCUTIL_H

#include "qel_osdep_thread.h"
#include "qel_types.h"
#include "zripc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* First character of the names the transport hands out itself. */
#define SYS_RSVD_CHAR '@'
#ifndef ZRIPC_OK
#define ZRIPC_OK 0
#endif

/* ---- Process-manager client ---------------------------------------------- */

#define PM_MSG_VERSION 1

enum pm_msg_code {
    PM_MSG_CLNT_QUERY = 0,
    PM_MSG_CLNT_MONITOR_PGM = 1,
    PM_MSG_CLNT_SIG_PGM = 2,
    PM_MSG_CLNT_RUN_ONCE = 3,
    PM_MSG_CLNT_SHUTDOWN_NODE = 4,
    PM_MSG_CLNT_SHUTDOWN_CLUSTER = 5,
    PM_MSG_CLNT_STOP_MONITORING = 6,
    PM_MSG_CLNT_RUN_ONCE_PID = 7,
    PM_MSG_CLNT_RUN_ONCE_POLL = 8,
    PM_MSG_CLNT_STOP_RUN_ONCE = 9,
    PM_MSG_CLNT_KILL_RUN_ONCE = 10,
    PM_MSG_CLNT_QRY_RUN_ONCE = 11,
    PM_MSG_CLNT_RUN_ONCE_EVT = 12,
    PM_MSG_CLNT_EXIT_ONCE_EVT = 13
};

enum son_flags {
    SON_RUNNOW = 1,
    SON_RUNPOLL = 2,
    SON_NORUN = 3,
    SON_STOPPOLL = 4,
    SON_KILLPOLL = 5,
    SON_RUNEVT = 6
};

#define PM_PGM_NAME_LEN 1024

/* 1040 bytes, sent as 17 units of 64 bytes. */
typedef struct pm_msg_run_once {
    char pgm_name[PM_PGM_NAME_LEN];
    int pid;
    int high_priority;
    int return_output;
    int ru_request;
} pm_msg_run_once_t;

/* Reply to PM_MSG_CLNT_RUN_ONCE (with the output text) and
 * PM_MSG_CLNT_QRY_RUN_ONCE (without). */
typedef struct pm_msg_clnt_run_once_response {
    int run_state;
    qel_i32 exit_status;
    char output[1];   /* zero-terminated; as long as the reply */
} pm_msg_clnt_run_once_response_t;

#define PM_RESPONSE_OUTPUT_OFFSET 8

/* ---- Server queue ---------------------------------------------------------------- */

typedef struct msg_elem {
    zripc_msg_t msg;
    struct msg_elem *next;
} msg_elem_t;

typedef struct messages {
    qel_cv_t cv;
    qel_mutex_t lock;
    msg_elem_t *head;
    msg_elem_t *tail;
} messages_t;

typedef void (*message_cb_t)(zripc_msg_t *msg, void *data, void *arg);
typedef void (*mcall_cb_t)(zripc_msg_t *msg, qel_u32 order, void **data, void *cb_arg);

typedef struct msg_processing_info {
    messages_t *msgs;
    message_cb_t cb;
    void *arg;
} msg_processing_info_t;

typedef struct mcall_process_req {
    zripc_msg_t msg;
    void *buf;
    mcall_cb_t cb;
    void *cb_arg;
    void *thdpool;
    qel_u32 order;
} mcall_process_req_t;

/* Test hook of the server loop: mark this many messages of this code with a
 * transport error. */
extern qel_u32 inject_fail_opcode;
extern int inject_fail_opcode_count;

/* ---- Requester side ------------------------------------------------------------- */

int send_message_msgid(qel_u64 ph, void *data, int datalen, int code, int version, qel_u32 *msgid);
int send_message(qel_u64 ph, void *data, int datalen, int code, int version);
int send_message_allocated(qel_u64 ph, void *data, int datalen_64, int code, int version);
zripc_msg_t *get_and_validate_reply(void);
int get_reply(void *data, int datalen_64);
int alloc_and_get_reply(void **data, int *datalen);
qel_u64 get_ph(void);

/* ---- Remote command execution ---------------------------------------------------- */

int system_on_node_options(const char *command, node_t node, unsigned flag, int pid, int high_priority,
                           char **output);
int system_on_node(const char *command, node_t node, char **output);
int query_on_node(const char *command, node_t node, qel_u32 *run_state, qel_i32 *exit_status);
void get_binding_name_for_pm_client(node_t id, char *buf);

/* ---- Server side ------------------------------------------------------------------- */

void messages_init(messages_t *m);
void start_server(message_cb_t cb);
void start_server_arg(message_cb_t cb, void *arg);
void send_reply(qel_u32 msgid, void *data, int datalen);
void send_reply_allocated(qel_u32 msgid, void *data, int datalen_64);
void return_when_primary(char *name, qel_u64 *phandle, int *firsttime);
void mcall_start_server(char *svr_name, int retry_becoming_server, int maxthreads, mcall_cb_t cb, void *arg);
/* The pool function that runs one job of a management-call server. */
void mcall_process_request(void *job);

/* ---- Diagnostics and allocation ----------------------------------------------------- */

extern int log_message_level;
extern int log_mod_init;
extern qel_mutex_t log_error_lock;

void log_message_init(void);
void log_message(int level, const char *f, ...) __attribute__((format(printf, 2, 3)));
char *node_mask_to_str(qel_u32 node_mask, char *buffer);
void *malloc_or_die(size_t len);

/* Small process utilities. */
typedef void (*parse_fn_t)(char *key, char *value);
int parse_file(const char *fname, int max_linelen, char sep, parse_fn_t parse_fn);
void get_tz_name(char *tz, int maxsize);
void wait_for_this_node_master(void);
void secs_to_str(qel_u32 i, char *buf, int maxlen);
unsigned qel_envarray_count(char **envarray);
unsigned qel_envarray_mirror(char **envarraysrc, char ***envarrcopy, unsigned extra_ptrs);
void qel_envarray_append(char **envarray, char *envname, char *envvalue, unsigned env_tailindex);
void qel_envarray_free(char ***envarray, unsigned start_index);
int alloc_anon_memory(void **addr, int memsize);
int hide_anon_memory_from_coredump(void);

void free_if_not_null(void *space);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(pm_msg_run_once_t) == 1040, "process-manager request size");
static_assert(offsetof(pm_msg_run_once_t, pid) == 1024);
static_assert(offsetof(pm_msg_run_once_t, return_output) == 1032);
static_assert(offsetof(pm_msg_clnt_run_once_response_t, output) == PM_RESPONSE_OUTPUT_OFFSET);
#endif

#endif
