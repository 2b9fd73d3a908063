// Linked into the chaos tests' build of update (never into the product): arms
// the control-device injection points from the environment, so that one
// device call of one update process fails as if its node had gone down.
//
//   QELCHAOS_DEVFAIL=KIND:N:LOG   KIND is "install" (the update run itself) or
//                                 the --lib operation; the N-th device call of
//                                 that process fails; a line is appended to
//                                 LOG when it does.
//   QELCHAOS_DEVCOUNT=LOG         every process appends "KIND COUNT" (its
//                                 device calls) to LOG at exit.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "qel_inj.h"
#include "qel_ioctl.h"

namespace {

enum : unsigned { kSendPoint = 2, kReplyPoint = 3, kPoints = 4 };
// A node number no cluster has: the device refuses the request with
// ZR_NODE_DOWN.
constexpr node_t kAbsentNode = 200;

std::string kind;
unsigned long calls = 0, fail_at = 0;
std::string fail_log, count_log;
void *redirected = nullptr;
node_t saved_node = 0;

void append(const std::string &path, const std::string &line) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

int on_send(void *context, qel_inj_t *, inj_action_t *) {
    if (++calls != fail_at) return INJ_ACTION_NOT_FIRED;
    auto *h = static_cast<iohdr_t *>(context);
    redirected = context;
    saved_node = h->io_node;
    h->io_node = kAbsentNode;
    append(fail_log, kind + " " + std::to_string(calls) + " " + ioctl_cmdtext((unsigned)h->io_cmd) + "\n");
    return INJ_ACTION_FIRED;
}

int on_reply(void *context, qel_inj_t *, inj_action_t *) {
    if (context != redirected) return INJ_ACTION_NOT_FIRED;
    static_cast<iohdr_t *>(context)->io_node = saved_node;
    redirected = nullptr;
    return INJ_ACTION_FIRED;
}

int on_count(void *, qel_inj_t *, inj_action_t *) {
    calls++;
    return INJ_ACTION_FIRED;
}

void report_count() {
    append(count_log, kind + " " + std::to_string(calls) + "\n");
}

inj_point_t points[kPoints];
inj_action_t actions[] = {
    {{0, "fail_node_down", "the request goes to an absent node"}, nullptr, on_send, nullptr},
    {{1, "restore_node", "the request gets its node back"}, nullptr, on_reply, nullptr},
    {{2, "count", "counts device calls"}, nullptr, on_count, nullptr},
};

void arm(unsigned point, unsigned action) {
    qel_inj_ifc_t r;
    memset(&r, 0, sizeof r);
    r.inj_point = point;
    r.inj_action = action;
    r.inj_recurring = 1;
    register_inj(&r);
}

std::string process_kind() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmd(std::istreambuf_iterator<char>(in), {});
    const std::string lib = std::string("--lib") + '\0';
    size_t at = cmd.find(lib);
    if (at == std::string::npos) return "install";
    return cmd.c_str() + at + lib.size();
}

void arm_from_environment() {
    const char *fail = getenv("QELCHAOS_DEVFAIL");
    const char *count = getenv("QELCHAOS_DEVCOUNT");
    if (!fail && !count) return;
    kind = process_kind();
    for (unsigned i = 0; i < kPoints; i++) {
        points[i].ifc_point.id = i;
        snprintf(points[i].ifc_point.name, sizeof points[i].ifc_point.name, "chaos%u", i);
    }
    init_inj_context(points, kPoints, actions, sizeof actions / sizeof actions[0]);
    iocinj_send_point_id = kSendPoint;
    iocinj_reply_point_id = kReplyPoint;
    if (count) {
        count_log = count;
        arm(kSendPoint, 2);
        atexit(report_count);
        return;
    }
    std::string arming = fail;
    size_t a = arming.find(':'), b = arming.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos || arming.substr(0, a) != kind) return;
    fail_at = strtoul(arming.c_str() + a + 1, nullptr, 10);
    fail_log = arming.substr(b + 1);
    arm(kSendPoint, 0);
    arm(kReplyPoint, 1);
}

// Armed while the program starts, after this unit's own objects exist.
struct Armer {
    Armer() { arm_from_environment(); }
} armer;

}  // namespace
