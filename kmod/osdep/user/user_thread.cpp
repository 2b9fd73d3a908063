// Threads, thread keys, owner-checked mutexes, condition variables,
// completions and semaphores of the user build, on POSIX threads.

#include "qel_osdep.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The kernel thread id of the calling thread, cached: asking the kernel on
// every lock operation would cost far more than the lock itself. A forked
// child starts with an empty cache (see the fork handler below).
__attribute__((tls_model("initial-exec"))) thread_local qel_thread_t t_tid;

// Runs in the child right after a fork. The child's one thread has a new kernel id, so the copied
// cache would hold the parent thread's id; with 0 the next self_tid() asks the kernel again.
void forget_tid_in_child()
{
    t_tid = 0;
}

// 0 can mark an empty cache because the kernel gives no thread the id 0. For the same reason the 0
// that qel_mutex_exit stores as owner matches no caller.
__attribute__((noinline, cold)) qel_thread_t fill_tid() {
    return t_tid = (qel_thread_t)syscall(SYS_gettid);
}

// The lock calls read the cache inline, and leave its filling out of line:
// a call per lock operation, or registers saved for one, show in the cost
// of an uncontended mutex.
inline qel_thread_t self_tid() {
    qel_thread_t tid = t_tid;
    return __builtin_expect(tid != 0, 1) ? tid : fill_tid();
}

// As a constructor this runs before main, so forks made from main onwards find the handler in
// place.
__attribute__((constructor)) void register_fork_handler()
{
    pthread_atfork(nullptr, nullptr, forget_tid_in_child);
}

// The owner and call-site fields are read without the lock by other
// threads, so every access is a relaxed atomic.
inline unsigned long owner_of(const qel_mutex_t* m)
{
    return __atomic_load_n(&m->sm_owner, __ATOMIC_RELAXED);
}

// Call with the mutex held. The two stores are separate steps, so a thread that reads them without
// the lock may see the new owner beside the previous call site.
inline void set_holder(qel_mutex_t* m, unsigned long owner, void* caller)
{
    __atomic_store_n(&m->sm_owner, owner, __ATOMIC_RELAXED);
    __atomic_store_n(&m->sm_caller, caller, __ATOMIC_RELAXED);
}

__attribute__((noreturn, noinline, cold)) void recursive_enter(qel_mutex_t *m) {
    qel_panic("Recursive mutex enter: %p\n", static_cast<void *>(m));
}

__attribute__((noreturn, noinline, cold)) void exit_by_non_owner(qel_mutex_t *m) {
    qel_panic("mutex exit: not owner! %p\n", static_cast<void *>(m));
}

// Must come before the lock call, since a thread locking a mutex it already holds would block on
// itself for good. Reading the owner without the lock is enough: other threads entering or leaving
// cannot put the caller's id there.
inline void refuse_recursion(qel_mutex_t* m, qel_thread_t me)
{
    if (__builtin_expect(owner_of(m) == me, 0)) recursive_enter(m);
}

// POSIX requires the caller of a condition wait to hold the mutex. The timed waits come through
// here too and panic with the same text.
inline void require_owner_for_wait(qel_mutex_t* m)
{
    if (__builtin_expect(owner_of(m) != self_tid(), 0))
        qel_panic("qel_cv_wait 1: not owner! %p\n", static_cast<void*>(m));
}

}  // namespace

// The start routine of every created thread, exported under its own name so
// that stack texts show it.
extern "C" void* qel_thread_wrapper(void* p)
{
    // The record is heap memory that create_thread handed over. Both fields are copied out first
    // because it is freed before the thread function runs.
    qel_thread_wrapper_t* w = static_cast<qel_thread_wrapper_t*>(p);
    qel_thread_fn_t vfp = w->vfp;
    void* arg = w->arg;

    Dl_info info;
    char name[32];
    const char* thread_name = nullptr;
    // dladdr succeeds for any address inside a loaded object but leaves dli_sname null when no
    // exported symbol matches, as for a static function; such a thread is named by its address.
    if (dladdr(reinterpret_cast<void*>(vfp), &info) && info.dli_sname)
        thread_name = info.dli_sname;
    else {
        snprintf(name, sizeof name, "Static function %p", reinterpret_cast<void*>(vfp));
        thread_name = name;
    }
    // The local buffer may serve as the name, since qel_thread_change_name formats it into memory
    // of its own.
    qel_thread_change_name(0, "%s", thread_name);

    qel_free(w, sizeof(qel_thread_wrapper_t));
    // The hook runs on the new thread, once its name is set and before its function starts.
    qel_thread_wrapper_perprog(vfp);
    // The int result travels inside the pointer itself, with nothing allocated: -1 widens to an
    // all-ones pointer, and qel_thread_join narrows it back to -1.
    return reinterpret_cast<void*>(static_cast<intptr_t>(vfp(arg)));
}

namespace {

// A custom_stack thread is joinable as well; only detached changes the detach state.
enum class create_kind { joinable, custom_stack, detached };

// Returns 0 on failure, after printing the reason. `stack` is a size in bytes and is read only for
// custom_stack.
qel_thread_handle_t create_thread(qel_thread_fn_t fn, void* arg, create_kind kind, unsigned int stack)
{
    qel_thread_wrapper_t* w =
        static_cast<qel_thread_wrapper_t*>(qel_alloc(sizeof(qel_thread_wrapper_t), 1, 0));
    // Stands as the error if the allocation below fails; otherwise the pthread calls replace it.
    int rc = ENOMEM;
    pthread_t tid = 0;
    if (w) {
        w->vfp = fn;
        w->arg = arg;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
        rc = 0;
        if (kind == create_kind::custom_stack)
            rc = pthread_attr_setstacksize(&attr, stack);
        if (kind == create_kind::detached)
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // A stack size that pthreads refuses, such as one below the minimum, ends here with its
        // error code: no thread is started with a default stack instead.
        if (rc == 0)
            rc = pthread_create(&tid, &attr, qel_thread_wrapper, w);
        pthread_attr_destroy(&attr);
        // The record belongs to the new thread once pthread_create succeeds and may already be
        // freed by then. It is still ours only when no thread was started.
        if (rc != 0)
            qel_free(w, sizeof(qel_thread_wrapper_t));
    }
    if (rc != 0) {
        qel_print(kind == create_kind::detached ? "Failed to create detached thread %p/%p: %s\n"
                                                 : "Failed to create thread %p/%p: %s\n",
                  reinterpret_cast<void*>(fn), arg, strerror(rc));
        return 0;
    }
    return tid;
}

pthread_once_t min_lock_timeout_once = PTHREAD_ONCE_INIT;
// Written inside the once routine and read after pthread_once has returned, which orders the two,
// so it needs no atomic access.
bool min_lock_timeout_ready;

void create_min_lock_timeout_key()
{
    // No destructor is needed: the key's value is the number of seconds itself, not a pointer to
    // memory.
    min_lock_timeout_ready = pthread_key_create(&thread_minimum_lock_timeout, nullptr) == 0;
}

}  // namespace

extern "C" {

qel_thread_key_t thread_minimum_lock_timeout;

// ---- Threads ---------------------------------------------------------------

qel_thread_handle_t qel_thread_create(qel_thread_fn_t fn, void* arg)
{
    return create_thread(fn, arg, create_kind::joinable, 0);
}

qel_thread_handle_t qel_thread_create_custom_stack(qel_thread_fn_t fn, void* arg, unsigned int size)
{
    return create_thread(fn, arg, create_kind::custom_stack, size);
}

qel_thread_handle_t qel_thread_create_detached(qel_thread_fn_t fn, void* arg)
{
    return create_thread(fn, arg, create_kind::detached, 0);
}

// Returns 0 on success and 1 on any failure, not the error code; *retval is then left untouched.
// `retval` may be null. Detached threads must not be passed here.
int qel_thread_join(qel_thread_handle_t handle, int* retval)
{
    void* result = nullptr;
    if (pthread_join(handle, &result) != 0)
        return 1;
    if (retval)
        *retval = static_cast<int>(reinterpret_cast<intptr_t>(result));
    return 0;
}

int qel_thread_wait(qel_thread_handle_t handle)
{
    return qel_thread_join(handle, nullptr);
}

// Names the calling thread, whatever id is given. The old name is freed before the new one is
// formatted, so the arguments must not point into the current name.
void qel_thread_change_name(qel_thread_t /*id*/, const char* fmt, ...)
{
    enum { name_size = 64 };
    free(pthread_getspecific(thread_name_key));
    // Cleared at once, so that a failed malloc below leaves the thread without a name rather than
    // with a pointer to freed memory.
    pthread_setspecific(thread_name_key, nullptr);

    char* name = static_cast<char*>(malloc(name_size));
    if (!name)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, name_size, fmt, ap);
    va_end(ap);

    // The name is joined into print formats, so every '%' is doubled. The
    // text moves right within the 64 bytes and its end falls off; a '%'
    // whose pair would fall off is dropped rather than left single.
    name[name_size - 1] = 0;
    for (int i = 0; i < name_size - 1 && name[i]; i++) {
        if (name[i] != '%')
            continue;
        // Index 63 is reserved for the terminator, so a '%' at index 62 has no room for its pair
        // and the name ends there.
        if (i + 1 >= name_size - 1) {
            name[i] = 0;
            break;
        }
        // Shifts the tail, the '%' included, one place right, which leaves two of them. "a%b" at i
        // = 1 becomes "a%%b".
        memmove(name + i + 1, name + i, (size_t)(name_size - 1 - (i + 1)));
        name[name_size - 1] = 0;
        // Steps over the copy just made; otherwise it would be doubled again, and so on to the end
        // of the buffer.
        i++;
    }
    pthread_setspecific(thread_name_key, name);
}

// A program with its own start-up for every thread supplies this.
__attribute__((weak)) void qel_thread_wrapper_perprog(qel_thread_fn_t /*vfp*/) {}

void qel_set_thread_high_priority(void) {}

qel_thread_t qel_my_thread_id(void)
{
    return self_tid();
}

int qel_gettid(void)
{
    return (int)qel_my_thread_id();
}

int qel_getpid(void)
{
    return (int)getpid();
}

pthread_t selfptr(void)
{
    return pthread_self();
}

int qel_thread_key_create(qel_thread_key_t* key, void (*destructor)(void*))
{
    return pthread_key_create(key, destructor);
}

int qel_thread_key_delete(qel_thread_key_t key)
{
    return pthread_key_delete(key);
}

int qel_thread_setspecific(qel_thread_key_t key, const void* value)
{
    return pthread_setspecific(key, value);
}

void* qel_thread_getspecific(qel_thread_key_t key)
{
    return pthread_getspecific(key);
}

void init_thread_minimum_lock_timeout(void)
{
    pthread_once(&min_lock_timeout_once, create_min_lock_timeout_key);
}

// Set for the calling thread alone. rw_mutex_output takes the larger of this and
// rw_debug_timelimit, so it can raise the limit but not lower it: with the default of 18000, 20000
// gives 20000 and 600 changes nothing.
void set_thread_minimum_lock_timeout(qel_u32 seconds)
{
    init_thread_minimum_lock_timeout();
    if (min_lock_timeout_ready)
        pthread_setspecific(thread_minimum_lock_timeout, reinterpret_cast<void*>((uintptr_t)seconds));
}

// A thread that has set nothing reads a null value, which comes out as 0 and leaves the general
// limit in force.
qel_u32 get_thread_minimum_lock_timeout(void)
{
    init_thread_minimum_lock_timeout();
    if (!min_lock_timeout_ready)
        return 0;
    return (qel_u32)reinterpret_cast<uintptr_t>(pthread_getspecific(thread_minimum_lock_timeout));
}

// ---- Mutexes ---------------------------------------------------------------

void qel_mutex_init(qel_mutex_t* m)
{
    pthread_mutex_init(&m->sm_mtx, nullptr);
    set_holder(m, QEL_MUTEX_OWNER_NONE, nullptr);
}

void qel_mutex_destroy(qel_mutex_t* m)
{
    // The mutex must be unlocked by now: POSIX leaves destroying a locked one undefined.
    pthread_mutex_destroy(&m->sm_mtx);
}

void qel_mutex_enter(qel_mutex_t* m)
{
    // This call also fills the id cache, which is why t_tid can be read directly once the lock is
    // taken.
    refuse_recursion(m, self_tid());
    pthread_mutex_lock(&m->sm_mtx);
    // Read again rather than kept across the call: fewer registers to save.
    set_holder(m, t_tid, __builtin_return_address(0));
}

// Waits up to `timeout` seconds; returns 1 with the mutex held, 0 without it. A negative timeout
// gives up without trying, while 0 still takes a mutex that is free, since pthread_mutex_timedlock
// checks the deadline only if it would have to wait.
int qel_mutex_timedenter(qel_mutex_t* m, int timeout)
{
    qel_thread_t me = self_tid();
    refuse_recursion(m, me);
    void* caller = __builtin_return_address(0);
    if (timeout < 0)
        return 0;
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + timeout;
    deadline.tv_nsec = now.tv_usec * 1000L;
    if (pthread_mutex_timedlock(&m->sm_mtx, &deadline) != 0)
        return 0;
    set_holder(m, me, caller);
    return 1;
}

// Returns 0 when another thread holds the mutex. If the caller itself holds it, this panics
// instead of returning 0.
int qel_mutex_try_enter(qel_mutex_t* m)
{
    qel_thread_t me = self_tid();
    refuse_recursion(m, me);
    void* caller = __builtin_return_address(0);
    if (pthread_mutex_trylock(&m->sm_mtx) != 0)
        return 0;
    set_holder(m, me, caller);
    return 1;
}

void qel_mutex_exit(qel_mutex_t* m)
{
    if (__builtin_expect(owner_of(m) != self_tid(), 0)) exit_by_non_owner(m);
    // Cleared while the mutex is still locked. After the unlock another thread may already have
    // stored its id, and clearing that would make its own exit panic. sm_caller stays, and so
    // still names the last place that locked it.
    __atomic_store_n(&m->sm_owner, 0UL, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&m->sm_mtx);
}

int qel_mutex_owned(qel_mutex_t* m)
{
    return owner_of(m) == self_tid();
}

void qel_mutex_swap_flags(qel_mutex_t* /*m1*/, qel_mutex_t* /*m2*/) {}

// ---- Condition variables ---------------------------------------------------

void qel_cv_init(qel_cv_t* cv)
{
    // Default attributes mean that timed waits measure against the realtime clock, so deadlines
    // must be absolute times of day, as gettimeofday gives them.
    pthread_cond_init(cv, nullptr);
}

void qel_cv_signal(qel_cv_t* cv)
{
    pthread_cond_signal(cv);
}

void qel_cv_broadcast(qel_cv_t* cv)
{
    pthread_cond_broadcast(cv);
}

void qel_cv_wait(qel_cv_t* cv, qel_mutex_t* m)
{
    void* caller = __builtin_return_address(0);
    require_owner_for_wait(m);
    pthread_cond_wait(cv, &m->sm_mtx);
    // The wait releases and retakes the pthread mutex without going through enter and exit. Other
    // threads may have held it meanwhile and overwritten or cleared the owner, so it is claimed
    // again; without this the caller's next exit would panic.
    set_holder(m, self_tid(), caller);
}

int qel_cv_timedwait(qel_cv_t* cv, qel_mutex_t* m, const struct timespec* deadline)
{
    void* caller = __builtin_return_address(0);
    require_owner_for_wait(m);
    int rc = pthread_cond_timedwait(cv, &m->sm_mtx, deadline);
    // Done whatever rc says, because a wait that timed out also returns with the mutex held.
    set_holder(m, self_tid(), caller);
    return rc;
}

int qel_milli_cv_wait(qel_cv_t* cv, qel_mutex_t* m, unsigned int timeout_milliseconds)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + timeout_milliseconds / 1000;
    deadline.tv_nsec = now.tv_usec * 1000L + (long)(timeout_milliseconds % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough. 2500 ms from a time with 700000
    // microseconds gives 1200000000 ns, which becomes 3 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return qel_cv_timedwait(cv, m, &deadline);
}

int qel_cv_wait_and_check(qel_cv_t* cv, qel_mutex_t* m, unsigned int timeout,
                          unsigned int /*chkinterval*/, int (* /*chkfn*/)(void*), void* /*chkarg*/)
{
    return qel_milli_cv_wait(cv, m, timeout);
}

int qel_cv_wait_sig(qel_cv_t* cv, qel_mutex_t* m)
{
    qel_cv_wait(cv, m);
    return 0;
}

// ---- Completions -----------------------------------------------------------

static qel_u32 sync_state(const sync_t* s)
{
    return __atomic_load_n(&s->sync_waiting, __ATOMIC_RELAXED);
}

static void sync_set_state(sync_t* s, qel_u32 state)
{
    __atomic_store_n(&s->sync_waiting, state, __ATOMIC_RELAXED);
}

// The state goes from armed to waiting if someone waits before the event, and to done when it
// comes. Done lasts until sync_reset, so a later sync_wait returns at once.
void sync_init(sync_t* s)
{
    qel_mutex_init(&s->sync_mutex);
    qel_cv_init(&s->sync_condvar);
    s->sync_tick = 0;
    sync_set_state(s, SW_ARMED);
}

// Must not run while a thread is in sync_wait: on waking it would find the state armed and fail
// its assertion.
void sync_reset(sync_t* s)
{
    sync_set_state(s, SW_ARMED);
}

void sync_wait(sync_t* s)
{
    qel_mutex_enter(&s->sync_mutex);
    if (sync_state(s) != SW_DONE) {
        sync_set_state(s, SW_WAITING);
        // A wake-up that finds the completion still awaited is spurious:
        // wait again. Anything else but done is a misuse.
        do
            qel_cv_wait(&s->sync_condvar, &s->sync_mutex);
        while (sync_state(s) == SW_WAITING);
        QEL_ASSERT(s->sync_waiting == SW_DONE);
    }
    qel_mutex_exit(&s->sync_mutex);
}

void sync_done(sync_t* s)
{
    qel_mutex_enter(&s->sync_mutex);
    // Looks at the state before it is overwritten below. Signalling first loses nothing, since the
    // waiter cannot return from its wait until this thread leaves the mutex, and by then the state
    // is done.
    if (sync_state(s) == SW_WAITING)
        qel_cv_signal(&s->sync_condvar);
    sync_set_state(s, SW_DONE);
    s->sync_tick = qel_cputicks();
    qel_mutex_exit(&s->sync_mutex);
}

// ---- Semaphores ------------------------------------------------------------

void qel_sema_init(qel_sema_t* sp, unsigned int val, char* name)
{
    qel_mutex_init(&sp->sema_mtx);
    qel_cv_init(&sp->sema_cond);
    sp->sema_val = val;
    // The pointer is kept, not the text, so the name must live as long as the semaphore.
    sp->sema_name = name;
}

void qel_sema_destroy(qel_sema_t* /*sp*/) {}

void qel_sema_p(qel_sema_t* sp)
{
    qel_mutex_enter(&sp->sema_mtx);
    // A loop, because being woken does not reserve the unit. If qel_sema_v raises 0 to 1 and a
    // qel_sema_tryp takes it before the sleeper gets the mutex, the sleeper finds 0 and waits
    // again.
    while (sp->sema_val == 0)
        qel_cv_wait(&sp->sema_cond, &sp->sema_mtx);
    sp->sema_val--;
    qel_mutex_exit(&sp->sema_mtx);
}

void qel_sema_v(qel_sema_t* sp)
{
    qel_mutex_enter(&sp->sema_mtx);
    sp->sema_val++;
    // With nobody waiting the signal has no effect, but the unit stays in sema_val for the next
    // caller.
    qel_cv_signal(&sp->sema_cond);
    qel_mutex_exit(&sp->sema_mtx);
}

// Does not wait for a unit: returns 1 if it took one and 0 if there was none. It may still block
// briefly on the semaphore's mutex.
int qel_sema_tryp(qel_sema_t* sp)
{
    qel_mutex_enter(&sp->sema_mtx);
    int took = 0;
    if (sp->sema_val != 0) {
        sp->sema_val--;
        took = 1;
    }
    qel_mutex_exit(&sp->sema_mtx);
    return took;
}

}  // extern "C"
