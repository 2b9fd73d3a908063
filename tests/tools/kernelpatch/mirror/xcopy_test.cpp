// The XCOPY LITE worker of kpatch_mirror on host release 258: each case is
// a fresh node whose SCSI target runs one copy through the worker's entry,
// with the host's reads, tags and zero writes answering by script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../livepatch_run.h"

namespace {

// Both tests load this module straight after choosing host r258, so the rows that run "uninstall"
// reach the host's old body with the same module loaded.
const std::string kModule = std::string(QEL_BINARY_DIR) + "/tests/kpatch/kpatch_mirror_io.so";
// The prefix fixes severity, class, type and component in all expectations built with ev(). A
// change to any of these in the patch's event call fails those rows even when the message text is
// unchanged.
const std::string kEvent = "event: sev=6 class=128 type=4 comp=0/0: ";

// The prefix already ends in a space, so the text must begin with the first word of the message.
std::string ev(const std::string &text) {
    return kEvent + text;
}

// qelhost_xcopy_run flags.
constexpr int kBackground = 0x1, kAborted = 0x2, kCmdState = 0x4, kCmdTmf = 0x8, kNoVolume = 0x10, kBadId = 0x20;

// One row of the table, filled by position. Five ints stand side by side (slices, blocks, resid,
// flags, status), so a swapped pair still compiles and quietly tests something else. Here 2, 8,
// 16, kBackground, 0 means two slices of eight blocks, a residual of 16 blocks, a background copy
// and an expected exit status of 0. The default on contains lets most rows leave it out.
struct Case {
    const char *name;
    std::vector<std::string> setup;  // actions before the run
    int slices, blocks, resid, flags;
    int status;
    std::vector<std::string> in_order;
    std::vector<std::string> absent;
    std::vector<std::string> contains = {};  // texts with addresses in them
};

// Turns a row into the argument list of one livepatch run. The order is the order of work: host
// options, module, debug setting, the row's setup, the copy, and last the dump of recorded calls.
std::vector<std::string> run_args(const Case &c) {
    // This setting covers the XCOPY LITE events. The two rows that expect "XCOPY [...]rejected by
    // QoS" switch on kvar_sdt_xcopy_debug in their own setup.
    std::vector<std::string> a = {
        "--host-threads", "0", "--host", "r258", kModule, "set", "kvar_sdt_xcopy_lite_debug=1"};
    // Setup has to come before the copy: scripted answers, the armed injection point and
    // "uninstall" must be in effect when the worker starts.
    a.insert(a.end(), c.setup.begin(), c.setup.end());
    // The numbers go out in decimal, flags last. Background with abort is 0x1 | 0x2, passed as
    // "3"; kCmdTmf | kNoVolume is 0x8 | 0x10, passed as "24". The negative slice count passes
    // through as "-1".
    for (const std::string &w : {std::string("call"), std::string("qelhost_xcopy_run"), std::to_string(c.slices),
                                 std::to_string(c.blocks), std::to_string(c.resid), std::to_string(c.flags)})
        a.push_back(w);
    // Asked for after the copy, so that the "call:" lines in the expectations cover what the
    // worker did.
    a.push_back("call");
    a.push_back("qelhost_calls");
    return a;
}

// The final 0 is the count expected for blocks of this size once the copy is over, on success and
// failure alike.
const std::string kFreed = "allocs: size 24304: 0";
// Sense key, ASC and ASCQ in hex. Key 0b is ABORTED COMMAND in SCSI, expected where the copy or
// its command was aborted.
const std::string kAbortedSense = "sense=0b/4b/81";
// Key 0a is COPY ABORTED, expected when a read is plainly refused, the residual write falls short
// or the slice count is out of range.
const std::string kCopyAbortedSense = "sense=0a/0d/02";

TEST(MirrorXcopy, WorkerAnswersAndFreesTheRequestOnce) {
    // In the foreground, success expects answer=4 and failure removes the copy status (cs=0/0xff
    // removed=1). Failures with sense data expect answer=12, while bare statuses go through
    // sdt_status, where 40 is 0x28. A background copy expects answer=-1 and rsp=0xff and keeps its
    // result in cs. Scripted answers are used up call by call: '0,0,2' lets slices 0 and 1 read
    // and refuses slice 2, hence reads=2/2. For get_vio_req_qos, 2 is a QoS refusal and 1 a plain
    // one. A residual write answering 4 of 16 blocks reports the 12 left.
    const Case cases[] = {
        {"foreground copy without residual",
         {},
         3,
         8,
         0,
         0,
         0,
         {ev("XCOPY LITE Starting copy from xlun0 (3 slices) from VV 0x1011 (0x50002AC000000011) to VV 0x1012 "
             "(0x50002AC000000012)"),
          ev("XCOPY LITE Copy request successfully completed: Foreground"),
          "xcopy: run answer=4 rsp=0x0 sense=00/00/00 cs=3/0x0 removed=0 reads=3/3 tags=0 handles=3", kFreed,
          "call: port_complete(4, 0, sdt_done)"},
         {"Residual zero write", "bdev_vvolcm_cmp", "old:"}},
        {"abort raised before the first slice",
         {},
         3,
         8,
         16,
         kAborted,
         0,
         {ev("XCOPY LITE Copy Operation Abort (List ID: 0x2A)"),
          ev("XCOPY LITE Foreground Copy request completed with error"),
          "xcopy: run answer=12 rsp=0x2 " + kAbortedSense + " cs=0/0xff removed=1 reads=0/0 tags=0 handles=3", kFreed,
          "call: port_complete(12, sense, sdt_done)"},
         {"get_vio_req_qos", "Residual zero write", "tag_allocate"},
         {"call: sdt_copy_status_remove(0x40", ", 42)\ncall: scsi_handleid_release(101)"}},
        {"QoS refuses slice 2: the earlier reads complete, no residual",
         {"call", "qelhost_script", "'get_vio_req_qos'", "'0,0,2'"},
         4,
         8,
         16,
         0,
         0,
         {ev("XCOPY LITE Starting copy from xlun0 (4 slices) from VV 0x1011 (0x50002AC000000011) to VV 0x1012 "
             "(0x50002AC000000012)"),
          "xcopy: run answer=-1 rsp=0x28 sense=00/00/00 cs=0/0xff removed=1 reads=2/2 tags=0 handles=3", kFreed,
          "call: sdt_status(40)"},
         {"Residual zero write", "bdev_vvolcm_cmp", "successfully completed"},
         {"XCOPY LITE Rejected by QoS 0x"}},
        {"plain read refusal gives COPY ABORTED",
         {"call", "qelhost_script", "'get_vio_req_qos'", "'0,1'"},
         3,
         8,
         0,
         0,
         0,
         {"xcopy: run answer=12 rsp=0x2 " + kCopyAbortedSense + " cs=0/0xff removed=1 reads=1/1 tags=0 handles=3",
          kFreed},
         {"Rejected by QoS"}},
        {"no cache pages for slice 1 gives BUSY",
         {"call", "qelhost_script", "'tag_allocate'", "'0,1'"},
         3,
         8,
         0,
         0,
         0,
         {ev("XCOPY LITE Failed to allocate CMP list"),
          "xcopy: run answer=-1 rsp=0x8 sense=00/00/00 cs=0/0xff removed=1 reads=1/1 tags=0 handles=3", kFreed,
          "call: sdt_status(8)"},
         {}},
        {"residual written with zeros",
         {},
         2,
         8,
         16,
         0,
         0,
         {ev("XCOPY LITE Residual zero write 0x10 blocks from 0x1010"),
          ev("XCOPY LITE Copy request successfully completed: Foreground"),
          "xcopy: run answer=4 rsp=0x0 sense=00/00/00 cs=3/0x0 removed=0 reads=2/2 tags=0 handles=3",
          "call: bdev_vvolcm_cmp(2, 4112, 16, 0x3000000, 22615, 1)"},
         {}},
        {"short residual write gives COPY ABORTED",
         {"call", "qelhost_script", "'bdev_vvolcm_cmp'", "'4'"},
         2,
         8,
         16,
         0,
         0,
         {ev("XCOPY LITE Residual zero write 0x1010/0x10: 12"),
          "xcopy: run answer=12 rsp=0x2 " + kCopyAbortedSense + " cs=0/0xff removed=1 reads=2/2 tags=0 handles=3"},
         {}},
        {"residual refused by QoS in the background prints no port",
         {"set", "kvar_sdt_xcopy_debug=1", "call", "qelhost_script", "'bdev_vvolcm_cmp'", "'-1'"},
         2,
         8,
         16,
         kBackground,
         0,
         {ev("XCOPY [253:-7:-8]rejected by QoS"), ev("XCOPY LITE Background Copy request completed with error"),
          "xcopy: run answer=-1 rsp=0xff sense=00/00/00 cs=3/0x28 removed=0 reads=2/2 tags=0 handles=3", kFreed},
         {}},
        {"residual refused by QoS in the foreground prints the command's port",
         {"set", "kvar_sdt_xcopy_debug=1", "call", "qelhost_script", "'bdev_vvolcm_cmp'", "'-1'"},
         2,
         8,
         16,
         0,
         0,
         {ev("XCOPY [2:3:1]rejected by QoS"), "call: sdt_status(40)"},
         {}},
        {"background failure keeps status and sense",
         {},
         3,
         8,
         0,
         kBackground | kAborted,
         0,
         {ev("XCOPY LITE Background Copy request completed with error"),
          "xcopy: run answer=-1 rsp=0xff " + kAbortedSense + " cs=3/0x2 removed=0 reads=0/0 tags=0 handles=3", kFreed},
         {"sdt_copy_status_remove"}},
        {"background success",
         {},
         2,
         8,
         0,
         kBackground,
         0,
         {ev("XCOPY LITE Copy request successfully completed: Background"),
          "xcopy: run answer=-1 rsp=0xff sense=00/00/00 cs=3/0x0 removed=0 reads=2/2 tags=0 handles=3", kFreed},
         {}},
        {"command aborted during processing",
         {},
         3,
         8,
         0,
         kCmdState,
         0,
         {ev("XCOPY LITE [2:3:1] xlun0, LUN 291, VV ID 18:Command aborted during processing"),
          "xcopy: run answer=12 rsp=0x2 " + kAbortedSense + " cs=0/0xff removed=1 reads=0/0 tags=0 handles=3"},
         {}},
        {"task management hit, volume unreachable",
         {},
         3,
         8,
         0,
         kCmdTmf | kNoVolume,
         0,
         {ev("XCOPY LITE [2:3:1] xlun0, LUN 291, VV ID -1:Command aborted during processing")},
         {}},
        // Every slice has its own bit: slice 32 no longer aliases slice 0,
        // and the worker waits for all 64 reads.
        {"64 slices",
         {},
         64,
         1,
         0,
         0,
         0,
         {"xcopy: run answer=4 rsp=0x0 sense=00/00/00 cs=3/0x0 removed=0 reads=64/64 tags=0 handles=3", kFreed},
         {}},
        {"65 slices refused before any read",
         {},
         65,
         1,
         8,
         0,
         0,
         {ev("XCOPY LITE Invalid slice count 65"),
          "xcopy: run answer=12 rsp=0x2 " + kCopyAbortedSense + " cs=0/0xff removed=1 reads=0/0 tags=0 handles=3",
          kFreed},
         {"tag_allocate", "Residual zero write"}},
        {"a negative slice count refused",
         {},
         -1,
         1,
         8,
         kBackground,
         0,
         {"xcopy: run answer=-1 rsp=0xff " + kCopyAbortedSense + " cs=3/0x2 removed=0 reads=0/0 tags=0 handles=3",
          kFreed},
         {"tag_allocate", "Residual zero write", "successfully completed"}},
        {"injection point tried once per slice",
         {"call/i", "qelhost_inj_arm", "428", "0", "0", "1"},
         3,
         8,
         0,
         0,
         0,
         {"call: inj(428)", "call: inj(428)", "call: inj(428)"},
         {}},
        {"old body before the patch",
         {"uninstall"},
         3,
         8,
         0,
         0,
         0,
         {kFreed, "call: old:sdt_xcopy_lite_thread"},
         {"XCOPY LITE"}},
    };
    for (const Case &c : cases) {
        // Names the row in failures raised inside expect_lines, which would otherwise not tell
        // which case was running.
        SCOPED_TRACE(c.name);
        lptest::Run r = lptest::livepatch(run_args(c));
        EXPECT_EQ(r.status, c.status) << r.out;
        // The injection row lists the same line three times, once per slice, so it shows three
        // tries only as long as a matched line is not matched again.
        lptest::expect_lines(r.out, c.in_order, c.absent);
        // A plain search of the whole output, without order, because addresses differ between
        // runs. The abort row's text holds a line break, which pins the handle release directly
        // after the status removal.
        for (const std::string &t : c.contains) EXPECT_NE(r.out.find(t), std::string::npos) << t << "\n" << r.out;
    }
}

TEST(MirrorXcopy, CommandIdMismatchPanicsWithTheRecord) {
    // Kept out of the table because the run must end in a panic with status 134 and leaves no
    // "xcopy: run" line to compare.
    Case c = {"bad id", {}, 1, 8, 0, kBadId, 134, {}, {}};
    lptest::Run r = lptest::livepatch(run_args(c));
    EXPECT_EQ(r.status, 134) << r.out;
    // The message and the bad ID are searched for separately, leaving the text between them
    // unchecked.
    EXPECT_NE(r.out.find("Scsi command struct ID mismatch "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(3d3d000c)"), std::string::npos) << r.out;
}

}  // namespace

// The asynchronous cache read under each slice, driven on its own:
// qelhost_vio_cmread START BLOCKS HOW (1 aligned, 2 from a page source,
// 4 no page list, 8 a hole in the list).
TEST(MirrorXcopy, CacheReadOfOneSlice) {
    // Start 60 matters: blocks 60 to 67 cross block 64, so an aligned read needs two pages, while
    // eight blocks counted from 0 fit in one. The how argument is a sum of bits, so "9" is an
    // aligned read with a hole in its list.
    auto cmread = [](const char *how) {
        return std::vector<std::string>{"call", "qelhost_vio_cmread", "60", "8", how};
    };
    // Takes the first list by value, so the shared lists stay unchanged. Arguments read in order
    // of execution: with(with(refuse_qos, cmread("0")), calls) scripts the refusal, reads, then
    // reports.
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Goes after the read. "allocs: live 0" then shows that the page pointers were given back,
    // both after a completed read and after a refused one.
    const std::vector<std::string> calls = {"call", "qelhost_allocs", "0", "call", "qelhost_calls"};
    // Answer 2 must come back as qos=1 and answer 1 below as qos=0, though both leave queued=0;
    // the caller can tell the two refusals apart by that field.
    const std::vector<std::string> refuse_qos = {"call/i", "qelhost_script", "'get_vio_req_qos'", "'2'"};
    const std::vector<std::string> refuse = {"call/i", "qelhost_script", "'get_vio_req_qos'", "'1'"};
    const std::vector<std::string> no_memory = {"call", "qelhost_alloc_fail", "8", "0", "1"};
    // This is the harness's own Case, not the struct above, hence the qualified name. Rows that
    // expect 134 also list "cmread:" as absent, since the assertion must stop the run before the
    // read reports.
    const lptest::Case cases[] = {
        {"pages counted from block 0, completed as a plain read",
         with(cmread("0"), calls),
         0,
         {"cmread: queued=1 npages=1 first=page0 cb=plain cmps=null qos=0 start=60 blocks=8 caller=7/9",
          "allocs: live 0", "call: get_vio_req_qos(1, 65, 60, 8, 22610, 238)"}},
        {"an aligned read counts its pages from its start",
         cmread("1"),
         0,
         {"cmread: queued=1 npages=2 first=page0 cb=aligned cmps=null qos=0 start=60 blocks=8 caller=7/9"}},
        {"pages from a page source",
         cmread("2"),
         0,
         {"cmread: queued=1 npages=1 first=page3 cb=plain cmps=null qos=0 start=60 blocks=8 caller=7/9"}},
        {"a refusal by QoS frees the page pointers and forgets them",
         with(with(refuse_qos, cmread("0")), calls),
         0,
         {"cmread: queued=0 npages=1 first=page0 cb=plain cmps=null qos=1 start=60 blocks=8 caller=7/9",
          "allocs: live 0"}},
        {"a plain refusal",
         with(refuse, cmread("0")),
         0,
         {"cmread: queued=0 npages=1 first=page0 cb=plain cmps=null qos=0 start=60 blocks=8 caller=7/9"}},
        {"no page list",
         cmread("4"),
         134,
         {"Assertion failed: cmp_list != NULL", "PANIC *Assertion point: file: rmt_vio, line: 9085"},
         {"cmread:"}},
        {"a hole in the page list",
         cmread("9"),
         134,
         {"Assertion failed: cmp_list[i] != NULL", "PANIC *Assertion point: file: rmt_vio, line: 9088"},
         {"cmread:"}},
        {"no memory for the page pointers",
         with(no_memory, cmread("0")),
         134,
         {"Assertion failed: htag->cmct_cmps != NULL", "PANIC *Assertion point: file: rmt_vio, line: 9077"},
         {"cmread:"}},
        {"old body before the patch",
         with(with({"uninstall"}, cmread("0")), calls),
         0,
         {"cmread: queued=0 npages=0 first=- cb=plain cmps=null qos=0 start=0 blocks=0 caller=0/0",
          "call: old:bdev_vvolcm_async"},
         {"get_vio_req_qos"}},
    };
    // Copied by value because the table is const and the next line changes argv.
    for (lptest::Case c : cases) {
        // Host options and module go in front of the row's actions. No debug setting is added
        // here, unlike in run_args.
        c.argv.insert(c.argv.begin(), {"--host-threads", "0", "--host", "r258", kModule});
        lptest::run_case(c);
    }
}
