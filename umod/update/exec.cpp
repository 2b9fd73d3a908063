// The child command runner: starts a utility program, logs its output line
// by line and reports how it ended.
#include "update.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdarg.h>

#include <string>
#include <vector>

namespace {

constexpr int max_execl_args = 19;
constexpr size_t consume_chunk = 16384;
// Once the child has ended, its pipes are read until end of file or until
// nothing more arrives for this long: a process the child left in the
// background may hold them open for good.
constexpr int drain_idle_ms = 100;

using out_fn = void (*)(const char *, ...);

out_fn output_for(int screen)
{
    return screen ? ulog_message : ulog_message_logonly;
}

const char *program_name(const ulog_exec_state_t *st)
{
    return st->ulog_st_ops.ulog_exec_vec[1];
}

void link_state(ulog_exec_state_t *st)
{
    if (ulog_exec_states == nullptr) {
        st->ulog_st_next = st;
        st->ulog_st_prev = st;
    } else {
        st->ulog_st_next = ulog_exec_states;
        st->ulog_st_prev = ulog_exec_states->ulog_st_prev;
        ulog_exec_states->ulog_st_prev = st;
    }
    ulog_exec_states = st;
}

int dev_null_fd = -1;

[[noreturn]] void become_child(ulog_exec_state_t *st, int out_w, int err_w, pid_t parent) {
    // A helper must not outlive the update that started it. The check after
    // arming catches a parent that died before the signal was armed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    const ulog_exec_opts_t &ops = st->ulog_st_ops;
    if (ops.ulog_prefunc)
        ops.ulog_prefunc(ops.ulog_prefunc_arg);
    if (dev_null_fd < 0) {
        dev_null_fd = open(dev_null, O_RDONLY);
        if (dev_null_fd < 0) {
            ulog_message("Could not open %s: %s", dev_null, strerror(errno));
            _exit(25);
        }
    }
    dup2(out_w, STDOUT_FILENO);
    dup2((ops.ulog_exec_opts & ULOG_EXEC_JOIN_STDERR) ? out_w : err_w, STDERR_FILENO);
    close(st->ulog_st_iofds[0]);
    close(st->ulog_st_iofds[1]);
    close_extra();
    // The log stream's descriptor is gone: what the child reports goes
    // through the pipe and is logged by the parent.
    use_log = 0;
    // update itself ignores SIGPIPE; the utilities get the usual behaviour.
    signal(SIGPIPE, SIG_DFL);
    char **vec = ops.ulog_exec_vec;
    execv(vec[0], vec + 1);
    ulog_message("Could not start command: %s error: %s", vec[1], strerror(errno));
    _exit(1);
}

} // namespace

extern "C" {

ulog_exec_state_t *ulog_exec_states = nullptr;

void close_extra(void)
{
    // The run lock stays with the child, so that a later run sees it busy
    // for as long as anything this run started is alive.
    for (int fd = 3; fd < 256; fd++)
        if (fd != update_lock_fd) close(fd);
}

char **ulog_pack_args(const char *const *vec)
{
    size_t cap = 10;
    char **packed = static_cast<char **>(calloc(cap, sizeof(char *)));
    auto put = [&](size_t idx, const char *s) {
        if (idx >= cap - 1) {
            packed = static_cast<char **>(realloc(packed, (cap + 10) * sizeof(char *)));
            for (size_t k = cap; k < cap + 10; k++)
                packed[k] = nullptr;
            cap += 10;
        }
        packed[idx] = s ? strdup(s) : nullptr;
    };
    const char *path = vec[0];
    const char *slash = strrchr(path, '/');
    put(0, path);
    put(1, slash ? slash + 1 : path);
    size_t idx = 2;
    for (size_t i = 1; vec[i] != nullptr; i++)
        put(idx++, vec[i]);
    put(idx, nullptr);
    return packed;
}

void ulog_exec_announce(ulog_exec_state_t *st, int screen)
{
    char **vec = st->ulog_st_ops.ulog_exec_vec;
    std::string line = std::string(vec[0]) + " ";
    for (size_t i = 2; vec[i] != nullptr; i++) {
        line += vec[i];
        line += ' ';
    }
    if (line.size() > 1023)
        line.resize(1023);
    output_for(screen)("%s *  : %s", program_name(st), line.c_str());
}

ulog_exec_state_t *ulog_exec_nursery(ulog_exec_opts_t *ops)
{
    auto *st = static_cast<ulog_exec_state_t *>(calloc(1, sizeof(ulog_exec_state_t)));
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ulog_message("Unable to create communication channel (pipe).");
        exit(25);
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        ulog_message("Unable to create communication channel (pipe).");
        exit(25);
    }
    st->ulog_st_iofds[0] = out_pipe[0];
    st->ulog_st_iofds[1] = err_pipe[0];
    st->ulog_st_ops = *ops;

    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) become_child(st, out_pipe[1], err_pipe[1], parent);

    st->ulog_st_pid = pid;
    st->ulog_st_stdout = ops->ulog_buf_stdout;
    st->ulog_st_stderr = ops->ulog_buf_stderr;
    st->ulog_st_stdout_space = ops->ulog_buf_stdout ? ops->ulog_buf_stdout_len : 0;
    st->ulog_st_stderr_space = ops->ulog_buf_stderr ? ops->ulog_buf_stderr_len : 0;
    st->ulog_st_stdout_cur = st->ulog_st_stdout;
    st->ulog_st_stderr_cur = st->ulog_st_stderr;
    close(out_pipe[1]);
    close(err_pipe[1]);
    link_state(st);
    ulog_exec_announce(st, ops->ulog_exec_opts & ULOG_EXEC_SCREEN);
    if (pid < 0)
        output_for(ops->ulog_exec_opts & ULOG_EXEC_SCREEN)(
            "%s *o : Could not start command: %s error: %s", program_name(st),
            program_name(st), strerror(errno));
    return st;
}

// Reads one chunk of a pipe (0: standard output, 1: standard error), copies
// what fits into the capture buffer and logs it line by line. Returns the
// number of bytes read: 0 at end of file, negative on a read error.
ssize_t ulog_consumedata(ulog_exec_state_t *st, int which, int screen)
{
    char buf[consume_chunk];
    memset(buf, 0, sizeof buf);
    ssize_t n;
    do {
        n = read(st->ulog_st_iofds[which], buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n;

    char *start = which == 0 ? st->ulog_st_stdout : st->ulog_st_stderr;
    size_t space = which == 0 ? st->ulog_st_stdout_space : st->ulog_st_stderr_space;
    char *&cur = which == 0 ? st->ulog_st_stdout_cur : st->ulog_st_stderr_cur;
    if (start != nullptr) {
        size_t room = (size_t)(start + space - cur);
        size_t copy = (size_t)n < room ? (size_t)n : room;
        memcpy(cur, buf, copy);
        cur += copy;
    }

    const char *stream = which == 0 ? "*o" : "*e";
    out_fn out = output_for(screen);
    char *save = nullptr;
    for (char *part = strtok_r(buf, "\n", &save); part != nullptr;
         part = strtok_r(nullptr, "\n", &save))
        out("%s %s : %s", program_name(st), stream, part);
    return n;
}

// Waits up to timeout_ms for output on the pipes still open, or for the
// child's end when exit_fd (a descriptor of the child, or -1) is given, and
// consumes what arrived, standard output first; a pipe at end of file is no
// longer watched. Returns poll's result: 0 when nothing happened in time.
static int consume_ready(ulog_exec_state_t *st, bool open_fd[2], int screen, int timeout_ms, int exit_fd)
{
    struct pollfd pfd[3];
    int idx[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; i++) {
        if (open_fd[i]) {
            pfd[count] = {st->ulog_st_iofds[i], POLLIN, 0};
            idx[count++] = i;
        }
    }
    nfds_t watched = count;
    if (exit_fd >= 0)
        pfd[watched++] = {exit_fd, POLLIN, 0};
    int ready = poll(pfd, watched, timeout_ms);
    for (nfds_t k = 0; ready > 0 && k < count; k++) {
        if (pfd[k].revents != 0 && ulog_consumedata(st, idx[k], screen) <= 0)
            open_fd[idx[k]] = false;
    }
    return ready;
}

int ulog_exec_wait(ulog_exec_state_t *st)
{
    const int screen = st->ulog_st_ops.ulog_exec_opts & ULOG_EXEC_SCREEN;
    int status = 0;
    bool open_fd[2] = {true, true};
    bool started = st->ulog_st_pid > 0;

    // The child's end wakes the wait at once: its pipes reach end of file
    // a moment before it can be reaped, and with both closed nothing else
    // would end the wait before the spinner's next tick.
    int exit_fd = started ? (int)syscall(SYS_pidfd_open, st->ulog_st_pid, 0) : -1;
    while (started) {
        pid_t r = waitpid(st->ulog_st_pid, &status, WNOHANG);
        if (r == st->ulog_st_pid || (r < 0 && errno != EINTR))
            break;
        if (consume_ready(st, open_fd, screen, dotspeed, exit_fd) == 0 && do_dots)
            do_dotty();
    }
    if (exit_fd >= 0)
        close(exit_fd);

    // The child has ended: what it wrote is already in the pipes. Read until
    // end of file, or until nothing has come for drain_idle_ms, as a process
    // it left in the background may hold the pipes open for good.
    while (started && (open_fd[0] || open_fd[1])) {
        int ready = consume_ready(st, open_fd, screen, drain_idle_ms, -1);
        if (ready == 0 || (ready < 0 && errno != EINTR))
            break;
    }

    if (do_dots)
        clear_dotty();
    close(st->ulog_st_iofds[0]);
    close(st->ulog_st_iofds[1]);

    out_fn out = output_for(screen);
    if (!started) {
        out("%s ***: %s with %s: %d", program_name(st), "Failed   ", "status", 1);
        return 1;
    }
    if (WIFSIGNALED(status)) {
        out("%s ***: %s with %s: %d", program_name(st), "Died     ", "signal", WTERMSIG(status));
        return WTERMSIG(status);
    }
    int code = WEXITSTATUS(status);
    out("%s ***: %s with %s: %d", program_name(st), code ? "Failed   " : "Succeeded", "status", code);
    return code;
}

int ulog_exec_ops(ulog_exec_opts_t *caller_ops, const char *execline, ...)
{
    // The packed vector goes into a copy: the caller's options stay as given,
    // so they can start the same program again.
    ulog_exec_opts_t local = *caller_ops;
    ulog_exec_opts_t *ops = &local;
    if (ops->ulog_exec_vec == nullptr) {
        std::vector<const char *> vec;
        vec.push_back(execline);
        va_list ap;
        va_start(ap, execline);
        while (const char *arg = va_arg(ap, const char *))
            vec.push_back(arg);
        va_end(ap);
        vec.push_back(nullptr);
        ops->ulog_exec_vec = ulog_pack_args(vec.data());
    } else {
        ops->ulog_exec_vec = ulog_pack_args(ops->ulog_exec_vec);
    }
    return ulog_exec_wait(ulog_exec_nursery(ops));
}

int ulog_execv(char *const *vector, ulog_func_t prefunc, void *prefunc_arg)
{
    ulog_exec_opts_t ops{};
    ops.ulog_prefunc = prefunc;
    ops.ulog_prefunc_arg = prefunc ? prefunc_arg : nullptr;
    ops.ulog_exec_vec = ulog_pack_args(vector);
    return ulog_exec_wait(ulog_exec_nursery(&ops));
}

int ulog_execl(const char *path, ...)
{
    const char *args[max_execl_args + 2] = {path};
    va_list ap;
    va_start(ap, path);
    int n = 1;
    while (const char *arg = va_arg(ap, const char *)) {
        if (n > max_execl_args) {
            va_end(ap);
            ulog_message("Too many arguements passed for command: %s", path);
            exit(25);
        }
        args[n++] = arg;
    }
    args[n] = nullptr;
    ulog_func_t prefunc = va_arg(ap, ulog_func_t);
    void *prefunc_arg = prefunc ? va_arg(ap, void *) : nullptr;
    va_end(ap);
    return ulog_execv(const_cast<char *const *>(args), prefunc, prefunc_arg);
}

} // extern "C"
