// Console printing with its timestamp prefix, the asynchronous printer and
// its ring, debug print categories, the text log, panic, call-stack capture
// and the start-up of the user build of the runtime.

#include "qel_osdep.h"

#include <ctype.h>
#include <dlfcn.h>
#include <signal.h>
#include <errno.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

extern "C" {

int qel_print_use_timestamp = 1;
const char qel_dtformat[15] = "%Y-%m-%d %T %Z";
int qel_prt_async = 0;
const int qel_prt_buflen = 131071;
char *qel_prt_buf = nullptr;
char *qel_prt_bufmax = nullptr;
char *qel_prt_bufread = nullptr;
char *qel_prt_bufwrite = nullptr;
qel_mutex_t qel_prt_mtx;
qel_cv_t qel_prt_cv;
int qel_prt_waitcnt = 0;
int qel_prt_dropped = 0;
int qel_prt_dropped_total = 0;
int qel_prt_writelen = 0;
int qel_prt_writelen_max = 0;
qel_u64 qel_prt_ticks_start = 0;
qel_u64 qel_prt_ticks_wrmax = 0;
qel_u64 qel_prt_ticks_maxwait = 2000000;

qel_mutex_t qel_panic_mtx;
qel_cv_t qel_panic_cv;
int qel_panic_wantcore = 1;
int panic_count = 0;

qel_thread_key_t thread_name_key;
qel_mutex_t update_tz_mtx;

sysmgr_debug_prints_struct_t sysmgr_debug_prints_table[QEL_DEBUG_PRINTS_COUNT] = {
    {invalid_debug_prints, 0, 0, "invdbgprints"},
    {vvremove_debug_prints, 0, 0, "vvremovedbgprints"},
    {vvcopy_debug_prints, 0, 0, "vvcpydbgprints"},
    {vvlocks_debug_prints, 0, 0, "vvlocksdbgprints"},
    {vvremotecopy_debug_prints, 1, 1, "vvrmtcpydbgprints"},
    {ld_debug_prints, 0, 0, "lddbgprints"},
    {compactcpg_debug_prints, 0, 0, "compactcpgdbgprints"},
    {cursor_debug_prints, 0, 0, "cursordbgprints"},
    {vvol_priority_debug_prints, 0, 0, "vvolprioritydbgprints"},
    {tgtremotecopy_debug_prints, 1, 1, "tgtrmtcpydbgprints"},
    {grpremotecopy_debug_prints, 1, 1, "grprmtcpydbgprints"},
    {lnkremotecopy_debug_prints, 1, 1, "lnkrmtcpydbgprints"},
    {cfgremotecopy_debug_prints, 1, 1, "cfgrmtcpydbgprints"},
    {genremotecopy_debug_prints, 1, 1, "genrmtcpydbgprints"},
    {growevent_debug_prints, 0, 0, "groweventdbgprints"},
    {snapshot_debug_prints, 0, 0, "snapshotdbgprints"},
    {toc_debug_prints, 0, 0, "tocdbgprints"},
    {online_promote_debug_prints, 1, 1, "olpdbgprints"},
    {regmove_debug_prints, 1, 1, "regmvdbgprints"},
    {vvlst_debug_prints, 0, 0, "vvlstdbgprints"},
    {blockless_ao_debug_prints, 0, 0, "blocklessaodbgprints"},
    {last_debug_prints, 0, 0, "lastdbgprints"},
};

}  // extern "C"

namespace {

enum { prefix_size = 1024, message_size = 1024 };

time_t tz_last_refresh;
char *tz_string;
// Counts the time-zone changes made by update_tz, so that a cached date
// text is known to be stale.
unsigned tz_generation;

// What the printer thread is doing, under qel_prt_mtx. Writers wake it only
// when it sleeps for good, or when it dozes and the ring is filling up, so
// that a steady stream of messages costs no system call per message.
enum class printer_state { writing, dozing, sleeping, woken };
printer_state printer = printer_state::writing;
// How long the printer lets messages gather once it has caught up, before
// it sleeps until a writer wakes it.
constexpr unsigned printer_doze_ms = 5;
// While the printer dozes, a writer wakes it once this much is queued.
constexpr int printer_wake_bytes = qel_prt_buflen / 4;
// Threads waiting for the ring to drain, under qel_prt_mtx; the printer
// broadcasts on drained_cv when it has emptied the ring.
int flush_waiters;
qel_cv_t drained_cv;

// Fields that are read without the printer's lock (as a hint to wait) are
// accessed atomically; everything else about the ring is under qel_prt_mtx.
template <typename T>
inline T load(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

template <typename T>
inline void store(T &v, T value) {
    __atomic_store_n(&v, value, __ATOMIC_RELAXED);
}

inline bool async_on() {
    return load(qel_prt_async) != 0;
}

// The prefix of the last print of this thread, with its centiseconds. The
// date text changes once a second, so a print within the same second, zone,
// thread and thread name only copies the text and sets the two digits.
struct prefix_cache {
    time_t sec = -1;
    unsigned tz_gen = 0;
    int tid = 0;
    const char *name_ptr = nullptr;
    char name[64] = {};
    char text[prefix_size] = {};
    size_t len = 0;
    size_t centi_at = 0;  // offset of the "." before the centiseconds
};

thread_local prefix_cache t_prefix;

// The original rules of the prefix, without a cache; the whole prefix, the
// prefix without its centiseconds, or nothing.
int build_prefix(char *buf, size_t sz, const struct timeval &tv);

inline bool same_name(const prefix_cache &c, const char *name) {
    if (name != c.name_ptr) return false;
    return !name || strcmp(name, c.name) == 0;
}

void set_centis(char *at, const struct timeval &tv) {
    long centi = tv.tv_usec / 10000;
    if (centi > 99) centi = 99;
    at[0] = '.';
    at[1] = (char)('0' + centi / 10);
    at[2] = (char)('0' + centi % 10);
}

// When prefix and format fit together, joins the format behind the prefix
// in `buf` so that both reach the stream in one call. Returns the prefix
// still to be written on its own, or null.
const char *join_prefix(char *buf, int plen, const char *&format) {
    if (plen <= 0) return nullptr;
    size_t flen = strlen(format);
    if ((size_t)plen + flen <= prefix_size - 1) {
        memcpy(buf + plen, format, flen + 1);
        format = buf;
        return nullptr;
    }
    return buf;
}

int make_prefix(char *buf) {
    int plen = fmt_centi_sec_date_time(buf, prefix_size);
    return plen > 0 ? plen : 0;
}

// Under qel_prt_mtx, after a message was queued: whether the printer must be
// woken for it.
inline bool printer_needs_wake() {
    if (printer == printer_state::sleeping ||
        (printer == printer_state::dozing && qel_prt_writelen >= printer_wake_bytes)) {
        printer = printer_state::woken;
        return true;
    }
    return false;
}

inline void queued(char *wr, int n) {
    store(qel_prt_bufwrite, wr + n - 1);
    qel_prt_writelen += n - 1;
    bool wake = printer_needs_wake();
    qel_mutex_exit(&qel_prt_mtx);
    if (wake) qel_cv_signal(&qel_prt_cv);
}

// Formats straight into the ring, behind `prefix`, when a message of any
// size fits at the write position without wrapping; the result is what
// copying the message formatted aside would give. Returns false, with
// nothing queued and the lock still held, when there is not that much room.
bool queue_in_place(const char *prefix, size_t plen, const char *format, va_list ap) {
    char *wr = qel_prt_bufwrite;
    char *rd = qel_prt_bufread;
    long room = rd > wr ? rd - wr : qel_prt_bufmax - wr;
    if (room < message_size) return false;
    memcpy(wr, prefix, plen);
    va_list aq;
    va_copy(aq, ap);
    int r = vsnprintf(wr + plen, message_size - plen, format, aq);
    va_end(aq);
    int n;
    if (r < 0) {
        wr[0] = 0;
        n = 1;
    } else {
        n = r + plen >= message_size ? message_size : r + (int)plen + 1;
    }
    queued(wr, n);
    return true;
}

void print_sync(const char *prefix, const char *format, va_list ap) {
    if (prefix) fputs(prefix, stdout);
    vprintf(format, ap);
    fflush(stdout);
}

bool tz_is_fresh(time_t now) {
    time_t last = load(tz_last_refresh);
    return last <= now && now - last <= 59 && last != 0;
}

// The stack walk follows saved frame pointers only within the 16 KiB block
// that holds the first frame, and only outwards (to higher addresses).
constexpr qel_uintptr stack_block_mask = ~(qel_uintptr)(16 * 1024 - 1);

struct frame_walk {
    void **fp;
    qel_uintptr block;

    explicit frame_walk(void *start) : fp(static_cast<void **>(start)), block((qel_uintptr)start & stack_block_mask) {}
    bool valid() const { return fp && ((qel_uintptr)fp & stack_block_mask) == block; }
    void *return_address() const { return fp[1]; }
    void next() {
        void **up = static_cast<void **>(fp[0]);
        fp = up > fp ? up : nullptr;
    }
};

int build_prefix(char *buf, size_t sz, const struct timeval &tv) {
    buf[0] = 0;
    time_t secs = tv.tv_sec;
    struct tm tm;
    if (!localtime_r(&secs, &tm)) return 0;
    size_t len = strftime(buf, sz, qel_dtformat, &tm);
    if (len == 0 || sz - len < 5) {
        buf[0] = 0;
        return 0;
    }
    int r = snprintf(buf + len, sz - len, " {%d} ", qel_gettid());
    if (r < 0 || (size_t)r >= sz - len) {
        buf[0] = 0;
        return 0;
    }
    len += (size_t)r;
    const char *name = static_cast<const char *>(pthread_getspecific(thread_name_key));
    if (name) {
        r = snprintf(buf + len, sz - len, "{%-19s } ", name);
        if (r < 0 || (size_t)r >= sz - len) {
            buf[0] = 0;
            return 0;
        }
        len += (size_t)r;
    }
    if (sz - len >= 4) {
        char *p = strchr(buf, ' ');
        if (!p) {
            buf[0] = 0;
            return 0;
        }
        p++;
        while (isdigit((unsigned char)*p) || *p == ':') p++;
        memmove(p + 3, p, len - (size_t)(p - buf) + 1);
        set_centis(p, tv);
        len += 3;
    }
    return (int)len;
}

}  // namespace

extern "C" {

// ---- Timestamp prefix and time zone ----------------------------------------

int fmt_centi_sec_date_time(char *buf, size_t sz) {
    if (sz == 0) return 0;
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        tv.tv_sec = time(nullptr);
        tv.tv_usec = 0;
    }
    prefix_cache &c = t_prefix;
    const char *name = static_cast<const char *>(pthread_getspecific(thread_name_key));
    int tid = qel_gettid();
    unsigned tz_gen = load(tz_generation);
    if (tv.tv_sec != c.sec || tz_gen != c.tz_gen || tid != c.tid || !same_name(c, name)) {
        c.sec = -1;
        int len = build_prefix(c.text, sizeof c.text, tv);
        const char *dot = len > 0 ? strchr(c.text, '.') : nullptr;
        // A cache entry needs the whole prefix, centiseconds included.
        if (!dot || (name && strlen(name) >= sizeof c.name)) return build_prefix(buf, sz, tv);
        c.len = (size_t)len;
        c.centi_at = (size_t)(dot - c.text);
        c.sec = tv.tv_sec;
        c.tz_gen = tz_gen;
        c.tid = tid;
        c.name_ptr = name;
        if (name) strcpy(c.name, name);
    }
    if (sz < c.len + 1) return build_prefix(buf, sz, tv);
    memcpy(buf, c.text, c.len + 1);
    set_centis(buf + c.centi_at, tv);
    return (int)c.len;
}

void qel_init_tz_mutex(void) {
    qel_mutex_init(&update_tz_mtx);
}

void update_tz(void) {
    time_t now = time(nullptr);
    if (tz_is_fresh(now)) return;
    qel_mutex_enter(&update_tz_mtx);
    if (tz_is_fresh(now)) {
        qel_mutex_exit(&update_tz_mtx);
        return;
    }
    store(tz_last_refresh, now);

    char link[1024];
    const char *zone = "UTC";
    ssize_t n = readlink("/etc/localtime", link, sizeof link - 1);
    if (n > 0) {
        link[n] = 0;
        const char *at = strstr(link, "zoneinfo/");
        if (at) zone = at + strlen("zoneinfo/");
    }
    if (*zone) {
        size_t size = strlen("TZ=") + strlen(zone) + 1;
        char *env = static_cast<char *>(malloc(size));
        if (env) {
            snprintf(env, size, "TZ=%s", zone);
            putenv(env);
            tzset();
            __atomic_add_fetch(&tz_generation, 1, __ATOMIC_RELAXED);
            free(tz_string);
            tz_string = env;
        }
    }
    qel_mutex_exit(&update_tz_mtx);
}

// ---- Printing --------------------------------------------------------------

void qel_vprint(const char *format, va_list ap) {
    char buf[prefix_size];
    int plen = 0;
    if (qel_print_use_timestamp) {
        update_tz();
        plen = make_prefix(buf);
    }
    if (async_on()) {
        // The prefix is copied as it stands unless it would pass through
        // the formatter (a thread name with "%" in it).
        if (plen > 0 && (size_t)plen + strlen(format) <= prefix_size - 1 && !memchr(buf, '%', (size_t)plen)) {
            qel_mutex_enter(&qel_prt_mtx);
            if (queue_in_place(buf, (size_t)plen, format, ap)) return;
            qel_mutex_exit(&qel_prt_mtx);
        }
        const char *prefix = join_prefix(buf, plen, format);
        if (prefix) qel_print_async("%s", prefix);
        qel_print_async_va(format, ap);
    } else {
        const char *prefix = join_prefix(buf, plen, format);
        print_sync(prefix, format, ap);
    }
}

void qel_print(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    qel_vprint(format, ap);
    va_end(ap);
}

void qel_print_no_evt(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    qel_vprint(format, ap);
    va_end(ap);
}

void qel_cprint_va(const char *format, va_list ap) {
    if (async_on())
        qel_print_async_va(format, ap);
    else
        vprintf(format, ap);
}

void qel_cprint(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    qel_cprint_va(format, ap);
    va_end(ap);
}

void qel_print_online(const char *format, ...) {
    char buf[prefix_size];
    update_tz();
    const char *prefix = join_prefix(buf, make_prefix(buf), format);
    va_list ap;
    va_start(ap, format);
    print_sync(prefix, format, ap);
    va_end(ap);
}

void qel_print_debug(sysmgr_debug_prints_t category, const char *format, ...) {
    if ((unsigned)category >= QEL_DEBUG_PRINTS_COUNT || !sysmgr_debug_prints_table[category].dbg_print_on) return;
    va_list ap;
    va_start(ap, format);
    qel_vprint(format, ap);
    va_end(ap);
}

int qel_delay_print(qel_u32 *lst_prt_time, qel_u32 delay_sec, const char *fmt, ...) {
    qel_u32 now = (qel_u32)time(nullptr);
    if (*lst_prt_time != 0 && now - *lst_prt_time <= delay_sec) return 0;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    *lst_prt_time = now;
    return 1;
}

void qel_print_to_log(qel_logbuf_t *l, const char *fmt, ...) {
    enum { entry_max = 512 };
    qel_mutex_enter(&l->lock);
    long room = (long)(l->start + l->len - l->end) - 1;
    char *at = l->end;
    if (room < entry_max) {
        l->rollover_cnt++;
        at = l->start;
    }
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(at, entry_max, fmt, ap);
    va_end(ap);
    if (r < 0) {
        *at = 0;
        r = 0;
    }
    l->end = at + (r < entry_max - 1 ? r : entry_max - 1);
    qel_mutex_exit(&l->lock);
}

// ---- Asynchronous printer --------------------------------------------------

void qel_wait_for_async_prt_flush(qel_u64 usecs_max) {
    if (!async_on() || load(qel_prt_bufread) == load(qel_prt_bufwrite)) return;
    qel_u64 start = qel_get_time_in_usec();
    if (qel_mutex_owned(&qel_prt_mtx)) {
        // The printer cannot take up anything while the caller holds its
        // lock: only the time limit ends this wait.
        while (load(qel_prt_bufread) != load(qel_prt_bufwrite) && qel_get_time_in_usec() - start <= usecs_max)
            qel_milli_sleep(10);
        return;
    }
    // The printer announces an empty ring to those waiting for it, so the
    // wait ends as soon as the ring has drained; the slices bound it.
    qel_mutex_enter(&qel_prt_mtx);
    flush_waiters++;
    bool wake = printer == printer_state::dozing || printer == printer_state::sleeping;
    if (wake) printer = printer_state::woken;
    while (qel_prt_bufread != qel_prt_bufwrite) {
        if (wake) {
            qel_cv_signal(&qel_prt_cv);
            wake = false;
        }
        qel_u64 spent = qel_get_time_in_usec() - start;
        if (spent > usecs_max) break;
        qel_u64 left_ms = (usecs_max - spent + 999) / 1000;
        qel_milli_cv_wait(&drained_cv, &qel_prt_mtx, (unsigned)(left_ms < 10 ? left_ms : 10));
    }
    flush_waiters--;
    qel_mutex_exit(&qel_prt_mtx);
}

namespace {

// Ordinary standard-library output that is still buffered goes out before
// the printer's own write, so that the two keep their order.
void flush_buffered_stdout() {
    if (__fpending(stdout) != 0) fflush(stdout);
}

void write_all(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        len -= (size_t)n;
    }
}

}  // namespace

void qel_print_async_va(const char *format, va_list ap) {
    qel_mutex_enter(&qel_prt_mtx);
    if (queue_in_place("", 0, format, ap)) return;
    qel_mutex_exit(&qel_prt_mtx);

    char msg[message_size];
    int r = vsnprintf(msg, sizeof msg, format, ap);
    int n;
    if (r < 0) {
        msg[0] = 0;
        n = 1;
    } else {
        n = r >= message_size ? message_size : r + 1;
    }

    bool retry_used = false;
    qel_mutex_enter(&qel_prt_mtx);
    for (;;) {
        char *rd = qel_prt_bufread;
        char *wr = qel_prt_bufwrite;
        long room;
        if (rd > wr) {
            room = rd - wr;
        } else {
            room = qel_prt_bufmax - wr;
            if (room < n) {
                room = rd - qel_prt_buf;
                if (room >= n) {
                    // Wrap: the terminator at the old write position ends
                    // the text still to be printed there.
                    wr = qel_prt_buf;
                    store(qel_prt_bufwrite, wr);
                }
            }
        }
        if (room >= n) {
            memcpy(wr, msg, (size_t)n);
            queued(wr, n);
            return;
        }
        if (qel_prt_dropped == 0 && !retry_used) {
            retry_used = true;
            qel_u64 allowance = qel_prt_ticks_maxwait;
            if (qel_prt_ticks_start != 0) {
                qel_u64 busy = qel_cputicks_to_usec(qel_cputicks() - qel_prt_ticks_start);
                allowance = busy < qel_prt_ticks_maxwait ? qel_prt_ticks_maxwait - busy : 0;
            }
            if (allowance != 0) {
                qel_prt_waitcnt++;
                bool wake = printer_needs_wake();
                qel_mutex_exit(&qel_prt_mtx);
                if (wake) qel_cv_signal(&qel_prt_cv);
                qel_wait_for_async_prt_flush(allowance);
                qel_mutex_enter(&qel_prt_mtx);
                continue;
            }
        }
        qel_prt_dropped++;
        qel_prt_dropped_total++;
        qel_mutex_exit(&qel_prt_mtx);
        return;
    }
}

void qel_print_async(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    qel_print_async_va(format, ap);
    va_end(ap);
}

int qel_async_printer(void * /*arg*/) {
    qel_mutex_enter(&qel_prt_mtx);
    for (;;) {
        // Once caught up, let messages gather for a moment before sleeping
        // until a writer wakes the printer.
        if (qel_prt_bufread == qel_prt_bufwrite) {
            printer = printer_state::dozing;
            qel_milli_cv_wait(&qel_prt_cv, &qel_prt_mtx, printer_doze_ms);
            while (qel_prt_bufread == qel_prt_bufwrite) {
                printer = printer_state::sleeping;
                qel_cv_wait(&qel_prt_cv, &qel_prt_mtx);
            }
        }
        printer = printer_state::writing;

        char *batch = qel_prt_bufread;
        size_t batch_len;
        char *next_read;
        if (qel_prt_bufread < qel_prt_bufwrite) {
            batch_len = (size_t)(qel_prt_bufwrite - batch);
            // Writers continue behind the batch's terminator. They go back
            // to the start of the ring only when the batch does not begin
            // there: otherwise they would overwrite it while it is written.
            char *resume = qel_prt_bufwrite + 1;
            if (resume >= qel_prt_bufmax && batch != qel_prt_buf) resume = qel_prt_buf;
            store(qel_prt_bufwrite, resume);
            *resume = 0;
            next_read = resume;
        } else {
            batch_len = strlen(batch);
            next_read = qel_prt_buf;
        }
        int dropped = qel_prt_dropped;
        qel_prt_dropped = 0;
        if (qel_prt_writelen > qel_prt_writelen_max) qel_prt_writelen_max = qel_prt_writelen;
        qel_prt_writelen = 0;
        qel_u64 start = qel_cputicks();
        qel_prt_ticks_start = start;
        qel_mutex_exit(&qel_prt_mtx);

        // The whole batch leaves in one write, past the stream's buffer.
        flush_buffered_stdout();
        write_all(STDOUT_FILENO, batch, batch_len);
        if (dropped) qel_print_online("Dropped %d messages.\n", dropped);
        flush_buffered_stdout();
        qel_u64 took = qel_cputicks() - start;
        if (took > load(qel_prt_ticks_wrmax)) store(qel_prt_ticks_wrmax, took);

        qel_mutex_enter(&qel_prt_mtx);
        qel_prt_ticks_start = 0;
        store(qel_prt_bufread, next_read);
        if (flush_waiters > 0 && next_read == qel_prt_bufwrite) qel_cv_broadcast(&drained_cv);
    }
}

void qel_setup_async_printing(int break_lock) {
    if (break_lock) {
        store(qel_prt_async, 0);
        if (qel_prt_buf) {
            qel_free(qel_prt_buf, qel_prt_buflen + 1);
            qel_prt_buf = nullptr;
        }
    }
    QEL_ASSERT(qel_prt_async == 0);

    qel_cputicks_to_usec(0);  // measure the tick rate before any writer needs it
    qel_thread_handle_t tid = 0;
    qel_prt_buf = static_cast<char *>(qel_alloc(qel_prt_buflen + 1, 1, 0));
    if (qel_prt_buf) {
        qel_prt_buf[qel_prt_buflen] = 0;
        qel_prt_buf[0] = 0;
        qel_mutex_init(&qel_prt_mtx);
        qel_cv_init(&qel_prt_cv);
        qel_cv_init(&drained_cv);
        flush_waiters = 0;
        printer = printer_state::writing;
        qel_prt_bufmax = qel_prt_buf + qel_prt_buflen - 1;
        store(qel_prt_bufread, qel_prt_buf);
        store(qel_prt_bufwrite, qel_prt_buf);
        tid = qel_thread_create_custom_stack(qel_async_printer, nullptr, 1048576);
    }
    QEL_ASSERT(qel_valid_thread_id(tid));
    store(qel_prt_async, 1);
}

// ---- Panic and exit --------------------------------------------------------

void qel_init_panic(int wantcore) {
    qel_panic_wantcore = wantcore;
    qel_mutex_init(&qel_panic_mtx);
    qel_cv_init(&qel_panic_cv);
}

int qel_show_panic(void) {
    return qel_panic_wantcore;
}

namespace {

// The panic report must leave the process before it aborts, also when
// standard output is a file or a pipe and so fully buffered. But a panic
// never waits on a stuck stream: with the printer running, what is still
// buffered is flushed only when the printer has drained its ring (so the
// sink takes data), and the stream's lock is waited for only until
// `deadline` (another thread may hold it inside a write that never ends).
// Output that cannot leave is dropped, so that nothing flushes it on the
// way out either.
void flush_for_panic(qel_u64 deadline) {
    bool stuck = async_on() && load(qel_prt_bufread) != load(qel_prt_bufwrite);
    while (ftrylockfile(stdout) != 0) {
        if (stuck || qel_get_time_in_usec() >= deadline) return;
        qel_milli_sleep(1);
    }
    if (stuck)
        __fpurge(stdout);
    else
        fflush_unlocked(stdout);
    funlockfile(stdout);
}

}  // namespace

void qel_panic(const char *fmt, ...) {
    qel_u64 start = qel_get_time_in_usec();
    // A panic inside the printer's critical section would block on its own
    // print: print directly instead.
    if (qel_mutex_owned(&qel_prt_mtx)) store(qel_prt_async, 0);

    qel_cprint("PANIC [pid: %ld, thread: %ld]: ", (long)qel_getpid(), (long)qel_gettid());
    va_list ap;
    va_start(ap, fmt);
    qel_cprint_va(fmt, ap);
    va_end(ap);
    qel_cprint("\n");

    // The whole panic waits for the printer at most qel_prt_ticks_maxwait,
    // the waits of its own prints included.
    qel_u64 deadline = start + qel_prt_ticks_maxwait;
    qel_u64 now = qel_get_time_in_usec();
    if (now < deadline) qel_wait_for_async_prt_flush(deadline - now);
    flush_for_panic(deadline);

    qel_mutex_enter(&qel_panic_mtx);
    __atomic_add_fetch(&panic_count, 1, __ATOMIC_RELAXED);
    if (qel_panic_wantcore) abort();
    for (;;) qel_cv_wait(&qel_panic_cv, &qel_panic_mtx);
}

void qel_death(const char *text, ...) {
    if (text) {
        fputs("\nERROR :\t", stdout);
        va_list ap;
        va_start(ap, text);
        vprintf(text, ap);
        va_end(ap);
        fputs("\n", stdout);
        fflush(stdout);
    }
    exit(-1);
}

void stop_me(void) {
    exit(-1);
}

const char *qel_source_unit(const char *file) {
    static thread_local char unit[256];
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    size_t len = strcspn(base, ".");
    if (len >= sizeof unit) len = sizeof unit - 1;
    memcpy(unit, base, len);
    unit[len] = 0;
    return unit;
}

// ---- Call stacks -----------------------------------------------------------

__attribute__((noinline)) void *qel_get_caller(void) {
    frame_walk w(__builtin_frame_address(0));
    for (int level = 0; level < 1 && w.valid(); level++) w.next();
    return w.valid() ? w.return_address() : nullptr;
}

__attribute__((noinline)) void *qel_get_callern(int n) {
    if (n < 1) return nullptr;
    frame_walk w(__builtin_frame_address(0));
    for (int level = 1; level < n && w.valid(); level++) w.next();
    return w.valid() ? w.return_address() : nullptr;
}

__attribute__((noinline)) void qel_pcstk(int n, void **pcstk) {
    QEL_ASSERT(n >= 1);
    frame_walk w(__builtin_frame_address(0));
    for (int i = 0; i < n; i++) {
        if (w.valid()) {
            pcstk[i] = w.return_address();
            w.next();
        } else {
            pcstk[i] = nullptr;
        }
    }
}

void qel_getstack(char *buffer, int max_size, const char *sep, int start_stacknum) {
    enum { depth = 20 };
    if (max_size <= 0) return;
    buffer[0] = 0;
    void *pcs[depth];
    qel_pcstk(depth, pcs);
    size_t used = 0;
    for (int i = start_stacknum < 0 ? 0 : start_stacknum; i < depth; i++) {
        if (!pcs[i]) continue;
        Dl_info info;
        if (!dladdr(pcs[i], &info)) {
            qel_print("qel_getstack: invalid address %p\n", pcs[i]);
            break;
        }
        size_t room = (size_t)max_size - used;
        int r = info.dli_sname ? snprintf(buffer + used, room, "%s%s", info.dli_sname, sep)
                               : snprintf(buffer + used, room, "%p%s", pcs[i], sep);
        if (r < 0 || (size_t)r >= room) break;
        used += (size_t)r;
    }
    buffer[max_size - 1] = 0;
}

void qel_printstack_str(const char *prefix) {
    char buffer[1024];
    qel_getstack(buffer, 1023, ":", 1);
    qel_print("%s%s\n", prefix, buffer);
}

void qel_printstack(void) {
    qel_printstack_str("");
}

// Symbol lookup needs the management client library; these stand in for it.
__attribute__((weak)) int qel_get_ksymbol(char * /*name*/, int /*len*/, unsigned long /*value*/) {
    qel_print("link with cli-lib for ksymbol.\n");
    return 0;
}

__attribute__((weak)) void qel_print_symbol(unsigned long /*value*/) {
    qel_print("link with cli-lib for ksymbol.\n");
}

// ---- Start-up --------------------------------------------------------------

__attribute__((constructor(101))) void osdep_init(void) {
    pthread_key_create(&thread_name_key, free);
    qel_rw_ct_init();
}

}  // extern "C"
