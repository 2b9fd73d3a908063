// Opening the system for a thread: the per-thread buffer with the identity
// its management calls carry, the fixed identities, the retrying forms of
// opening and calling, and the optional memory-accounting hooks.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "mcall.h"
#include "qel_osdep.h"
#include "status_text.h"

namespace {

// Gives each thread a buffer with the caller id and domain privileges under which it works, and
// opens the system for it. qelopen creates the key on first use, allocates the buffer, fills in
// the identity and calls qelmopen; a buffer that exists afterwards marks the thread as open, so a
// failed open removes it. The domain functions read or change that same buffer and fall back to a
// default when the thread has none. one_domain builds the fixed identities with a single entry
// covering all domains.
constexpr mc_domain_info_t one_domain(unsigned priv) {
    mc_domain_info_t d{};
    d.mc_privs[0].mc_domainid = MC_DOMAIN_ALL;
    d.mc_privs[0].mc_privlevel = priv;
    d.mc_current_domain = 0;
    return d;
}

constexpr char kSysUser[] = "sys:orinsys";
constexpr char kBrowseUser[] = "sys:orinsbr";

// Looks a function up among the symbols already loaded in the process.
void *loaded_function(const char *name) {
    // When set, symbol lookup is skipped, so the hooks do nothing and the malloc count reads 0.
    if (memcount_no_dl) return nullptr;
    return dlsym(RTLD_DEFAULT, name);
}

// The buffer of the calling thread, when it has one.
per_thread_buffer_t *own_buffer() { return get_thread_specific_buffer(); }

// Drops the calling thread's buffer, so that its next open starts afresh.
void drop_thread_buffer() {
    per_thread_buffer_t *p = own_buffer();
    if (!p) return;
    // The slot is cleared before the free; otherwise it would keep a dangling pointer, which the
    // key's destructor would free again at thread exit.
    qel_thread_setspecific(per_thread_buffer_key, nullptr);
    free(p);
}

}  // namespace

extern "C" {

qel_thread_key_t per_thread_buffer_key;
int per_thread_buffer_enabled = 0;
mc_domain_info_t sys_domains = one_domain(PRIV_SUPER);
mc_domain_info_t browse_domains = one_domain(PRIV_BROWSE);
int memcount_no_dl = 0;

void someone_else_frees_that(void) {
    if (auto fn = reinterpret_cast<void (*)(void)>(loaded_function("memcount_someone_else_frees_that"))) fn();
}

void someone_else_allocated_that(void) {
    if (auto fn = reinterpret_cast<void (*)(void)>(loaded_function("memcount_someone_else_allocated_that")))
        fn();
}

long get_memcount_simple_malloc_count(void) {
    if (auto fn = reinterpret_cast<long (*)(void)>(loaded_function("get_current_malloc_count"))) return fn();
    return 0;
}

void thread_exit_delete_buffer(void *arg) { free(arg); }

void enable_per_thread_buffer(void) {
    if (per_thread_buffer_enabled) return;
    qel_thread_key_create(&per_thread_buffer_key, thread_exit_delete_buffer);
    per_thread_buffer_enabled = 1;
}

void init_thread_buffer(per_thread_buffer_t **p) {
    *p = static_cast<per_thread_buffer_t *>(qel_alloc(sizeof(per_thread_buffer_t), 1, 1));
    QEL_ASSERT(*p != NULL);
    qel_thread_setspecific(per_thread_buffer_key, *p);
    someone_else_frees_that();
}

per_thread_buffer_t *get_thread_specific_buffer(void) {
    // Until the key has been created its value means nothing, so it must not be used for a lookup.
    if (!per_thread_buffer_enabled) return nullptr;
    return static_cast<per_thread_buffer_t *>(qel_thread_getspecific(per_thread_buffer_key));
}

status_t init_thread_local_connection(int do_ping, int overwrite_user, char *callerid, mc_domain_info_t *domains) {
    per_thread_buffer_t *p = own_buffer();
    // An identity already present is kept unless overwrite_user is set. Without domains the
    // privileges are filled with 0xFF bytes, the same pattern get_current_user_domains returns for
    // a thread without a buffer.
    if (p && callerid && (p->callerid[0] == '\0' || overwrite_user)) {
        qel_strncpy(p->callerid, callerid, MC_CALLERID_LEN);
        if (domains)
            memcpy(&p->domains, domains, sizeof p->domains);
        else
            memset(&p->domains, 0xFF, sizeof p->domains);
    }
    return qelmopen(do_ping);
}

status_t qelopen(char *userid, mc_domain_info_t *domains, int do_ping) {
    enable_per_thread_buffer();
    // An open thread keeps its first identity: qelopen_sys after a successful qelopen_browse
    // returns TE_PASS and leaves the browse privileges in place.
    if (own_buffer()) return TE_PASS;
    per_thread_buffer_t *p = nullptr;
    init_thread_buffer(&p);
    status_t s = init_thread_local_connection(do_ping, 0, userid, domains);
    // A thread whose open failed keeps no buffer: its next open connects again.
    if (s != TE_PASS) drop_thread_buffer();
    return s;
}

status_t qelopen_sys(int do_ping) { return qelopen(const_cast<char *>(kSysUser), &sys_domains, do_ping); }

status_t qelopen_browse(int do_ping) {
    return qelopen(const_cast<char *>(kBrowseUser), &browse_domains, do_ping);
}

// retry_cnt is the total number of attempts, and 0 acts like 1. With 3, an open that keeps failing
// is tried three times with two sleeps between; TE_INVALID ends the loop at once.
status_t qelopen_sys_retry(unsigned retry_cnt, time_t retry_slp_time, int do_ping) {
    for (;;) {
        status_t s = qelopen_sys(do_ping);
        if (s == TE_PASS || retry_cnt == 0) return s;
        if (--retry_cnt == 0 || s == TE_INVALID) return s;
        sleep(static_cast<unsigned>(retry_slp_time));
    }
}

status_t qelcall(mcall_t **hdr) {
    QEL_ASSERT(hdr != NULL && *hdr != NULL);
    return qelmcall(hdr);
}

// Counts and sleeps as qelopen_sys_retry does, passing the same message pointer on each attempt.
status_t qelcall_retry(mcall_t **m, unsigned retry_cnt, time_t retry_slp_time) {
    for (;;) {
        status_t s = qelcall(m);
        if (s == TE_PASS || retry_cnt == 0) return s;
        if (--retry_cnt == 0 || s == TE_INVALID) return s;
        sleep(static_cast<unsigned>(retry_slp_time));
    }
}

status_t qelcall_rty_zripc_qfull(mcall_t **m, unsigned retry_cnt, time_t retry_slp_time) {
    status_t s = qelcall_retry(m, retry_cnt, retry_slp_time);
    // Up to five further rounds, with no sleep between rounds. With retry_cnt 3 a queue that stays
    // full is tried 6 * 3 = 18 times.
    for (int repeat = 0; s == ZRIPC_QUEUE_FULL && repeat < 5; repeat++) s = qelcall_retry(m, retry_cnt, retry_slp_time);
    return s;
}

void set_mcall_current_domain(qel_u32 domain) {
    if (per_thread_buffer_t *p = own_buffer()) p->domains.mc_current_domain = domain;
}

void get_current_user_domains(mc_domain_info_t *domains) {
    if (per_thread_buffer_t *p = own_buffer())
        memcpy(domains, &p->domains, sizeof *domains);
    else
        memset(domains, 0xFF, sizeof *domains);
}

int check_user_domain(qel_u32 domainid, qel_u32 min_priv) {
    per_thread_buffer_t *p = own_buffer();
    if (!p) return 0;
    for (const mc_domains_entry_t &e : p->domains.mc_privs) {
        if (e.mc_domainid == MC_DOMAIN_END) break;
        // A matching entry with too low a privilege does not end the search, as a later one may
        // still grant it.
        if ((e.mc_domainid == MC_DOMAIN_ALL || e.mc_domainid == domainid) && e.mc_privlevel >= min_priv) return 1;
    }
    return 0;
}

}  // extern "C"
