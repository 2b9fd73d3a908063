// Log file rollover: numbered generations, the fresh file on descriptors 1
// and 2, start-up handling for launched programs and the watching thread.
#include "qel_logmgr.h"
#include "qel_build.h"
#include "ipcutil.h"
#include "qel_osdep.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// Keeps a program's log bounded by renaming it through numbered generations and putting an empty
// file in its place. A launcher prepares the log and the environment entries for a program it
// starts; the running program reads those entries in a detached thread that wakes at intervals and
// compares the file's size with the limit. When the process itself writes the log, rollover also
// repoints descriptors 1 and 2, while a regular file is just renamed and recreated. A thread
// started with the child flag renames nothing: it notices that the path names another file and
// reopens it.
const char logdir_fs[] = "/common/log";
const char logdir_reported[] = "/var/log/qel";
// Counted in blocks of the file system, so the byte value depends on its block size: with
// 4096-byte blocks, 100 is 400 KiB.
constexpr unsigned long min_free_blocks = 100;
// Stands in for the size when stat fails; it exceeds any limit below 2147483647 and so forces the
// rollover.
constexpr long stat_failed_size = 0x7FFFFFFF;
// Subtracted from the limit at start-up, so a nearly full log is rolled before the program begins:
// a limit of 1048576 gives a threshold of 1007616.
constexpr long startup_headroom = 40960;

std::string generation(const char *fname, int i)
{
    char buf[4096];
    snprintf(buf, sizeof buf, "%s.%d", fname, i);
    return buf;
}

// rename replaces an existing target, which is how the oldest generation disappears without a
// separate delete.
bool rename_logged(const std::string &from, const std::string &to)
{
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    qel_print("LOGFILEMGR: Unable to rename file %s -> %sError: %s\n", from.c_str(), to.c_str(),
              strerror(errno));
    return false;
}

// lstat looks at the name itself, so a symbolic link counts as present even when its target is
// gone.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Moves name.0 .. name.<n-2> up by one and the current file to name.0.
// Returns false when the current file exists but could not be moved, so
// that nothing is put in its place.
bool shift_generations(const char *fname, int numfiles)
{
    // Runs from the highest number down so that each target has already been moved on. With 4
    // files: .2 replaces .3, .1 becomes .2, .0 becomes .1, and then the current file becomes .0.
    // Counting upwards would overwrite generations that still have to move.
    for (int i = numfiles - 2; i >= 0; i--) {
        std::string from = generation(fname, i);
        if (exists(from))
            rename_logged(from, generation(fname, i + 1));
    }
    // Sampled before the rename, since afterwards the name is gone either way. A missing current
    // file makes the rename fail with a message, yet counts as success because nothing can be
    // lost.
    bool had_current = exists(fname);
    bool moved = rename_logged(fname, generation(fname, 0));
    return moved || !had_current;
}

int resolve_numfiles(int numfiles)
{
    return numfiles == -1 ? kern_query_num_logfiles() : numfiles;
}

void write_rollover_header(int fd, const char *fname)
{
    char date[256];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it must
    // not be written then.
    if (strftime(date, sizeof date, "%Y-%m-%d %T %Z", &tm) == 0) {
        qel_print("LOGFILEMGR: Unable to get date %s.Not logging rollover message for\n", fname);
        return;
    }
    if (write(fd, date, strlen(date)) < 0) {
        qel_print("LOGFILEMGR: Unable to write date to log file %s. Not logging rollover message\n",
                  fname);
        return;
    }
    char msg[256];
    int n = snprintf(msg, sizeof msg,
                     " LOGFILEMGR: The program started at %s is being rolled over by pid %d\n\n",
                     logmgr_pgmstarttime, (int)getpid());
    // snprintf returns the length it needed; a value of 256 or more means the text was cut, and a
    // cut line is not written. The rollover itself goes on without it.
    if (n < 0 || (size_t)n >= sizeof msg) {
        qel_print("LOGFILEMGR: Unable to fit message in string. Previous date : %sNot logging "
                  "rollover message\n",
                  logmgr_pgmstarttime);
        return;
    }
    if (write(fd, msg, (size_t)n) < 0) {
        qel_print("LOGFILEMGR: Unable to write message to log file %s.Previous date : %sNot logging "
                  "rollover message\n",
                  fname, logmgr_pgmstarttime);
        return;
    }
    char ident[256];
    n = snprintf(ident, sizeof ident, "%s\n\n\n\n", QEL_BUILD_IDENT);
    if (n < 0 || (size_t)n >= sizeof ident || write(fd, ident, (size_t)n) < 0)
        qel_print("Unable to write compile string to log file %s error = %s\n", fname,
                  strerror(errno));
}

// Gives every other descriptor that still points at the old file
// (device and inode of the old standard output) the fresh file.
void move_other_descriptors(int fresh, dev_t dev, ino_t ino)
{
    // The caller leaves dev at 0 when fstat on the old standard output failed. Without that
    // identity no descriptor could be matched.
    if (dev == 0)
        qel_panic("LOGFILEMGR: panicing because of invalid fstat from stdout\n");
    struct rlimit rl;
    long limit = 100;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        qel_print("LOGFILEMGR: getrlimit failed with %d\n", errno);
    else
        limit = (long)rl.rlim_cur;
    // Starts at 3 because the caller has already replaced 1 and 2 and standard input stays as it
    // is. Numbers that are not open fail fstat and are skipped.
    for (long fd = 3; fd < limit; fd++) {
        struct stat st;
        if (fd == fresh || fstat((int)fd, &st) != 0)
            continue;
        // Both values are needed, as inode numbers are unique only within one device.
        if (st.st_dev == dev && st.st_ino == ino) {
            qel_print("LOGFILEMGR: Duping stdout to fd %d\n", (int)fd);
            // dup2 keeps the descriptor number, so code that stored it goes on writing, now into
            // the fresh file.
            int status = dup2(fresh, (int)fd);
            QEL_ASSERT(status != -1);
        }
    }
}

// write may take fewer bytes than asked, so the rest is sent again: if 120 of 300 go out, text
// advances by 120 and 180 remain. After a false return, part of the text may already be in the
// file.
bool write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text += n;
        len -= (size_t)n;
    }
    return true;
}

void write_start_banner(int fd, const char *logfile, const char *pgmname, const char *nodename)
{
    std::string bar(80, '=');
    char msg[512];
    // A name of up to 54 characters gives 240 bytes, the fixed part being 186. Names up to 325
    // characters still fit with the terminator; a longer one drops the whole banner, including the
    // node line.
    int n = snprintf(msg, sizeof msg, "\n\n\n\n\n%s\n= LOGFILEMGR: %-54s\n%s\n\n\n\n\n", bar.c_str(),
                     pgmname, bar.c_str());
    if (n < 0 || (size_t)n >= sizeof msg) {
        qel_print("Unable to fit start message string for the program %s\nNot logging start "
                  "message\n",
                  pgmname);
        return;
    }
    if (!write_all(fd, msg, (size_t)n)) {
        qel_print("Unable to write start message to log file %s error = %s\nNot logging start "
                  "message for %s\n",
                  logfile, strerror(errno), pgmname);
        return;
    }
    n = snprintf(msg, sizeof msg, "Node: %s, %s\n\n\n\n", nodename, QEL_BUILD_IDENT);
    if (n < 0 || (size_t)n >= sizeof msg) {
        qel_print("Unable to fit compile string for the program %s\nNot logging start message\n",
                  pgmname);
        return;
    }
    if (!write_all(fd, msg, (size_t)n))
        qel_print("Unable to write compile string to log file %s error = %s\nNot logging compile "
                  "string message for %s\n",
                  logfile, strerror(errno), pgmname);
}

// Uses the regular-file variant because the log belongs to the program about to be launched, so
// the launcher's own descriptors must not move.
void rollover_at_startup(const char *logfile, const char *failure_fmt)
{
    qel_print("LOGFILEMGR: Rolling over log file at startup for %s\n", logfile);
    if (!logmgr_rollover_regfile(logfile, -1, 0644))
        qel_print(failure_fmt, logfile);
}

} // namespace

extern "C" {

// Searched for anywhere in the log's path; a match makes the rollover repoint the other
// descriptors on the old file too.
const char cimserver_fname[] = "cimserver";
// Empty until logmgr_get_pgmstarttime fills it; the rollover header quotes it.
char logmgr_pgmstarttime[256];
// Seconds between checks, read again on each pass, so a change applies after the current sleep.
unsigned int logmgr_monitor_interval = 30;

int kern_query_num_logfiles(void)
{
    auto *req = static_cast<qel_var_info_t *>(ioctl_alloc(SCCMD_GET_VARS, sizeof(qel_var_info_t)));
    int num = -1;
    // The answer counts only if both the call and the status inside the request succeeded.
    // Otherwise num stays -1 and the range check turns it into the minimum, as it does with a
    // value above the maximum.
    if (ioctl_call_timed(req, 0) >= 0 && req->hdr.io_status == 0)
        num = req->num_log_files;
    ioctl_free(&req);
    if (num < LOGMGR_MIN_LOGFILES || num > LOGMGR_MAX_LOGFILES)
        num = LOGMGR_MIN_LOGFILES;
    return num;
}

// Returns 0 when nothing was due, 1 after a rollover, and -1 when the rollover or the free-space
// query failed; in the latter case the size is not looked at.
int logmgr_check_logrollover(const char *filename, int runtime, long maxsize)
{
    struct statfs fs;
    if (statfs(logdir_fs, &fs) != 0) {
        qel_print("LOGFILEMGR: Failed to get filesystem info from %s\n", logdir_reported);
        return -1;
    }
    // When space is short, any non-empty log is due, and the oldest generation is deleted first to
    // free blocks: with 5 generations that is .4. An empty log still stays, as 0 is not above 0.
    if (fs.f_bfree < min_free_blocks) {
        maxsize = 0;
        unlink(generation(filename, kern_query_num_logfiles() - 1).c_str());
    }
    long size;
    struct stat st;
    if (stat(filename, &st) != 0) {
        qel_print("LOGFILEMGR: Failed to stat log file %s, forcing rollover\n", filename);
        size = stat_failed_size;
    } else {
        size = (long)st.st_size;
    }
    if (size <= maxsize)
        return 0;
    return logmgr_rollover_logfile(filename, -1, runtime) ? 1 : -1;
}

// Builds the new file under a temporary name, shifts the generations, moves the output and finally
// gives the file its real name. Returns 1 on success and 0 on failure.
int logmgr_rollover_logfile(const char *fname, int numfiles, int runtime)
{
    numfiles = resolve_numfiles(numfiles);
    std::string fresh_name = std::string(fname) + ".rollover";
    // O_TRUNC empties a leftover from an earlier attempt. O_APPEND matters because other processes
    // open the log on their own, and each write must land at the current end.
    int fresh = open(fresh_name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
    if (fresh < 0) {
        qel_print("LOGFILEMGR: Unable to open rollover file (%s).Error: (%s)Log file not rolled "
                  "over\n",
                  fname, strerror(errno));
        return 0;
    }
    // Written before the output moves, so the header stays ahead of anything the process prints
    // into the new file.
    if (runtime)
        write_rollover_header(fresh, fname);
    qel_print("LOGFILEMGR: Rolling log, starting new file.\n");

    // Make room before the process's output moves: when the current log
    // cannot become generation 0, the output stays where it is and the fresh
    // file goes, so nothing written is left in a file the next rollover empties.
    if (!shift_generations(fname, numfiles)) {
        close(fresh);
        unlink(fresh_name.c_str());
        return 0;
    }

    // The old file's identity must be read before dup2; afterwards descriptor 1 already refers to
    // the fresh file.
    dev_t dev = 0;
    ino_t ino = 0;
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) {
        qel_print("LOGFILEMGR: unable to run fstat on stdout: (%s)\n", strerror(errno));
    } else {
        dev = st.st_dev;
        ino = st.st_ino;
    }

    int status = dup2(fresh, STDOUT_FILENO);
    QEL_ASSERT(status != -1);
    status = dup2(fresh, STDERR_FILENO);
    QEL_ASSERT(status != -1);

    if (strstr(fname, cimserver_fname) != nullptr)
        move_other_descriptors(fresh, dev, ino);
    close(fresh);

    // Renaming does not disturb open descriptors: output already going to this file continues
    // under the final name.
    return rename_logged(fresh_name, fname) ? 1 : 0;
}

// Touches no descriptor, so a process holding the old file open goes on writing to generation 0.
int logmgr_rollover_regfile(const char *fname, int numfiles, int ipmode)
{
    numfiles = resolve_numfiles(numfiles);
    if (!shift_generations(fname, numfiles))
        return 0;
    int fd = open(fname, O_WRONLY | O_CREAT | O_TRUNC, (mode_t)ipmode);
    if (fd < 0) {
        qel_print("LOGFILEMGR: Unable to open file %sError: %s\n", fname, strerror(errno));
        return 0;
    }
    close(fd);
    return 1;
}

// Returns 0 in every case; failures are just reported. A size of 0 rolls the log unconditionally,
// and so does a failure to publish its name.
int logmgr_init_logfile(const char *logfname, long logfilesz)
{
    if (logfilesz != 0) {
        if (setenv(QEL_LOGFNAME_ENV, logfname, 1) != 0) {
            qel_print("LOGFILEMGR: Unable to set log file name env : %d.Rolling over the log file at "
                      "startup..\n",
                      errno);
        } else {
            long size = logfilesz;
            if (setenv(QEL_LOGFSIZE_ENV, std::to_string(logfilesz).c_str(), 1) != 0) {
                qel_print("LOGFILEMGR: Unable to set log file size env : %d\n", errno);
                // The watching thread uses this default when it finds no size in the environment,
                // so the check here uses it as well.
                size = LOGMGR_DEFAULT_SIZE;
            }
            int r = logmgr_check_logrollover(logfname, 0, size - startup_headroom);
            if (r < 0)
                qel_print("LOGFILEMGR: Error when rolling over log file : %d\n", r);
            return 0;
        }
    } else {
        qel_print("LOGFILEMGR: Rolling over log file at startup for %s\n", logfname);
    }
    if (!logmgr_rollover_logfile(logfname, -1, 0))
        qel_print("LOGFILEMGR: Failed rolling over log file %s\n", logfname);
    return 0;
}

// Fills slots from env_index on and returns the next free one: with a positive limit and index 7,
// slots 7 and 8 are used and 9 comes back. Without a positive limit nothing is added and an
// existing log is rolled whatever its size.
int logmgr_initenv_rolloverlogfile(char **envarray, const char *logfile, const char *pgmname,
                                   long maxlogfilesz, int env_index, const char *nodename)
{
    struct stat st;
    bool present = stat(logfile, &st) == 0;
    if (maxlogfilesz > 0) {
        qel_envarray_append(envarray, const_cast<char *>(QEL_LOGFNAME_ENV), const_cast<char *>(logfile),
                            (unsigned)env_index++);
        // The temporary string lives until the call ends, which is enough because
        // qel_envarray_append formats its own copy.
        qel_envarray_append(envarray, const_cast<char *>(QEL_LOGFSIZE_ENV),
                            const_cast<char *>(std::to_string(maxlogfilesz).c_str()), (unsigned)env_index++);
        if (present && (long)st.st_size > maxlogfilesz - startup_headroom)
            rollover_at_startup(logfile, "LOGFILEMGR: Error when rolling over log file\n");
    } else if (present) {
        rollover_at_startup(logfile, "LOGFILEMGR: Failed rolling over log file %s\n");
    }

    // Opened after any rollover, so the banner starts the new file, or follows the old text if the
    // log was kept. A failed open skips the banner silently.
    int fd = open(logfile, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        write_start_banner(fd, logfile, pgmname, nodename);
        close(fd);
    }
    return env_index;
}

void logmgr_spawn_monitorthread(const char *pgmname, int child)
{
    if (getenv(QEL_LOGFNAME_ENV) == nullptr) {
        qel_print("LOGFILEMGR: Env %s not set when %s was started up. %s was probably started up "
                  "manually. Log manager thread not started ...\n",
                  QEL_LOGFNAME_ENV, pgmname, pgmname);
        return;
    }
    // The flag travels inside the pointer value, so no memory has to outlive this call.
    qel_thread_create_detached(logmgr_monthread_main, (void *)(intptr_t)child);
}

int logmgr_monthread_main(void *arg)
{
    const int child = (int)(intptr_t)arg;
    const char *name = getenv(QEL_LOGFNAME_ENV);
    if (name == nullptr) {
        qel_print("LOGFILEMGR: log file name env (%s) not set\n", QEL_LOGFNAME_ENV);
        return 0;
    }
    // Copied because a later setenv may invalidate the pointer getenv returned.
    std::string file = name;
    long size = LOGMGR_DEFAULT_SIZE;
    if (const char *s = getenv(QEL_LOGFSIZE_ENV))
        size = strtol(s, nullptr, 10);
    // A child writes no rollover header and so needs no start time.
    if (!child)
        logmgr_get_pgmstarttime();
    // Sleeps before the first check and applies the full limit, without the start-up headroom.
    for (;;) {
        sleep(logmgr_monitor_interval);
        if (child)
            logmgr_check_parent_logrollover(file.c_str());
        else if (logmgr_check_logrollover(file.c_str(), 1, size) < 0)
            qel_print("LOGFILEMGR: log file rollover failed\n");
    }
}

void logmgr_check_parent_logrollover(const char *filename)
{
    struct stat file_st;
    // The name can be missing for a moment while the parent is between its two renames; the next
    // pass tries again.
    if (stat(filename, &file_st) != 0)
        return;
    struct stat out_st;
    if (fstat(STDOUT_FILENO, &out_st) == 0 && out_st.st_ino == file_st.st_ino)
        return;
    // Opened without O_CREAT, since creating the log is the parent's part.
    int fd = open(filename, O_WRONLY | O_APPEND);
    if (fd < 0)
        return;
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

void logmgr_get_pgmstarttime(void)
{
    // Formatted locally and copied on success, so a failure keeps the earlier text intact.
    char buf[sizeof logmgr_pgmstarttime];
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d %T %Z", &tm) == 0) {
        qel_print("LOGFILEMGR: Unable to get current time.Maintaining old time\n");
        return;
    }
    memcpy(logmgr_pgmstarttime, buf, sizeof buf);
}

} // extern "C"
