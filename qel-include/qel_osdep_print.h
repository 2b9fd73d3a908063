/*
 * Portable runtime: console printing, the asynchronous printer, panic, the
 * assertion idiom and call-stack capture.
 */
#ifndef QEL_OSDEP_PRINT_H
#define QEL_OSDEP_PRINT_H

#include <stdarg.h>
#include <stddef.h>
#include "qel_types.h"
#include "qel_osdep_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* ---- Settings and state of the printer ---------------------------------- */

extern int qel_print_use_timestamp;   /* 1: prefix every qel_print */
extern const char qel_dtformat[15];   /* "%Y-%m-%d %T %Z" */
extern int qel_prt_async;             /* 1 while the asynchronous printer runs */
extern const int qel_prt_buflen;      /* ring capacity: 131071 */
extern char* qel_prt_buf;
extern char* qel_prt_bufmax;
extern char* qel_prt_bufread;
extern char* qel_prt_bufwrite;
extern qel_mutex_t qel_prt_mtx;
extern qel_cv_t qel_prt_cv;
extern int qel_prt_waitcnt;
extern int qel_prt_dropped;
extern int qel_prt_dropped_total;
extern int qel_prt_writelen;
extern int qel_prt_writelen_max;
extern qel_u64 qel_prt_ticks_start;   /* CPU ticks when the current batch began; 0 idle */
extern qel_u64 qel_prt_ticks_wrmax;   /* longest batch write, in CPU ticks */
/* Bound on how long a writer or a panic waits for the printer. Counted in
 * microseconds (2000000: two seconds); the tick counter is converted. */
extern qel_u64 qel_prt_ticks_maxwait;

extern qel_mutex_t qel_panic_mtx;
extern qel_cv_t qel_panic_cv;
extern int qel_panic_wantcore;        /* 1: abort with core; 0: park the thread */
extern int panic_count;

extern qel_thread_key_t thread_name_key;
extern qel_mutex_t update_tz_mtx;

/* ---- Debug print categories --------------------------------------------- */

typedef enum sysmgr_debug_prints {
    invalid_debug_prints = 0,
    vvremove_debug_prints,
    vvcopy_debug_prints,
    vvlocks_debug_prints,
    vvremotecopy_debug_prints,
    ld_debug_prints,
    compactcpg_debug_prints,
    cursor_debug_prints,
    vvol_priority_debug_prints,
    tgtremotecopy_debug_prints,
    grpremotecopy_debug_prints,
    lnkremotecopy_debug_prints,
    cfgremotecopy_debug_prints,
    genremotecopy_debug_prints,
    growevent_debug_prints,
    snapshot_debug_prints,
    toc_debug_prints,
    online_promote_debug_prints,
    regmove_debug_prints,
    vvlst_debug_prints,
    blockless_ao_debug_prints,
    last_debug_prints
} sysmgr_debug_prints_t;

typedef struct sysmgr_debug_prints_struct {
    sysmgr_debug_prints_t sysmgr_debug_print;
    unsigned int dbg_print_default : 1;
    unsigned int dbg_print_on : 1;
    char dbg_print_name[32];
} sysmgr_debug_prints_struct_t;

#define QEL_DEBUG_PRINTS_COUNT 22
extern sysmgr_debug_prints_struct_t sysmgr_debug_prints_table[QEL_DEBUG_PRINTS_COUNT];

/* ---- In-memory circular text log ---------------------------------------- */

typedef struct qel_logbuf {
    char* start;          /* first byte of the storage */
    char* end;            /* where the next entry goes */
    qel_u32 len;          /* capacity in bytes; must exceed 512 */
    int rollover_cnt;     /* number of wraps */
    qel_u8 stamped;
    qel_mutex_t lock;
} qel_logbuf_t;

/* ---- Printing ----------------------------------------------------------- */

void qel_print(const char* format, ...) QEL_PRINTF(1, 2);
void qel_print_no_evt(const char* format, ...) QEL_PRINTF(1, 2);
void qel_vprint(const char* format, va_list ap) QEL_PRINTF(1, 0);
void qel_cprint(const char* format, ...) QEL_PRINTF(1, 2);
void qel_cprint_va(const char* format, va_list ap) QEL_PRINTF(1, 0);
void qel_print_online(const char* format, ...) QEL_PRINTF(1, 2);
void qel_print_debug(sysmgr_debug_prints_t category, const char* format, ...) QEL_PRINTF(2, 3);
int qel_delay_print(qel_u32* lst_prt_time, qel_u32 delay_sec, const char* fmt, ...) QEL_PRINTF(3, 4);
void qel_print_to_log(qel_logbuf_t* l, const char* fmt, ...) QEL_PRINTF(2, 3);

void qel_setup_async_printing(int break_lock);
int qel_async_printer(void* arg);
void qel_print_async(const char* format, ...) QEL_PRINTF(1, 2);
void qel_print_async_va(const char* format, va_list ap) QEL_PRINTF(1, 0);
void qel_wait_for_async_prt_flush(qel_u64 usecs_max);

int fmt_centi_sec_date_time(char* buf, size_t sz);
void update_tz(void);
void qel_init_tz_mutex(void);

/* ---- Panic and exit ----------------------------------------------------- */

void qel_panic(const char* fmt, ...) QEL_PRINTF(1, 2) __attribute__((noreturn));
void qel_init_panic(int wantcore);
int qel_show_panic(void);
void qel_death(const char* text, ...) QEL_PRINTF(1, 2) __attribute__((noreturn));
void stop_me(void) __attribute__((noreturn));

/* Name of a source unit for assertion reports: the base name of `file`
 * without its extension ("src/user_glue.cpp" gives "user_glue"). */
const char* qel_source_unit(const char* file);

/*
 * Assertion idiom: report the failed condition with its source text, then
 * panic with the source unit and the line.
 */
#define QEL_ASSERT(cond)                                                      \
    do {                                                                      \
        if (__builtin_expect(!(cond), 0)) {                                   \
            qel_print_no_evt("Assertion failed: %s\n", #cond);                \
            qel_panic("Assertion point: file: %s, line: %d\n",                \
                      qel_source_unit(__FILE__), __LINE__);                   \
        }                                                                     \
    } while (0)

/* ---- Call stacks -------------------------------------------------------- */

void* qel_get_caller(void);
void* qel_get_callern(int n);
void qel_pcstk(int n, void** pcstk);
void qel_getstack(char* buffer, int max_size, const char* sep, int start_stacknum);
void qel_printstack_str(const char* prefix);
void qel_printstack(void);
int qel_get_ksymbol(char* name, int len, unsigned long value);
void qel_print_symbol(unsigned long value);

/* ---- Start-up ----------------------------------------------------------- */

void osdep_init(void);
/* Lock-hold tracking start-up of the reader/writer locks; called by
 * osdep_init. */
void qel_rw_ct_init(void);

#ifdef __cplusplus
}
#endif

#endif
