// The lock trace file lives at a fixed path under /var/log/qel: these cases
// run inside a simulated node, whose view holds its own copy of that
// directory.
#include <gtest/gtest.h>

#include <fstream>
#include <limits.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "capture.h"
#include "qel_osdep.h"
#include "sim/testing/sim_cluster.h"
#include "stack_block.h"

namespace {

qelsim::testing::SimCluster &cluster() {
    static qelsim::testing::SimCluster c(0x1);
    return c;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string trace_path() {
    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the zero written below. On failure
    // n is -1 and the name becomes empty.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n < 0 ? 0 : n] = 0;
    const char *base = strrchr(exe, '/');
    return std::string("/var/log/qel/mutex_info_") + (base ? base + 1 : exe);
}

TEST(RwLockTrace, OneLinePerAcquireAndReleaseAndTheLastRunKeptAsOld) {
    QELSIM_IN_NODE(cluster(), 0);
    const std::string path = trace_path();
    {
        // Planted before rw_mutex_output_init runs, so that there is an earlier file for it to
        // move to the .old name.
        std::ofstream previous(path);
        previous << "previous run\n";
    }

    qel_rw_t traced, also_traced, plain;
    qel_rw_do_debug_init(&traced);
    qel_rw_do_debug_init(&also_traced);
    qel_rw_do_debug_init(&plain);
    rw_mutex_output_init(&traced);
    rw_mutex_output_init(&also_traced);
    ASSERT_NE(traced.rw_debug->debug_fd, -1);
    EXPECT_EQ(also_traced.rw_debug->debug_fd, traced.rw_debug->debug_fd) << "one file per process";
    EXPECT_EQ(read_file(path + ".old"), "previous run\n");
    EXPECT_EQ(read_file(path), "");

    // Each line ends with the call stack.
    with_frames_inside_one_block([&] {
        qel_rw_enter(&traced, RW_READ);
        qel_rw_exit(&traced);
        qel_rw_enter(&also_traced, RW_WRITE);
        qel_rw_exit(&also_traced);
        // The exit that follows is still traced, so this pair adds one line where the pairs above
        // add two.
        EXPECT_EQ(qel_rw_try_enter(&traced, RW_WRITE), 1);  // a try writes no line
        qel_rw_exit(&traced);
        qel_rw_enter(&plain, RW_WRITE);  // debugging without tracing
        qel_rw_exit(&plain);
    });

    std::string text = read_file(path);
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    char addr[2][32];
    snprintf(addr[0], sizeof addr[0], "%p", static_cast<void *>(&traced));
    snprintf(addr[1], sizeof addr[1], "%p", static_cast<void *>(&also_traced));
    // Locks in the order of the lines: enter and exit of traced, enter and exit of also_traced,
    // then the lone exit after the try. The plain lock must add nothing.
    const char *expected_lock[] = {addr[0], addr[0], addr[1], addr[1], addr[0]};
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        // Has to stop the test before a sixth line would index past the end of expected_lock.
        ASSERT_LT(n, 5) << text;
        // A line holds the thread id, the lock address, two decimal numbers and at least one
        // hexadecimal stack address.
        EXPECT_TRUE(re_match(
            line, std::to_string(qel_my_thread_id()) + " " + expected_lock[n] + " [0-9]+ [0-9]+( 0x[0-9a-f]+)+"));
        n++;
    }
    EXPECT_EQ(n, 5) << text;
    // qel_free needs the size of the block as well as its address.
    for (qel_rw_t *rw : {&traced, &also_traced, &plain}) qel_free(rw->rw_debug, sizeof *rw->rw_debug);
}

}  // namespace
