// The patched cleanup thread of remote copy's receive side, started on the
// host's entry; volume 5 is a secondary towards target 1 (link 1).
#include "rc_cases.h"

namespace {

const char kSetup[] =
    "call qelhost_rc_setup call qelhost_vv_add 5 1 call qelhost_vv_slot 5 1 2 0 7 0 call qelhost_rc_queue 5 0";

// The cleanup thread, started on the host's entry: requests older than the
// limit leave through a write upgrade, which another reader of the queue
// holds off; a request being applied stays and is reported slow; the
// teardown flag ends the thread.
const char kCleanup[] =
    "set rcopy_cleanup_period_in_millisecs=5 set rm_mreq_max_visits=2 set qel_rmm_log_level=5 "
    "call qelhost_rc_packet 5 0x10 0 512 512 1 call qelhost_rc_packet 5 0x11 0 256 512 1 ";

const rc::Case kCleanupCases[] = {
    {"expired through an upgrade, held off by a second reader",
     {kCleanup, "call qelhost_rc_hold 5 1", "set qelhost_tick_offset=100000", "call qelhost_rc_cleanup_start",
      "wait qelhost_rc_traced2 5000", "call qelhost_rc_req 5 0x10", "call qelhost_rc_hold 5 0",
      "wait qelhost_rc_drained 5000", "set rm_config=0x2100", "wait qelhost_rc_cleanup_ended 5000",
      "call qelhost_calls"},
     0,
     {"rc: req vid=5 tick=0x10 acked=1 status=0 applying=0 subset=0 css=0 received=512 expected=512 count=2",
      "wait qelhost_rc_drained: ok", "rc: cleanup returned 0", "call: impl_qel_log(825, 0, 5, 16, 0, 0, 0, 0)",
      "call: impl_qel_log(791, 0, 5, 17, 512, 256, 0, 0)"},
     {},
     {}},
    {"a request being applied stays and is reported slow",
     {kCleanup, "set rcopy_slow_secondary_timeout=1", "call qelhost_rc_applying 5 0x11 1",
      "set qelhost_tick_offset=100000", "call qelhost_rc_cleanup_start", "wait qelhost_rc_events2 5000",
      "set rm_config=0x2100", "wait qelhost_rc_cleanup_ended 5000", "call qelhost_rc_req 5 0x11",
      "call qelhost_rc_req 5 0x10"},
     0,
     {"rc: cleanup returned 0",
      "rc: req vid=5 tick=0x11 acked=0 status=0 applying=1 subset=0 css=0 received=256 expected=512 count=1",
      "rc: req vid=5 tick=0x10 none count=1"},
     {},
     {}},
    {"on a development system a slow request stops every node",
     {kCleanup, "set rcopy_slow_secondary_timeout=1", "set qel_dev_env=1", "call qelhost_rc_applying 5 0x11 1",
      "set qelhost_tick_offset=100000", "call qelhost_rc_cleanup_start", "sleep 5000"},
     134,
     {"*rmm_rmt_timeout: slow to apply: vid=5, tick=0x11, error=0, mtag=0x*"}},
};

class RcopyCleanup : public ::testing::TestWithParam<rc::Case> {};

TEST_P(RcopyCleanup, Runs) {
    rc::run(GetParam(), kSetup);
}

INSTANTIATE_TEST_SUITE_P(Cases, RcopyCleanup, ::testing::ValuesIn(kCleanupCases));

}  // namespace
