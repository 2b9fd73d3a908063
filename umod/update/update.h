/* Shared state and entry points of the update orchestrator. */
#ifndef QEL_UPDATE_H
#define QEL_UPDATE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_SCRIPT_ARGV_MAX 64
#define ARGS_PASSED_LEN 1024

/* Run-control state, set while the options are parsed. */
extern int nosysmgr;
extern int local;
extern int from_cli;
extern int check_rolling_type;
extern int use_log;
extern int do_dots;
extern int is_preload;
extern int expeditionmask;
extern int nodes;
extern int thisnode;
extern int mangler_isup;
extern int update_script_argc;
extern char *update_script_argv[UPDATE_SCRIPT_ARGV_MAX];
extern char args_passed[ARGS_PASSED_LEN];
/* Descriptor of the run lock, -1 when not held. The update script and the
 * runner's children inherit it, so the lock stays taken while anything a
 * run started is alive, even after that run itself was killed. */
extern int update_lock_fd;

/* Fixed paths and programs. */
extern const char bin_cp[];
extern const char rm[];
extern const char tar[];
extern const char rcp[];
extern const char rsh[];
extern const char noupdate_flag[];
extern const char dev_null[];
extern const char tmpdir[];
extern const char updatepackdir[];
extern const char localrevert_packages_dir[];
extern const char update_script[];
extern const char default_update_script[];
extern const char propertyfile[];
extern const char logfilename[];
extern const char update_lockfile[];
extern const char *const nodehostnames_zrnet[8];
extern const char prepare_revert[];
extern const char prepare_local_revert[];
extern const char update_help[];
extern const char update_libhelp[];

void confirm_option_if_tty(const char *option);
void check_only_one_update(void);
/* Whether the run lock is held by an earlier run or what it started. With
 * `take` set, a free lock is taken for this run (update_lock_fd). */
int update_lock_busy(int take);
/* Whether another root process runs the executable at `self`. */
int another_update_running(const char *self);
/* update --check: runs the checks of an install or revert with the same
 * options, changes nothing and returns the status the run would end with. */
int update_check(const char *source_location, int do_revert, int is_rolling);
extern const char update_check_help[];

/* Update log and console output. */
extern int dotspeed;
extern int propellerp;
void log_init(void);
void updtlog_message(const char *format, va_list args);
void ulog_message_logonly(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ulog_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void goodbye(void);
void update_failed(void);
void do_dotty(void);
void clear_dotty(void);

/* Child command runner. */
#define ULOG_EXEC_SCREEN 0x1u
#define ULOG_EXEC_JOIN_STDERR 0x2u

typedef void (*ulog_func_t)(void *);

typedef struct ulog_exec_opts {
    uint32_t ulog_exec_opts;
    char *ulog_buf_stdout;
    char *ulog_buf_stderr;
    uint32_t ulog_buf_stdout_read;
    uint32_t ulog_buf_stderr_read;
    uint32_t ulog_buf_stdout_len;
    uint32_t ulog_buf_stderr_len;
    ulog_func_t ulog_prefunc;
    ulog_func_t ulog_postfunc;
    void *ulog_prefunc_arg;
    void *ulog_postfunc_arg;
    char **ulog_exec_vec;
} ulog_exec_opts_t;

typedef struct ulog_exec_state {
    struct timeval *ulog_st_tv_unused;
    ulog_exec_opts_t ulog_st_ops;
    int ulog_st_iofds[2];
    char *ulog_st_name;
    pid_t ulog_st_pid;
    char **ulog_st_exec_vec;
    char *ulog_st_stdout;
    char *ulog_st_stderr;
    size_t ulog_st_stdout_space;
    size_t ulog_st_stderr_space;
    char *ulog_st_stdout_cur;
    char *ulog_st_stderr_cur;
    struct ulog_exec_state *ulog_st_next;
    struct ulog_exec_state *ulog_st_prev;
} ulog_exec_state_t;

extern ulog_exec_state_t *ulog_exec_states;

char **ulog_pack_args(const char *const *vec);
int ulog_execl(const char *path, ...);
int ulog_execv(char *const *vector, ulog_func_t prefunc, void *prefunc_arg);
int ulog_exec_ops(ulog_exec_opts_t *ops, const char *execline, ...);
ulog_exec_state_t *ulog_exec_nursery(ulog_exec_opts_t *ops);
int ulog_exec_wait(ulog_exec_state_t *state);
void ulog_exec_announce(ulog_exec_state_t *state, int screen);
ssize_t ulog_consumedata(ulog_exec_state_t *state, int which, int screen);
void close_extra(void);

/* Package install and revert. */
void do_update(const char *filename, int is_initial) __attribute__((noreturn));
int extract(const char *file);
int rm_rf(const char *filename);
int run_update_script(void);
int determine_update_script_version(const char *filename);
/* A package file may be installed only when root owns it and neither its
 * group nor others may write it. */
struct stat;
int package_is_trusted(const struct stat *st);

/* Steps served by the system connection, the cluster checks, the library
 * operations and the rolling-upgrade inventory. */
void em_init(void);
int getthisnode(void);
int getnodesonline(void);
void prepare_vlun_info(void);
void post_preload_event(void);

/* Library operations for the package's update scripts (update --lib). The
 * result of run_lib, and of each operation, is the exit status. */
int run_lib(int argc, char **argv);
int lib_update_event(const char *version);
int lib_prepare_rolling(int mask);
int lib_shutdown_sysmgr(int old_tocver, int tocver);
int lib_shutdown_node(int node, int switch_root);
int lib_run_on_node(int node, int n, char **words);

/* Pre-exec function of the child runner: the descriptor at `fd` (an int)
 * becomes the child's standard input. */
void ulog_stdin_from(void *fd);

#ifdef __cplusplus
}

#include <stdio.h>

#include <string>

/* The package checks an install makes before the unpack, shared with
 * update --check. Each failure gives the message the run prints. */
bool package_file_ok(const char *file, std::string &message);
/* Opens the package and checks the open file: regular and trusted. Returns
 * the descriptor (blocking reads), or -1. */
int package_open_trusted(const char *file, std::string &message);
/* The version of an update script read from `f`: its first line that
 * begins "UPDATE_SCRIPT_VERSION=" and a number, else 0. */
int update_script_version_in(FILE *f);
#endif

#endif
