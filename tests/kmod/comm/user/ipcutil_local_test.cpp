// Message-exchange pieces that fail or finish before any transport call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ipcutil.h"
#include "../../osdep/user/capture.h"

namespace {

// Bits are listed from the lowest up: 0x29 is 32 + 8 + 1, so nodes 0, 3 and 5. An empty mask has
// its own text.
TEST(NodeMask, Text) {
    struct Case {
        qel_u32 mask;
        const char* text;
    } cases[] = {{0x29, "0, 3, 5"}, {0, "(none)"}, {0x1, "0"}, {0xFF, "0, 1, 2, 3, 4, 5, 6, 7"}, {0x80, "7"}};
    for (auto c : cases) {
        char buf[128];
        EXPECT_STREQ(node_mask_to_str(c.mask, buf), c.text);
    }
}

// After log_message_init level 3 still prints and level 4 does not, so higher numbers are the more
// detailed messages.
TEST(LogMessage, LevelFilters) {
    log_message_init();
    stdout_capture cap;
    log_message(4, "hidden %d\n", 4);
    log_message(3, "shown %d\n", 3);
    std::string out = cap.text();
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("shown 3"), std::string::npos);
}

TEST(SystemOnNode, RefusesBeforeAnyExchange) {
    // A bogus non-null start value proves that a refused call resets the output pointer.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(system_on_node("true", QEL_LOCAL_NODE, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(system_on_node("true", 8, &out), -1);
    qel_u32 state;
    qel_i32 status;
    EXPECT_EQ(query_on_node("true", QEL_LOCAL_NODE, &state, &status), -1);
    // 1024 characters without the terminator are already too many. The explanation is allocated
    // for the caller, who must free it, and a null output pointer simply goes without it.
    std::string long_cmd(1024, 'x');
    EXPECT_EQ(system_on_node(long_cmd.c_str(), 1, &out), -1);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "Command length too long");
    free(out);
    EXPECT_EQ(system_on_node(long_cmd.c_str(), 1, nullptr), -1);
}

TEST(SystemOnNode, ClientNames) {
    char buf[16];
    get_binding_name_for_pm_client(5, buf);
    EXPECT_STREQ(buf, "5.PMC");
    get_binding_name_for_pm_client(0, buf);
    EXPECT_STREQ(buf, "0.PMC");
}

}  // namespace
