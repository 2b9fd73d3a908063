// Slow-call reports, with the wall clock under the test's control.
#include <gtest/gtest.h>
#include <time.h>

#include "qel_ioctl.h"
#include "sim/kmod/testdev.h"

namespace {
// Seconds the clock advances during the next call; -1 leaves the real clock.
int call_seconds = -1;
int clock_reads = 0;
}  // namespace

// The call layer reads the clock once before and once after the call.
extern "C" time_t time(time_t* t) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t now = ts.tv_sec;
  if (call_seconds >= 0 && clock_reads < 2) now = 1000000 + (clock_reads++ ? call_seconds : 0);
  if (t) *t = now;
  return now;
}

namespace {

TEST(IoctlSlowCall, ReportedOnlyPastTheLimit) {
  ASSERT_EQ(qelsim::private_dev(), "");
  qelsim::TestCluster tc(0x3, 0);
  ASSERT_EQ(sc_open_try(), 1);
  struct {
    int seconds;
    int limit;
    bool reported;
  } cases[] = {{31, 30, true}, {30, 30, false}, {0, 30, false}, {100, 0, false}, {6, 5, true}};
  for (auto& c : cases) {
    void* p = ioctl_alloc(SCCMD_VERSION, sizeof(iover_t));
    call_seconds = c.seconds;
    clock_reads = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.limit == 30 ? ioctl_call(p) : ioctl_call_timed(p, c.limit), 0);
    std::string out = testing::internal::GetCapturedStdout();
    call_seconds = -1;
    std::string line = "ioctl SCCMD_VERSION ran for " + std::to_string(c.seconds) +
                       " seconds - node 253 status 0 length 1320 ertxt \n";
    EXPECT_EQ(out.find(line) != std::string::npos, c.reported) << c.seconds << " s: " << out;
    ioctl_free(&p);
  }
  sc_close();
}

}  // namespace
