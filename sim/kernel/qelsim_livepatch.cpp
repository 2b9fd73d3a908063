// qelsim livepatch: runs a simulated node's host (the storage kernel module
// of a release) with its threads, loads live-patch modules into it, drives
// the patches' entry points and the host's own functions and variables.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "simkernel.h"

namespace {

// Printed to stderr after the message by usage_error, and alone by main for --help, an unknown
// option or a command line without words. The verbs listed here have to match is_action and
// operands, which do the actual parsing.
const char kUsage[] =
    "usage: qelsim livepatch [--host-threads N] [--host RELEASE|HOST.so] [MODULE] ACTION...\n"
    "  RELEASE      a host release built beside this program (r242: lib/libqelhost_r242.so)\n"
    "  MODULE       a module file, or a module name built beside this program (lib/NAME.so)\n"
    "actions:\n"
    "  install          apply the patch (qel_update_install_<module>)\n"
    "  uninstall        take it back (qel_update_uninstall_<module>)\n"
    "  status           report it (qel_update_installed_<module>)\n"
    "  call NAME [ARG...]   call the kernel function NAME with up to 6 arguments and\n"
    "                   print its result; an ARG is an integer (C notation), &SYM (an\n"
    "                   address) or 'TEXT'; call/i prints an int result, call/v none\n"
    "  set SYM[+OFF][:W]=V  write V into W bytes of a variable (W: its size by default)\n"
    "  get SYM[+OFF][:W]    print a variable's value\n"
    "  wait PRED MS     call PRED() until it returns non-zero; exit 1 after MS ms\n"
    "  sleep MS         sleep MS milliseconds\n"
    "  peek NAME        print the address and first nine bytes of NAME\n"
    "  load MODULE      load a further module (its initialisation applies it)\n"
    "A host panic ends the run with exit status 134.\n";

// Sizes the argument array in call, which does no bounds check of its own: parse_actions refuses
// longer lists before anything runs.
constexpr int kMaxArgs = 6;

// One parsed step of the command line. For set and get the name holds the whole expression, such
// as tbl+8:4=1, which is taken apart only when the action runs; for wait, args[0] is the time.
struct Action {
    std::string verb;               // install, call, call/i, set, ...
    std::string name;               // its first operand
    std::vector<std::string> args;  // the rest
};

std::string g_libdir;

// Finds the library directory from the running binary, so the current directory does not matter:
// /opt/q/bin/qelsim gives /opt/q/bin/../lib. Only when the link cannot be read does it fall back
// to a relative lib.
std::string lib_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "lib";
    // readlink writes no terminating zero, so the length has to come from its result.
    std::string exe(buf, std::size_t(n));
    return exe.substr(0, exe.find_last_of('/')) + "/../lib";
}

// A slash anywhere or a .so ending makes a path; anything else is a bare name to be looked up in
// g_libdir. So patch.so means a file in the current directory, while patch means
// g_libdir/patch.so.
bool is_path(const std::string &s) {
    return s.find('/') != std::string::npos || (s.size() > 3 && s.compare(s.size() - 3, 3, ".so") == 0);
}

std::string module_path(const std::string &s) {
    return is_path(s) ? s : g_libdir + "/" + s + ".so";
}

std::string host_path(const std::string &s) {
    return is_path(s) ? s : g_libdir + "/libqelhost_" + s + ".so";
}

// Accepts the whole word or nothing, with base 0: 0x10 is 16 and 010 is 8. *v is written even when
// the result is false, so callers must test the result first unless the word was checked before.
bool parse_int(const std::string &s, long *v) {
    if (s.empty()) return false;
    const char *p = s.c_str();
    char *end = nullptr;
    errno = 0;
    if (*p == '-') {
        long long x = std::strtoll(p, &end, 0);
        *v = long(x);
    } else {
        // Non-negative words go through the unsigned conversion so that full 64-bit values fit:
        // 0xffffffffffffffff is accepted and becomes -1, where strtoll would report a range error.
        unsigned long long x = std::strtoull(p, &end, 0);
        *v = long(x);
    }
    return errno == 0 && end && *end == '\0' && end != p;
}

// The quotes must reach the program, so the shell needs a second pair around them. Two quotes
// alone are a valid empty text; a single quote is not a text.
bool is_text(const std::string &s) {
    return s.size() >= 2 && s.front() == '\'' && s.back() == '\'';
}

// Whether a word is an argument of call rather than the next action.
bool is_call_arg(const std::string &s) {
    long v;
    return (s.size() > 1 && s[0] == '&') || is_text(s) || parse_int(s, &v);
}

bool is_entry(const std::string &a) {
    return a == "install" || a == "uninstall" || a == "status";
}

bool is_call(const std::string &a) {
    return a == "call" || a == "call/i" || a == "call/v";
}

bool is_action(const std::string &a) {
    return is_entry(a) || is_call(a) || a == "set" || a == "get" || a == "wait" || a == "sleep" || a == "peek" ||
           a == "load";
}

// The fixed operands only. The arguments of a call vary in number and are collected separately by
// parse_actions.
int operands(const std::string &a) {
    if (is_entry(a)) return 0;
    return a == "wait" ? 2 : 1;
}

// Always returns false, so that a parser can report and fail in one return statement.
bool usage_error(const std::string &msg) {
    std::fprintf(stderr, "qelsim livepatch: %s\n%s", msg.c_str(), kUsage);
    return false;
}

// Turns all the words into actions before any of them runs, so a mistake in the last word stops
// the run before the host is loaded. For example, "call f 1 &x get y" gives two actions: call with
// name f and args 1 and &x, then get with name y.
bool parse_actions(const std::vector<std::string> &words, std::vector<Action> *out) {
    for (std::size_t i = 0; i < words.size();) {
        Action a;
        a.verb = words[i++];
        if (!is_action(a.verb)) return usage_error("unknown action '" + a.verb + "'");
        int n = operands(a.verb);
        // Checked before the operands are read, since words[i++] below does no bounds check.
        if (i + std::size_t(n) > words.size())
            return usage_error(a.verb + " needs " + (n == 2 ? "two arguments" : "an argument"));
        if (n > 0) a.name = words[i++];
        if (n > 1) a.args.push_back(words[i++]);
        // Takes words for as long as they look like arguments. No action name starts with a digit,
        // a sign, & or a quote, so the next verb ends the list.
        if (is_call(a.verb))
            while (i < words.size() && is_call_arg(words[i])) a.args.push_back(words[i++]);
        if (is_call(a.verb) && a.args.size() > kMaxArgs)
            return usage_error(a.verb + " " + a.name + ": at most 6 arguments");
        // Times are checked here, so the sleep and wait code can ignore parse_int's result later.
        long v;
        if ((a.verb == "sleep" && !parse_int(a.name, &v)) || (a.verb == "wait" && !parse_int(a.args[0], &v)))
            return usage_error(a.verb + ": the time is in milliseconds");
        out->push_back(std::move(a));
    }
    return true;
}

// The stop count at the last report. Comparing it with the current count tells whether the action
// just run stopped the machine.
std::uint64_t g_stops_seen = 0;

// Reports a stopped machine if the last action stopped it.
void report_stop() {
    simk::StopStats s = simk::last_stop();
    // If one action stopped the machine several times, the count jumps by more than one and only
    // the last stop is printed.
    if (s.count == g_stops_seen) return;
    g_stops_seen = s.count;
    std::printf("stop_machine: machine stopped for %.1f us (%u threads held, %u attempt%s)\n",
                double(s.stopped_ns) / 1000.0, s.held, s.attempts, s.attempts == 1 ? "" : "s");
}

simk::Module *load(const std::string &arg) {
    std::string path = module_path(arg), err;
    int rc = 0;
    simk::Module *m = simk::load_module(path, &err, &rc);
    // Comes before the test of m, because a module's initialisation may have stopped the machine
    // even if the load then fails.
    report_stop();
    if (!m) {
        // Puts the buffered output ahead of the error message when both streams go to the same
        // place.
        std::fflush(stdout);
        std::fprintf(stderr, "qelsim livepatch: cannot load %s: %s\n", path.c_str(), err.c_str());
        return nullptr;
    }
    std::printf("loaded %s: init_module() = %d\n", simk::module_name(m).c_str(), rc);
    return m;
}

// The result says only whether the module has the entry point. What the entry returned is printed
// but does not affect the exit status of the run.
bool entry(simk::Module *m, const char *what) {
    bool found = false;
    int rc = simk::module_entry(m, what, &found);
    std::string name = "qel_update_" + std::string(what) + "_" + simk::module_name(m);
    if (!found) {
        std::printf("%s: no such entry point\n", name.c_str());
        return false;
    }
    std::printf("%s() = %d\n", name.c_str(), rc);
    report_stop();
    return true;
}

enum class Want { any, function, variable };

// The symbol's address, 0 (with the reason printed) when it is unknown or
// not of the kind wanted: calling data or writing code would crash the node.
std::uintptr_t resolve(const std::string &name, std::size_t *size = nullptr, Want want = Want::any) {
    // Starts at 0, which callers read as size unknown; variable then skips its bounds check.
    std::size_t sz = 0;
    bool func = false;
    std::uintptr_t a = simk::lookup(name, &sz, &func);
    if (!a) {
        std::printf("%s: unknown symbol\n", name.c_str());
    } else if (want == Want::function && !func) {
        std::printf("%s: not a function\n", name.c_str());
        a = 0;
    } else if (want == Want::variable && func) {
        std::printf("%s: not a variable\n", name.c_str());
        a = 0;
    }
    if (size) *size = sz;
    return a;
}

// Texts passed to called functions stay for the life of the process: a
// host may keep the pointer.
std::deque<std::string> g_texts;

// Resolves every argument before the function itself, so an unknown symbol anywhere means nothing
// is called. It returns false only for such a failure; the function's own result is just printed.
bool call(const Action &a) {
    // Zeroed, so parameters that were not given arrive as 0.
    long argv[kMaxArgs] = {};
    for (std::size_t i = 0; i < a.args.size(); i++) {
        const std::string &w = a.args[i];
        if (w[0] == '&') {
            std::uintptr_t p = resolve(w.substr(1));
            if (!p) return false;
            argv[i] = long(p);
        } else if (is_text(w)) {
            // A deque does not move its elements on push_back, so pointers handed out earlier stay
            // valid. In a vector, growth would move the strings, and short ones keep their
            // characters inside the string object.
            g_texts.push_back(w.substr(1, w.size() - 2));
            argv[i] = reinterpret_cast<long>(g_texts.back().c_str());
        } else {
            // Cannot fail: parse_actions let the word in only because is_call_arg accepted it, and
            // it is neither a symbol nor a text.
            parse_int(w, &argv[i]);
        }
    }
    std::uintptr_t fn = resolve(a.name, nullptr, Want::function);
    if (!fn) return false;
    using Fn = long (*)(long, long, long, long, long, long);
    // Every function is called as if it took six longs and returned one. This relies on the
    // calling convention passing integers and pointers in registers, where a function with fewer
    // parameters ignores the rest. An int result defines only the low half of v: -1 may show as
    // 4294967295 under call, while call/i cuts it to int and prints -1.
    long v = reinterpret_cast<Fn>(fn)(argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]);
    std::string shown = a.name + "(";
    for (std::size_t i = 0; i < a.args.size(); i++) shown += (i ? ", " : "") + a.args[i];
    shown += ")";
    if (a.verb == "call")
        std::printf("%s = %ld\n", shown.c_str(), v);
    else if (a.verb == "call/i")
        std::printf("%s = %d\n", shown.c_str(), int(v));
    report_stop();
    return true;
}

// SYM[+OFF][:W]: the address and width it names.
bool variable(const std::string &expr, std::uintptr_t *addr, std::size_t *width) {
    // Each turn of the loop handles one separator and the number after it. For tbl+8:4, sym is
    // tbl, the first turn sets off to 8 and the second sets w to 4. If a part is repeated, the
    // last one counts.
    std::size_t end = expr.find_first_of("+:");
    std::string sym = expr.substr(0, end);
    long off = 0, w = 0;
    while (end != std::string::npos) {
        char sep = expr[end];
        std::size_t next = expr.find_first_of("+:", end + 1);
        std::string num = expr.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
        long v;
        if (!parse_int(num, &v) || v < 0) {
            std::printf("%s: bad %s\n", expr.c_str(), sep == '+' ? "offset" : "width");
            return false;
        }
        (sep == '+' ? off : w) = v;
        end = next;
    }
    std::size_t size = 0;
    std::uintptr_t a = resolve(sym, &size, Want::variable);
    if (!a) return false;
    // A width of 0 means none was given, so the symbol's own size is used if it can be read as one
    // integer. Arrays and structures need an explicit width.
    if (w == 0) {
        if (size != 1 && size != 2 && size != 4 && size != 8) {
            std::printf("%s: %s is %zu bytes: give the width (%s:W)\n", expr.c_str(), sym.c_str(), size, expr.c_str());
            return false;
        }
        w = long(size);
    }
    if (w != 1 && w != 2 && w != 4 && w != 8) {
        std::printf("%s: the width is 1, 2, 4 or 8\n", expr.c_str());
        return false;
    }
    // Keeps the access inside the symbol: in a 16-byte variable, +12:4 ends at 16 and passes,
    // +12:8 ends at 20 and is refused. The default width counts too, so +4 on an 8-byte variable
    // needs a width of 4 or less. A symbol without a size is not checked.
    if (size && std::size_t(off + w) > size) {
        std::printf("%s: past the end of %s (%zu bytes)\n", expr.c_str(), sym.c_str(), size);
        return false;
    }
    *addr = a + std::uintptr_t(off);
    *width = std::size_t(w);
    return true;
}

// Splits at the first =, and checks the value before the symbol is looked up. A value wider than
// the variable is cut: 0x1ff into one byte stores 0xff.
bool set(const std::string &arg) {
    std::size_t eq = arg.find('=');
    long v;
    if (eq == std::string::npos || !parse_int(arg.substr(eq + 1), &v)) {
        std::printf("set %s: expected SYM[+OFF][:W]=VALUE\n", arg.c_str());
        return false;
    }
    std::uintptr_t a;
    std::size_t w;
    if (!variable(arg.substr(0, eq), &a, &w)) return false;
    std::memcpy(reinterpret_cast<void *>(a), &v, w);  // little-endian: the low bytes
    return true;
}

// Values print as signed numbers of their width, whatever the variable's declared type: a byte
// holding 200 prints as -56.
bool get(const std::string &expr) {
    std::uintptr_t a;
    std::size_t w;
    if (!variable(expr, &a, &w)) return false;
    long v = 0;
    std::memcpy(&v, reinterpret_cast<const void *>(a), w);
    if (w < 8) {
        // Moves the value's top bit to bit 63 and shifts back, which copies the sign down. For one
        // byte the shift is 56, so 0xff becomes -1. The left shift is done unsigned, so it cannot
        // overflow a signed type.
        unsigned shift = unsigned(64 - 8 * w);
        v = long(static_cast<unsigned long>(v) << shift) >> shift;  // sign of that width
    }
    std::printf("%s = %ld\n", expr.c_str(), v);
    return true;
}

// Returns false on a time-out (the run ends).
bool wait_for(const Action &a, bool *ok) {
    // The result and *ok are separate: an unknown symbol only marks the run as failed and lets the
    // next action go on, while a time-out also ends it.
    long ms = 0;
    parse_int(a.args[0], &ms);
    std::uintptr_t fn = resolve(a.name, nullptr, Want::function);
    if (!fn) {
        *ok = false;
        return true;
    }
    auto pred = reinterpret_cast<int (*)(void)>(fn);
    // The steady clock keeps the time-out right if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Tested before the deadline, so the predicate is called at least once even with a time of
        // 0.
        if (pred()) {
            std::printf("wait %s: ok\n", a.name.c_str());
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("wait %s: timed out after %ld ms\n", a.name.c_str(), ms);
    *ok = false;
    return false;
}

bool peek(const std::string &name) {
    std::uintptr_t a = resolve(name);
    if (!a) return false;
    // Unsigned bytes, so that %02x prints two digits for values from 0x80 up instead of a
    // sign-extended int.
    const auto *p = reinterpret_cast<const unsigned char *>(a);
    std::printf("%s at %016lx:", name.c_str(), static_cast<unsigned long>(a));
    for (int i = 0; i < 9; i++) std::printf(" %02x", p[i]);
    std::printf("\n");
    return true;
}

// A panic of the host aborts: the run ends with the shell's status for it,
// without a core file.
extern "C" void on_abort(int) {
    // _exit may be called in a signal handler, but it does not flush stdio. Finished lines are
    // already out because main makes stdout line-buffered. 134 is 128 plus SIGABRT's number, 6.
    _exit(134);
}

}  // namespace

// Parses everything first, then loads the host, starts its busy threads, loads the module and runs
// the actions in order. The exit status is 2 for a bad command line, 1 if a load or an action
// failed, and 0 otherwise.
int main(int argc, char **argv) {
    int threads = -1;
    // Must come before the option loop, since host_path reads g_libdir for --host.
    g_libdir = lib_dir();
    std::string host = g_libdir + "/libqelhost.so";
    static const struct option opts[] = {{"host-threads", required_argument, nullptr, 't'},
                                         {"host", required_argument, nullptr, 'h'},
                                         {"help", no_argument, nullptr, '?'},
                                         {nullptr, 0, nullptr, 0}};
    int c;
    // The leading + stops option parsing at the first other word; otherwise a negative argument
    // such as -1 after call would be taken for an option.
    while ((c = getopt_long(argc, argv, "+", opts, nullptr)) != -1) {
        if (c == 't') {
            char *end = nullptr;
            long n = std::strtol(optarg, &end, 10);
            // Refuses an empty value, trailing characters and numbers out of range; a number too
            // big for long comes back as LONG_MAX and fails the last test.
            if (!*optarg || *end || n < 0 || n > 256) {
                std::fprintf(stderr, "qelsim livepatch: --host-threads takes 0 to 256\n");
                return 2;
            }
            threads = int(n);
        } else if (c == 'h') {
            host = host_path(optarg);
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (optind >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The first word names the module unless it is already an action.
    std::string module;
    // An action name wins here, so a module with such a name has to be given as a path. A module
    // with no actions after it is allowed: it is just loaded.
    if (!is_action(argv[optind])) module = argv[optind++];
    std::vector<Action> actions;
    if (!parse_actions(std::vector<std::string>(argv + optind, argv + argc), &actions)) return 2;
    for (const auto &a : actions)
        if (is_entry(a.verb) && module.empty()) {
            usage_error(a.verb + " needs a module");
            return 2;
        }

    // Also holds when stdout is a pipe or a file, where full buffering would lose the messages
    // before a panic in on_abort's _exit.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The handler and the message sink are set before load_host, because the host's start-up code
    // runs inside it and may already print or panic.
    signal(SIGABRT, on_abort);
    simk::printk_set_sink([](const std::string &msg) { std::fputs(msg.c_str(), stdout); });
    std::string err;
    if (!simk::load_host(host, &err)) {
        std::fprintf(stderr, "qelsim livepatch: cannot load the host %s: %s\n", host.c_str(), err.c_str());
        return 1;
    }
    // Busy threads run the host's busy loop; a host without one has none
    // unless they are asked for.
    if (threads < 0) threads = simk::lookup("qelhost_spin") ? 2 : 0;
    if (threads && !simk::start_host_threads(threads, &err)) {
        std::fprintf(stderr, "qelsim livepatch: %s\n", err.c_str());
        return 1;
    }
    int status = 0;
    // Stays the module named first on the command line: a later load action does not change it, so
    // install, uninstall and status keep addressing this one.
    simk::Module *m = nullptr;
    bool go_on = true;
    if (!module.empty()) {
        m = load(module);
        if (!m) {
            status = 1;
            go_on = false;
        }
    }
    // A failed action sets the status and the run continues; only a failed first load or a wait
    // that timed out clears go_on.
    for (std::size_t i = 0; go_on && i < actions.size(); i++) {
        const Action &a = actions[i];
        bool ok = true;
        // m cannot be null here: these verbs were refused above without a module, and a failed
        // load keeps the loop from starting.
        if (a.verb == "install" || a.verb == "uninstall")
            ok = entry(m, a.verb.c_str());
        else if (a.verb == "status")
            ok = entry(m, "installed");
        else if (is_call(a.verb))
            ok = call(a);
        else if (a.verb == "set")
            ok = set(a.name);
        else if (a.verb == "get")
            ok = get(a.name);
        else if (a.verb == "wait")
            go_on = wait_for(a, &ok);
        else if (a.verb == "sleep") {
            long ms = 0;
            parse_int(a.name, &ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else if (a.verb == "peek")
            ok = peek(a.name);
        else if (a.verb == "load")
            ok = load(a.name) != nullptr;
        if (!ok) status = 1;
    }
    // Reached after a failed load or a time-out as well, so the host threads are joined before
    // main returns.
    std::uint64_t passes = simk::stop_host_threads();
    if (threads) std::printf("host: %d threads made %llu passes\n", threads, static_cast<unsigned long long>(passes));
    std::fflush(stdout);
    return status;
}
