// Runs faultmeter against a control device whose replies come from the
// input. The first three bytes choose the command line (command, module
// index, instances per line); then each request the program sends takes the
// next bytes of the input as the whole record the device writes back, header
// included, as the transport does. A request the input has no byte left for
// fails as for a node that is down.
//
// Every buffer is allocated at exactly the size requested, so a read past what
// the program asked for is caught whatever the reply claims.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "../common/fuzz_exit.h"
#include "qel_ioctl.h"
#include "status_text.h"

int faultmeter_main(int argc, char **argv);

namespace {

const std::uint8_t *in_pos;
const std::uint8_t *in_end;
std::set<void *> live;

}  // namespace

extern "C" {

int sys_handle = -1;

void sc_open(void) {
    sys_handle = 3;
}

void *ioctl_alloc(ioctl_enum_t cmd, unsigned total) {
    if (total < sizeof(iohdr_t) || total > MAX_IOCTL_SIZE) std::abort();
    void *p = std::calloc(1, total);
    auto *h = static_cast<iohdr_t *>(p);
    h->io_node = QEL_LOCAL_NODE;
    h->io_cmd = cmd;
    h->io_total = total;
    h->io_len = total;
    h->io_status = TE_ACTIVE;
    live.insert(p);
    return p;
}

void ioctl_free(void *ioptr) {
    void **pp = static_cast<void **>(ioptr);
    live.erase(*pp);
    std::free(*pp);
    *pp = nullptr;
}

int ioctl_check(void *ptr) {
    auto *h = static_cast<iohdr_t *>(ptr);
    if (in_pos == in_end) {
        h->io_status = ZR_NODE_DOWN;
        return -1;
    }
    std::size_t len = h->io_total;
    std::size_t n = std::min<std::size_t>(len, in_end - in_pos);
    std::memcpy(ptr, in_pos, n);
    in_pos += n;
    /* Any other failure ends the program the way a failed request does. */
    if (h->io_status != TE_PASS) std::exit(2);
    return 0;
}

}  // extern "C"

/* exit() skips the destructors of the frames it leaves, as it does in the
 * program itself, so what they held is no leak worth reporting. */
extern "C" int __lsan_is_turned_off() {
    return 1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!std::getenv("FUZZ_SHOW_OUTPUT")) std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3) return 0;
    static const char *const cmds[] = {"s", "c", "m"};
    std::string cmd = cmds[data[0] % 3];
    std::string idx = std::to_string(static_cast<std::int8_t>(data[1]));
    std::string per_line = std::to_string(data[2]);
    std::string prog = "faultmeter";
    char *argv[] = {prog.data(), cmd.data(), idx.data(), per_line.data(), nullptr};
    static const int argc[] = {2, 3, 4};
    in_pos = data + 3;
    in_end = data + size;
    qelfuzz::run_intercepted([&] { faultmeter_main(argc[data[0] % 3], argv); });
    for (void *p : live) std::free(p);
    live.clear();
    return 0;
}
