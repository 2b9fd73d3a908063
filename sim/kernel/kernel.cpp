// The simulated kernel: console, allocation, CPU number, kallsyms and the
// module loader.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "qelhost.h"
#include "simkernel.h"
#include "symtab.h"

namespace simk {

struct Module {
    std::string name;
    std::string path;
    void *handle = nullptr;
};

namespace detail {
namespace {

// Largest block the slab allocator hands out.
constexpr std::size_t kKmallocMax = std::size_t(1) << 25;

// load_module compares this whole string with the module's vermagic, so the blank at its end
// counts too.
const char kVermagic[] = "2.6.32 SMP mod_unload ";

// by_addr points into the elements of syms, so syms must not grow or be reordered once by_addr is
// filled. make_object completes syms first, and nothing changes it afterwards.
struct Object {
    std::string name;
    std::uintptr_t base = 0;
    std::vector<Symbol> syms;                              // absolute addresses
    std::unordered_map<std::string, std::uintptr_t> by_name;  // first definition wins
    std::vector<const Symbol *> by_addr;                   // sized symbols, sorted
};

// Three separate locks keep the parts independent. A host thread can take mu in lookup while
// start_host_threads holds threads_mu, and printing takes just print_mu. None of the mutexes is
// recursive, so no function here may call back into one that takes a lock it still holds.
struct Kernel {
    std::mutex mu;                                  // objects and modules
    std::vector<std::unique_ptr<Object>> objects;   // host first, then modules
    std::vector<std::unique_ptr<Module>> modules;
    void *host = nullptr;
    std::vector<Range> host_code;

    std::mutex print_mu;
    std::string printed;
    std::function<void(const std::string &)> sink;

    std::mutex threads_mu;
    std::vector<pthread_t> threads;
    std::vector<std::unique_ptr<struct qelhost_spin>> spins;
};

Kernel &kernel()
{
    static Kernel *k = new Kernel;  // lives until exit: modules are never unloaded
    return *k;
}

// The current snapshot, read without a lock through stop_tables. Replaced snapshots stay in
// g_all_tables, so a pointer a reader fetched earlier remains valid after a newer one is
// published.
std::atomic<const StopTables *> g_tables{nullptr};
std::mutex g_tables_mu;
std::vector<std::unique_ptr<StopTables>> g_all_tables;

// Rebuilds the stop_machine snapshot; caller holds kernel().mu.
void republish(Kernel &k)
{
    // The snapshot is built anew from k.objects instead of being edited, so dropping an object and
    // calling this again removes its entries as well.
    StopTables t;
    for (const auto &o : k.objects)
        for (const auto &s : o->syms)
            if (s.func)
                t.entries.push_back(s.addr);
    // Several names, and several objects, can yield one address. Sorting puts equal addresses side
    // by side so that unique can drop the repeats: 0x30, 0x10, 0x30 becomes 0x10, 0x30.
    std::sort(t.entries.begin(), t.entries.end());
    t.entries.erase(std::unique(t.entries.begin(), t.entries.end()), t.entries.end());
    t.code = k.host_code;
    for (const auto &o : k.objects) {
        auto at = [&](const char *name) -> std::uintptr_t {
            auto it = o->by_name.find(name);
            return it == o->by_name.end() ? 0 : it->second;
        };
        PatchTables p;
        p.fu = at("qel_update_fu");
        p.fu_count = at("qel_update_fu_count");
        p.du = at("qel_update_du");
        p.du_count = at("qel_update_du_count");
        // A table is usable only together with its count, so an object needs at least one full
        // pair to get a record. The fields of the other pair may then be 0.
        if ((p.fu && p.fu_count) || (p.du && p.du_count)) t.patches.push_back(p);
    }
    publish_stop_tables(std::move(t));
}

std::unique_ptr<Object> make_object(const std::string &name, void *handle, const ElfImage &img)
{
    auto o = std::make_unique<Object>();
    o->name = name;
    link_map *lm = nullptr;
    // l_addr is the distance between the addresses in the ELF file and those in memory. Added to
    // each symbol, it turns 0x1200 with a base of 0x7f0000000000 into 0x7f0000001200.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) == 0 && lm)
        o->base = lm->l_addr;
    for (const auto &s : img.symbols) {
        Symbol a = s;
        a.addr += o->base;
        o->syms.push_back(std::move(a));
    }
    // This must be a second loop: while syms still grows, push_back may move its elements and
    // leave the pointers in by_addr dangling.
    for (const auto &s : o->syms) {
        // emplace does not overwrite an existing key, which is what keeps the first definition of
        // a repeated name.
        o->by_name.emplace(s.name, s.addr);
        // A symbol of size 0 can contain no address, so it is left out of the by-address search
        // but can still be found by name.
        if (s.size)
            o->by_addr.push_back(&s);
    }
    // kallsyms_lookup_size_offset does a binary search on this order.
    std::sort(o->by_addr.begin(), o->by_addr.end(),
              [](const Symbol *a, const Symbol *b) { return a->addr < b->addr; });
    return o;
}

std::string modinfo_value(const ElfImage &img, const std::string &tag, bool *found)
{
    // The comparison includes the equals sign, so the tag "license" matches "license=GPL" but not
    // "license2=GPL". The first match wins; found tells a missing tag from an empty value.
    for (const auto &s : img.modinfo)
        if (s.compare(0, tag.size() + 1, tag + "=") == 0) {
            *found = true;
            return s.substr(tag.size() + 1);
        }
    *found = false;
    return {};
}

// %p as the kernel prints it: sixteen hex digits, "(null)" for null.
void append_pointer(std::string *out, const void *p)
{
    if (!p) {
        *out += "(null)";
        return;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016lx", reinterpret_cast<unsigned long>(p));
    *out += buf;
}

// Copies plain text itself and cuts out each conversion, flags and all, to pass it to snprintf
// with one argument. The length modifiers and the conversion letter decide which type va_arg
// fetches, so they must be parsed before the value is taken.
std::string kformat(const char *fmt, va_list ap)
{
    std::string out;
    for (const char *p = fmt; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }
        while (*p && std::strchr("-+ #0", *p))
            p++;
        // Two places are enough, as field runs at most once for the width and once for the
        // precision. For "%*.*f" with 8, 2 and 3.14159, stars holds 8 and 2 by the time the double
        // is fetched, which is the order the caller passed them in.
        int stars[2], nstars = 0;
        auto field = [&] {
            if (*p == '*') {
                stars[nstars++] = va_arg(ap, int);
                p++;
            } else {
                while (*p >= '0' && *p <= '9')
                    p++;
            }
        };
        field();
        if (*p == '.') {
            p++;
            field();
        }
        // "%lx" counts one l and fetches a long, "%llu" counts two and fetches a long long, and
        // "%zu" fetches a long through size_t_arg. An h needs no case here, since short arguments
        // arrive as int and snprintf still sees the h in piece.
        int longs = 0;
        bool size_t_arg = false;
        while (*p && std::strchr("hlzjtL", *p)) {
            if (*p == 'l')
                longs++;
            if (*p == 'z' || *p == 'j' || *p == 't')
                size_t_arg = true;
            p++;
        }
        // A format that ends inside a conversion gives '\0' here and reaches the default case, so
        // "50%" prints as it stands.
        char conv = *p ? *p++ : '\0';
        std::string piece(start, std::size_t(p - start));
        // One conversion yields at most 511 characters; snprintf cuts off what is longer.
        char buf[512];
        auto put = [&](auto v) {
            if (nstars == 0)
                std::snprintf(buf, sizeof buf, piece.c_str(), v);
            else if (nstars == 1)
                std::snprintf(buf, sizeof buf, piece.c_str(), stars[0], v);
            else
                std::snprintf(buf, sizeof buf, piece.c_str(), stars[0], stars[1], v);
            out += buf;
        };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        switch (conv) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
            if (size_t_arg || longs == 1)
                put(va_arg(ap, long));
            else if (longs >= 2)
                put(va_arg(ap, long long));
            else
                put(va_arg(ap, int));
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            put(s ? s : "(null)");
            break;
        }
        // Only the pointer is used: a width or flag in the conversion has no effect on the sixteen
        // digits.
        case 'p':
            append_pointer(&out, va_arg(ap, const void *));
            break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
            put(va_arg(ap, double));
            break;
        default:
            out += piece;
            break;
        }
#pragma GCC diagnostic pop
    }
    return out;
}

// The sink is copied under print_mu but called after the lock is released, so it may itself print
// or call printk_take without deadlock.
void emit(const std::string &msg)
{
    Kernel &k = kernel();
    std::function<void(const std::string &)> sink;
    {
        std::lock_guard<std::mutex> lk(k.print_mu);
        k.printed += msg;
        sink = k.sink;
    }
    if (sink)
        sink(msg);
}

void kprint(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = kformat(fmt, ap);
    va_end(ap);
    emit(s);
}

}  // namespace

// The acquire load pairs with the release store in publish_stop_tables, so whoever sees the new
// pointer also sees the filled tables. The result is null until the first publication, and the
// caller must not free it.
const StopTables *stop_tables()
{
    return g_tables.load(std::memory_order_acquire);
}

void publish_stop_tables(StopTables t)
{
    std::lock_guard<std::mutex> lk(g_tables_mu);
    g_all_tables.push_back(std::make_unique<StopTables>(std::move(t)));
    g_tables.store(g_all_tables.back().get(), std::memory_order_release);
}

}  // namespace detail

using namespace detail;

// Maps the one host, records its symbols and its segments without write permission, then runs its
// start-up. On failure err is written without a null check, so the caller must pass a string.
bool load_host(const std::string &path, std::string *err)
{
    Kernel &k = kernel();
    std::unique_lock<std::mutex> lk(k.mu);
    if (k.host) {
        *err = "a host is already loaded";
        return false;
    }
    ElfImage img;
    if (!read_elf(path, &img, err))
        return false;
    // RTLD_GLOBAL offers the host's exported symbols to modules opened later. Those are opened
    // RTLD_LOCAL, so one module's symbols do not resolve another's references.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
        *err = dlerror();
        return false;
    }
    auto o = make_object("host", h, img);
    const long page = sysconf(_SC_PAGESIZE);
    for (const auto &s : img.segments) {
        if (s.prot & PROT_WRITE)
            continue;
        // The range is widened to whole pages. With 4096-byte pages, a segment from 0x1234 of
        // 0x2000 bytes ends at 0x3234, so a is 0x1000, e is 0x4000 and the recorded length is
        // 0x3000.
        std::uintptr_t a = (o->base + s.vaddr) & ~std::uintptr_t(page - 1);
        std::uintptr_t e = (o->base + s.vaddr + s.memsz + page - 1) & ~std::uintptr_t(page - 1);
        k.host_code.push_back({a, e - a, s.prot});
    }
    k.host = h;
    // The host goes to the front because lookup returns the first hit: a host symbol takes
    // precedence over a module's symbol of the same name.
    k.objects.insert(k.objects.begin(), std::move(o));
    republish(k);
    // The start-up code runs without mu, because the symbol lookups it may call take that lock.
    lk.unlock();

    // The host's own start-up: its service threads, which must take the
    // hold signal; they inherit the caller's mask.
    if (auto init = reinterpret_cast<int (*)(void)>(dlsym(h, "qelhost_init"))) {
        sigset_t hold, old;
        sigemptyset(&hold);
        sigaddset(&hold, SIGSYS);
        pthread_sigmask(SIG_UNBLOCK, &hold, &old);
        int rc = init();
        // The caller's mask is put back before rc is examined, so the failing path restores it
        // too.
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (rc != 0) {
            *err = "qelhost_init() returned " + std::to_string(rc);
            return false;
        }
    }
    return true;
}

// Checks the file's licence and version magic before dlopen, so a refused module never gets to run
// its constructors. It then registers the symbols and calls init_module. The kernel keeps
// ownership of the returned Module. init_result is written only if init_module was called.
Module *load_module(const std::string &path, std::string *err, int *init_result)
{
    Kernel &k = kernel();
    std::unique_lock<std::mutex> lk(k.mu);
    // "/tmp/p1.so" gives "p1". Without a slash, npos + 1 wraps to 0 and the whole path is used.
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
        name.resize(name.size() - 3);
    if (!k.host) {
        *err = "no host loaded";
        return nullptr;
    }
    for (const auto &m : k.modules)
        if (m->name == name) {
            *err = name + ": module is already loaded";
            return nullptr;
        }
    ElfImage img;
    if (!read_elf(path, &img, err))
        return nullptr;
    bool found = false;
    std::string lic = modinfo_value(img, "license", &found);
    if (!found || lic != "GPL") {
        // The lock is dropped before printing, since the sink may call lookup, which takes mu.
        lk.unlock();
        kprint("%s: module license '%s' is not accepted\n", name.c_str(),
               found ? lic.c_str() : "unspecified");
        *err = name + ": module license not accepted";
        return nullptr;
    }
    std::string vm = modinfo_value(img, "vermagic", &found);
    if (!found || vm != kVermagic) {
        lk.unlock();
        kprint("%s: version magic '%s' should be '%s'\n", name.c_str(), vm.c_str(), kVermagic);
        *err = name + ": version magic mismatch";
        return nullptr;
    }

    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::string why = dlerror();
        lk.unlock();
        static const char kUndef[] = "undefined symbol: ";
        auto at = why.find(kUndef);
        if (at != std::string::npos) {
            // Takes the name that follows the marker and stops at a blank or punctuation:
            // "undefined symbol: foo, version V1" gives "foo".
            std::string sym = why.substr(at + sizeof kUndef - 1);
            sym = sym.substr(0, sym.find_first_of(" \t\n,("));
            kprint("%s: Unknown symbol %s\n", name.c_str(), sym.c_str());
            *err = name + ": unknown symbol " + sym;
        } else {
            *err = why;
        }
        return nullptr;
    }
    auto init = reinterpret_cast<int (*)(void)>(dlsym(h, "init_module"));
    if (!init) {
        dlclose(h);
        *err = name + ": no init_module";
        return nullptr;
    }
    auto mod = std::make_unique<Module>();
    mod->name = name;
    mod->path = path;
    mod->handle = h;
    // The module is registered before its init_module runs, so that code can already find its own
    // symbols and the stop-machine snapshot already lists its patch tables.
    k.objects.push_back(make_object(name, h, img));
    republish(k);
    lk.unlock();

    int rc = init();  // may look up symbols and stop the machine
    if (init_result)
        *init_result = rc;
    lk.lock();
    if (rc != 0) {
        // A failed initialisation frees the module again.
        k.objects.pop_back();
        // The new snapshot must be published before dlclose, so that the current tables no longer
        // name addresses about to be unmapped.
        republish(k);
        lk.unlock();
        dlclose(h);
        *err = name + ": init_module returned " + std::to_string(rc);
        return nullptr;
    }
    k.modules.push_back(std::move(mod));
    // The pointer stays good when the vector grows, because only the unique_ptr moves and not the
    // Module.
    return k.modules.back().get();
}

const std::string &module_name(const Module *m)
{
    return m->name;
}

// Builds the entry's name from both parts: "start" for module "p1" calls qel_update_start_p1.
// Without such a function the result is -1, which an entry may also return, so found is what tells
// the two apart.
int module_entry(const Module *m, const std::string &what, bool *found)
{
    std::string sym = "qel_update_" + what + "_" + m->name;
    auto fn = reinterpret_cast<int (*)(void)>(dlsym(m->handle, sym.c_str()));
    if (found)
        *found = fn != nullptr;
    return fn ? fn() : -1;
}

std::uintptr_t lookup(const std::string &name)
{
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lk(k.mu);
    for (const auto &o : k.objects) {
        auto it = o->by_name.find(name);
        if (it != o->by_name.end())
            return it->second;
    }
    return 0;
}

std::uintptr_t lookup(const std::string &name, std::size_t *size, bool *func)
{
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lk(k.mu);
    *size = 0;
    if (func)
        *func = false;
    for (const auto &o : k.objects) {
        auto it = o->by_name.find(name);
        if (it == o->by_name.end())
            continue;
        // by_name holds only addresses, so size and kind come from the record that matches in both
        // name and address. Matching the name alone could pick a later definition.
        for (const auto &s : o->syms)
            if (s.name == name && s.addr == it->second) {
                *size = s.size;
                if (func)
                    *func = s.func;
                break;
            }
        return it->second;
    }
    return 0;
}

// Swapping under print_mu hands each piece of text out once and loses nothing printed meanwhile.
// Text that went to a sink is kept here as well.
std::string printk_take()
{
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lk(k.print_mu);
    std::string s;
    s.swap(k.printed);
    return s;
}

// An empty function turns forwarding off. A thread already in emit may still call the old sink
// after this returns, so what that sink uses must outlive such a call.
void printk_set_sink(std::function<void(const std::string &)> sink)
{
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lk(k.print_mu);
    k.sink = std::move(sink);
}

namespace {
void *host_thread(void *arg)
{
    // The result is not tested here because start_host_threads looks the symbol up before it
    // creates a thread.
    auto spin = reinterpret_cast<void (*)(struct qelhost_spin *)>(lookup("qelhost_spin"));
    spin(static_cast<struct qelhost_spin *>(arg));
    return nullptr;
}
}  // namespace

bool start_host_threads(int n, std::string *err)
{
    if (!lookup("qelhost_spin")) {
        *err = "the host has no busy loop (qelhost_spin)";
        return false;
    }
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lk(k.threads_mu);
    for (int i = 0; i < n; i++) {
        auto s = std::make_unique<struct qelhost_spin>();
        pthread_t t;
        if (pthread_create(&t, nullptr, host_thread, s.get()) != 0) {
            *err = "cannot start a host thread";
            return false;
        }
        // threads[i] and spins[i] belong together and are added in step. Moving the unique_ptr
        // leaves the block where it is, so the running thread's pointer stays valid. If a later
        // creation fails, the threads already started remain listed for stop_host_threads.
        k.threads.push_back(t);
        k.spins.push_back(std::move(s));
    }
    return true;
}

std::uint64_t stop_host_threads()
{
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lk(k.threads_mu);
    // All threads are told to stop before the first join, so they wind down side by side. The pass
    // counts are read, and the blocks freed, only after the join, when the thread can no longer
    // touch them.
    for (auto &s : k.spins)
        __atomic_store_n(&s->stop, 1, __ATOMIC_RELAXED);
    std::uint64_t passes = 0;
    for (std::size_t i = 0; i < k.threads.size(); i++) {
        pthread_join(k.threads[i], nullptr);
        passes += k.spins[i]->passes;
    }
    k.threads.clear();
    k.spins.clear();
    return passes;
}

}  // namespace simk

using namespace simk;
using namespace simk::detail;

extern "C" {

unsigned long kallsyms_lookup_name(const char *name)
{
    return name ? lookup(name) : 0;
}

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lk(k.mu);
    for (const auto &o : k.objects) {
        // upper_bound finds the first symbol beyond addr, so the one before it is the only
        // candidate. With a symbol at 0x100 of size 0x20, address 0x110 gives offset 0x10, while
        // 0x130 lies past its end and the next object is tried. When nothing matches, the outputs
        // are left untouched.
        auto it = std::upper_bound(o->by_addr.begin(), o->by_addr.end(), addr,
                                   [](unsigned long a, const Symbol *s) { return a < s->addr; });
        if (it == o->by_addr.begin())
            continue;
        const Symbol *s = *(it - 1);
        if (addr < s->addr + s->size) {
            if (symbolsize)
                *symbolsize = s->size;
            if (offset)
                *offset = addr - s->addr;
            return 1;
        }
    }
    return 0;
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = kformat(fmt, ap);
    va_end(ap);
    emit(s);
    return int(s.size());
}

void *__kmalloc(size_t size, unsigned int flags)
{
    (void)flags;
    if (size > kKmallocMax)
        return nullptr;
    // malloc(0) may return null, which a caller would take for a failed allocation, so an empty
    // request asks for one byte.
    return std::malloc(size ? size : 1);
}

void kfree(const void *p)
{
    std::free(const_cast<void *>(p));
}

int raw_smp_processor_id(void)
{
    int cpu = sched_getcpu();
    // The remainder keeps the number within a cpumask: processor 70 is reported as 6. If
    // sched_getcpu fails, the answer is 0.
    return cpu < 0 ? 0 : cpu % NR_CPUS;
}

}  // extern "C"
