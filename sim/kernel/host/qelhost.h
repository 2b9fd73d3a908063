/* The simulated node's storage kernel module (the host of live patches):
 * the busy loop its threads run. */
#ifndef QELHOST_H
#define QELHOST_H

#ifdef __cplusplus
extern "C" {
#endif

/* One function checked on every pass: its result must be one of two. */
struct qelhost_probe {
    long (*fn)(void);
    long old_value;
    long new_value;
    unsigned long bad;      /* results that were neither */
    long last_bad;
};

struct qelhost_spin {
    int stop;                       /* set to end the loop */
    unsigned long passes;
    struct qelhost_probe *probes;   /* null: run the host's own work */
    int nprobes;
};

/* Runs until s->stop is set. */
void qelhost_spin(struct qelhost_spin *s);

/* One round of the host's own work; its result mixes every answer. */
long qelhost_work_once(void);

#ifdef __cplusplus
}
#endif

#endif
