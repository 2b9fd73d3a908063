// Runs update's option handling on random command lines, in process: the
// arguments are the input split at its zero bytes (the first byte only says
// whether an online upgrade is in progress). The run stops where the options
// have been read, before the start-up checks, so nothing of the machine is
// looked at or changed: the log stays closed, the one marker file the options
// read is answered by the input, and --cli's redirection of standard error is
// not made. --dumpvluns and --lib end the reading as in the program, and are
// not run.
//
// What is checked: an exit is one of the option statuses; a command line
// that is read whole leaves the update script's argument vector bounded and
// ended by a null entry, the recorded command line ended inside its buffer,
// and a rolling node mask inside 1..255.
#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/fuzz_exit.h"

#define main update_main
#include "../../umod/update/main.cpp"
#undef main

namespace {

bool online_upgrade = false;

void reset_state() {
    nosysmgr = 0;
    local = 0;
    from_cli = 0;
    check_rolling_type = 0;
    use_log = 0;  // the log is never opened here
    do_dots = 0;
    is_preload = 0;
    expeditionmask = static_cast<int>(0xFFFFFFFFu);
    update_script_argc = 1;
    std::memset(update_script_argv, 0, sizeof update_script_argv);
    std::memset(args_passed, 0, sizeof args_passed);
}

void check_read_whole(const Options &o, int argc) {
    if (update_script_argc < 1 || update_script_argc >= UPDATE_SCRIPT_ARGV_MAX) __builtin_trap();
    if (update_script_argv[update_script_argc] != nullptr) __builtin_trap();
    for (int i = 1; i < update_script_argc; i++)
        if (update_script_argv[i] == nullptr) __builtin_trap();
    if (strnlen(args_passed, sizeof args_passed) >= sizeof args_passed) __builtin_trap();
    if (o.lib_at != 0 && (o.lib_at < 2 || o.lib_at > argc)) __builtin_trap();
    bool rolling_mask = false;
    for (int i = 1; i < update_script_argc; i++)
        rolling_mask = rolling_mask || std::strcmp(update_script_argv[i], "--rolling") == 0;
    if (rolling_mask && (expeditionmask < 1 || expeditionmask > 255)) __builtin_trap();
}

}  // namespace

extern "C" {

int __real_access(const char *path, int mode);
int __real_dup2(int oldfd, int newfd);

// While options are read, the only file they may ask about is the online
// upgrade marker.
int __wrap_access(const char *path, int mode) {
    if (!qelfuzz::intercepting()) return __real_access(path, mode);
    if (std::strcmp(path, "/online_old") != 0) __builtin_trap();
    if (online_upgrade) return 0;
    errno = ENOENT;
    return -1;
}

int __wrap_dup2(int oldfd, int newfd) {
    if (!qelfuzz::intercepting()) return __real_dup2(oldfd, newfd);
    return newfd;
}

int LLVMFuzzerInitialize(int *, char ***) {
    if (!std::getenv("FUZZ_SHOW_OUTPUT")) std::freopen("/dev/null", "w", stdout);
    return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    online_upgrade = data[0] & 1;
    std::vector<std::string> args{"update"};
    std::string cur;
    for (std::size_t i = 1; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    if (!cur.empty()) args.push_back(cur);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    reset_state();
    Options o;
    int status = qelfuzz::run_intercepted([&] {
        record_command_line(argc, argv.data());
        parse_options(argc, argv.data(), o);
    });
    switch (status) {
        case -1:
            check_read_whole(o, argc);
            break;
        case 0:
        case 6:
        case 7:
        case 8:
        case 9:
            break;
        default:
            __builtin_trap();
    }
    return 0;
}

}  // extern "C"
