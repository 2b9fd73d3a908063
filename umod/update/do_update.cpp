// Unpacking a package or preparing a revert, and running the update script.
#include "update.h"

#include <dirent.h>
#include <errno.h>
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
    if (access(filename, R_OK) != 0) {
        ulog_message("\nCould not read file %s\n\n", filename);
        package_failed();
    }
    struct stat st;
    if (stat(filename, &st) != 0) {
        ulog_message("\nCould not stat file %s: %s\n\n", filename, strerror(errno));
        package_failed();
    }
    if (!S_ISREG(st.st_mode)) {
        ulog_message("\n%s is not a regular file.\n\n", filename);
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

} // namespace

extern "C" {

int rm_rf(const char *filename)
{
    return ulog_execl(rm, "-rf", filename, (char *)nullptr, (ulog_func_t) nullptr);
}

// Unpacks the package into the scratch directory. Returns tar's result, or
// -1 when the file cannot be opened (already reported).
int extract(const char *file)
{
    ulog_message("Extracting...");
    FILE *f = fopen(file, "r");
    if (f == nullptr) {
        ulog_message("Error: Unable to open %s for reading: %s.", file, strerror(errno));
        return -1;
    }
    fclose(f);
    return ulog_execl(tar, "-xf", file, "--directory", tmpdir, (char *)nullptr,
                      (ulog_func_t) nullptr);
}

int determine_update_script_version(const char *filename)
{
    static const char key[] = "UPDATE_SCRIPT_VERSION=";
    FILE *f = fopen(filename, "r");
    if (f == nullptr)
        return 0;
    char line[1024];
    int version = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, key, sizeof key - 1) != 0)
            continue;
        const char *num = line + sizeof key - 1;
        char *end = nullptr;
        long v = strtol(num, &end, 10);
        if (end != num) {
            version = (int)v;
            break;
        }
    }
    fclose(f);
    return version;
}

int run_update_script(void)
{
    if (access(update_script, X_OK) != 0) {
        (void)ulog_execl(bin_cp, default_update_script, update_script, (char *)nullptr,
                         (ulog_func_t) nullptr);
    } else {
        int default_version = determine_update_script_version(default_update_script);
        int package_version = determine_update_script_version(update_script);
        if (package_version < default_version)
            (void)ulog_execl(bin_cp, default_update_script, update_script, (char *)nullptr,
                             (ulog_func_t) nullptr);
    }

    update_script_argv[0] = const_cast<char *>(update_script);
    pid_t pid = fork();
    if (pid == 0) {
        execv(update_script, update_script_argv);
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
