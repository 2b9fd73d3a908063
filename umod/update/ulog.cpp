// The update log, the screen messages and the progress spinner.
#include "update.h"
#include "qel_build.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

FILE *logfile = nullptr;

const char fallback_logfile[] = "/tmp/update.log";

// Opens an existing log for appending without blocking (a FIFO planted in
// its place) and without following a link; only a regular file is taken.
int open_regular_for_append(const char *path, int extra_flags, mode_t mode) {
    int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, mode);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

// The fallback lives in a directory everybody can write. A user's run
// appends to it as the user. Root uses it only when it is root's own
// regular file with no other name; anything else found there is removed and
// root's own file is created in its place, exclusively.
int open_fallback_log() {
    if (geteuid() != 0) return open_regular_for_append(fallback_logfile, O_CREAT, 0600);
    int fd = open_regular_for_append(fallback_logfile, 0, 0);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_uid == 0 && st.st_nlink == 1) return fd;
        close(fd);
    }
    if (unlink(fallback_logfile) != 0 && errno != ENOENT && rmdir(fallback_logfile) != 0) return -1;
    return open(fallback_logfile, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

FILE *open_log() {
    int fd = open_regular_for_append(logfilename, O_CREAT, 0666);
    if (fd < 0) fd = open_fallback_log();
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "a");
    if (f == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

void equals_line(int n)
{
    for (int i = 0; i < n; i++)
        fputc('=', logfile);
}

} // namespace

extern "C" {

int dotspeed = 250;
int propellerp = 0;

void log_init(void)
{
    if (logfile != nullptr || !use_log)
        return;
    logfile = open_log();
    if (logfile == nullptr) {
        printf("Unable to create log file (reason %d); proceeding without logging.\n", errno);
        use_log = 0;
        return;
    }
    setvbuf(logfile, nullptr, _IONBF, 0);
    fputs("\n\n\n\n\n", logfile);
    equals_line(80);
    fputc('\n', logfile);
    fprintf(logfile, "= CMD: %-61s pid: %4ld =\n", args_passed, (long)getpid());
    equals_line(80);
    fprintf(logfile, "\n\n%s\n\n", QEL_BUILD_IDENT);
}

void updtlog_message(const char *format, va_list args)
{
    log_init();
    if (!use_log || logfile == nullptr)
        return;
    // The stamp changes once a second; busy commands log many lines in one.
    static char stamp[256];
    static size_t stamp_len = 0;
    static time_t stamp_time = (time_t)-1;
    time_t now = time(nullptr);
    if (now != stamp_time) {
        struct tm tm;
        localtime_r(&now, &tm);
        stamp_len = strftime(stamp, sizeof stamp, "%Y-%m-%d %T %Z ", &tm);
        stamp_time = now;
    }
    // One write per entry: the stamp, the message and its newline.
    std::string entry(stamp, stamp_len);
    char text[1024];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    if ((size_t)n < sizeof text) {
        entry.append(text, (size_t)n);
    } else {
        std::string big((size_t)n + 1, '\0');
        vsnprintf(big.data(), big.size(), format, args);
        entry.append(big.data(), (size_t)n);
    }
    entry.push_back('\n');
    fwrite(entry.data(), 1, entry.size(), logfile);
}

void ulog_message_logonly(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    updtlog_message(format, ap);
    va_end(ap);
}

void ulog_message(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    putchar('\n');
    va_start(ap, format);
    updtlog_message(format, ap);
    va_end(ap);
}

void goodbye(void)
{
    ulog_message_logonly("========================================");
    ulog_message_logonly("= update ending pid: %5d             =", (int)getpid());
    ulog_message_logonly("========================================");
}

void update_failed(void)
{
    ulog_message("Update failed.\n");
}

void do_dotty(void)
{
    static const char spinner[] = "-\\|/";
    fprintf(stderr, "%c\b", spinner[propellerp % 4]);
    propellerp++;
    const int t = 1000 / dotspeed;
    if (propellerp % (300 * t) == 0)
        fputs("|\n", stderr);
    else if (propellerp % (60 * t) == 0)
        fputs("|", stderr);
    else if (propellerp % (30 * t) == 0)
        fputs(":", stderr);
    else if (propellerp % (6 * t) == 0)
        fputs(".", stderr);
}

void clear_dotty(void)
{
    if (propellerp == 0)
        return;
    const int n = propellerp / (1000 / dotspeed) + 1;
    propellerp = 0;
    for (int i = 0; i < n; i++)
        fputc('\b', stderr);
    fprintf(stderr, "%*s", n, "");
    for (int i = 0; i < n; i++)
        fputc('\b', stderr);
}

} // extern "C"
