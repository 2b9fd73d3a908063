/* Log file rollover: keeps long-lived logs below a size limit by moving
 * them into numbered generations (name.0 newest). */
#ifndef QEL_LOGMGR_H
#define QEL_LOGMGR_H

#include "qel_ioctl.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_LOGFNAME_ENV "QEL_LOGFNAME_ENV"
#define QEL_LOGFSIZE_ENV "QEL_LOGFSIZE_ENV"
#define LOGMGR_DEFAULT_SIZE 0x400000
#define LOGMGR_MIN_LOGFILES 10
#define LOGMGR_MAX_LOGFILES 80

/* SCCMD_GET_VARS request: the header and two system settings. */
typedef struct qel_var_info {
    iohdr_t hdr;
    qel_i32 num_log_files;
    qel_i32 admck_after_pfrec;
} qel_var_info_t;

extern const char cimserver_fname[];
extern char logmgr_pgmstarttime[256];
/* Seconds between two checks of the watching thread. */
extern unsigned int logmgr_monitor_interval;

int kern_query_num_logfiles(void);
int logmgr_check_logrollover(const char *filename, int runtime, long maxsize);
int logmgr_rollover_logfile(const char *fname, int numfiles, int runtime);
int logmgr_rollover_regfile(const char *fname, int numfiles, int ipmode);
int logmgr_init_logfile(const char *logfname, long logfilesz);
int logmgr_initenv_rolloverlogfile(char **envarray, const char *logfile, const char *pgmname,
                                   long maxlogfilesz, int env_index, const char *nodename);
void logmgr_spawn_monitorthread(const char *pgmname, int child);
int logmgr_monthread_main(void *arg);
void logmgr_check_parent_logrollover(const char *filename);
void logmgr_get_pgmstarttime(void);

#ifdef __cplusplus
}
#include <cstddef>
static_assert(sizeof(qel_var_info_t) == 600, "SCCMD_GET_VARS request size");
static_assert(offsetof(qel_var_info_t, num_log_files) == 592);
static_assert(offsetof(qel_var_info_t, admck_after_pfrec) == 596);
#endif

#endif
