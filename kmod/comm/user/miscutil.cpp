// The library's diagnostics switch and small helpers shared by its units.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ipcutil.h"
#include "qel_osdep.h"

extern "C" {

int log_message_level = 3;
int log_mod_init = 0;
qel_mutex_t log_error_lock;

void log_message_init(void) {
    if (log_mod_init) return;
    qel_mutex_init(&log_error_lock);
    log_mod_init = 1;
}

void log_message(int level, const char *f, ...) {
    QEL_ASSERT(log_mod_init == 1);
    if (level > log_message_level) return;
    va_list ap;
    va_start(ap, f);
    qel_mutex_enter(&log_error_lock);
    qel_vprint(f, ap);
    qel_mutex_exit(&log_error_lock);
    va_end(ap);
}

char *node_mask_to_str(qel_u32 node_mask, char *buffer) {
    char *at = buffer;
    *at = '\0';
    if (node_mask == 0) {
        strcpy(buffer, "(none)");
        return buffer;
    }
    for (int n = 0; n < 32; n++) {
        if (!(node_mask & (1u << n))) continue;
        at += sprintf(at, at == buffer ? "%d" : ", %d", n);
    }
    return buffer;
}

void *malloc_or_die(size_t len) {
    void *m = malloc(len);
    QEL_ASSERT(m != NULL);
    return m;
}

void free_if_not_null(void *space) {
    if (space) free(space);
}

}  // extern "C"
