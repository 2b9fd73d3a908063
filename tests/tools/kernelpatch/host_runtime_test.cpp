// The host machinery every release shares, driven through qelsim-livepatch
// on a small test release (host_demo) and on the skeleton host: the driving
// actions, recording stubs with scripts, the call log, the tracked
// allocator, injection points, the host's start-up thread and its sleep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "livepatch_run.h"

namespace {

using lptest::Case;

// Must stay above kCases: the table calls demo() while it is being built, demo() reads this
// string, and objects like these are initialised from top to bottom within one source file.
// Defined after the table, it would be read before its constructor had run.
const std::string kDemo = std::string(QEL_BINARY_DIR) + "/tests/kpatch/libqelhost_demo.so";

// Puts the words that pick the demo host in front of a row's actions. The list is taken by value
// and extended in place: demo({"sleep", "1"}) gives --host, the library's path, sleep, 1. Rows
// that need another host or a module do not use it and spell out all their words.
std::vector<std::string> demo(std::vector<std::string> actions) {
    actions.insert(actions.begin(), {"--host", kDemo});
    return actions;
}

// Holds no state; each row of kCases becomes a test of its own. The rows count on a fresh host:
// demo_value reads 41 until the row itself sets it, and the call log and its counts start empty,
// whatever an earlier row did.
class HostRuntime : public ::testing::TestWithParam<Case> {};

// Within a row the actions share one host, so their order matters. In the script row the query for
// disk 1 comes before the script and gets 0; the next three get 12, 0x20 = 32 and -1, and the
// fifth gets the last value again. Five queries, one kick and one old body make 7 logged calls.
// Reporting them empties the log, so the second qelhost_calls gives 0.
TEST_P(HostRuntime, Case) {
    // The expected numbers can be worked out by hand. Setting demo_value to -2 leaves 0xFFFFFFFE
    // in its low four bytes; writing 1 at offset 4 then makes the long 0x1FFFFFFFE, which is
    // 8589934590. A flood of 10003 calls overflows the log of 10000 by 3, so the lines for disks 0
    // to 2 are dropped while the count stays 10003. In the allocator row the second 24-byte
    // request fails and the first and third succeed, which leaves two live blocks of that size.
    lptest::run_case(GetParam());
}

// A row gives the test's name, the words, the exit status, the expected lines and, where present,
// text that must not appear; a * stands for text that varies, such as an address. A refused get,
// set or call makes the status 1 but the run goes on, as the closing demo_value = 41 shows,
// whereas a wait that times out also ends it. A called function's own result does not count: the
// bad script returns -1 in a run that ends with 0. The panic rows expect 134, which is 128 + 6, a
// shell's status for SIGABRT.
const Case kCases[] = {
    {"CallArgumentsIntegersAddressesAndText",
     demo({"call", "qelhost_demo_echo", "'two words'", "&demo_value", "call/i", "demo_old_target", "-0x10", "call",
           "demo_old_target", "0x7fffffff", "call/v", "qelhost_demo_kick"}),
     0,
     {"demo: echo text=two words value=41", "qelhost_demo_echo('two words', &demo_value) = 41",
      "demo_old_target(-0x10) = -15", "demo_old_target(0x7fffffff) = 2147483648"},
     {"qelhost_demo_kick("}},
    {"SetAndGetTakeTheSymbolsWidth",
     demo({"get", "demo_value", "set", "demo_value=-2", "get", "demo_value", "get", "demo_value:4", "set",
           "demo_value+4:4=1", "get", "demo_value", "call", "qelhost_demo_echo", "'x'", "&demo_value"}),
     0,
     {"demo_value = 41", "demo_value = -2", "demo_value:4 = -2", "demo_value = 8589934590",
      "demo: echo text=x value=8589934590"}},
    {"SetAndGetRefuseWhatTheyCannotDo",
     demo({"get",
           "no_such_variable",
           "set",
           "demo_value+8:4=1",
           "set",
           "demo_value:3=1",
           "set",
           "demo_value",
           "call",
           "no_such_function",
           "1",
           "call",
           "qelhost_demo_echo",
           "'y'",
           "&no_such_variable",
           "call",
           "demo_value",
           "set",
           "demo_old_target=1",
           "wait",
           "demo_value",
           "10",
           "get",
           "demo_value"}),
     1,
     {"no_such_variable: unknown symbol", "demo_value+8:4: past the end of demo_value (8 bytes)",
      "demo_value:3: the width is 1, 2, 4 or 8", "set demo_value: expected SYM[+OFF][:W]=VALUE",
      "no_such_function: unknown symbol", "no_such_variable: unknown symbol", "demo_value: not a function",
      "demo_old_target: not a variable", "demo_value: not a function", "demo_value = 41"},
     {"demo: echo"}},
    {"ModuleVariablesAndWidthOfAnArray",
     {"--host-threads", "0", "kpatch_sample", "call", "qel_release_level", "call", "qel_release_level", "get",
      "level_calls.0", "set", "level_calls.0=40", "get", "level_calls.0", "get", "qel_queue_depth", "get",
      "qel_queue_depth+12:4"},
     1,
     {"loaded kpatch_sample: init_module() = 0", "qel_release_level() = 201", "level_calls.0 = 2", "level_calls.0 = 40",
      "qel_queue_depth: qel_queue_depth is 16 bytes: give the width (qel_queue_depth:W)", "qel_queue_depth+12:4 = 32"}},
    {"StubsReturnTheirScriptInOrderAndTheLastRepeats",
     demo({"call",
           "qelhost_demo_query",
           "1",
           "call/i",
           "qelhost_script",
           "'demo_disk_status'",
           "'12, 0x20,-1'",
           "call",
           "qelhost_demo_query",
           "2",
           "call",
           "qelhost_demo_query",
           "3",
           "call",
           "qelhost_demo_query",
           "4",
           "call",
           "qelhost_demo_query",
           "5",
           "call/i",
           "qelhost_called",
           "'demo_disk_status'",
           "call/v",
           "qelhost_demo_kick",
           "call",
           "demo_old_target",
           "1",
           "call",
           "qelhost_calls",
           "call",
           "qelhost_calls"}),
     0,
     {"demo: query disk=1 status=0", "qelhost_script('demo_disk_status', '12, 0x20,-1') = 0",
      "demo: query disk=2 status=12", "demo: query disk=3 status=32", "demo: query disk=4 status=-1",
      "demo: query disk=5 status=-1", "qelhost_called('demo_disk_status') = 5", "call: demo_disk_status(1, 2)",
      "call: demo_disk_status(2, 2)", "call: demo_disk_status(3, 2)", "call: demo_disk_status(4, 2)",
      "call: demo_disk_status(5, 2)", "call: demo_kick()", "call: old:demo_old_target", "qelhost_calls() = 7",
      "qelhost_calls() = 0"}},
    {"TracePointsStatisticsAndEventsAreRecorded",
     demo({"call/i", "qelhost_demo_trace", "call", "qelhost_calls"}),
     0,
     {"event: sev=6 class=128 type=4 comp=37/9: slow to apply: vid=7", "qelhost_demo_trace() = 0",
      "call: impl_qel_log(246, 0x4*, 1, 2, 3, 4, 5, 6)", "call: tsc_stat(3)", "call: evt_comp_printf(6, 128, 4, 37, 9)",
      "qelhost_calls() = 3"}},
    {"TheLogKeepsItsNewestLinesAndEveryCount",
     demo({"call", "qelhost_demo_flood", "10003", "call/i", "qelhost_called", "'demo_disk_status'", "call",
           "qelhost_calls", "call", "qelhost_demo_flood", "2", "call", "qelhost_calls_reset", "call/i",
           "qelhost_called", "'demo_disk_status'", "call", "qelhost_calls"}),
     0,
     {"qelhost_called('demo_disk_status') = 10003", "call: (3 older lines dropped)", "call: demo_disk_status(3, 0)",
      "call: demo_disk_status(10002, 0)", "qelhost_calls() = 10000", "qelhost_calls_reset() = 2",
      "qelhost_called('demo_disk_status') = 0", "qelhost_calls() = 0"},
     {"call: demo_disk_status(2, 0)"}},
    {"ABadScriptIsRefusedAndKeepsTheOldOne",
     demo({"call/i", "qelhost_script", "'demo_disk_status'", "'7'", "call/i", "qelhost_script", "'demo_disk_status'",
           "'3,x'", "call", "qelhost_demo_query", "1"}),
     0,
     {"qelhost_script('demo_disk_status', '7') = 0", "script: demo_disk_status: bad value 'x'",
      "qelhost_script('demo_disk_status', '3,x') = -1", "demo: query disk=1 status=7"}},
    {"AllocatorCountsLiveBlocksAndFailsOnDemand",
     demo({"call",
           "qelhost_alloc_fail",
           "24",
           "1",
           "1",
           "call",
           "qelhost_demo_alloc",
           "24",
           "call",
           "qelhost_demo_alloc",
           "24",
           "call",
           "qelhost_demo_alloc",
           "24",
           "call",
           "qelhost_demo_alloc",
           "100",
           "call",
           "qelhost_allocs",
           "100",
           "call",
           "qelhost_demo_free",
           "100",
           "call",
           "qelhost_allocs",
           "0",
           "call",
           "qelhost_calls"}),
     0,
     {"demo: alloc 24 ok", "demo: alloc 24 failed", "demo: alloc 24 ok", "demo: alloc 100 ok", "allocs: size 100: 1",
      "demo: freed 100", "allocs: live *", "allocs: size 24: 2", "call: qel_alloc(24) failed"}},
    {"FreeWithTheWrongSizeIsAPanic",
     demo({"call", "qelhost_demo_alloc", "24", "call", "qelhost_demo_free", "16", "call", "qelhost_demo_alloc", "8"}),
     134,
     {"demo: alloc 24 ok", "*qel_free: * of 24 bytes freed as 16 bytes",
      "*Assertion failed: freed_size == allocated_size", "PANIC *Assertion point: file: kmem, line: *"},
     {"demo: freed", "demo: alloc 8"}},
    {"FreeOfABlockNeverAllocatedIsAPanic",
     demo({"call", "qelhost_demo_free_stray"}),
     134,
     {"*qel_free: * (8 bytes) was never allocated", "*Assertion failed: block_allocated",
      "PANIC *Assertion point: file: kmem, line: *"}},
    {"InjectionPointArmedOnce",
     demo({"call", "qelhost_demo_inj", "call/i", "qelhost_inj_arm", "130", "1", "1", "0", "call", "qelhost_demo_inj",
           "call", "qelhost_demo_inj", "call/i", "qelhost_called", "'inj'"}),
     0,
     {"demo: inj flag=0", "qelhost_inj_arm(130, 1, 1, 0) = 0", "demo: inj flag=1", "demo: inj flag=0",
      "qelhost_called('inj') = 1"}},
    {"RecurringInjectionUntilClearedAndPointsOutsideTheTableRefused",
     demo({"call/i", "qelhost_inj_arm",
           "512",    "0",
           "0",      "0",
           "call/i", "qelhost_inj_arm",
           "130",    "2",
           "0",      "0",
           "call/i", "qelhost_inj_arm",
           "130",    "1",
           "5",      "1",
           "call",   "qelhost_demo_inj",
           "call",   "qelhost_demo_inj",
           "call/i", "qelhost_inj_clear",
           "call",   "qelhost_demo_inj"}),
     0,
     {"qelhost_inj_arm(512, 0, 0, 0) = 1", "qelhost_inj_arm(130, 2, 0, 0) = 1", "qelhost_inj_arm(130, 1, 5, 1) = 0",
      "demo: inj flag=5", "demo: inj flag=5", "qelhost_inj_clear() = 0", "demo: inj flag=0"}},
    {"StartUpThreadRunsAndYieldsCountPerThread",
     demo({"wait", "qelhost_demo_ticking", "20000", "call/i", "qelhost_yields", "'no_such_thread'"}),
     0,
     {"wait qelhost_demo_ticking: ok", "qelhost_yields('no_such_thread') = 0"}},
    {"WaitTimesOutAndEndsTheRun",
     demo({"wait", "qelhost_demo_never", "30", "call", "demo_old_target", "1"}),
     1,
     {"wait qelhost_demo_never: timed out after 30 ms"},
     {"demo_old_target(1)"}},
    {"SleepLastsItsTimeWhileTheMachineIsStopped",
     demo({"call/i", "qelhost_demo_nap", "150", "sleep", "1", "call/i", "qelhost_demo_nap", "40"}),
     0,
     {"demo: nap 150 ms: slept out", "qelhost_demo_nap(150) = 1", "demo: nap 40 ms: slept out"}},
    {"HostThreadsTakeTheHoldSignalWhateverTheirCreatorBlocks",
     demo({"call/i", "qelhost_demo_thread_mask"}),
     0,
     {"demo: a new thread blocks the hold signal: no", "qelhost_demo_thread_mask() = 0"}},
    {"AFailedStartUpRefusesTheHost",
     {"--host", std::string(QEL_BINARY_DIR) + "/tests/kpatch/libqelhost_demo_badinit.so", "call", "demo_old_target",
      "1"},
     1,
     {"qelsim livepatch: cannot load the host */libqelhost_demo_badinit.so: qelhost_init() returned 3"},
     {"demo_old_target(1)"}},
    {"TheSoftClockMovesWithItsOffset",
     demo({"set", "qelhost_tick_offset=100000000", "call/i", "qelhost_demo_clock_past", "100000000"}),
     0,
     {"qelhost_demo_clock_past(100000000) = 1"}},
};

// Uses the row's name instead of its index, so a test reads
// Cases/HostRuntime.Case/InjectionPointArmedOnce and can be picked with a filter. GoogleTest wants
// these names unique and without spaces or punctuation, so a new row must keep to letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, HostRuntime, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Words the tool cannot run are refused before anything is loaded.
TEST(HostRuntimeUsage, RefusesMalformedActions) {
    // The function f need not exist, because these words are refused before any symbol is looked
    // up. The long call row has seven arguments, one over the limit; "soon" and "1s" are not plain
    // numbers; and frobnicate is no action, although the module named before it is a real one.
    const std::vector<std::vector<std::string>> bad = {
        {"status"},                                        // an entry point needs a module
        {"call"},                                          // call needs a name
        {"call", "f", "1", "2", "3", "4", "5", "6", "7"},  // at most six arguments
        {"wait", "f"},                                     // and a time
        {"wait", "f", "soon"},
        {"sleep", "1s"},
        {"kpatch_sample", "frobnicate"},
    };
    for (const auto &argv : bad) {
        lptest::Run r = lptest::livepatch(argv);
        // Status 2 is for words that cannot be parsed. A well-formed run that fails gives 1, as
        // the next test and several rows of the table expect, so the two must not be merged.
        EXPECT_EQ(r.status, 2) << argv[0] << ": " << r.out;
        EXPECT_NE(r.out.find("usage: qelsim livepatch"), std::string::npos) << r.out;
    }
}

// A release host is named by its release; a module by its name.
TEST(HostRuntimeUsage, HostByReleaseNameAndModuleByName) {
    // The bare word r000 becomes lib/libqelhost_r000.so, while the table passes its hosts as whole
    // paths. The call of f is well formed, so the run gets past the usage check and fails at
    // loading the host.
    lptest::Run r = lptest::livepatch({"--host", "r000", "call", "f"});
    EXPECT_EQ(r.status, 1);
    // The first * covers the build directory and the last one the loader's own reason, whose
    // wording depends on the system.
    lptest::expect_lines(r.out, {"qelsim livepatch: cannot load the host */lib/libqelhost_r000.so: *"});
    // The status action needs a module and has one here, so the words are accepted and the failure
    // comes from loading it: status 1, not 2.
    r = lptest::livepatch({"--host-threads", "0", "kpatch_no_such_module", "status"});
    EXPECT_EQ(r.status, 1);
    lptest::expect_lines(r.out, {"qelsim livepatch: cannot load */lib/kpatch_no_such_module.so: *"});
}

}  // namespace
