// evtail: follows the events of every node of the cluster as an event
// consumer, prints each one with its full text and acknowledges it. Runs in a
// node (it needs the node's control device); ends on SIGINT or SIGTERM.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "evt_consumer.h"
#include "evt_text.h"
#include "ipcutil.h"
#include "qel_ioctl.h"

namespace {

const char *const kSynopsis = "usage: evtail [--consumer NAME|N] [--verbose]\n";
const char *const kUsage =
    "Follows the events of every node of the cluster, prints each with its full\n"
    "text and acknowledges it, until interrupted (SIGINT or SIGTERM; status 0).\n"
    "Run it inside a node, e.g. qelsim exec --dir DIR --node 0 -- evtail.\n"
    "  -c, --consumer NAME|N  the consumer identity to read as (default filter):\n"
    "                         filter, sysmgr, tocsvr, hahelper, scsid, cachesvr,\n"
    "                         darsvr, fedmgr, or 0 to 7\n"
    "  -v, --verbose          also print the event library's diagnostics\n"
    "  -h, --help             print this text\n";

const char *const kConsumerNames[CONSUMER_LAST] = {"filter", "sysmgr",   "tocsvr", "hahelper",
                                                   "scsid",  "cachesvr", "darsvr", "fedmgr"};
const char *const kSeverityNames[] = {"fatal", "critical", "major", "minor", "degraded", "info", "debug"};

int usage_error(const std::string &why) {
    std::fprintf(stderr, "evtail: %s\n%s(evtail --help tells more)\n", why.c_str(), kSynopsis);
    return 2;
}

bool parse_consumer(const char *s, evt_consumers_enum *out) {
    for (int i = 0; i < CONSUMER_LAST; i++) {
        if (strcmp(s, kConsumerNames[i]) == 0 || (s[0] == '0' + i && s[1] == '\0')) {
            *out = static_cast<evt_consumers_enum>(i);
            return true;
        }
    }
    return false;
}

// One event: a line with its node, number, time, severity and type, then its
// full text, each line indented.
void print_event(const evt_t *e) {
    const time_t secs = static_cast<time_t>(e->evt_time >> 32);
    const unsigned usecs = static_cast<unsigned>(e->evt_time & 0xffffffffu);
    tm t{};
    gmtime_r(&secs, &t);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
    const char *sev = e->severity < std::size(kSeverityNames) ? kSeverityNames[e->severity] : "?";
    std::printf("node %u event %u %s.%06u UTC %s %s (%u)\n", static_cast<unsigned>(e->evt_id.nid), e->evt_id.id, when,
                usecs, sev, evt_type_to_type_string(static_cast<evt_type_t>(e->type)), e->type);
    // The renderer may change the record it reads (it cleans the text): give
    // it a copy of the largest size.
    evt_largest_evt_t copy{};
    memcpy(&copy, e, e->total_len);
    std::vector<char> text(EVT_STR_BUFLEN, '\0');
    evt_type_data_to_string(&copy.el_hdr, text.data());
    text.back() = '\0';
    std::string s = text.data();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    std::string::size_type from = 0;
    do {
        std::string::size_type nl = s.find('\n', from);
        std::printf("    %s\n", s.substr(from, nl - from).c_str());
        from = nl == std::string::npos ? nl : nl + 1;
    } while (from != std::string::npos);
}

}  // namespace

int main(int argc, char **argv) {
    evt_consumers_enum cid = CONSUMER_FILTER;
    bool verbose = false;
    const option longopts[] = {{"consumer", required_argument, nullptr, 'c'},
                               {"verbose", no_argument, nullptr, 'v'},
                               {"help", no_argument, nullptr, 'h'},
                               {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":c:vh", longopts, nullptr)) != -1;) {
        switch (c) {
            case 'c':
                if (!parse_consumer(optarg, &cid)) return usage_error(std::string("no consumer \"") + optarg + "\"");
                break;
            case 'v':
                verbose = true;
                break;
            case 'h':
                std::fputs(kSynopsis, stdout);
                std::fputs(kUsage, stdout);
                return 0;
            case ':':
                return usage_error(std::string(argv[optind - 1]) + " needs a value");
            default:
                return usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc) return usage_error(std::string("unexpected argument \"") + argv[optind] + "\"");

    if (!sc_open_try()) {
        std::fprintf(stderr,
                     "evtail: cannot open the control device /dev/qel (%s); run evtail inside a node of the "
                     "cluster, e.g. qelsim exec --dir DIR --node 0 -- evtail\n",
                     strerror(errno));
        return 1;
    }
    // The signals that end the program stay blocked in every thread (the
    // consumer's threads inherit the mask) and are taken between two reads.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!verbose) log_message_level = 1;

    evt_consumer_handle_t h = nullptr;
    evt_get_handle(&h, cid);
    unsigned long seen = 0, refused = 0;
    const timespec no_wait{0, 0};
    while (sigtimedwait(&stop, nullptr, &no_wait) < 0) {
        evt_t *e = nullptr;
        if (evt_get_next(h, 1, 1, &e) != 0) continue;
        print_event(e);
        seen++;
        if (evt_ack(h, &e->evt_id) != 0) {
            refused++;
            std::fprintf(stderr, "evtail: the queue of node %u refused the acknowledgement of event %u\n",
                         static_cast<unsigned>(e->evt_id.nid), e->evt_id.id);
        }
        std::free(e);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "evtail: stopped after %lu event(s)%s\n", seen, refused ? ", some not acknowledged" : "");
    // The consumer's threads cannot be stopped and may still be reading:
    // leave without running the process's destructors under them.
    std::fflush(nullptr);
    _exit(0);
}
