// Volume reads and logical-disk I/O of kpatch_mirror on host release 258.
// The host maps volume blocks 0-39 to LD 1 (at 1000 + block), 40-47 to
// nothing and from 48 on to LD 2 (at 2000 + block); LD requests go out in
// batches of 4 and complete at once; the drivers play the volume layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../livepatch_run.h"

namespace {

// Drives the patched read and logical-disk entries with scripted answers from the host and checks
// what they return and which host functions they call. A table row holds the words of one command
// line, spelled out or put together with script(), read() and operator+. run_cases() gives every
// row its own process, appends a dump of the call log and compares exit status, ordered lines and
// forbidden texts. Rows therefore do not influence each other, but the order of words inside a row
// matters: settings, scripts and "uninstall" must precede the call they are meant for.
const std::string kModule = std::string(QEL_BINARY_DIR) + "/tests/kpatch/kpatch_mirror_io.so";

struct Case {
    const char *name;
    std::vector<std::string> actions;
    int status;
    // Whole lines, between which other lines may stand. A call that must not happen is therefore
    // not caught here and has to be listed in `absent`.
    std::vector<std::string> in_order;
    // Searched as plain text anywhere in the output, without wildcards. That is why rows over the
    // hole forbid "call: ldio(" with its prefix: a bare "ldio(" would also be found in the
    // expected "vol_cleanup_async_ldio(0, 1)".
    std::vector<std::string> absent;
    std::vector<std::string> contains = {};  // texts printed after a time stamp
};

// Runs each row in a process of its own and reports failures under the row's name. The checks do
// not abort the loop, so one broken row does not hide the ones after it.
void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"--host-threads", "0", "--host", "r258", kModule};
        // The row's words come after the module path, so the module is already loaded when they
        // run; the rows for the old body rely on this when they begin with "uninstall".
        argv.insert(argv.end(), c.actions.begin(), c.actions.end());
        // The log is printed last, so in the expected lines the "vio:" result stands before the
        // "call:" lines, although those calls were made while the result was being worked out. A
        // row whose process dies early gets no log and can only check its status and the text
        // printed until then.
        argv.push_back("call");
        argv.push_back("qelhost_calls");
        lptest::Run r = lptest::livepatch(argv);
        EXPECT_EQ(r.status, c.status) << r.out;
        lptest::expect_lines(r.out, c.in_order, c.absent);
        for (const std::string &t : c.contains) EXPECT_NE(r.out.find(t), std::string::npos) << t << "\n" << r.out;
    }
}

// Queues answers for a host function, given as a comma-separated list. In the rows below "37,0"
// goes with two remote requests, the first answered with 37 and the repeated one with 0.
std::vector<std::string> script(const std::string &fn, const std::string &values) {
    // The inner single quotes belong to the argument: lptest::shell_quote() protects them from the
    // shell, so the program receives them and can tell text from a number.
    return {"call/i", "qelhost_script", "'" + fn + "'", "'" + values + "'"};
}

using W = std::vector<std::string>;

// Joins word lists from left to right, which is also the order in which the program gets them. The
// left operand is taken by value and extended, so shared lists such as read100 stay unchanged. A
// bare braced list cannot be an operand of +, hence the W{...} in the rows.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Ranges are written start+length. 10+5 covers blocks 10 to 14 and 15+3 covers 15 to 17, so
// touching ranges join to 10+8. 15+3 with the lower 10+6 gives the same 10+8 from the other side,
// as 10 to 15 and 15 to 17 overlap. 10+5 and 20+3 leave 15 to 19 uncovered and must not be joined.
// A current length of 0 means there is no range yet, so its start of 0 must not be drawn into the
// result.
TEST(MirrorVio, RangeMerging) {
    // current start, length; new start, length; record flag.
    run_cases({
        {"touching ranges merge",
         {"call", "qelhost_vio_merge", "10", "5", "15", "3", "1"},
         0,
         {"vio: merge result=10+8 ctx=10+8"},
         {}},
        {"a gap keeps the current range; without the record flag the walk keeps its own",
         {"call", "qelhost_vio_merge", "10", "5", "20", "3", "0"},
         0,
         {"vio: merge result=10+5 ctx=10+5"},
         {}},
        {"a lower new range overlapping",
         {"call", "qelhost_vio_merge", "15", "3", "10", "6", "1"},
         0,
         {"vio: merge result=10+8 ctx=10+8"},
         {}},
        {"a range inside the current one",
         {"call", "qelhost_vio_merge", "10", "20", "12", "3", "0"},
         0,
         {"vio: merge result=10+20 ctx=10+20"},
         {}},
        {"no current range: the new one stands and is recorded",
         {"call", "qelhost_vio_merge", "0", "0", "20", "3", "1"},
         0,
         {"vio: merge result=20+3 ctx=20+3"},
         {}},
    });
}

// A failure ends the walk: the count returned covers the blocks before the failed request, and
// errblk names its LD block. With the second request failing that is 32 and 1000 + 32 = 1032. A
// read still downgrades its pages with that count, even for 0 blocks, while a write finishes
// through vol_write_mv_wc instead. An asynchronous call returns after one batch with 96 of 100
// blocks and leaves out the downgrade, and if it sent no request at all it must call
// vol_cleanup_async_ldio.
TEST(MirrorVio, LogicalDiskBatches) {
    // Arguments in order: 1 for a read or 2 for a write, first block, number of blocks, flags (2
    // asynchronous, 0x40 a continuation), the number of the LD request that is to fail with 0 for
    // none, and a last value that is 1 where the caller brings its own data record.
    const std::vector<std::string> read100 = {"call", "qelhost_vio_pvio", "1", "0", "100", "0", "0", "0"};
    // In the first row requests end at multiples of 32 volume blocks and at the edges of the
    // mapping: 0-31, 32-39, 48-63, 64-95 and 96-99. On the disks they start at 1000, 1032, 2048,
    // 2064 and 2096. The first four fill a batch, hence vol_ldio_cb(4, 0), and the last one goes
    // alone. They carry 32 + 8 + 16 + 32 + 4 = 92 blocks; the 8 blocks of the hole count as done
    // without a request, which makes 100.
    run_cases({
        {"a synchronous read goes out in batches around the hole",
         read100,
         0,
         {"vio: pvio done=100 errblk=0 completed=0 data_complete=0 async_live=0 pages_live=0",
          "call: impl_qel_log(75, 28928, 1, 21, 0, 100, 0, 70)", "call: ldio(1, 1000, 32, 0x8000)",
          "call: ldio(1, 1032, 8, 0x8000)", "call: ldio(1, 2048, 16, 0x8000)", "call: ldio(1, 2064, 32, 0x8000)",
          "call: vol_ldio_cb(4, 0)", "call: impl_qel_log(69, 0, 1, 0, 100, 4, 0, 0)", "call: ldio(1, 2096, 4, 0x8000)",
          "call: vol_ldio_cb(1, 0)", "call: vol_cmp_downgrade(0, 100)"},
         {"ldio(1, 1040", "vol_cleanup_async_ldio"}},
        {"a failed first request reads nothing and still downgrades",
         {"call", "qelhost_vio_pvio", "1", "0", "100", "0", "1", "0"},
         0,
         {"vio: pvio done=0 errblk=1000 completed=0 data_complete=0 async_live=0 pages_live=0",
          "call: vol_ldio_cb(4, 5)", "call: vol_cmp_downgrade(0, 0)"},
         {"ldio(1, 2096"}},
        {"a failed first write finishes the write for nothing",
         {"call", "qelhost_vio_pvio", "2", "0", "100", "0", "1", "0"},
         0,
         {"vio: pvio done=0 errblk=1000 completed=0 data_complete=0 async_live=0 pages_live=0",
          "call: ldio(2, 1000, 32, 0x8000)", "call: vol_write_mv_wc(0, 100, 0)"},
         {"vol_cmp_downgrade"}},
        {"a failed second request reports the blocks before it",
         {"call", "qelhost_vio_pvio", "1", "0", "100", "0", "2", "0"},
         0,
         {"vio: pvio done=32 errblk=1032 completed=0 data_complete=0 async_live=0 pages_live=0",
          "call: vol_cmp_downgrade(0, 32)"},
         {}},
        {"an asynchronous call returns after its first batch",
         {"call", "qelhost_vio_pvio", "1", "0", "100", "2", "0", "0"},
         0,
         {"vio: pvio done=96 errblk=0 completed=0 data_complete=0 async_live=0 pages_live=0",
          "call: ldio(1, 1000, 32, 0x800)", "call: ldio(1, 2064, 32, 0x800)", "call: vol_ldio_cb(4, 0)"},
         {"ldio(1, 2096", "vol_cmp_downgrade", "impl_qel_log(69"}},
        {"an asynchronous write with queue limits",
         {"set", "vio_ld_enable_qlimit=1", "call", "qelhost_vio_pvio", "2", "48", "16", "2", "0", "0"},
         0,
         {"vio: pvio done=16 errblk=0 completed=0 data_complete=0 async_live=0 pages_live=0",
          "call: ldio(2, 2048, 16, 0x900)"},
         {}},
        {"an asynchronous call over the hole alone cleans up",
         {"call", "qelhost_vio_pvio", "1", "40", "8", "2", "0", "0"},
         0,
         {"vio: pvio done=0 errblk=0 completed=0 data_complete=0 async_live=0 pages_live=0",
          "call: vol_cleanup_async_ldio(0, 1)"},
         {"call: ldio("}},
        {"a continuation that reaches the last page returns the total and gives back its batch",
         {"call", "qelhost_vio_pvio", "1", "0", "64", "0x40", "0", "1", "call", "qelhost_allocs", "0"},
         0,
         {"vio: pvio done=64 errblk=0 completed=0 data_complete=0 async_live=0 pages_live=0", "allocs: live 0",
          "call: ldio(1, 1000, 32, 0x800)", "call: ldio(1, 2048, 16, 0x800)"},
         {"vol_cmp_downgrade", "vol_cleanup_async_ldio"}},
        {"the caller's data record is marked complete",
         {"call", "qelhost_vio_pvio", "1", "0", "64", "0", "0", "1"},
         0,
         {"vio: pvio done=64 errblk=0 completed=1 data_complete=1 async_live=0 pages_live=0"},
         {"vol_cmp_downgrade"}},
        {"traces without the request's handle at level 4",
         {"set", "qel_log_level=4", "call", "qelhost_vio_pvio", "1", "0", "32", "0", "0", "2"},
         0,
         {"call: impl_qel_log(75, 0, 1, 21, 0, 32, 0, 70)", "call: impl_qel_log(68, 0, 1, 1000, 32, 32768, 0, 1)"},
         {"impl_qel_log(69"}},
        {"traces with the request's handle stop above level 3",
         {"set", "qel_log_level=4", "call", "qelhost_vio_pvio", "1", "0", "32", "0", "0", "0"},
         0,
         {"vio: pvio done=32 errblk=0 completed=0 data_complete=0 async_live=0 pages_live=0"},
         {"impl_qel_log"}},
        {"old body before the patch",
         W{"uninstall"} + read100,
         0,
         {"vio: pvio done=0 errblk=0 completed=0 data_complete=0 async_live=0 pages_live=0", "call: old:vio_ldio_pvio"},
         {}},
    });
}

// qelhost_vio_read start blocks vio_flags owner vv_flag vid_hi; 238 (0xEE) is this node.
std::vector<std::string> read(const std::string &flags, const std::string &owner, const std::string &vv_flag = "0",
                              const std::string &vid_hi = "0") {
    // The range is fixed at blocks 0 to 63, which take in the hole at 40 to 47; a row that needs
    // another range writes the call out itself.
    return {"call", "qelhost_vio_read", "0", "64", flags, owner, vv_flag, vid_hi};
}

// The owner decides the path. With 238 the pages are named with vio_name_rd_cmp, filled by
// vio_ldio_fastrd and unlocked at the end; with another node anonymous pages are allocated, filled
// by vio_req_rmt_rd and freed. When a remote request is answered with 37, its pages are freed and
// the owner is looked at again: 238 redoes the read here, 2 sends a second request, and 253 ends
// it with error 0x42. Every result line must say iocnt=balanced, on failures too.
TEST(MirrorVio, VolumeReads) {
    // Scripted answers of the read steps are the blocks left over, not those done: 8 from
    // vio_ldio_fastrd gives 64 - 8 = 56, and 4 from vol_cmp_rd_vhost gives 60. Only the
    // asynchronous local read expects pages_live=1, because its pages must outlast the call until
    // the completion. The row with status 134 forbids "vio: read", since the process has to end
    // before the read returns.
    run_cases({
        {"a local read",
         read("0", "238"),
         0,
         {"vio: read got=64 err=0x0 owner=0xee iocnt=balanced async_live=0 pages_live=0",
          "call: vio_name_rd_cmp(0, 64) = 64", "call: vio_ldio_fastrd(0, 64, 0)",
          "call: vol_cmp_rd_vhost(0, 64, 64, 0)", "call: vio_unlock_cmps(64)"},
         {"vio_chk_for_rdahead"}},
        {"a local read of a volume with an upper id part may start a read-ahead",
         read("0", "238", "0", "1"),
         0,
         {"vio: read got=64 err=0x0 owner=0xee iocnt=balanced async_live=0 pages_live=0",
          "call: vio_chk_for_rdahead(0, 64)"},
         {}},
        {"no read-ahead for a read that invalidates its pages",
         read("0x800000", "238", "0", "1"),
         0,
         {"vio: read got=64 err=0x0 owner=0xee iocnt=balanced async_live=0 pages_live=0", "call: vio_inval_cmps(64)"},
         {"vio_chk_for_rdahead", "vio_unlock_cmps"}},
        {"a read-ahead of a range another node owns",
         read("0x10", "1"),
         0,
         {"vio: read got=0 err=0x42 owner=0x1 iocnt=balanced async_live=0 pages_live=0"},
         {"vio_name_rd_cmp", "vio_alloc_anonymous_cmp", "call: ldio("}},
        {"a read-ahead of a volume that takes none",
         read("0x10", "238", "1"),
         0,
         {"vio: read got=0 err=0x42 owner=0xee iocnt=balanced async_live=0 pages_live=0"},
         {"vio_name_rd_cmp"}},
        {"a local read-ahead goes out asynchronously through the patched LD path",
         W{"call/i", "qelhost_inj_arm", "399", "0", "0", "1", "call/i", "qelhost_inj_arm", "400", "0", "0", "1"} +
             read("0x10", "238"),
         0,
         {"vio: read got=64 err=0x0 owner=0xee iocnt=balanced async_live=0 pages_live=0", "call: inj(399)",
          "call: ldio(1, 1000, 32, 0x800)", "call: ldio(1, 2048, 16, 0x800)", "call: vol_ldio_cb(3, 0)",
          "call: inj(400)"},
         {"old:vio_ldio_pvio", "vio_ldio_fastrd"}},
        {"a read-ahead over the hole alone reads nothing",
         {"call", "qelhost_vio_read", "40", "8", "0x10", "238", "0", "0"},
         0,
         {"*Zero len rd ahead ", "vio: read got=0 err=0x0 owner=0xee iocnt=balanced async_live=0 pages_live=0",
          "call: vol_cleanup_async_ldio(0, 1)"},
         {"call: ldio("}},
        {"a remote read whose owner went down and is now this node is redone here",
         script("vio_req_rmt_rd", "37,0") + W{"set", "qelhost_vv_owner=238"} + read("0", "1"),
         0,
         {"vio: read got=64 err=0x0 owner=0xee iocnt=balanced async_live=0 pages_live=0",
          "call: vio_alloc_anonymous_cmp(0, 64)", "call: vio_req_rmt_rd(0, 64, 2, 0)",
          "call: vio_free_anonymous_cmp(64)", "call: vio_name_rd_cmp(0, 64) = 64", "call: vio_ldio_fastrd(0, 64, 0)",
          "call: vio_unlock_cmps(64)"},
         {}},
        {"a remote read whose owner went down and moved to another node is retried there",
         script("vio_req_rmt_rd", "37,0") + W{"set", "qelhost_vv_owner=2"} + read("0", "1"),
         0,
         {"vio: read got=64 err=0x0 owner=0x2 iocnt=balanced async_live=0 pages_live=0",
          "call: vio_req_rmt_rd(0, 64, 2, 0)", "call: vio_free_anonymous_cmp(64)", "call: vio_req_rmt_rd(0, 64, 2, 0)",
          "call: vol_cmp_rd_vhost(0, 64, 64, 0)", "call: vio_free_anonymous_cmp(64)"},
         {"vio_name_rd_cmp"}},
        {"a remote read whose range lost its owner fails",
         script("vio_req_rmt_rd", "37") + W{"set", "qelhost_vv_owner=253"} + read("0", "1"),
         0,
         {"vio: read got=0 err=0x42 owner=0xfd iocnt=balanced async_live=0 pages_live=0",
          "call: impl_qel_log(73, 28928, 0, 64, 253, 37, 0, 0)"},
         {"vol_cmp_rd_vhost"}},
        {"a short local read",
         script("vio_ldio_fastrd", "8") + read("0", "238"),
         0,
         {"vio: read got=56 err=0x42 owner=0xee iocnt=balanced async_live=0 pages_live=0",
          "call: vol_cmp_rd_vhost(0, 64, 56, 0)"},
         {}},
        {"fewer blocks handed over than read",
         script("vol_cmp_rd_vhost", "4") + read("0", "238"),
         0,
         {"vio: read got=60 err=0x45 owner=0xee iocnt=balanced async_live=0 pages_live=0",
          "call: impl_qel_log(74, 28928, 60, 64, 60, 0, 0, 0)"},
         {}},
        {"nothing named records the page error",
         W{"set", "vio_name_short=64", "set", "vio_name_cerr=0x30"} + read("0", "238"),
         0,
         {"vio: read got=0 err=0x30 owner=0xee iocnt=balanced async_live=0 pages_live=0"},
         {"vio_ldio_fastrd"}},
        {"an aborted page",
         W{"set", "vio_name_cerr=0x51"} + read("0", "238"),
         0,
         {"vio: read got=0 err=0x51 owner=0xee iocnt=balanced async_live=0 pages_live=0", "call: vio_unlock_cmps(64)"},
         {"vio_ldio_fastrd"}},
        {"a read-ahead with nothing named ends quietly",
         W{"set", "vio_name_short=64", "set", "vio_name_cerr=0x30"} + read("0x10", "238"),
         0,
         {"vio: read got=0 err=0x0 owner=0xee iocnt=balanced async_live=0 pages_live=0"},
         {"call: ldio("}},
        {"an asynchronous local read that ends the request keeps its pages for the completion",
         W{"set", "vol_enable_async_read=1"} + read("0", "238"),
         0,
         {"vio: read got=64 err=0x0 owner=0xee iocnt=balanced async_live=0 pages_live=1",
          "call: vio_ldio_fastrd(0, 64, 1)"},
         {"vio_unlock_cmps", "vol_cmp_rd_vhost"}},
        {"a page error left over at the next round is fatal",
         W{"set", "cmp_name_one=1", "set", "vio_name_cerr=0x30"} + read("0", "238"),
         134,
         {},
         {"vio: read"},
         {"cerr 0x30"}},
        {"injection points around a local read",
         W{"call/i", "qelhost_inj_arm", "401", "0", "0", "1", "call/i", "qelhost_inj_arm", "402", "0", "0", "1"} +
             read("0", "238"),
         0,
         {"call: inj(401)", "call: vio_ldio_fastrd(0, 64, 0)", "call: inj(402)"},
         {"inj(403)"}},
        {"injection points around a remote read",
         W{"call/i", "qelhost_inj_arm", "403", "0", "0", "1", "call/i", "qelhost_inj_arm", "404", "0", "0", "1"} +
             read("0", "1"),
         0,
         {"call: inj(403)", "call: vio_req_rmt_rd(0, 64, 2, 0)", "call: inj(404)"},
         {"inj(401)"}},
        {"old body before the patch",
         W{"uninstall"} + read("0", "238"),
         0,
         {"vio: read got=0 err=0x42 owner=0xee iocnt=balanced async_live=0 pages_live=0", "call: old:vol_io_read"},
         {}},
    });
}

}  // namespace
