// Event posts through the whole stack (event library, control device,
// simulated event queue) from 1 and 8 threads, one record per request and
// batched, against syslog(3) to a local datagram socket. Runs itself inside
// a simulated node; syslog's socket is bound over /dev/log in a private
// mount namespace of this process only.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/em_lib/evt_bench.h"
#include "bench/ratio.h"
#include "evt.h"
#include "sim/testing/bench_node.h"
#include "sim/testing/sim_cluster.h"

namespace {

constexpr char kLogSocket[] = "/tmp/evt_post_bench.log";
constexpr qel_u32 kQueueSize = 16384;

void BM_EvtPost(benchmark::State& state) { qelbench::post_each(state); }
BENCHMARK(BM_EvtPost)->Threads(1)->Threads(8)->UseRealTime();

void BM_EvtQueue(benchmark::State& state) {
    evt_obj_t o = qelbench::sample_record();
    evt_post_batched_info_t* q = evt_queue_alloc(kQueueSize);
    for (auto _ : state) evt_queue(&o.hdr, &q);
    evt_queue_flush(&q);
    ioctl_free(&q);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvtQueue)->Threads(1)->Threads(8)->UseRealTime();

void BM_Syslog(benchmark::State& state) {
    for (auto _ : state) syslog(LOG_INFO, "Object config was modified: Virtual Volume %d(%s) modified", 42, "volume-42");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Syslog)->Threads(1)->Threads(8)->UseRealTime();

// Receives and drops syslog's datagrams.
class LogSink {
public:
    bool start() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", kLogSocket);
        ::unlink(kLogSocket);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        reader_ = std::thread([this] {
            char buf[2048];
            while (!stop_) (void)::recv(fd_, buf, sizeof buf, 0);
        });
        return true;
    }
    ~LogSink() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
        ::unlink(kLogSocket);
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Points /dev/log at the sink, for this process only.
bool redirect_dev_log() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    struct stat st;
    if (::lstat("/dev/log", &st) != 0 || S_ISLNK(st.st_mode)) {
        // The node's /dev is its own; an entry there reaches nothing of the machine.
        ::unlink("/dev/log");
        FILE* f = std::fopen("/dev/log", "w");
        if (!f) return false;
        std::fclose(f);
    }
    return ::mount(kLogSocket, "/dev/log", nullptr, MS_BIND, nullptr) == 0;
}

// Posts n records, one request each or queued, for the request counts.
int count_run(const std::string& op, int n) {
    em_init();
    evt_obj_t o = qelbench::sample_record();
    if (op == "evt_post") {
        for (int i = 0; i < n; i++)
            if (evt_post(&o.hdr) != EM_SUCCESS) return 1;
        return 0;
    }
    evt_post_batched_info_t* q = evt_queue_alloc(kQueueSize);
    for (int i = 0; i < n; i++) evt_queue(&o.hdr, &q);
    evt_queue_flush(&q);
    ioctl_free(&q);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qelsim::testing;
    // The event queue is only reachable inside a simulated node.
    if (!inside_node()) return run_bench_in_node(argc, argv, {"evt_post", "evt_queue"});
    std::string op;
    int n = 0;
    if (count_request_args(argc, argv, &op, &n)) return count_run(op, n);
    LogSink sink;
    if (!sink.start() || !redirect_dev_log()) {
        std::cerr << "evt_post_bench: cannot set up the syslog socket: " << std::strerror(errno) << "\n";
        return 1;
    }
    openlog("evt_post_bench", LOG_NDELAY, LOG_USER);
    em_init();
    std::vector<qelbench::Ratio> ratios;
    for (const char* t : {"1", "8"})
        for (const char* bm : {"BM_EvtPost", "BM_EvtQueue"})
            ratios.push_back({std::string(bm) + " / syslog, " + t + " thread(s)", std::string(bm) + ":" + t,
                              std::string("BM_Syslog:") + t, true});
    int r = qelbench::run(argc, argv, ratios);
    closelog();
    return r;
}
