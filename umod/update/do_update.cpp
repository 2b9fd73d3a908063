// Unpacking a package or preparing a revert, and running the update script.
#include "update.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {

const char prepare_revert[] =
    "mkdir -p /common/tmp/qelpackage/dists;if test -f /opt/qel/bin/prerevert; then     cp "
    "/opt/qel/bin/prerevert /common/tmp/qelpackage/preupdate;fi";

const char prepare_local_revert[] =
    "mkdir -p /common/tmp/qelpackage;cp -a /var/opt/qel/packages_localrevert/* "
    "/common/tmp/qelpackage;touch /common/tmp/qelpackage/nopivot;touch "
    "/common/tmp/qelpackage/noreboot;touch /common/tmp/qelpackage/doreset;touch "
    "/common/tmp/qelpackage/partial;touch /common/tmp/qelpackage/clean_packages_localrevert;if "
    "test -f /opt/qel/bin/prerevert; then     cp /opt/qel/bin/prerevert "
    "/common/tmp/qelpackage/preupdate;fi";

} // extern "C"

namespace {

constexpr unsigned long min_free_blocks = 2048;

[[noreturn]] void package_failed()
{
    update_failed();
    exit(4);
}

// Removes the first entry of the scratch directory whose name begins with
// "update", by its own name.
void remove_stale_update_entry()
{
    DIR *dir = opendir(tmpdir);
    if (dir == nullptr)
        return;
    while (struct dirent *de = readdir(dir)) {
        if (strncmp(de->d_name, "update", 6) == 0) {
            unlinkat(dirfd(dir), de->d_name, 0);
            break;
        }
    }
    closedir(dir);
}

void install_package(const char *filename)
{
    std::string message;
    if (!package_file_ok(filename, message)) {
        ulog_message("%s", message.c_str());
        package_failed();
    }
    int result = extract(filename);
    if (result < 0)
        package_failed();
    if (result != 0) {
        // The unpack directory may not exist yet: look at its parent.
        struct statfs fs;
        if (statfs(tmpdir, &fs) == 0 && fs.f_bfree < min_free_blocks)
            ulog_message("Not enough disk space to extract the package.");
        else
            ulog_message("Checksums did not match - corrupted file.");
        package_failed();
    }
    if (access(propertyfile, F_OK) == 0)
        unlink(propertyfile);
    remove_stale_update_entry();
    ulog_message("Applying new package...");
}

void prepare_revert_package()
{
    const char *command;
    if (access(localrevert_packages_dir, R_OK) == 0) {
        ulog_message("Applying in-place revert...");
        command = prepare_local_revert;
    } else {
        ulog_message("Applying revert...");
        command = prepare_revert;
    }
    (void)ulog_execl("/bin/sh", "-c", command, (char *)nullptr, (ulog_func_t) nullptr);
}

// Puts the default script in the package's place. Whatever is there (a
// link, a file without its run bit) is removed first, so the copy is a
// fresh regular file, and it is left executable.
void install_default_script() {
    unlink(update_script);
    (void)ulog_execl(bin_cp, default_update_script, update_script, (char *)nullptr, (ulog_func_t) nullptr);
    int fd = open(update_script, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, 0755);
        close(fd);
    }
}

} // namespace

bool package_file_ok(const char *file, std::string &message) {
    char *text = nullptr;
    struct stat st;
    if (access(file, R_OK) != 0)
        (void)!asprintf(&text, "\nCould not read file %s\n\n", file);
    else if (stat(file, &st) != 0)
        (void)!asprintf(&text, "\nCould not stat file %s: %s\n\n", file, strerror(errno));
    else if (!S_ISREG(st.st_mode))
        (void)!asprintf(&text, "\n%s is not a regular file.\n\n", file);
    if (text == nullptr) return true;
    message = text;
    free(text);
    return false;
}

int package_open_trusted(const char *file, std::string &message) {
    char *text = nullptr;
    struct stat st;
    // Without blocking: a FIFO put in the file's place between the checks
    // by name and this open is refused, not waited on.
    int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        (void)!asprintf(&text, "Error: Unable to open %s for reading: %s.", file, strerror(errno));
    else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        (void)!asprintf(&text, "\n%s is not a regular file.\n\n", file);
    else if (!package_is_trusted(&st))
        (void)!asprintf(&text, "Error: %s can be changed by other users; not installing it.", file);
    if (text == nullptr) {
        fcntl(fd, F_SETFL, O_RDONLY);
        return fd;
    }
    if (fd >= 0) close(fd);
    message = text;
    free(text);
    return -1;
}

int update_script_version_in(FILE *f) {
    static const char key[] = "UPDATE_SCRIPT_VERSION=";
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, key, sizeof key - 1) != 0) continue;
        const char *num = line + sizeof key - 1;
        char *end = nullptr;
        long v = strtol(num, &end, 10);
        if (end != num) return (int)v;
    }
    return 0;
}

extern "C" {

void ulog_stdin_from(void *fd) {
    dup2(*static_cast<int *>(fd), STDIN_FILENO);
}

int rm_rf(const char *filename)
{
    return ulog_execl(rm, "-rf", filename, (char *)nullptr, (ulog_func_t) nullptr);
}

int package_is_trusted(const struct stat *st) {
    return st->st_uid == 0 && (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Unpacks the package into the scratch directory. The package is opened
// once; its owner and mode are checked on that descriptor, and tar reads
// the same open file (as its standard input, named /dev/stdin so that
// a compressed package is still recognised), so the file checked is the
// file unpacked. Returns
// tar's result, or -1 when the file is refused (already reported).
int extract(const char *file)
{
    ulog_message("Extracting...");
    std::string message;
    int fd = package_open_trusted(file, message);
    if (fd < 0) {
        ulog_message("%s", message.c_str());
        return -1;
    }
    int result = ulog_execl(tar, "-xf", "/dev/stdin", "--directory", tmpdir, (char *)nullptr, ulog_stdin_from,
                            static_cast<void *>(&fd));
    close(fd);
    return result;
}

int determine_update_script_version(const char *filename) {
    // Only a regular file is read: the script's place may hold a link or a
    // FIFO, which count as no version.
    int fd = open(filename, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    FILE *f = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (f = fdopen(fd, "r")) == nullptr) {
        close(fd);
        return 0;
    }
    int version = update_script_version_in(f);
    fclose(f);
    return version;
}

int run_update_script(void)
{
    if (access(update_script, X_OK) != 0 ||
        determine_update_script_version(update_script) < determine_update_script_version(default_update_script))
        install_default_script();

    update_script_argv[0] = const_cast<char *>(update_script);
    pid_t pid = fork();
    if (pid == 0) {
        // The script gets the usual SIGPIPE; the terminal signals stay
        // ignored, so an update in progress runs to its end.
        signal(SIGPIPE, SIG_DFL);
        execv(update_script, update_script_argv);
        ulog_message("Could not start command: %s error: %s", update_script, strerror(errno));
        exit(1);
    }
    int status = 0;
    if (pid < 0)
        return 1 << 8;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 1 << 8;
    }
    return status;
}

void do_update(const char *filename, int is_initial)
{
    (void)is_initial;
    (void)rm_rf(updatepackdir);

    if (filename != nullptr)
        install_package(filename);
    else
        prepare_revert_package();

    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);

    int status = run_update_script();
    if (status == 0) {
        ulog_message("\n%s successful.\n", filename != nullptr ? "Update" : "Revert");
        if (is_preload && mangler_isup)
            post_preload_event();
        exit(0);
    }
    update_failed();
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        exit(WEXITSTATUS(status));
    exit(1);
}

} // extern "C"
