// update: entry point, option parsing and start-up checks.
#include "update.h"
#include "ipcutil.h"
#include "mcall.h"
#include "qel_build.h"
#include "qel_logmgr.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

void confirm_option_if_tty(const char *option)
{
    printf("The %s option is unsafe to use unless you know how it works.\n", option);
    if (!isatty(STDIN_FILENO))
        return;
    printf("Are you sure you want to use it?\n");
    char line[1024];
    // End of input before an answer counts as a refusal.
    if (fgets(line, sizeof line, stdin) == nullptr)
        exit(1);
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == 'y' || *p == 'Y')
        return;
    exit(1);
}

// Real user id of a process, from its status file; -1 when unknown.
static long real_uid_of(const char *pid) {
    char path[300];
    snprintf(path, sizeof path, "/proc/%s/status", pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr) return -1;
    char line[256];
    long uid = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "Uid:", 4) == 0) {
            uid = strtol(line + 4, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return uid;
}

// True when another root process runs the executable at `self`.
int another_update_running(const char *self) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return 0;
    const pid_t me = getpid();
    bool found = false;
    while (struct dirent *de = readdir(proc)) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9')
            continue;
        if (atoi(de->d_name) == me)
            continue;
        char link[300];
        char exe[1024];
        snprintf(link, sizeof link, "/proc/%s/exe", de->d_name);
        ssize_t m = readlink(link, exe, sizeof exe - 1);
        if (m < 0)
            continue;
        exe[m] = '\0';
        // A run by another user never gets past the root check; only
        // root's runs count.
        if (strcmp(exe, self) == 0 && real_uid_of(de->d_name) == 0) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found ? 1 : 0;
}

int update_lock_busy(int take) {
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (take) flags |= O_CREAT;
    int fd = open(update_lockfile, flags, 0600);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int busy = errno == EWOULDBLOCK;
        close(fd);
        return busy;
    }
    if (!take) {
        close(fd);
        return 0;
    }
    // Kept across exec: the script and the helpers carry the lock.
    fcntl(fd, F_SETFD, 0);
    update_lock_fd = fd;
    return 0;
}

void check_only_one_update(void) {
    char self_link[64];
    char self[1024];
    snprintf(self_link, sizeof self_link, "/proc/%d/exe", (int)getpid());
    ssize_t n = readlink(self_link, self, sizeof self - 1);
    bool running = false;
    if (n >= 0) {
        self[n] = '\0';
        running = another_update_running(self);
    }

    // The lock finds what a killed run left running; only root takes it, as
    // any other user is refused next.
    if (running || (getuid() == 0 && update_lock_busy(1))) {
        printf("Update is already running on this system.\n");
        update_failed();
        exit(1);
    }
}

} // extern "C"

namespace {

// The command line for the log header: argv[0] and each argument after a
// blank, cut at the size of the buffer.
void record_command_line(int argc, char **argv)
{
    size_t used = 0;
    args_passed[0] = '\0';
    for (int i = 0; i < argc && used < sizeof args_passed - 1; i++) {
        int n = snprintf(args_passed + used, sizeof args_passed - used, i == 0 ? "%s" : " %s",
                         argv[i]);
        if (n < 0)
            break;
        used += (size_t)n;
    }
    if (used > sizeof args_passed - 1)
        args_passed[sizeof args_passed - 1] = '\0';
}

[[noreturn]] void invalid_parameter(const char *arg)
{
    ulog_message("Invalid parameter: %s\n\n%s", arg, update_help);
    update_failed();
    exit(9);
}

// Appends options for the update script. The vector keeps its last entry
// null; an option that does not fit ends the run.
void pass_on(const char *opt1, const char *opt2 = nullptr) {
    int need = opt2 ? 2 : 1;
    if (update_script_argc + need > UPDATE_SCRIPT_ARGV_MAX - 1) {
        ulog_message("Error: Too many options for the update script.");
        update_failed();
        exit(9);
    }
    update_script_argv[update_script_argc++] = const_cast<char *>(opt1);
    if (opt2)
        update_script_argv[update_script_argc++] = const_cast<char *>(opt2);
}

unsigned long parse_mask(const char *text)
{
    if (text == nullptr)
        return 0;
    return strtoul(text, nullptr, 0);
}

const char *shown_mask(const char *text)
{
    return text ? text : "(none)";
}

[[noreturn]] void contact_failed(int status)
{
    ulog_message("Error contacing system manager: qelopen returned 0x%x.\n"
                 "Check that the correct version of update is being used.\n",
                 status);
    update_failed();
    exit(25);
}

[[noreturn]] void dump_vluns(const char *mask_text)
{
    use_log = 0;
    if (mask_text == nullptr) {
        ulog_message("Error: Invalid nodemask %s.", shown_mask(mask_text));
        exit(7);
    }
    if (qelopen_sys(1) != 0) {
        ulog_message("sysmgr must be running properly to do a rolling upgrade.");
        update_failed();
        exit(25);
    }
    mangler_isup = 1;
    thisnode = getthisnode();
    nodes = getnodesonline();
    expeditionmask = (int)parse_mask(mask_text);
    prepare_vlun_info();
    exit(0);
}

bool is_deprecated(const char *a)
{
    static const char *const deprecated[] = {"--quick", "-q", "--verbose", "--switch-root", "-d",
                                             "--quiet"};
    for (const char *d : deprecated)
        if (strcmp(a, d) == 0)
            return true;
    return false;
}

bool is_passed_on(const char *a)
{
    static const char *const simple[] = {"--local",       "--noreboot", "--initial",
                                         "--getversion",  "--nosysmgr", "--retain-root",
                                         "--preload",     "--check-rolling-type", "--wait"};
    for (const char *s : simple)
        if (strcmp(a, s) == 0)
            return true;
    return false;
}

// What the command line asks for. The options that end the run at once
// (help, version, errors) exit while they are read; --dumpvluns and --lib end
// the reading, and the caller runs them.
struct Options {
    const char *source_location = nullptr;
    int is_rolling = 0;
    int is_initial = 0;
    int do_revert = 0;
    int is_check = 0;
    int lib_at = 0;                  // index of the first argument after --lib; 0 without --lib
    bool dumpvluns = false;
    const char *dumpvluns_mask = nullptr;
};

// Reads the options left to right and sets the run-control state they ask for.
void parse_options(int argc, char **argv, Options &o)
{
    // --check changes how the options that exit at once behave (a revert
    // during an online upgrade is reported, not refused), wherever it stands
    // before --lib.
    for (int i = 1; i < argc && strcmp(argv[i], "--lib") != 0; i++)
        if (strcmp(argv[i], "--check") == 0) o.is_check = 1;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            ulog_message("%s%s", update_help, update_check_help);
            exit(0);
        } else if (strcmp(a, "--libhelp") == 0) {
            ulog_message("%s", update_libhelp);
            exit(0);
        } else if (strcmp(a, "--file") == 0) {
            if (o.source_location != nullptr) {
                ulog_message("Error: Only one update source may be specified.");
                exit(8);
            }
            if (i + 1 >= argc) {
                ulog_message("Error: --file requires a filename.");
                exit(6);
            }
            o.source_location = argv[++i];
        } else if (strcmp(a, "--check") == 0) {
            // Taken before the loop.
        } else if (strcmp(a, "--revert") == 0) {
            if (!o.is_check && access("/online_old", F_OK) == 0) {
                ulog_message("A revert cannot be performed while an online upgrade is in progress.");
                exit(7);
            }
            o.do_revert = 1;
        } else if (strcmp(a, "--version") == 0) {
            printf("QEL version %s\n", QEL_RELEASE);
            exit(0);
        } else if (strcmp(a, "--verify") == 0) {
            ulog_message("update --verify no longer supported\n");
            exit(7);
        } else if (strcmp(a, "--cli") == 0) {
            from_cli = 1;
            dup2(STDOUT_FILENO, STDERR_FILENO);
        } else if (strcmp(a, "--rolling") == 0) {
            const char *mask_text = i + 1 < argc ? argv[++i] : nullptr;
            o.is_rolling = 1;
            unsigned long mask = parse_mask(mask_text);
            if (mask < 1 || mask > 255) {
                ulog_message("Error: Invalid nodemask %s.", shown_mask(mask_text));
                exit(7);
            }
            expeditionmask = (int)mask;
            pass_on("--rolling", mask_text);
        } else if (strcmp(a, "--dumpvluns") == 0) {
            o.dumpvluns = true;
            o.dumpvluns_mask = i + 1 < argc ? argv[i + 1] : nullptr;
            return;
        } else if (strcmp(a, "--debug-script") == 0) {
            pass_on("--set-x");
        } else if (strcmp(a, "--lib") == 0) {
            o.lib_at = i + 1;
            return;
        } else if (is_passed_on(a)) {
            pass_on(a);
            if (strcmp(a, "--local") == 0) {
                local = 1;
                nosysmgr = 1;
            } else if (strcmp(a, "--initial") == 0) {
                o.is_initial = 1;
            } else if (strcmp(a, "--getversion") == 0) {
                use_log = 0;
            } else if (strcmp(a, "--nosysmgr") == 0) {
                nosysmgr = 1;
            } else if (strcmp(a, "--preload") == 0) {
                is_preload = 1;
            } else if (strcmp(a, "--check-rolling-type") == 0) {
                use_log = 0;
                check_rolling_type = 1;
                o.is_rolling = 1;
            }
        } else if (is_deprecated(a)) {
            ulog_message("Ignoring deprecated option %s\n", a);
        } else {
            invalid_parameter(a);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);

    record_command_line(argc, argv);

    Options o;
    parse_options(argc, argv, o);
    if (o.dumpvluns)
        dump_vluns(o.dumpvluns_mask);
    if (o.lib_at)
        return run_lib(argc - o.lib_at, argv + o.lib_at) & 0xff;
    const char *source_location = o.source_location;
    const int is_rolling = o.is_rolling;
    const int is_initial = o.is_initial;
    const int do_revert = o.do_revert;

    if (o.is_check) exit(update_check(source_location, do_revert, is_rolling));

    check_only_one_update();

    if (getuid() != 0) {
        ulog_message("You must be root to run update.");
        update_failed();
        exit(23);
    }
    if (access(noupdate_flag, F_OK) == 0) {
        ulog_message("Error: Cannot update when %s present.", noupdate_flag);
        update_failed();
        exit(7);
    }
    if (source_location == nullptr && !do_revert) {
        ulog_message("Error: You must specify a source.");
        update_failed();
        exit(7);
    }
    if (source_location != nullptr && do_revert) {
        ulog_message("Error: You cannot specify a source and --revert.");
        update_failed();
        exit(7);
    }
    if (do_revert && is_rolling) {
        ulog_message("Error: Revert not currently supported with rolling upgrades.\n");
        update_failed();
        exit(7);
    }
    if (local && !is_initial && !from_cli)
        confirm_option_if_tty("--local");

    atexit(goodbye);
    ulog_message_logonly("Start: %s", args_passed);

    if (mkdir(tmpdir, 0755) != 0) {
        int err = errno;
        struct stat st;
        if (!(err == EEXIST && stat(tmpdir, &st) == 0 && S_ISDIR(st.st_mode))) {
            ulog_message("Error: Could not create %s; %s", tmpdir, strerror(err));
            update_failed();
            exit(25);
        }
    }

    if (nosysmgr) {
        if (!local && !is_initial && !from_cli)
            confirm_option_if_tty("--nosysmgr");
        mangler_isup = 0;
    } else {
        int status = qelopen_sys(1);
        if (status == 0) {
            mangler_isup = 1;
            em_init();
            (void)get_ph();
        } else if (status == 129) {
            mangler_isup = 0;
        } else {
            contact_failed(status);
        }
        nodes = getnodesonline();
    }

    do_dots = isatty(STDIN_FILENO) || from_cli;

    // A run that writes no log has none to bound; rolling over a missing log
    // would only move the screen output into a fresh file.
    if (use_log && logmgr_check_logrollover(logfilename, 0, 0x400000) < 0)
        ulog_message("LOGFILEMGR: Unable to rollover log file");

    log_init();
    do_update(source_location, is_initial);
}
