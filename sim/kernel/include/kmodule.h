/* Kernel services available to a loadable module: symbol lookup, the
 * stopped-machine call, console messages, allocation and the CPU number. */
#ifndef QEL_KMODULE_H
#define QEL_KMODULE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ordinary sleeping allocation. */
#define GFP_KERNEL 0xD0u

#define NR_CPUS 64
#define QEL_CPUMASK_WORDS (NR_CPUS / (8 * sizeof(unsigned long)))

struct cpumask {
    unsigned long bits[QEL_CPUMASK_WORDS];
};

static inline void cpumask_clear(struct cpumask *m)
{
    for (size_t i = 0; i < QEL_CPUMASK_WORDS; i++)
        m->bits[i] = 0;
}

static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *m)
{
    m->bits[cpu / (8 * sizeof(unsigned long))] |= 1UL << (cpu % (8 * sizeof(unsigned long)));
}

static inline int cpumask_test_cpu(unsigned int cpu, const struct cpumask *m)
{
    return (m->bits[cpu / (8 * sizeof(unsigned long))] >> (cpu % (8 * sizeof(unsigned long)))) & 1;
}

/* Address of a symbol of the host or of a loaded module, 0 when unknown.
 * Local symbols are included, under their symbol-table names. */
unsigned long kallsyms_lookup_name(const char *name);

/* Size of the symbol that contains addr and addr's offset into it; 0 when
 * no symbol contains addr. */
int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
                                unsigned long *offset);

/* Runs fn(data) once, in the caller, while every other thread is held. */
int stop_machine(int (*fn)(void *), void *data, const struct cpumask *cpus);

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void *__kmalloc(size_t size, unsigned int flags);
void kfree(const void *p);

int raw_smp_processor_id(void);
#define smp_processor_id() raw_smp_processor_id()

/* Module information, read by the loader before the module is mapped. */
#define QEL_MODINFO_CAT2(a, b) a##b
#define QEL_MODINFO_CAT(a, b) QEL_MODINFO_CAT2(a, b)
#define MODULE_INFO(tag, info)                                               \
    static const char QEL_MODINFO_CAT(__mod_##tag, __LINE__)[]               \
        __attribute__((section(".modinfo"), used, aligned(1))) = #tag "=" info
#define MODULE_LICENSE(l) MODULE_INFO(license, l)

#ifdef __cplusplus
}
#endif

#endif
