// kpatch_quorum on its host release, driven through qelsim-livepatch: each
// case is a fresh node that loads the patch (which installs it) and then
// runs the host's own callers. Expected lines are whole lines in order, with
// '*' matching any text; absent ones are text that no line may contain.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../livepatch_run.h"

namespace {

// One row of the tables below, filled by position. The last three fields have defaults, so a row
// may stop after in_order; a row that needs a later field must write out those before it, as
// OnAnotherReleaseFails does with an empty once list to reach host.
struct Case {
    // Becomes part of the test's name through case_name, so it may hold only letters, digits and
    // underscores and must not repeat within its table; gtest aborts at start-up otherwise.
    const char *name;
    // words() splits this at white space alone. Quotes stay in the word and hold nothing together:
    // 'pdio_validate' '0,37' gives two words, quotes included. Order matters: calls before an
    // uninstall meet the patch, those after it the host's functions.
    const char *actions;  // words after the module
    // A failing run can be the expected result: 1 where the module cannot load, 134 where the host
    // panics.
    int status;
    // A line that must come twice is listed twice, as the hold and release of disk 4 are in
    // DisksNotServedHereAreRefusedAndReleased. Where qelhost_calls is the last action, its call
    // lines close the list.
    std::vector<std::string> in_order;
    // A prefix covers a group of lines: "call: old:qel_mkvar" rules out the host's qel_mkvar_set
    // and qel_mkvar_reset together, which shows that the patched ones ran.
    std::vector<std::string> absent = {};  // text found in no line
    // For lines whose repetition would be an error, which in_order does not ask about: the host's
    // worker must exit once although several requests reach the patch.
    std::vector<std::string> once = {};    // lines that appear exactly once
    // Must not be null: Run reads the first character to decide whether --host is passed at all.
    const char *host = "r242";             // empty: the skeleton host
};

// gtest finds this by argument-dependent lookup, so it has to stay in Case's namespace. Without it
// a failing row would be printed as a dump of the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// Leading and repeated white space yields no empty words, so SUBMIT and WAIT_IDLE can begin with a
// space wherever they stand in a row.
std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string w; in >> w;) v.push_back(w);
    return v;
}

// Holds no state: what a row changes lives in the run started for it, so rows can run alone or in
// any order. The four tables are separate instantiations of this one fixture.
class Quorum : public ::testing::TestWithParam<Case> {};

// Turns the row into one command line, runs it once and checks the captured output. OnItsRelease,
// for example, becomes: --host r242 kpatch_quorum status.
TEST_P(Quorum, Run) {
    const Case &c = GetParam();
    std::vector<std::string> argv;
    // The option has to come before the module name, because the words after the module are taken
    // as actions.
    if (*c.host) argv = {"--host", c.host};
    argv.push_back("kpatch_quorum");
    for (auto &w : words(c.actions)) argv.push_back(w);
    lptest::Run r = lptest::livepatch(argv);
    // EXPECT rather than ASSERT, so that after a wrong status the line checks still report what
    // was printed.
    EXPECT_EQ(r.status, c.status) << r.out;
    lptest::expect_lines(r.out, c.in_order, c.absent);
    for (const auto &one : c.once) {
        // Counted afresh for each pattern. A total of 0 fails just as 2 does, so a line in once
        // need not be repeated in in_order.
        int n = 0;
        for (const auto &l : lptest::split_lines(r.out)) n += lptest::glob_match(one.c_str(), l.c_str());
        EXPECT_EQ(n, 1) << one << "\n--- output:\n" << r.out;
    }
}

// Gives names such as RemoteDisk/Quorum.Run/BatchBoundedByMaxWork, which --gtest_filter can
// select. Without it the rows would be numbered, and inserting one would rename those after it.
std::string case_name(const ::testing::TestParamInfo<Case> &i) {
    return i.param.name;
}

// A macro rather than a constant, so that the compiler joins it to the literal beside it. It ends
// without colon or space because rows continue it with either ": ..." or " has been ...". Alone in
// an absent list it excludes every line carrying the patch's prefix.
#define PATCH "patch: kpatch_quorum"

// The patterns fix only the leading digits of an address: what is resolved in the host starts with
// 0000000040, what the patch brings along with 0000000048. A symbol that moves from one group to
// the other therefore fails the row, as does a changed reporting order. On the other host the run
// must stop at the unknown symbol, before the patch prints a line of its own.
const Case kLoading[] = {
    {"OnItsRelease",
     "status",
     0,
     {PATCH ": successfully resolved function clus_quorum_init_info() at address 0000000040*",
      PATCH ": successfully resolved function cluster_periodic_work() at address 0000000040*",
      PATCH ": successfully resolved function qel_mkvar_initialize_defaults() at address 0000000040*",
      PATCH ": successfully resolved function qel_mkvar_reset() at address 0000000040*",
      PATCH ": successfully resolved function qel_mkvar_set() at address 0000000040*",
      PATCH ": successfully resolved function rdsrv_process() at address 0000000040*",
      PATCH ": successfully resolved function rdsrv_work() at address 0000000040*",
      PATCH ": successfully resolved function vacmd_list() at address 0000000040*",
      PATCH ": newly loaded function rdsrv_process_requests() at address 0000000048*",
      PATCH ": successfully resolved variable qel_kvar_table at address 0000000040*",
      PATCH ": newly loaded variable mkvar_defaults_initialized_P07 at address 0000000048*",
      PATCH ": newly loaded variable rdsrv_max_work_ms at address 0000000048*",
      PATCH ": newly loaded variable rdsrv_patched.0 at address 0000000048*", PATCH " has been successfully installed",
      PATCH " is currently installed"},
     {"(null)", "failed"}},
    {"OnAnotherReleaseFails", "status", 1, {"kpatch_quorum: Unknown symbol *"}, {PATCH}, {}, ""},
};
// The first argument starts the test names and must differ between the instantiations of one
// fixture.
INSTANTIATE_TEST_SUITE_P(Loading, Quorum, ::testing::ValuesIn(kLoading), case_name);

// The tunable commands: VACMD_LIST paging, set, reset, and uninstall.
const Case kTunables[] = {
    {"ListPagesThePatchedTable",
     "call qelhost_kvar_list 673 2000 call qelhost_kvar_list 674 2000 call qelhost_kvar_list 0 1968"
     " call qelhost_kvar_list 118 744 call qelhost_kvar_list 1 608 call qelhost_kvar_list 0 600"
     " call qelhost_kvar_list 0 0 call qelhost_calls",
     0,
     {"kvar: list first=673 total=2000 status=0 len=0 left=0 count=1 rows=maxpdq..maxpdq ertxt='' beyond=intact",
      "kvar: list first=674 total=2000 status=8 len=8 left=0 count=0 rows=.. "
      "ertxt='Starting offset 674 past limit of 674' beyond=intact",
      "kvar: list first=0 total=1968 status=0 len=0 left=664 count=10 rows=cache_max_io..cache_lowat ertxt='' "
      "beyond=intact",
      "kvar: list first=118 total=744 status=0 len=0 left=555 count=1 "
      "rows=rdsrv_max_work_ms..rdsrv_max_work_ms ertxt='' beyond=intact",
      "kvar: list first=1 total=608 status=0 len=0 left=673 count=0 rows=.. ertxt='' beyond=intact",
      "kvar: list first=0 total=600 status=8 len=8 ertxt='Buffer of 600 bytes too short for a list' "
      "beyond=intact",
      "kvar: list first=0 total=0 status=8 len=8 ertxt='Buffer of 0 bytes too short for a list' beyond=intact"},
     {"call: old:vacmd_list"}},
    {"ListAfterUninstallIsTheHosts",
     "uninstall call qelhost_kvar_list 672 2000 call qelhost_kvar_list 673 2000 call qelhost_kvar_list 118 744"
     " call qelhost_calls",
     0,
     {PATCH " has been successfully uninstalled",
      "kvar: list first=672 total=2000 status=0 len=0 left=0 count=1 rows=maxpdq..maxpdq ertxt='' beyond=intact",
      "kvar: list first=673 total=2000 status=8 len=8 left=0 count=0 rows=.. "
      "ertxt='Starting offset 673 past limit of 673' beyond=intact",
      "kvar: list first=118 total=744 status=0 len=0 left=554 count=1 rows=rdsrv_retry_ms..rdsrv_retry_ms "
      "ertxt='' beyond=intact",
      "call: old:vacmd_list"}},
    {"SetChecksLimitsAndRows",
     "call qelhost_kvar_set 'cache_enable' 2 call qelhost_kvar_set 'cache_enable' 0 call qelhost_kvar_get "
     "'cache_enable'"
     " call qelhost_kvar_set 'cache_trace' 4000000000 call qelhost_kvar_set 'rdsrv_max_work_ms' 10001"
     " call qelhost_kvar_set 'rdsrv_max_work_ms' 10000 get rdsrv_max_work_ms"
     " call qelhost_kvar_set 'no_such_tunable' 1 call qelhost_kvar_set 'cache_state' 1"
     " call qelhost_kvar_set 'cache_hash_bits' 12 call qelhost_kvar_set 'cache_qdepth' 48"
     " call qelhost_kvar_set 'cache_pages_free' 77 call qelhost_kvar_get 'cache_pages_free' call qelhost_calls",
     0,
     {"kvar: set cache_enable=2 status=8 erbuf='Value for cache_enable must be from 0 to 1: 2'",
      "kvar: set cache_enable=0 status=0 erbuf=''", "kvar: get cache_enable value=0 default=1",
      "kvar: set cache_trace=4000000000 status=0 erbuf=''",
      "kvar: set rdsrv_max_work_ms=10001 status=8 erbuf='Value for rdsrv_max_work_ms must be from 0 to 10000: 10001'",
      "kvar: set rdsrv_max_work_ms=10000 status=0 erbuf=''", "rdsrv_max_work_ms = 10000",
      "kvar: set no_such_tunable=1 status=150 erbuf='Variable no_such_tunable not found'",
      "kvar: set cache_state=1 status=8 erbuf='Variable cache_state cannot be set'",
      "kvar: set cache_hash_bits=12 status=8 erbuf='Variable cache_hash_bits is read-only'",
      "kvar: set cache_qdepth=48 status=8 erbuf='Value for cache_qdepth must be a power of 2: 48'",
      "kvar: set cache_pages_free=77 status=0 erbuf=''", "kvar: get cache_pages_free value=77 default=1002",
      "call: qel_mkvar_rdonly(cache_hash_bits, 12)", "call: kvar_set_pow2(cache_qdepth, 48)",
      "call: kvar_fn_set(cache_pages_free, 77)"},
     {"call: old:qel_mkvar", "call: kvar_fn_set(cache_state"}},
    // Defaults are recorded at the first set, from the values then current;
    // a reset before that changes nothing.
    {"ResetRestoresDefaultsRecordedAtFirstSet",
     "set cache_retries=7 call qelhost_kvar_reset call qelhost_kvar_get 'cache_retries'"
     " call qelhost_kvar_set 'cache_batch' 100 call qelhost_kvar_get 'cache_retries'"
     " call qelhost_kvar_set 'cache_retries' 9 call qelhost_kvar_reset call qelhost_kvar_get 'cache_retries'"
     " call qelhost_kvar_get 'cache_batch' get mkvar_defaults_initialized_P07",
     0,
     {"kvar: get cache_retries value=7 default=3", "kvar: get cache_retries value=7 default=7",
      "kvar: set cache_retries=9 status=0 erbuf=''", "kvar: reset", "kvar: get cache_retries value=7 default=7",
      "kvar: get cache_batch value=16 default=16", "mkvar_defaults_initialized_P07 = 1"}},
    {"ResetGoesThroughSettersAndSkipsNoResetRows",
     "call qelhost_kvar_set 'rdsrv_threads' 8 call qelhost_kvar_set 'maxpdq' 512"
     " call qelhost_kvar_set 'sas_stat_reset' 5 call qelhost_calls_reset call qelhost_kvar_reset call qelhost_calls"
     " call qelhost_kvar_get 'rdsrv_threads' call qelhost_kvar_get 'maxpdq'",
     0,
     {"call: kvar_fn_set(rdsrv_threads, 4)", "call: kvar_get_busy(sas_stat_reset)",
      "kvar: get rdsrv_threads value=4 default=4", "kvar: get maxpdq value=512 default=256"},
     {"call: kvar_fn_set(sas_stat_reset", "call: kvar_fn_set(cache_threads", "call: old:qel_mkvar"}},
    // Recorded defaults equal the preset ones, so the table the patch wrote
    // is unchanged and goes back whole.
    {"UninstallAfterSetRollsBackFully",
     "call qelhost_kvar_set 'cache_retries' 9 call qelhost_kvar_reset uninstall status"
     " call qelhost_kvar_set 'cache_enable' 5 call qelhost_calls",
     0,
     {PATCH " has been successfully uninstalled", PATCH " is currently uninstalled",
      "kvar: set cache_enable=5 status=0 erbuf=''", "call: old:qel_mkvar_set"},
     {"partially"}},
};
// The list numbers fit a fixed part of 608 bytes and 136 for each row: 608 + 136 = 744 returns one
// row, 608 + 10 * 136 = 1968 returns ten, 608 none, and 600 is refused. left counts the rows after
// the last one returned: 674 - 118 - 1 = 555. The patched table has one row more than the host's,
// rdsrv_max_work_ms at 118, which moves maxpdq from 672 to 673; after the uninstall the same
// request finds rdsrv_retry_ms there and 554 rows left. Adding a tunable shifts all of these.
INSTANTIATE_TEST_SUITE_P(Tunables, Quorum, ::testing::ValuesIn(kTunables), case_name);

// Placed after a submission so that its requests have ended before the next action; this keeps the
// end lines in id order and the counters settled. The wait prints an ok line when it succeeds, and
// UnservableTypePanics uses the absence of that line to show that the run stopped earlier.
#define WAIT_IDLE " wait qelhost_rdsrv_idle 20000"
// The numbers after it are how many requests, the type as a character code, the operation, the
// first block, the block count and the disk. "1 113 1 40 70 0" is one request of type q for blocks
// 40 to 109 of disk 0. These touch the 32-block pages at 32, 64 and 96, hence pages=3; the tag
// masks mark the blocks used in each, ffffff00 for 40 to 63 and 3fff for 96 to 109. The trailing
// space keeps the first number a word of its own.
#define SUBMIT " call qelhost_rdsrv_submit "

// Remote disk requests submitted through the host's receive path.
const Case kRemoteDisk[] = {
    {"FirstRequestStartsOneWorkerAndRetiresTheHosts",
     SUBMIT "1 113 1 40 70 0" WAIT_IDLE " wait qelhost_rdsrv_host_worker_gone 20000" SUBMIT "1 113 2 0 32 0" WAIT_IDLE
            " call qelhost_rdsrv_stats call qelhost_allocs 0",
     0,
     {"rdsrv: issue ldio_issue_local id=1 type=q op=1 start=40 count=70 pages=3 prio=65 "
      "tags=[0:32:ffffff00 0:64:ffffffff 0:96:3fff]",
      "rdsrv: end id=1 status=0", "wait qelhost_rdsrv_host_worker_gone: ok",
      "rdsrv: wrcpy id=2 to=5 type=0x22 cookie=0x5002 flags=0x0 mirror=0x0",
      "rdsrv: issue write id=2 type=q op=2 start=0 count=32 pages=1 prio=65 tags=[0:0:ffffffff]",
      "rdsrv: end id=2 status=0", "rdsrv: submitted=2 ended=2 holds=0 tags=0 workers=1 host_worker=exited",
      "allocs: live 0"},
     {},
     {"rdsrv: host worker exits"}},
    {"MalformedRequestsEndWithoutTouchingTheDisk",
     SUBMIT "1 113 1 0 0 0" WAIT_IDLE SUBMIT "1 113 1 0 1601 0" WAIT_IDLE SUBMIT "1 113 1 31 1570 0" WAIT_IDLE SUBMIT
            "1 113 3 0 8 0" WAIT_IDLE SUBMIT "1 113 1 0 1600 3" WAIT_IDLE
            " call qelhost_rdsrv_stats call qelhost_calls",
     0,
     {"rdsrv: end id=1 status=8", "rdsrv: end id=2 status=8", "rdsrv: end id=3 status=8", "rdsrv: end id=4 status=8",
      "rdsrv: issue ldio_issue_local id=5 type=q op=1 start=0 count=1600 pages=50 *", "rdsrv: end id=5 status=0",
      "rdsrv: submitted=5 ended=5 holds=0 tags=0 workers=1 *", "call: ld_hold_ld_remoteio(3, 1)",
      "call: tag_allocate(50, 5, 0)"},
     {"call: ld_hold_ld_remoteio(0, 1)", "call: tag_allocate(51"}},
    {"DisksNotServedHereAreRefusedAndReleased",
     SUBMIT "1 113 1 60 5 4" WAIT_IDLE SUBMIT "1 113 1 64 1 4" WAIT_IDLE SUBMIT "1 113 1 0 8 1" WAIT_IDLE SUBMIT
            "1 113 1 0 8 2" WAIT_IDLE SUBMIT "1 113 1 0 8 6" WAIT_IDLE SUBMIT "1 113 1 56 8 4" WAIT_IDLE
            " call qelhost_rdsrv_stats call qelhost_calls",
     0,
     {"rdsrv: end id=1 status=8", "rdsrv: end id=2 status=8", "rdsrv: end id=3 status=12", "rdsrv: end id=4 status=12",
      "rdsrv: end id=5 status=8",
      "rdsrv: issue ldio_issue_local id=6 type=q op=1 start=56 count=8 pages=1 prio=65 tags=[4:32:ff000000]",
      "rdsrv: end id=6 status=0", "rdsrv: submitted=6 ended=6 holds=0 tags=0 *", "call: ld_hold_ld_remoteio(4, 1)",
      "call: ld_release_remoteio(4)", "call: ld_hold_ld_remoteio(4, 1)", "call: ld_release_remoteio(4)",
      "call: ld_hold_ld_remoteio(1, 1)", "call: ld_release_remoteio(1)", "call: ld_hold_ld_remoteio(2, 1)",
      "call: ld_release_remoteio(2)", "call: ld_hold_ld_remoteio(6, 1) none"}},
    {"EachTargetTypeIssuesItsWay",
     " call qelhost_script 'pdio_validate' '0,37' call qelhost_script 'ldio_remote_setup_mirroring' '0x1234'" SUBMIT
     "1 112 1 0 8 0" WAIT_IDLE SUBMIT "1 112 1 0 8 0" WAIT_IDLE SUBMIT "1 114 1 5 8 0" WAIT_IDLE SUBMIT
     "1 117 1 0 8 0" WAIT_IDLE SUBMIT "1 118 2 0 8 0" WAIT_IDLE SUBMIT "1 113 2 0 8 3" WAIT_IDLE " call qelhost_calls",
     0,
     {"rdsrv: issue pdio_local id=1 type=p op=1 *", "rdsrv: end id=1 status=0", "rdsrv: end id=2 status=37",
      "rdsrv: issue drq_done id=3 type=r op=1 start=5 count=8 pages=1 *", "rdsrv: end id=3 status=0",
      "rdsrv: issue ipio_local id=4 type=u *", "rdsrv: end id=4 status=0",
      "rdsrv: wrcpy id=5 to=5 type=0x22 cookie=0x5005 flags=0x0 mirror=0x0", "rdsrv: end id=5 status=0",
      "rdsrv: wrcpy id=6 to=5 type=0x22 cookie=0x5006 flags=0x0 mirror=0x1234", "rdsrv: end id=6 status=0",
      "call: tag_allocate(1, 5, 0)", "call: tag_allocate(1, 5, 0)", "call: tag_allocate(1, 204, 0)",
      "call: tag_allocate(1, 204, 0)", "call: impl_qel_log(246, *, 5, 2, 0, 8, 0, 0)", "call: ldr_remote_fillin(6, 5)",
      "call: ldio_remote_setup_mirroring(6, 3, 5)"}},
    // A RAID 5 write whose request says its stripe needs no fill: no remote
    // fill, and the logged flag is cleared before the write copy goes out.
    {"WriteWithoutFillKeepsItsFlagsButTheLoggedOne",
     " set qelhost_rdsrv_drq_flags=0x08008000" SUBMIT "1 113 2 0 8 3" WAIT_IDLE " call qelhost_calls",
     0,
     {"rdsrv: wrcpy id=1 to=5 type=0x22 cookie=0x5001 flags=0x8000000 mirror=0x0", "rdsrv: end id=1 status=0",
      "call: ldio_remote_setup_mirroring(1, 3, 5)"},
     {"call: ldr_remote_fillin"}},
    // A request the disk's queue takes is carried out by the queue: its
    // tags are not filled and no read copy is set up here.
    {"RequestQueuedByTheDiskIsLeftToIt",
     " call qelhost_script 'ldio_canq' '0'" SUBMIT "1 113 1 0 40 0" WAIT_IDLE
     " call qelhost_rdsrv_stats call qelhost_calls",
     0,
     {"rdsrv: issue ldio_canq id=1 type=q op=1 start=0 count=40 pages=2 prio=65 tags=[0:0:0 0:0:0]",
      "rdsrv: end id=1 status=0", "rdsrv: submitted=1 ended=1 holds=0 tags=0 *", "call: ldio_canq_setup(0, 1)",
      "call: ldio_canq(0, 1)", "call: ld_release_remoteio(0)"},
     {"call: rdccs_fillin", "call: drq_split"}},
    {"UninstallBringsBackTheOldCheck",
     // The second request is served by the patch's worker, which then
     // keeps serving through the host's entry after the uninstall.
     SUBMIT "1 113 1 0 0 0" WAIT_IDLE SUBMIT "1 113 1 0 0 0" WAIT_IDLE " uninstall" SUBMIT "1 113 1 0 0 0" WAIT_IDLE
            " call qelhost_rdsrv_stats call qelhost_calls",
     0,
     {"rdsrv: end id=1 status=8", "rdsrv: end id=2 status=8", PATCH " has been successfully uninstalled",
      "rdsrv: end id=3 status=0", "rdsrv: submitted=3 ended=3 holds=0 tags=0 workers=1 *", "call: old:rdsrv_process"}},
    // The worker's start fails (its 16-byte start record cannot be had):
    // the claim is given back, the host's worker serves on, and the next
    // request starts the worker.
    {"FailedWorkerStartIsRetriedByTheNextRequest",
     " call qelhost_alloc_fail 16 0 1" SUBMIT "1 113 1 0 8 0" WAIT_IDLE
     " get rdsrv_patched.0 call qelhost_rdsrv_stats" SUBMIT "1 113 1 0 8 0" WAIT_IDLE
     " wait qelhost_rdsrv_host_worker_gone 20000 get rdsrv_patched.0",
     0,
     {"*Failed to create thread *", "rdsrv: end id=1 status=0", "rdsrv_patched.0 = 0",
      "rdsrv: submitted=1 ended=1 holds=0 tags=0 workers=0 host_worker=running", "rdsrv: end id=2 status=0",
      "wait qelhost_rdsrv_host_worker_gone: ok", "rdsrv_patched.0 = 1"},
     {},
     {"rdsrv: host worker exits"}},
    // Callers racing on their first request start one worker between them.
    {"RacingFirstRequestsStartOneWorker",
     " call qelhost_rdsrv_inline 12 set rdsrv_max_work_ms=0" SUBMIT "60 113 1 0 32 0" WAIT_IDLE
     " call qelhost_rdsrv_stats",
     0,
     {"rdsrv: inline n=12", "rdsrv: submitted=72 ended=72 holds=0 tags=0 workers=1 *"}},
    // Each I/O takes 4 s of soft clock: a 10 s budget yields after the third
    // request of five, a budget of 0 after every request.
    {"BatchBoundedByMaxWork",
     " set qelhost_rdsrv_io_ms=4000 set rdsrv_max_work_ms=10000" SUBMIT "1 113 1 0 32 0" WAIT_IDLE
     " wait qelhost_rdsrv_host_worker_gone 20000" SUBMIT "5 113 1 0 32 0" WAIT_IDLE
     " call/i qelhost_yields 'rdsrv_work' set rdsrv_max_work_ms=0" SUBMIT "5 113 1 0 32 0" WAIT_IDLE
     " call/i qelhost_yields 'rdsrv_work'",
     0,
     {"qelhost_yields('rdsrv_work') = 1", "qelhost_yields('rdsrv_work') = 6"}},
    {"UnservableTypePanics",
     SUBMIT "1 115 1 0 8 0" WAIT_IDLE,
     134,
     {"*rdsrv_process:  That type (115) is invalid.*"},
     {"wait qelhost_rdsrv_idle: ok"}},
};
// The refused sizes sit right at the limits. 1600 blocks from 0 fill 50 pages and pass, 1601 do
// not; 1570 blocks from 31 are fewer but reach block 1600 and so a 51st page. On disk 4 a request
// may end at block 64: 56 + 8 passes, 60 + 5 and 64 + 1 fail, and the hold taken for the check
// must be released again. In BatchBoundedByMaxWork the yield count runs on through the row: one
// yield in the first batch of five and five in the second make 6.
INSTANTIATE_TEST_SUITE_P(RemoteDisk, Quorum, ::testing::ValuesIn(kRemoteDisk), case_name);

// The cluster's periodic work and the node's quorum reset.
const Case kCluster[] = {
    {"PeriodicWorkBroadcastsOnEvery16thRun",
     "set clus_core:4=7 call qelhost_calls_reset call qelhost_cluster_periodic 17"
     " call qelhost_called 'clus_quorum_broadcast' call qelhost_called 'clus_quorum_req'"
     " call qelhost_called 'hbeat_work' call qelhost_called 'validate_periodic_work'"
     " call qelhost_called 'clus_sched_run' get cluster_periodic_work.0 call qelhost_calls",
     0,
     {"cluster: periodic runs=17 result=0 state=0x1 scheduled=17", "qelhost_called('clus_quorum_broadcast') = 2",
      "qelhost_called('clus_quorum_req') = 2", "qelhost_called('hbeat_work') = 17",
      "qelhost_called('validate_periodic_work') = 1", "qelhost_called('clus_sched_run') = 17",
      "cluster_periodic_work.0 = 17", "call: hbeat_work()", "call: validate_periodic_work()",
      "call: join_periodic_work()", "call: clus_quorum_broadcast()", "call: clus_quorum_req(8)",
      "call: clus_sched_run(cluster_periodic_work, 100)"},
     {"call: old:cluster_periodic_work"}},
    {"PeriodicWorkKeepsPendingBitsAndHonoursNoBroadcast",
     "call qelhost_script 'validate_periodic_work' '1' set clus_core:4=6 set clus_val+4:1=4"
     " call qelhost_cluster_periodic 17 call qelhost_called 'clus_quorum_broadcast' get cluster_periodic_work.0",
     0,
     {"cluster: periodic runs=17 result=0 state=0x4 scheduled=17", "qelhost_called('clus_quorum_broadcast') = 0",
      "cluster_periodic_work.0 = 0"}},
    {"PeriodicWorkAfterUninstallIsTheHosts",
     "uninstall set clus_core:4=7 call qelhost_cluster_periodic 17 call qelhost_called 'clus_quorum_broadcast'"
     " call qelhost_calls",
     0,
     {"cluster: periodic runs=17 result=0 state=0x7 scheduled=17", "qelhost_called('clus_quorum_broadcast') = 3",
      "call: old:cluster_periodic_work", "call: clus_sched_run(cluster_periodic_work, 200)"}},
    {"QuorumResetClearsTheSlotsAndWakesTheJoin",
     "call qelhost_script 'clus_quorum_ok_to_join' '1' call qelhost_calls_reset call qelhost_quorum_init"
     " call qelhost_quorum_init call qelhost_calls",
     0,
     {"quorum: init state=3 node=2 slots=00000000 pkt=0,0,0,0,0,0,0,0 gen=1 resets=1",
      "quorum: init state=3 node=2 slots=00000000 pkt=0,0,0,0,0,0,0,0 gen=2 resets=2",
      "call: clus_quorum_update_pkt(locked=1)", "call: clus_has_membership()", "call: clus_quorum_ok_to_join(0)",
      "call: clus_wakeup_join_thr()"}},
    {"QuorumResetOfAMemberDoesNotJoin",
     "call qelhost_script 'clus_has_membership' '1' call qelhost_script 'clus_quorum_ok_to_join' '1'"
     " call qelhost_calls_reset call qelhost_quorum_init call qelhost_calls",
     0,
     {"quorum: init state=3 *", "call: clus_has_membership()"},
     {"call: clus_quorum_ok_to_join", "call: clus_wakeup_join_thr"}},
    {"QuorumResetAfterUninstallIsTheHosts",
     "uninstall call qelhost_quorum_init call qelhost_calls",
     0,
     {"quorum: init state=2 node=2 slots=00000000 pkt=7,7,7,7,0,0,0,0 gen=0 resets=0",
      "call: old:clus_quorum_init_info"}},
};
// Seventeen runs are the fewest that show the spacing of 16: the broadcasts fall on the first and
// the last, giving 2, where the host's function gives 3. State 7 ends as 1 because bits 2 and 4
// are pending work, cleared once done; with validate_periodic_work scripted to return 1, bit 4
// stays and 6 ends as 4. The delay passed to clus_sched_run, 100 against 200, also tells the two
// functions apart. For the quorum reset, state 3 with a cleared packet marks the patch, and state
// 2 with the 7s left in place marks the host.
INSTANTIATE_TEST_SUITE_P(Cluster, Quorum, ::testing::ValuesIn(kCluster), case_name);

}  // namespace
