/* The live-patch framework, compiled into every patch module together with
 * the patch's tables and replacement code. QEL_PATCH_ID is the module name;
 * it names the three entry points and shows in every message. */
#include <string.h>

#include "kmodule.h"
#include "kpatch.h"

#ifndef QEL_PATCH_ID
#error "QEL_PATCH_ID must name the patch module"
#endif

/* Redirects kernel functions to replacements by writing a jump over their entry, and overwrites
   kernel variables with new contents, both driven by tables. init_module checks the magic number,
   lets qel_update_prepare resolve addresses and allocate save buffers, then calls the install
   entry point, which copies the bytes under stop_machine. Uninstalling runs the rollback the same
   way, from the bytes saved at install. Two flags tie the steps together: qel_update_prepared
   gates installing, and qel_update_patch_installed turns away a repeated install or uninstall. */
MODULE_LICENSE("GPL");
MODULE_INFO(depends, "");
MODULE_INFO(vermagic, "2.6.32 SMP mod_unload ");

/* A redirect is a 5-byte near jump; nine entry bytes are written. */
#define JMP_OPCODE 0xE9
#define ENTRY_BYTES 9

int qel_update_patch_installed;

/* Set once every table entry resolved; install writes nothing otherwise. */
static int qel_update_prepared;

static qel_i64 jump_displacement(const funupd *f)
{
    /* The jump counts from the end of its own five bytes, hence the 5. With the entry at 0x1000
       and the replacement at 0x2000 the result is 0xFFB; with the two swapped it is -0x1005, as
       the unsigned difference wraps and reads back as negative. */
    return (qel_i64)((unsigned long)f->fp - (unsigned long)f->addr - 5);
}

/* 0 when the entry can take the redirect, else the reason it cannot. */
static const char *redirect_refusal(const funupd *f)
{
    unsigned long size = 0, offset = 0;
    qel_i64 disp;

    /* A nonzero offset means the address lies inside a symbol instead of at its start. In a
       function shorter than nine bytes the redirect would run over into whatever follows it. */
    if (!kallsyms_lookup_size_offset((unsigned long)f->addr, &size, &offset) || offset != 0 ||
        size < ENTRY_BYTES)
        return "entry shorter than 9 bytes";
    disp = jump_displacement(f);
    /* The jump takes a signed 32-bit displacement, so a wider value would be cut and land
       elsewhere. */
    if (disp < -2147483648LL || disp > 2147483647LL)
        return "replacement beyond a 32-bit jump";
    return 0;
}

int qel_update_prepare(void)
{
    int i;

    for (i = 0; i < qel_update_fu_count; i++) {
        funupd *f = &qel_update_fu[i];
        unsigned long a = kallsyms_lookup_name(f->name);
        const char *why;

        if (a == 0) {
            printk("patch: %s: failed to resolve function %s()\n", QEL_PATCH_NAME, f->name);
            return 0;
        }
        /* redirect_refusal reads f->addr, so it is set first and cleared again on refusal. */
        f->addr = (qel_u8 *)a;
        why = redirect_refusal(f);
        if (why) {
            f->addr = 0;
            printk("patch: %s: failed to resolve function %s(): %s\n", QEL_PATCH_NAME, f->name, why);
            return 0;
        }
        printk("patch: %s: successfully resolved function %s() at address %p\n", QEL_PATCH_NAME,
               f->name, f->addr);
    }
    for (i = 0; i < qel_update_fn_count; i++)
        printk("patch: %s: newly loaded function %s() at address %p\n", QEL_PATCH_NAME,
               qel_update_fn[i].name, (void *)kallsyms_lookup_name(qel_update_fn[i].name));
    for (i = 0; i < qel_update_du_count; i++) {
        datupd *d = &qel_update_du[i];
        unsigned long a = kallsyms_lookup_name(d->name);

        if (a == 0) {
            printk("patch: %s: failed to resolve variable %s\n", QEL_PATCH_NAME, d->name);
            return 0;
        }
        /* A buffer left from an earlier run is used again. Allocation belongs here because
           GFP_KERNEL may sleep, which is not allowed while do_update has the other CPUs stopped. */
        if (d->size >= 0 && !d->saved)
            d->saved = __kmalloc((size_t)d->size, GFP_KERNEL);
        if (d->size < 0 || !d->saved) {
            printk("patch: %s: failed to resolve variable %s: cannot allocate %d bytes\n",
                   QEL_PATCH_NAME, d->name, d->size);
            return 0;
        }
        d->addr = (qel_u8 *)a;
        printk("patch: %s: successfully resolved variable %s at address %p\n", QEL_PATCH_NAME,
               d->name, d->addr);
    }
    for (i = 0; i < qel_update_dn_count; i++)
        printk("patch: %s: newly loaded variable %s at address %p\n", QEL_PATCH_NAME,
               qel_update_dn[i].name, (void *)kallsyms_lookup_name(qel_update_dn[i].name));
    qel_update_prepared = 1;
    return 1;
}

/* Runs with every other CPU stopped: only copies bytes. */
int qel_update_do_update(void *unused)
{
    int i;

    (void)unused;
    for (i = 0; i < qel_update_fu_count; i++) {
        funupd *f = &qel_update_fu[i];
        qel_i64 disp = jump_displacement(f);

        /* Rollback has no other source for the original bytes, so they are saved before the jump
           goes in. */
        f->opcode = f->addr[0];
        memcpy(&f->saved, f->addr + 1, sizeof f->saved);
        f->addr[0] = JMP_OPCODE;
        /* All eight bytes are written: the low four complete the jump, the upper four are sign
           bytes that land at offsets 5 to 8, behind it. */
        memcpy(f->addr + 1, &disp, sizeof disp);
    }
    for (i = 0; i < qel_update_du_count; i++) {
        datupd *d = &qel_update_du[i];

        memcpy(d->saved, d->addr, (size_t)d->size);
        memcpy(d->addr, d->dp, (size_t)d->size);
    }
    return 1;
}

/* Runs with every other CPU stopped. Puts back what is still ours; an
 * entry or variable that changed since is left as it is. */
int qel_update_do_rollback(void *unused)
{
    int i, ret = 0;

    (void)unused;
    for (i = 0; i < qel_update_fu_count; i++) {
        funupd *f = &qel_update_fu[i];
        qel_i64 disp = jump_displacement(f);

        /* A later redirect of the same function leaves a jump with another displacement, so opcode
           and displacement must both match before the original goes back. */
        if (f->addr[0] == JMP_OPCODE && memcmp(f->addr + 1, &disp, sizeof disp) == 0) {
            f->addr[0] = f->opcode;
            memcpy(f->addr + 1, &f->saved, sizeof f->saved);
        } else {
            /* A mismatch is only reported; the loop goes on and restores the remaining entries. */
            ret = 1;
        }
    }
    for (i = 0; i < qel_update_du_count; i++) {
        datupd *d = &qel_update_du[i];

        if (memcmp(d->addr, d->dp, (size_t)d->size) != 0)
            ret = 1;
        else
            memcpy(d->addr, d->saved, (size_t)d->size);
    }
    return ret;
}

/* stop_machine runs its function on each CPU in the mask, so the mask names just one. A second run
   of do_update would save the jump itself as the original bytes. */
static void this_cpu_only(struct cpumask *mask)
{
    cpumask_clear(mask);
    cpumask_set_cpu((unsigned int)smp_processor_id(), mask);
}

int QEL_KP_CAT(qel_update_installed_, QEL_PATCH_ID)(void)
{
    if (qel_update_patch_installed)
        printk("patch: %s is currently installed\n", QEL_PATCH_NAME);
    else
        printk("patch: %s is currently uninstalled\n", QEL_PATCH_NAME);
    return qel_update_patch_installed;
}

int QEL_KP_CAT(qel_update_install_, QEL_PATCH_ID)(void)
{
    struct cpumask mask;

    if (qel_update_patch_installed) {
        printk("patch: %s is already installed\n", QEL_PATCH_NAME);
        return 1;
    }
    /* Still reachable after a failed prepare, because init_module then returns 0 and the module
       stays loaded. */
    if (!qel_update_prepared) {
        printk("patch: %s cannot be installed: preparation failed\n", QEL_PATCH_NAME);
        return -1;
    }
    this_cpu_only(&mask);
    stop_machine(qel_update_do_update, 0, &mask);
    printk("patch: %s has been successfully installed\n", QEL_PATCH_NAME);
    qel_update_patch_installed = 1;
    return 0;
}

int QEL_KP_CAT(qel_update_uninstall_, QEL_PATCH_ID)(void)
{
    struct cpumask mask;

    if (!qel_update_patch_installed) {
        printk("patch: %s is already uninstalled\n", QEL_PATCH_NAME);
        return 1;
    }
    this_cpu_only(&mask);
    if (stop_machine(qel_update_do_rollback, 0, &mask)) {
        printk("patch: %s has been partially uninstalled\n", QEL_PATCH_NAME);
        printk("patch: %s might have been patched afterwards\n", QEL_PATCH_NAME);
    } else {
        printk("patch: %s has been successfully uninstalled\n", QEL_PATCH_NAME);
    }
    qel_update_patch_installed = 0;
    return 0;
}

int init_module(void)
{
    extern int __QEL_PATCH_MAGIC;

    if (__QEL_PATCH_MAGIC != 1) {
        printk("patch: %s: mismatching QEL_PATCH_MAGIC\n", QEL_PATCH_NAME);
        return -1;
    }
    if (!qel_update_prepare())
        return 0;
    QEL_KP_CAT(qel_update_install_, QEL_PATCH_ID)();
    return 0;
}
