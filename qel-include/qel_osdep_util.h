/*
 * Portable runtime: memory, object caches, strings and formatting, IPv4 byte
 * order and addresses, clocks, sleeping, the CPU tick counter and sorting.
 */
#ifndef QEL_OSDEP_UTIL_H
#define QEL_OSDEP_UTIL_H

#include <stdarg.h>
#include <stddef.h>
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef qel_u64 qel_paddr_t;
typedef qel_i64 qel_time_t;

/* An object cache handle; in this build its value is the object size. */
typedef struct qel_cache qel_cache_t;
typedef void (*qel_cache_op_t)(void* object);

#define QEL_ERBUFF_SIZE 512

/* ---- Memory ------------------------------------------------------------- */

void* qel_alloc(int size, int wait, int zero);
void* qel_realloc(void* ptr, int size, int oldsize, int zero);
void qel_free(void* ptr, int size);
qel_cache_t* qel_cache_create(const char* name, long size, qel_cache_op_t constructor,
                              qel_cache_op_t destructor);
void* qel_cache_alloc(qel_cache_t* cache, int wait);
void qel_cache_free(qel_cache_t* cache, void* object);
void qel_cache_destroy(qel_cache_t* cache);
void qel_cache_shrink(qel_cache_t* cache);
void qel_copy(void* d, const void* s, int count);
void qel_move(void* d, const void* s, int count);
int qel_compare_memory(const void* a, const void* b, int length);
void qel_set_memory(void* a, int val, int len);
void* qel_find_memory(const void* haystack, int haystacklen, const void* needle, int needlelen);
int qel_copy_from_user(void* a, const void* b, int length);
int qel_copy_to_user(void* a, const void* b, int length);
qel_paddr_t qel_va_to_pa(void* va);
int qel_get_cpu_id(void);
void qel_set_resched(void);

/* ---- Strings and formatting --------------------------------------------- */

void qel_strncpy(char* a, const char* b, int length);
char* qel_strcpy(char* d, const char* s);
int qel_strncmp(const char* a, const char* b, int length);
int qel_strcmp(const char* a, const char* b);
int qel_strlen(const char* s);
int qel_strnlen(const char* s, int maxlen);
char* qel_strstr(const char* haystack, const char* needle);
char* qel_strsep(char** s, const char* ct);
qel_u64 qel_strtoul(const char* str, char** endp, qel_u32 base);
char* qel_strdup(const char* s);
int qel_isalnum(int ch);
int qel_isspace(int ch);
int qel_snprintf(char* buffer, int len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int qel_vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
int erbuff_printf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void qel_sort(void* base, int num, int size, int (*cmp)(const void*, const void*));

/* ---- Byte order and IPv4 addresses -------------------------------------- */

qel_u16 qel_htons(qel_u16 v);
qel_u16 qel_ntohs(qel_u16 v);
qel_u32 qel_htonl(qel_u32 v);
qel_u32 qel_ntohl(qel_u32 v);
char* qel_in_ntoa(qel_u32 inet_adr);
qel_u32 qel_in_aton(const char* ipadr);

/* ---- Time ----------------------------------------------------------------- */

qel_time_t qel_get_time(void);
qel_u64 qel_get_time_in_usec(void);
usec_time_t qel_get_usec_time(void);
qel_u64 qel_cputicks(void);
/* Microseconds covered by a span of CPU ticks (the counter's rate is
 * measured once per process). */
qel_u64 qel_cputicks_to_usec(qel_u64 ticks);
void qel_milli_sleep(int milliseconds);
qel_u64 qel_get_random(void);

#ifdef __cplusplus
}
#endif

#endif
