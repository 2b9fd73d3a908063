// Port firmware upload of kpatch_mirror on host release 258: the port
// driver asks for the image of one controller, whose hand-shake keeps the
// request bytes and answers with a scripted reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../livepatch_run.h"

namespace {

// Runs firmware uploads through the patched do_upload and checks the result line, which shows the
// return code, whether an image is cached, the number of hand-shakes and the DMA buffers still
// live. upload() builds the words of one call, and a case strings several such word lists together
// in one process, so a later upload meets the state the earlier one left. A second test pins the
// exact request bytes and the arguments of the allocation and the hand-shake.
const std::string kModule = std::string(QEL_BINARY_DIR) + "/tests/kpatch/kpatch_mirror_io.so";

// One upload: image size, reply status, log information, bytes short, hand-shake result.
std::vector<std::string> upload(const std::string &size, const std::string &status = "0",
                                const std::string &loginfo = "0", const std::string &short_by = "0",
                                const std::string &hs = "0") {
    // The host function takes its arguments by position, so a caller that wants only a failing
    // hand-shake still has to spell out the three values before it.
    return {"call", "qelhost_mpt_upload", size, status, loginfo, short_by, hs};
}

struct Case {
    const char *name;
    std::vector<std::vector<std::string>> actions;
    std::vector<std::string> in_order;
    std::vector<std::string> absent;
};

TEST(MirrorUpload, CachesTheImageOrLeavesNothingAllocated) {
    // The hand-shake count runs on within a case: after a cached upload the second line still says
    // 1, while after a short image it says 2, because the retry had to ask again. The rows with
    // status 0x8004 and 0x0004 both return -14; only the one with bit 0x8000 set prints the log
    // information. "set" and "uninstall" stand before the upload they are to affect.
    const Case cases[] = {
        {"a good upload is cached and the second does not hand-shake again",
         {upload("0x20000"), upload("0x20000")},
         {"mpt: upload rc=0 cached=yes handshakes=1 dma_live=1 gfp=0x20",
          "mpt: upload rc=0 cached=yes handshakes=1 dma_live=1 gfp=0x20"},
         {"old:do_upload"}},
        {"a short image fails with nothing left allocated",
         {upload("0x20000", "0", "0", "0x100"), upload("0x20000")},
         {"mpt: upload rc=-14 cached=no handshakes=1 dma_live=0 gfp=0x20",
          "mpt: upload rc=0 cached=yes handshakes=2 dma_live=1 gfp=0x20"},
         {}},
        {"a failed hand-shake frees the buffer",
         {upload("0x20000", "0", "0", "0", "-5")},
         {"mpt: upload rc=-14 cached=no handshakes=1 dma_live=0 gfp=0x20"},
         {}},
        {"no DMA memory",
         {{"set", "dma_fail_next=1"}, upload("0x20000")},
         {"mpt: upload rc=-1 cached=no handshakes=0 dma_live=0 gfp=0x20"},
         {}},
        {"a controller without an image",
         {upload("0")},
         {"mpt: upload rc=0 cached=no handshakes=0 dma_live=0 gfp=0x0"},
         {}},
        {"a flagged reply prints status and log information in debug mode",
         {{"set", "dbg_cd=1"}, upload("0x20000", "0x8004", "0x31120303")},
         {"*Port ioc0 FW Image at 0x*[0x80200000], sz=131072 bytes", "*Port ioc0 Sending FW Upload (req @ 0x*)",
          "*Status 8004 Log Info 31120303 ", "*Port ioc0 do_upload status -14 ",
          "*Port ioc0 do_upload freeing incomplete image",
          "mpt: upload rc=-14 cached=no handshakes=1 dma_live=0 gfp=0x20"},
         {}},
        {"an error status without log information prints none",
         {{"set", "dbg_cd=1"}, upload("0x20000", "0x0004", "0x31120303")},
         {"*Port ioc0 do_upload status -14 ", "mpt: upload rc=-14 cached=no handshakes=1 dma_live=0 gfp=0x20"},
         {"Log Info"}},
        {"quiet without debug",
         {upload("0x20000", "0x8004", "0x31120303")},
         {"mpt: upload rc=-14 cached=no handshakes=1 dma_live=0 gfp=0x20"},
         {"Log Info", "do_upload status", "FW Image"}},
        {"old body before the patch",
         {{"uninstall"}, upload("0x20000")},
         {"mpt: upload rc=-14 cached=no handshakes=0 dma_live=0 gfp=0x0"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"--host-threads", "0", "--host", "r258", kModule};
        for (const auto &a : c.actions) argv.insert(argv.end(), a.begin(), a.end());
        lptest::Run r = lptest::livepatch(argv);
        // A failed upload shows up as rc in the printed line, not as the exit status, so even the
        // rows with rc=-14 expect 0 here.
        EXPECT_EQ(r.status, 0) << r.out;
        lptest::expect_lines(r.out, c.in_order, c.absent);
    }
}

// The request of a 0x20000-byte image whose buffer the kernel placed at bus
// address 0x1_8020_0000.
TEST(MirrorUpload, RequestBytesAreExact) {
    std::vector<std::string> argv = {"--host-threads", "0", "--host", "r258", kModule};
    for (const auto &w : upload("0x20000")) argv.push_back(w);
    // The request is printed after the upload that filled it and before the call log, and the
    // expected lines follow that order. The 40 bytes listed agree with the first argument of the
    // logged hand-shake, and 131072 is the image size 0x20000.
    argv.push_back("call");
    argv.push_back("qelhost_mpt_request");
    argv.push_back("call");
    argv.push_back("qelhost_calls");
    lptest::Run r = lptest::livepatch(argv);
    EXPECT_EQ(r.status, 0) << r.out;
    lptest::expect_lines(
        r.out,
        {"mpt: request 00 00 00 12 00 00 00 00 00 00 00 00 00 00 0c 00 00 00 00 00 00 00 00 00 00 00 02 00 "
         "00 00 02 d3 00 00 20 80 01 00 00 00",
         "call: dma_alloc_coherent(131072, 0x20)", "call: handshake_req_reply_wait(40, 24, 65, 1)"},
        {});
}

}  // namespace
