#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "capture.h"
#include "qel_osdep.h"

namespace {

const char* const prefix_re =
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2} [A-Za-z0-9+-]+ \\{[0-9]+\\} ";

TEST(Print, TimestampPrefixThenMessage)
{
    stdout_capture cap;
    qel_print("hello %d\n", 42);
    std::string out = cap.text();
    EXPECT_TRUE(std::regex_match(out, std::regex(std::string(prefix_re) + "hello 42\n"))) << out;
}

TEST(Print, PanicReportsAndAborts)
{
    EXPECT_DEATH(
        {
            report_to_stderr();
            qel_panic("boom %d", 7);
        },
        "^PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: boom 7\n$");
}

TEST(Print, AssertionReportsConditionAndPoint)
{
    EXPECT_DEATH(
        {
            report_to_stderr();
            void* pcs[1];
            qel_pcstk(0, pcs);
        },
        "Assertion failed: n >= 1\nPANIC \\[pid: [0-9]+, thread: [0-9]+\\]: Assertion point: file: "
        "user_glue, line: [0-9]+\n\n$");
}

}  // namespace
