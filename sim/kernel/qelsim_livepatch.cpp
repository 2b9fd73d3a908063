// qelsim livepatch: runs a simulated node's host with busy threads, loads a
// live-patch module into it and drives the patch's entry points.
#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simkernel.h"

namespace {

const char kUsage[] =
    "usage: qelsim livepatch [--host-threads N] [--host HOST.so] MODULE.so ACTION...\n"
    "actions:\n"
    "  install          apply the patch (qel_update_install_<module>)\n"
    "  uninstall        take it back (qel_update_uninstall_<module>)\n"
    "  status           report it (qel_update_installed_<module>)\n"
    "  call NAME        call the kernel function NAME() and print its result\n"
    "  peek NAME        print the address and first nine bytes of NAME\n"
    "  load MODULE.so   load a further module (its initialisation applies it)\n";

std::string default_host()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "libqelhost.so";
    std::string exe(buf, std::size_t(n));
    return exe.substr(0, exe.find_last_of('/')) + "/../lib/libqelhost.so";
}

std::uint64_t g_stops_seen = 0;

// Reports a stopped machine if the last action stopped it.
void report_stop()
{
    simk::StopStats s = simk::last_stop();
    if (s.count == g_stops_seen)
        return;
    g_stops_seen = s.count;
    std::printf("stop_machine: machine stopped for %.1f us (%u threads held, %u attempt%s)\n",
                double(s.stopped_ns) / 1000.0, s.held, s.attempts, s.attempts == 1 ? "" : "s");
}

simk::Module *load(const std::string &path)
{
    std::string err;
    int rc = 0;
    simk::Module *m = simk::load_module(path, &err, &rc);
    report_stop();
    if (!m) {
        std::fflush(stdout);
        std::fprintf(stderr, "qelsim livepatch: cannot load %s: %s\n", path.c_str(), err.c_str());
        return nullptr;
    }
    std::printf("loaded %s: init_module() = %d\n", simk::module_name(m).c_str(), rc);
    return m;
}

bool entry(simk::Module *m, const char *what)
{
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

bool call(const std::string &name)
{
    std::uintptr_t a = simk::lookup(name);
    if (!a) {
        std::printf("%s: unknown symbol\n", name.c_str());
        return false;
    }
    long v = reinterpret_cast<long (*)(void)>(a)();
    std::printf("%s() = %ld\n", name.c_str(), v);
    return true;
}

bool peek(const std::string &name)
{
    std::uintptr_t a = simk::lookup(name);
    if (!a) {
        std::printf("%s: unknown symbol\n", name.c_str());
        return false;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(a);
    std::printf("%s at %016lx:", name.c_str(), static_cast<unsigned long>(a));
    for (int i = 0; i < 9; i++)
        std::printf(" %02x", p[i]);
    std::printf("\n");
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    int threads = 2;
    std::string host = default_host();
    static const struct option opts[] = {{"host-threads", required_argument, nullptr, 't'},
                                         {"host", required_argument, nullptr, 'h'},
                                         {"help", no_argument, nullptr, '?'},
                                         {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "+", opts, nullptr)) != -1) {
        if (c == 't') {
            char *end = nullptr;
            long n = std::strtol(optarg, &end, 10);
            if (!*optarg || *end || n < 0 || n > 256) {
                std::fprintf(stderr, "qelsim livepatch: --host-threads takes 0 to 256\n");
                return 2;
            }
            threads = int(n);
        } else if (c == 'h') {
            host = optarg;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (optind >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::vector<std::string> args(argv + optind + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        bool takes_arg = a == "call" || a == "peek" || a == "load";
        if (a != "install" && a != "uninstall" && a != "status" && !takes_arg) {
            std::fprintf(stderr, "qelsim livepatch: unknown action '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
        if (takes_arg && ++i == args.size()) {
            std::fprintf(stderr, "qelsim livepatch: %s needs an argument\n", a.c_str());
            return 2;
        }
    }

    setvbuf(stdout, nullptr, _IOLBF, 0);
    simk::printk_set_sink([](const std::string &msg) { std::fputs(msg.c_str(), stdout); });
    std::string err;
    if (!simk::load_host(host, &err)) {
        std::fprintf(stderr, "qelsim livepatch: cannot load the host %s: %s\n", host.c_str(), err.c_str());
        return 1;
    }
    if (!simk::start_host_threads(threads, &err)) {
        std::fprintf(stderr, "qelsim livepatch: %s\n", err.c_str());
        return 1;
    }
    int status = 0;
    simk::Module *m = load(argv[optind]);
    if (!m)
        status = 1;
    for (std::size_t i = 0; m && i < args.size(); i++) {
        const std::string &a = args[i];
        bool ok = true;
        if (a == "install" || a == "uninstall")
            ok = entry(m, a.c_str());
        else if (a == "status")
            ok = entry(m, "installed");
        else if (a == "call")
            ok = call(args[++i]);
        else if (a == "peek")
            ok = peek(args[++i]);
        else if (a == "load")
            ok = load(args[++i]) != nullptr;
        if (!ok)
            status = 1;
    }
    std::uint64_t passes = simk::stop_host_threads();
    if (threads)
        std::printf("host: %d threads made %llu passes\n", threads, static_cast<unsigned long long>(passes));
    return status;
}
