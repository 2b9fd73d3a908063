// The library's diagnostics switch and small helpers shared by its units:
// configuration files, the time-zone name, durations in words, child
// environments and anonymous memory kept out of core dumps.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qel_cluster.h"

#include "ipcutil.h"
#include "qel_osdep.h"

extern "C" {

// Gathers small helpers that mostly stand alone, with two groups that depend on call order.
// Messages pass a level filter and a lock, so log_message_init must run before the first
// log_message. A child's environment is built by mirroring an array with spare slots, appending
// entries at the tail and later freeing from the index where the appended entries begin.
int log_message_level = 3;
int log_mod_init = 0;
qel_mutex_t log_error_lock;

// The flag is tested without a lock, so the first call has to finish before other threads can log.
void log_message_init(void) {
    if (log_mod_init) return;
    qel_mutex_init(&log_error_lock);
    log_mod_init = 1;
}

void log_message(int level, const char *f, ...) {
    QEL_ASSERT(log_mod_init == 1);
    // Lower numbers matter more: at the default of 3, level 3 is printed and level 4 is dropped
    // before the lock is taken.
    if (level > log_message_level) return;
    va_list ap;
    va_start(ap, f);
    qel_mutex_enter(&log_error_lock);
    qel_vprint(f, ap);
    qel_mutex_exit(&log_error_lock);
    va_end(ap);
}

// Lists the set bits in rising order: 0x15 gives "0, 2, 4". The caller's buffer must hold the
// longest case, all 32 bits, which takes 117 bytes with the terminator.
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

// ---- Configuration files -------------------------------------------------

namespace {

// Cuts the text in place and returns a pointer into it, so the result must not be freed. The casts
// keep isspace defined for bytes above 127.
char *trim(char *s) {
    while (*s != '\0' && isspace((unsigned char)*s)) s++;
    char *end = s + strlen(s);
    while (end > s && isspace((unsigned char)end[-1])) *--end = '\0';
    return s;
}

}  // namespace

// Returns 0 at the end of the file, 1 when it cannot be opened, and 2 for a read error or a length
// below 3. The callback gets pointers into a buffer that the next line overwrites, so it must copy
// what it keeps.
int parse_file(const char *fname, int max_linelen, char sep, parse_fn_t parse_fn) {
    FILE *f = fopen(fname, "r");
    if (f == NULL) return 1;
    // fgets with a size below 2 never advances; such a length cannot read a line.
    if (max_linelen < 3) {
        fclose(f);
        return 2;
    }
    char *line = static_cast<char *>(malloc_or_die((size_t)max_linelen));
    int saved = 0;
    for (;;) {
        // fgets returns NULL both at the end and on an error; clearing errno first lets the two be
        // told apart.
        errno = 0;
        // Takes at most max_linelen - 2 characters at a time, so a longer line arrives in pieces
        // that are each parsed as a line.
        if (fgets(line, max_linelen - 1, f) == NULL) {
            saved = errno;
            break;
        }
        char *text = trim(line);
        if (*text == '\0' || *text == '#') continue;
        // Splits at the first separator: with '=', "a = b=c" gives "a" and "b=c". Lines without
        // one are skipped.
        char *at = strchr(text, sep);
        if (at == NULL) continue;
        *at = '\0';
        parse_fn(trim(text), trim(at + 1));
    }
    free(line);
    fclose(f);
    return saved != 0 ? 2 : 0;
}

// ---- Time zone and durations ---------------------------------------------

void get_tz_name(char *tz, int maxsize) {
    if (maxsize <= 0) return;
    char target[4096];
    // Remains the answer when the link cannot be read or its target has no zone name.
    const char *name = "UTC";
    // readlink adds no terminator, hence the byte held back for it.
    ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        const char *at = strstr(target, "zoneinfo/");
        // 9 is the length of "zoneinfo/": ".../zoneinfo/Europe/Paris" yields "Europe/Paris".
        if (at != NULL && at[9] != '\0') name = at + 9;
    }
    // Always terminated: a name that fills the buffer is cut by one byte.
    snprintf(tz, (size_t)maxsize, "%s", name);
}

void wait_for_this_node_master(void) { cluster_block_until_be_master(); }

// 93784 gives "1 days, 2 hours, 3 minutes and 4 seconds". The comparisons are strict, so exactly
// 60 stays "60 seconds" and 86400 becomes "24 hours and 0 seconds".
void secs_to_str(qel_u32 i, char *buf, int maxlen) {
    if (maxlen <= 0) return;
    size_t room = (size_t)maxlen;
    size_t used = 0;
    buf[0] = '\0';
    // Appends one piece; a piece that does not fit is cut and ends the text.
    auto piece = [&](const char *fmt, unsigned v) {
        int n = snprintf(buf + used, room - used, fmt, v);
        if (n < 0 || (size_t)n >= room - used) {
            used = room - 1;
            return false;
        }
        used += (size_t)n;
        return true;
    };
    bool wrote = false;
    if (i > 86400) {
        if (!piece("%u days, ", i / 86400)) return;
        i %= 86400;
        wrote = true;
    }
    if (i > 3600) {
        if (!piece("%u hours, ", i / 3600)) return;
        i %= 3600;
        wrote = true;
    }
    if (i > 60) {
        if (!piece("%u minutes, ", i / 60)) return;
        i %= 60;
        wrote = true;
    }
    if (wrote) {
        used -= 2;  // the trailing ", "
        buf[used] = '\0';
        piece(" and %u seconds", i);
    } else {
        piece("%u seconds", i);
    }
}

// ---- Child environments --------------------------------------------------

unsigned qel_envarray_count(char **envarray) {
    unsigned n = 0;
    if (envarray == NULL) return 0;
    while (envarray[n] != NULL) n++;
    return n;
}

// Copies the pointers, not the strings, so the source must outlive the copy. The returned count is
// the index for the first append and the start for qel_envarray_free.
unsigned qel_envarray_mirror(char **envarraysrc, char ***envarrcopy, unsigned extra_ptrs) {
    unsigned count = qel_envarray_count(envarraysrc);
    // One slot more than asked: the array always ends with a null entry.
    size_t slots = (size_t)count + extra_ptrs + 1;
    char **copy = static_cast<char **>(malloc_or_die(slots * sizeof(char *)));
    // Nulling the spare slots satisfies the check in qel_envarray_append and ends the array at
    // every stage.
    for (size_t k = 0; k < slots; k++) copy[k] = NULL;
    for (unsigned k = 0; k < count; k++) copy[k] = envarraysrc[k];
    *envarrcopy = copy;
    return count;
}

// The array owns the new string. The index must stay below the mirrored count plus the extra
// slots, or the closing null entry is lost.
void qel_envarray_append(char **envarray, char *envname, char *envvalue, unsigned env_tailindex) {
    char *entry = NULL;
    int retval = asprintf(&entry, "%s=%s", envname, envvalue);
    QEL_ASSERT(retval != -1);
    QEL_ASSERT(envarray[env_tailindex] == (char *)NULL);
    envarray[env_tailindex] = entry;
}

void qel_envarray_free(char ***envarray, unsigned start_index) {
    if (envarray == NULL || *envarray == NULL) return;
    char **a = *envarray;
    // Entries below start_index belong to the source array and are left alone.
    for (unsigned k = start_index; a[k] != NULL; k++) free(a[k]);
    free(a);
    *envarray = NULL;
}

// ---- Anonymous memory ----------------------------------------------------

int alloc_anon_memory(void **addr, int memsize) {
    *addr = mmap(NULL, (size_t)memsize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // On failure *addr holds MAP_FAILED, not null, so callers must test the return value. The
    // mapping is shared with children forked later.
    return *addr == MAP_FAILED ? 1 : 0;
}

int hide_anon_memory_from_coredump(void) {
    int fd = open("/proc/self/coredump_filter", O_RDWR);
    if (fd < 0) {
        qel_print("Failed to open coredump_filter\n");
        return 1;
    }
    // The mask selects kinds of memory by bit. Bit 1, for anonymous shared mappings such as those
    // of alloc_anon_memory, is clear in 0x31, so they are left out of the dump.
    if (write(fd, "0x31", 4) != 4) {
        qel_print("Failed to write to coredump_filter\n");
        close(fd);
        return 1;
    }
    if (close(fd) != 0) {
        qel_print("Failed to close coredump_filter\n");
        return 1;
    }
    return 0;
}

}  // extern "C"
