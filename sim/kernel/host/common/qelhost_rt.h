/* The simulated storage kernel module's own machinery, shared by every host
 * release: entry markers, recording stubs with scripted results, the call
 * log, the tracked allocator's books, injection points and the driver
 * output. Every function here is a host symbol, so `qelsim livepatch` can
 * call it by name. */
#ifndef QELHOST_RT_H
#define QELHOST_RT_H

#include "qel_krt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A host entry: kept out of line and reached through its symbol, so a
 * redirect of it takes effect for every caller. */
#define HOST_FN __attribute__((noipa))

/* ---- Call log ------------------------------------------------------------ */

/* Appends one line to the call log. Its key is the text up to the first
 * '(' or blank. */
void qelhost_logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The first statement of a function's pre-patch body. */
#define HOST_OLD(name) qelhost_logf("old:%s", name)

/* Prints every line of the log as "call: LINE", oldest first, and clears it;
 * returns the number printed. */
long qelhost_calls(void);
/* Lines logged under `key` since the start or the last reset. */
long qelhost_called(const char *key);
/* Clears the log and the counts. */
long qelhost_calls_reset(void);

/* ---- Recording stubs ----------------------------------------------------- */

/* Logs NAME(args) and returns the next value of NAME's script (0 when it
 * has none). At most 8 arguments are logged. */
long qelhost_stub_call(const char *name, int nargs, const long *args);

/* Sets NAME's script: C integers separated by commas or blanks, returned in
 * order, the last one repeating. 0, or -1 for a value that is not one. */
int qelhost_script(const char *name, const char *values);

/* HOST_STUB(type, name, (params), args...): defines the host function
 * `type name params` that logs its arguments (each cast to long) and
 * returns the script's next value. HOST_STUB_VOID(name, (params), args...)
 * for one without a result. At most 8 arguments. */
#define HOST_STUB(type, name, params, ...)                                                  \
    HOST_FN type name params {                                                              \
        const long qelhost_a_[] = {0 QELHOST_LONGS_(__VA_ARGS__)};                          \
        return (type)qelhost_stub_call(#name, QELHOST_NARGS_(__VA_ARGS__), qelhost_a_ + 1); \
    }
#define HOST_STUB_VOID(name, params, ...)                                            \
    HOST_FN void name params {                                                       \
        const long qelhost_a_[] = {0 QELHOST_LONGS_(__VA_ARGS__)};                   \
        (void)qelhost_stub_call(#name, QELHOST_NARGS_(__VA_ARGS__), qelhost_a_ + 1); \
    }

#define QELHOST_NARGS_(...) QELHOST_NTH_(0, ##__VA_ARGS__, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define QELHOST_NTH_(_0, _1, _2, _3, _4, _5, _6, _7, _8, n, ...) n
#define QELHOST_CAT_(a, b) QELHOST_CAT2_(a, b)
#define QELHOST_CAT2_(a, b) a##b
#define QELHOST_LONGS_(...) QELHOST_CAT_(QELHOST_L, QELHOST_NARGS_(__VA_ARGS__))(__VA_ARGS__)
#define QELHOST_L0()
#define QELHOST_L1(a) , (long)(a)
#define QELHOST_L2(a, b) QELHOST_L1(a) QELHOST_L1(b)
#define QELHOST_L3(a, b, c) QELHOST_L2(a, b) QELHOST_L1(c)
#define QELHOST_L4(a, b, c, d) QELHOST_L3(a, b, c) QELHOST_L1(d)
#define QELHOST_L5(a, b, c, d, e) QELHOST_L4(a, b, c, d) QELHOST_L1(e)
#define QELHOST_L6(a, b, c, d, e, f) QELHOST_L5(a, b, c, d, e) QELHOST_L1(f)
#define QELHOST_L7(a, b, c, d, e, f, g) QELHOST_L6(a, b, c, d, e, f) QELHOST_L1(g)
#define QELHOST_L8(a, b, c, d, e, f, g, h) QELHOST_L7(a, b, c, d, e, f, g) QELHOST_L1(h)

/* ---- Tracked allocator --------------------------------------------------- */

/* Prints the live blocks: size 0 gives "allocs: live N" and then
 * "allocs: size S: N" per size, smallest first; a size gives its one line.
 * Returns the number printed in the first line. */
long qelhost_allocs(long size);
/* Of the next allocations of `size` bytes (0: of any size), lets `skip`
 * pass and then fails `count`. */
long qelhost_alloc_fail(long size, long skip, long count);

/* ---- Clock and processor ------------------------------------------------- */

/* Milliseconds added to the soft clock. */
extern long qelhost_tick_offset;
/* Moves the soft clock on by ms; returns the new tick. */
long qelhost_clock_advance(long ms);
/* Yields made by threads started on the function named `start` (null or
 * empty: by every thread, the ones not started by the host included). */
long qelhost_yields(const char *start);

/* ---- Injection points ---------------------------------------------------- */

#define QELHOST_INJ_POINTS 512
#define QELHOST_INJ_LOG 0     /* logs "inj(P)" */
#define QELHOST_INJ_SET_INT 1 /* *(int *)context = value, and logs "inj(P)" */

/* Arms `point` with an action; recurring ones fire on every pass. 0 on
 * success. */
long qelhost_inj_arm(long point, long action, long value, long recurring);
/* Removes every armed injection; returns 0. */
long qelhost_inj_clear(void);

/* ---- Driver output ------------------------------------------------------- */

/* Prints one line (a newline is added when missing) in a single write. */
void qelhost_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
