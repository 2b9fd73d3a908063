/* Kernel build of the runtime services the storage kernel module offers its
 * code and its live patches beyond the portable runtime: the soft clock, the
 * processor yield, trace points, timing statistics and a few switches. */
#ifndef QEL_KRT_H
#define QEL_KRT_H

#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The soft clock: one tick per millisecond. */
qel_u64 qel_sftick(void);
qel_u64 qel_ms_to_sftick(qel_u64 ms);

/* Gives the processor to other work. */
void qel_yield_cpu(void);

/* Writes trace point `point` about `obj` with six values, into the trace log. */
void impl_qel_log(int point, const void *obj, qel_u64 a1, qel_u64 a2, qel_u64 a3, qel_u64 a4, qel_u64 a5, qel_u64 a6);
/* Trace points are written at this level or above it (0 writes every one). */
extern int qel_log_level;

/* Adds the time since start_tsc to timing statistic `id`. */
void tsc_stat(int id, qel_u64 start_tsc);
/* Set while timing statistics are collected. */
extern int xtsc_running;

/* Non-zero on a development system. */
extern int qel_dev_env;

#ifdef __cplusplus
}
#endif

#endif
