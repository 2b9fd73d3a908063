// The host's call log, its recording stubs and their scripts, and the
// driver output.
//
// Names and their class:
//   qelhost_logf, qelhost_calls, qelhost_called,
//   qelhost_calls_reset                 host machinery (call log)
//   qelhost_stub_call, qelhost_script   host machinery (recording stubs)
//   qelhost_printf                      host machinery (driver output)
//
// The state lives until the process ends (never destroyed): host threads
// may still log while the process exits.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qelhost_rt.h"

namespace {

// Bounds the stored lines only; the per-key counts go on past it.
constexpr std::size_t kMaxLines = 10000;

// The values a stub returns in turn; next is the index of the one to hand out on the coming call.
struct Script {
    std::vector<long> values;
    std::size_t next = 0;
};

// mu guards every other member. Lines and counts are separate because printing the log empties
// lines but leaves counts.
struct CallLog {
    std::mutex mu;
    std::deque<std::string> lines;
    unsigned long dropped = 0;
    std::unordered_map<std::string, long> counts;
    std::unordered_map<std::string, Script> scripts;
};

CallLog &calllog() {
    static CallLog *l = new CallLog;
    return *l;
}

// "qel_alloc(64) failed" gives "qel_alloc". With neither character present the search yields npos,
// so the whole line is the key, as with "old:name".
std::string key_of(const std::string &line) {
    return line.substr(0, line.find_first_of("( "));
}

// Caller holds l.mu.
void append_locked(CallLog &l, const std::string &key, std::string line) {
    l.counts[key]++;
    if (l.lines.size() == kMaxLines) {
        l.lines.pop_front();
        l.dropped++;
    }
    l.lines.push_back(std::move(line));
}

// Formats into the stack buffer first and repeats into a string of the exact size if that was too
// short. vsnprintf consumes its va_list, hence the copy for the first pass. The length excludes
// the NUL, so 511 characters still fit and 512 need the second pass.
std::string vformat(const char *fmt, va_list ap) {
    char buf[512];
    va_list aq;
    va_copy(aq, ap);
    int n = std::vsnprintf(buf, sizeof buf, fmt, aq);
    va_end(aq);
    if (n < 0) return {};
    if (std::size_t(n) < sizeof buf) return std::string(buf, std::size_t(n));
    // The extra byte takes the terminating NUL, which the resize below drops again.
    std::string s(std::size_t(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(std::size_t(n));
    return s;
}

// An argument as the log shows it: small values in decimal, others (the
// addresses) in hex.
void append_arg(std::string *out, long v) {
    char buf[32];
    // For example, 999999 is logged as it is, while 1000000 becomes 0xf4240.
    if (v >= -99999 && v <= 999999)
        std::snprintf(buf, sizeof buf, "%ld", v);
    else
        std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(v));
    *out += buf;
}

}  // namespace

extern "C" {

// The text is formatted before the lock is taken, so the mutex is held only for the append.
void qelhost_logf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    std::string key = key_of(line);
    CallLog &l = calllog();
    std::lock_guard<std::mutex> lk(l.mu);
    append_locked(l, key, std::move(line));
}

// Logging and drawing the script's value share one lock, so the order of a stub's lines matches
// the order of its results across threads. Arguments after the eighth are left out of the line.
long qelhost_stub_call(const char *name, int nargs, const long *args) {
    std::string line = name;
    line += '(';
    for (int i = 0; i < nargs && i < 8; i++) {
        if (i) line += ", ";
        append_arg(&line, args[i]);
    }
    line += ')';
    CallLog &l = calllog();
    std::lock_guard<std::mutex> lk(l.mu);
    append_locked(l, name, std::move(line));
    auto it = l.scripts.find(name);
    if (it == l.scripts.end() || it->second.values.empty()) return 0;
    Script &s = it->second;
    long v = s.values[s.next];
    // The index stops at the last value: the script "1,2" yields 1, 2, 2 and so on.
    if (s.next + 1 < s.values.size()) s.next++;
    return v;
}

// Parses into a local script first, so a bad value leaves the previous script in place. A string
// without values installs an empty script, and the stub then returns 0.
int qelhost_script(const char *name, const char *values) {
    if (!name || !values) return -1;
    Script s;
    for (const char *p = values; *p;) {
        if (*p == ',' || *p == ' ' || *p == '\t') {
            p++;
            continue;
        }
        char *end = nullptr;
        errno = 0;
        // Base 0 accepts C notation: "0x10" is 16 and "010" is 8. A value out of range for long
        // sets errno and is rejected below.
        long v = std::strtol(p, &end, 0);
        if (end == p || errno || (*end && !std::strchr(", \t", *end))) {
            qelhost_printf("script: %s: bad value '%s'", name, p);
            return -1;
        }
        s.values.push_back(v);
        p = end;
    }
    CallLog &l = calllog();
    std::lock_guard<std::mutex> lk(l.mu);
    // Replaces both values and position, so the next call starts at the first value.
    l.scripts[name] = std::move(s);
    return 0;
}

// Takes the lines out under the lock and prints them after releasing it, so other threads can keep
// logging meanwhile. The counts are kept, and the result leaves out the dropped lines.
long qelhost_calls(void) {
    std::deque<std::string> lines;
    unsigned long dropped;
    {
        CallLog &l = calllog();
        std::lock_guard<std::mutex> lk(l.mu);
        lines.swap(l.lines);
        dropped = l.dropped;
        l.dropped = 0;
    }
    if (dropped) qelhost_printf("call: (%lu older lines dropped)", dropped);
    for (const auto &line : lines) qelhost_printf("call: %s", line.c_str());
    return long(lines.size());
}

// Includes lines already printed or dropped. A lookup adds no entry for an unknown key.
long qelhost_called(const char *key) {
    CallLog &l = calllog();
    std::lock_guard<std::mutex> lk(l.mu);
    auto it = l.counts.find(key ? key : "");
    return it == l.counts.end() ? 0 : it->second;
}

// Scripts and their positions survive a reset. The result is the number of lines still held,
// without the dropped ones.
long qelhost_calls_reset(void) {
    CallLog &l = calllog();
    std::lock_guard<std::mutex> lk(l.mu);
    long n = long(l.lines.size());
    l.lines.clear();
    l.dropped = 0;
    l.counts.clear();
    return n;
}

// Writes to stdout without touching the call log or its mutex. The flush makes each line appear at
// once even when stdout is a pipe.
void qelhost_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // extern "C"
