// Posting through the control device to the simulated event queue: each case
// posts inside a node, then reads back what the node's queue holds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "evt.h"
#include "qel_inj.h"
#include "queue_view.h"
#include "sim/testing/sim_cluster.h"

namespace {

using qelsim::testing::SimCluster;

// All cases share one cluster, created on first use.
SimCluster& cluster() {
    static SimCluster c(0x3);
    return c;
}

// The node the cases post from, and therefore the node id the queued events must carry.
constexpr int kNode = 1;

using evtq::Shown;

std::vector<Shown> shown() { return evtq::shown(cluster(), kNode); }

// Runs the current case inside node kNode; true when this is the inside run.
bool inside() { return evtq::run_inside(cluster(), kNode); }

// The body runs twice. The run inside the node posts and returns early; the outer run goes on to
// read the queue. Expectations about queued events therefore belong after the inside block.
TEST(EvtPost, SinglePostsAndBatches) {
    // The failure is armed from the outer run, before the node run starts, and covers one post.
    if (!qelsim::testing::inside_node()) {
        ASSERT_EQ(cluster().set("events.node.1.fail", "EM_BUSY:1"), "");
    }
    if (inside()) {
        EXPECT_FALSE(em_has_inited());
        em_init();
        // Repeating the start-up must leave the producer started.
        em_init();
        EXPECT_TRUE(em_has_inited());
        EXPECT_EQ(in_developer_mode, 0);

        evt_online_upgrade_t ou;
        std::memset(&ou, 0, sizeof ou);
        ou.status = OU_STARTED;
        // This post meets the armed failure and queues nothing, so the first event in the queue
        // comes from a later post.
        EXPECT_EQ(evt_post_params(&ou.hdr, EVT_SEV_INFO, EVT_ALERT_CLASS, EVT_ONLINE_UPGRADE, sizeof ou), EM_BUSY);
        for (qel_u32 type : {0u, 520u}) {
            // The record was filled by the call above, so the type is its only fault. Refused
            // posts leave no event either.
            ou.hdr.type = type;
            EXPECT_EQ(evt_post(&ou.hdr), EM_TOO_BIG);
        }
        // 1: type 519, ordinary post
        EXPECT_EQ(evt_post_params(&ou.hdr, EVT_SEV_INFO, EVT_ALERT_CLASS, 519, sizeof ou), EM_SUCCESS);
        // 2, 3: the ordering goes into the sent copy only
        ou.hdr.ordering = 4;
        EXPECT_EQ(evt_post_ordered(&ou.hdr, 0), EM_SUCCESS);
        EXPECT_EQ(evt_post_ordered(&ou.hdr, 5), EM_SUCCESS);
        EXPECT_EQ(ou.hdr.ordering, 4u);
        // 4: autofix
        EXPECT_EQ(evt_post_params_autofix(&ou.hdr, EVT_SEV_MINOR, EVT_ALERT_CLASS, EVT_ONLINE_UPGRADE, sizeof ou), 0);
        // 5, 6: texts longer than a record are cut
        std::string long_text(1000, 'a');
        // 768 bytes less the 48-byte header leave room for 719 characters and the terminator.
        EXPECT_EQ(evt_post_str(EVT_SEV_DEBUG, EVT_NOTIFY_CLASS, EVT_NOTIFY, long_text.data()), 0);
        // The ids and types of component and container push the text back to offset 72, which
        // leaves 695 characters and the terminator.
        EXPECT_EQ(evt_post_comp_str(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, COMP_SW_PORT, 0x8b,
                                    COMP_HW_NODE, 1, long_text.c_str()),
                  0);
        // 7: a short text
        char hello[] = "hello";
        // The record is 48 + 5 + 1 = 54 bytes long: this text is not padded to a slot.
        EXPECT_EQ(evt_post_str(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, hello), 0);

        // Batches: 1400 bytes holding 1200 flush before a 200-byte record;
        // holding 1199 they take it.
        std::vector<char> rec(200, 0);
        auto* e = reinterpret_cast<evt_t*>(rec.data());
        // The tag goes into the first payload byte, so the outer run can tell which records
        // arrived and in which order. The batch is passed by address, as evt_queue expects it.
        auto queue = [&](evt_post_batched_info_t** q, qel_u32 len, qel_u8 tag) {
            evt_init(e, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, len);
            rec[48] = static_cast<char>(tag);
            return evt_queue(e, q);
        };
        evt_post_batched_info_t* q = evt_queue_alloc(1400);
        // An empty batch already counts 600 bytes, so 1400 leave 800 for records.
        EXPECT_EQ(q->hdr.io_len, 600u);
        evt_queue_flush(&q);  // empty: nothing sent
        // Three records bring the batch to 600 + 3 * 200 = 1200.
        for (qel_u8 tag : {10, 11, 12}) EXPECT_EQ(queue(&q, 200, tag), 0);
        EXPECT_EQ(q->hdr.io_len, 1200u);
        // evt_init does not touch the ordering, so the 3 was written into the caller's record by
        // evt_queue.
        EXPECT_EQ(e->ordering, 3u);
        // 1200 + 200 would reach the full 1400, so the batch is sent first and the record starts
        // the next one at 600 + 200.
        EXPECT_EQ(queue(&q, 200, 13), 0);  // 8-10: the first three
        EXPECT_EQ(q->hdr.io_len, 800u);
        evt_queue_flush(&q);  // 11: the fourth
        EXPECT_EQ(q->hdr.io_len, 600u);
        // One byte less than before: 600 + 199 + 200 + 200 = 1199, and the next 200 end at 1399,
        // still below 1400, so nothing is sent in between.
        EXPECT_EQ(queue(&q, 199, 20), 0);
        EXPECT_EQ(queue(&q, 200, 21), 0);
        EXPECT_EQ(queue(&q, 200, 22), 0);
        EXPECT_EQ(q->hdr.io_len, 1199u);
        EXPECT_EQ(queue(&q, 200, 23), 0);
        EXPECT_EQ(q->hdr.io_len, 1399u);
        // A refused record must leave the batch as it was, with the four records already in it
        // still to be sent.
        e->type = 0;
        EXPECT_EQ(evt_queue(e, &q), EM_TOO_BIG);
        EXPECT_EQ(q->hdr.io_len, 1399u);
        evt_queue_flush(&q);  // 12-15
        ioctl_free(&q);
        return;
    }
    auto ev = shown();
    ASSERT_EQ(ev.size(), 15u);
    // The ids run from 1 without a gap, which shows that the failed and refused posts used none
    // up.
    for (std::size_t i = 0; i < ev.size(); i++) {
        EXPECT_EQ(ev[i].id, i + 1);
        EXPECT_EQ(ev[i].nid, static_cast<unsigned>(kNode));
        EXPECT_EQ(ev[i].len, ev[i].payload.size() + 48);
    }
    EXPECT_EQ(ev[0].type, 519u);
    // A post that names no ordering gets 3.
    EXPECT_EQ(ev[0].ordering, 3u);
    EXPECT_EQ(ev[0].u32(48), static_cast<unsigned>(OU_STARTED));
    EXPECT_EQ(ev[1].ordering, 0u);
    EXPECT_EQ(ev[2].ordering, 5u);
    EXPECT_EQ(ev[3].autofix, 1u);
    EXPECT_EQ(ev[3].severity, 3u);
    EXPECT_EQ(ev[3].type, 460u);
    EXPECT_EQ(ev[4].len, 768u);
    EXPECT_EQ(ev[4].severity, 6u);
    EXPECT_EQ(ev[4].str(48), std::string(719, 'a'));
    EXPECT_EQ(ev[5].len, 768u);
    EXPECT_EQ(ev[5].type, 4u);
    // The payload holds the component id at 48, the container id at 56, their types at 64 and 68,
    // and then the text.
    EXPECT_EQ(ev[5].u64(48), 0x8bu);
    EXPECT_EQ(ev[5].u64(56), 1u);
    EXPECT_EQ(ev[5].u32(64), static_cast<unsigned>(COMP_SW_PORT));
    EXPECT_EQ(ev[5].u32(68), static_cast<unsigned>(COMP_HW_NODE));
    EXPECT_EQ(ev[5].str(72), std::string(695, 'a'));
    EXPECT_EQ(ev[6].len, 54u);
    EXPECT_EQ(ev[6].str(48), "hello");
    const unsigned tags[] = {10, 11, 12, 13, 20, 21, 22, 23};
    const unsigned lens[] = {200, 200, 200, 200, 199, 200, 200, 200};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(ev[7 + i].byte(48), tags[i]) << i;
        EXPECT_EQ(ev[7 + i].len, lens[i]) << i;
        EXPECT_EQ(ev[7 + i].ordering, 3u) << i;
    }
}

// An injection at the post point sees the caller's record and may change it
// before it is checked and sent; a one-shot does so once. Batches are offered
// to the same point.
int raise_to_major(void* context, qel_inj_t*, inj_action_t*) {
    // The context is the record itself, so changing the severity here changes what is sent.
    static_cast<evt_t*>(context)->severity = EVT_SEV_MAJOR;
    return INJ_ACTION_FIRED;
}

TEST(EvtPost, InjectionAtThePostPointChangesTheRecord) {
    if (inside()) {
        em_init();
        // A point's id equals its index, so the array has to reach up to MIP_EVENT_POST.
        static inj_point_t points[MIP_EVENT_POST + 1];
        for (unsigned i = 0; i <= MIP_EVENT_POST; i++) points[i].ifc_point.id = i;
        static inj_action_t actions[1] = {{{0, "raise", "raises the severity"}, nullptr, raise_to_major, nullptr}};
        init_inj_context(points, MIP_EVENT_POST + 1, actions, 1);
        // The post path consults the point named here. It is set back to 0 before the injection
        // context is cleaned up.
        evtinj_post_point_id = MIP_EVENT_POST;
        qel_inj_ifc_t r;
        std::memset(&r, 0, sizeof r);
        r.inj_point = MIP_EVENT_POST;
        // Each registration fires once, so two of them cover the single post and the batched
        // record, and the third post goes out unchanged.
        for (int k = 0; k < 2; k++) ASSERT_EQ(register_inj(&r), 0);  // two one-shots
        char hello[] = "hello";
        EXPECT_EQ(evt_post_str(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, hello), 0);
        // 48 bytes of header and 12 zero bytes of payload.
        std::vector<char> rec(60, 0);
        auto* e = reinterpret_cast<evt_t*>(rec.data());
        evt_init(e, EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, 60);
        evt_post_batched_info_t* q = evt_queue_alloc(1400);
        EXPECT_EQ(evt_queue(e, &q), 0);
        EXPECT_EQ(e->severity, (qel_u32)EVT_SEV_MAJOR) << "the caller's record is the context";
        evt_queue_flush(&q);
        ioctl_free(&q);
        EXPECT_EQ(evt_post_str(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, hello), 0);
        evtinj_post_point_id = 0;
        cleanup_inj_context();
        return;
    }
    auto ev = shown();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].severity, (unsigned)EVT_SEV_MAJOR);
    EXPECT_EQ(ev[1].severity, (unsigned)EVT_SEV_MAJOR);
    EXPECT_EQ(ev[2].severity, (unsigned)EVT_SEV_INFO) << "both one-shots were used";
}

TEST(EvtPost, ObjectEvents) {
    if (inside()) {
        em_init();
        // 36 characters against a name field of 32 bytes: 31 are kept, ending in "01234", and the
        // last byte is the terminator.
        const char* long_name = "abcdefghijklmnopqrstuvwxyz0123456789";
        evt_post_new_obj(COMP_SW_VV, 11);
        evt_post_new_named_obj(COMP_SW_VV, 12, "vol12");
        evt_post_new_obj_container(COMP_SW_VV, 13, COMP_SW_DOMAIN, 130);
        evt_post_new_named_obj_container(COMP_SW_VV, 14, long_name, COMP_SW_DOMAIN, 140);
        evt_post_new_noid_obj(COMP_SW_HOST, "h");
        evt_post_removed_obj(COMP_SW_LD, 21);
        evt_post_removed_named_obj(COMP_SW_LD, 22, "ld22");
        evt_post_removed_obj_container(COMP_SW_LD, 23, COMP_SW_SNAP, 230);
        evt_post_removed_named_obj_container(COMP_SW_LD, 24, "ld24", COMP_SW_SNAP, 240);
        // A null name is posted as an empty one.
        evt_post_removed_noid_obj(COMP_SW_LD, nullptr);
        evt_post_modified_obj(COMP_HW_DISK, 31);
        evt_post_modified_named_obj(COMP_HW_DISK, 32, "pd32");
        evt_post_modified_obj_container(COMP_HW_DISK, 33, COMP_HW_CAGE, 330);
        evt_post_modified_named_obj_container(COMP_HW_DISK, 34, "pd34", COMP_HW_CAGE, 340);
        evt_post_modified_noid_obj(COMP_HW_DISK, "pd35");
        // This variant takes the class from its caller, so the event carries 32 where the other
        // modified events carry 16, and it has two containers.
        evt_post_modified_class_named_obj_2containers(COMP_HW_DISK, 36, EVT_STATUS_MOD_CLASS, "pd36", COMP_HW_CAGE,
                                                      360, COMP_HW_NODE, 361);
        return;
    }
    // One row for each post above, in the same order. Calls without an id expect id 0 with the
    // flag at offset 76 clear, which sets them apart from an object whose id really is 0.
    struct Want {
        unsigned type, evt_class, ctype;
        bool id_given;
        qel_u64 id;
        const char* name;
        unsigned ct1;
        qel_u64 cid1;
        unsigned ct2;
        qel_u64 cid2;
    } want[] = {
        {64, 4, COMP_SW_VV, true, 11, "", 0, 0, 0, 0},
        {64, 4, COMP_SW_VV, true, 12, "vol12", 0, 0, 0, 0},
        {64, 4, COMP_SW_VV, true, 13, "", COMP_SW_DOMAIN, 130, 0, 0},
        {64, 4, COMP_SW_VV, true, 14, "abcdefghijklmnopqrstuvwxyz01234", COMP_SW_DOMAIN, 140, 0, 0},
        {64, 4, COMP_SW_HOST, false, 0, "h", 0, 0, 0, 0},
        {65, 8, COMP_SW_LD, true, 21, "", 0, 0, 0, 0},
        {65, 8, COMP_SW_LD, true, 22, "ld22", 0, 0, 0, 0},
        {65, 8, COMP_SW_LD, true, 23, "", COMP_SW_SNAP, 230, 0, 0},
        {65, 8, COMP_SW_LD, true, 24, "ld24", COMP_SW_SNAP, 240, 0, 0},
        {65, 8, COMP_SW_LD, false, 0, "", 0, 0, 0, 0},
        {66, 16, COMP_HW_DISK, true, 31, "", 0, 0, 0, 0},
        {66, 16, COMP_HW_DISK, true, 32, "pd32", 0, 0, 0, 0},
        {66, 16, COMP_HW_DISK, true, 33, "", COMP_HW_CAGE, 330, 0, 0},
        {66, 16, COMP_HW_DISK, true, 34, "pd34", COMP_HW_CAGE, 340, 0, 0},
        {66, 16, COMP_HW_DISK, false, 0, "pd35", 0, 0, 0, 0},
        {66, 32, COMP_HW_DISK, true, 36, "pd36", COMP_HW_CAGE, 360, COMP_HW_NODE, 361},
    };
    auto ev = shown();
    ASSERT_EQ(ev.size(), std::size(want));
    for (std::size_t i = 0; i < ev.size(); i++) {
        const Want& w = want[i];
        const Shown& s = ev[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.len, 120u);
        EXPECT_EQ(s.severity, 5u);
        EXPECT_EQ(s.type, w.type);
        EXPECT_EQ(s.evt_class, w.evt_class);
        EXPECT_EQ(s.u64(48), w.id);
        EXPECT_EQ(s.u64(56), w.cid1);
        EXPECT_EQ(s.u64(64), w.cid2);
        EXPECT_EQ(s.u32(72), w.ctype);
        EXPECT_EQ(s.u32(76), w.id_given ? 1u : 0u);
        EXPECT_EQ(s.str(80), w.name);
        // Last byte of the name field at 80 to 111, which stays zero even under the name that was
        // cut.
        EXPECT_EQ(s.byte(111), 0);
        EXPECT_EQ(s.u32(112), w.ct1);
        EXPECT_EQ(s.u32(116), w.ct2);
    }
}

TEST(EvtPost, StateChangesAndForkFailures) {
    if (inside()) {
        em_init();
        // Three different values in each array, so a shifted copy would show.
        const int cstates[3] = {1, 2, 3};
        const int ctypes[3] = {COMP_HW_DISK, COMP_HW_CAGE, COMP_HW_NODE};
        const char* name40 = "0123456789012345678901234567890123456789";
        evt_post_statechange(ES_FAILED, COMP_HW_NODE, 1, 5, "node5", COMP_HW_CAGE, 7, COMP_HW_NODE, 8, 0, nullptr);
        // A return to ES_NORMAL is marked as autofix although this function is not told to. The 0
        // behind the component type says that no id is given, which clears bit 0 of the flags.
        evt_post_statechange(ES_NORMAL, COMP_HW_NODE, 0, 5, name40, 0, 0, 0, 0, 3, cstates);
        evt_post_statechange(ES_DEGRADED, COMP_HW_NODE, 1, 5, nullptr, 0, 0, 0, 0, 0, nullptr);
        evt_post_statechange_forceautofix(ES_DEGRADED, COMP_HW_NODE, 1, 5, "", 0, 0, 0, 0, 0, nullptr);
        evt_post_statechange_ctypes(ES_FAILED, COMP_HW_CAGE, 1, 2, "c", 1, 2, 3, 4, 3, ctypes, cstates);
        evt_post_statechange_ctypes_autofix(ES_DEGRADED, COMP_HW_CAGE, 1, 2, "c", 1, 2, 3, 4, 0, ctypes, cstates);
        // Even with 1 as the last argument, the row expected for this ES_FAILED event has autofix
        // 0.
        evt_post_statechange_ctypes_cont3_forceautofix(ES_FAILED, COMP_HW_CAGE, 1, 2, "c", 1, 2, 3, 4, 5, 6, 0,
                                                       nullptr, nullptr, 1);
        // The final 0 takes the 2 out of the class: 32 is expected instead of 34, with autofix
        // still 0.
        evt_post_statechange_ctypes_cont3_forceautofix_post_alert(ES_FAILED, COMP_HW_CAGE, 1, 2, "c", 1, 2, 3, 4, 5,
                                                                  6, 0, nullptr, nullptr, 0, 0);
        // The named variants state for each container whether its id is given. Here the second is
        // not, so the flags are 0x3; in the next call the first is not, which gives 0x5.
        evt_post_statechange_named(ES_DEGRADED, COMP_HW_DISK, 1, 9, "pd", COMP_HW_CAGE, 1, 10, "cage", COMP_HW_NODE,
                                   0, 11, "node", 0, nullptr);
        evt_post_statechange_autofix_named(ES_DEGRADED, COMP_HW_DISK, 1, 9, "pd", COMP_HW_CAGE, 0, 10, nullptr,
                                           COMP_HW_NODE, 1, 11, "n", 0, nullptr);

        this_program_name = const_cast<char*>("upd");
        errno = EAGAIN;
        EXPECT_EQ(evt_fork_fail(FFORK_RETURN), -1);
        EXPECT_EQ(errno, EAGAIN);
        // 711 characters are the longest name that leaves room for the error: 48 + 712 = 760, and
        // the error fills 760 to 767. With 730 the name is cut to 719 characters, takes the rest
        // of the record, and the error is not sent.
        std::string n711(711, 'p'), n730(730, 'q');
        this_program_name = n711.data();
        errno = ENOMEM;
        evt_fork_fail(FFORK_RETURN);
        this_program_name = n730.data();
        evt_fork_fail(FFORK_RETURN);
        // With no name set the function has to look it up, and the global stops pointing at the
        // local strings before they are destroyed.
        this_program_name = nullptr;
        evt_fork_fail(FFORK_RETURN);
        return;
    }
    // One row for each state change above, in order. ES_FAILED gives severity 2, ES_DEGRADED 4 and
    // ES_NORMAL 5. The class is 32 with an extra 2, which is absent in each row that has autofix
    // set.
    struct Want {
        unsigned severity, evt_class, autofix, flags;
        const char* name;
        const char* cont1;
        const char* cont2;
        unsigned conttype3;
        unsigned statecnt;
    } want[] = {
        {2, 34, 0, 0xf, "node5", "", "", 0, 0},
        {5, 32, 1, 0xe, "0123456789012345678901234567890", "", "", 0, 3},
        {4, 34, 0, 0xf, "", "", "", 0, 0},
        {4, 32, 1, 0xf, "", "", "", 0, 0},
        {2, 34, 0, 0xf, "c", "", "", 0, 3},
        {4, 32, 1, 0xf, "c", "", "", 0, 0},
        {2, 34, 0, 0xf, "c", "", "", 5, 0},
        {2, 32, 0, 0xf, "c", "", "", 5, 0},
        {4, 34, 0, 0x3, "pd", "cage", "node", 0, 0},
        {4, 32, 1, 0x5, "pd", "", "n", 0, 0},
    };
    auto ev = shown();
    // The four fork failures follow the state changes in the same queue.
    ASSERT_EQ(ev.size(), std::size(want) + 4);
    for (std::size_t i = 0; i < std::size(want); i++) {
        const Want& w = want[i];
        const Shown& s = ev[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.type, 67u);
        EXPECT_EQ(s.len, 752u);
        EXPECT_EQ(s.severity, w.severity);
        EXPECT_EQ(s.evt_class, w.evt_class);
        EXPECT_EQ(s.autofix, w.autofix);
        EXPECT_EQ(s.byte(88), w.flags);
        EXPECT_EQ(s.str(96), w.name);
        EXPECT_EQ(s.str(132), w.cont1);
        EXPECT_EQ(s.str(168), w.cont2);
        EXPECT_EQ(s.u32(200), w.conttype3);
        EXPECT_EQ(s.u32(748), w.statecnt);
    }
    EXPECT_EQ(ev[0].u32(80), static_cast<unsigned>(ES_FAILED));
    EXPECT_EQ(ev[0].u64(48), 5u);
    EXPECT_EQ(ev[0].u64(56), 7u);
    EXPECT_EQ(ev[0].u32(128), static_cast<unsigned>(COMP_HW_CAGE));
    // The states start at offset 492, so 492 and 500 hold the first and the third.
    EXPECT_EQ(ev[1].u32(492), 1u);
    EXPECT_EQ(ev[1].u32(500), 3u);
    EXPECT_EQ(ev[1].u32(236), 0u);  // no sub-component types given
    // The sub-component types start at 236, so 244 holds the third, COMP_HW_NODE.
    EXPECT_EQ(ev[4].u32(244), static_cast<unsigned>(COMP_HW_NODE));
    // The id of the third container, whose type 5 is checked at offset 200 above.
    EXPECT_EQ(ev[6].u64(72), 6u);

    const Shown* ff = &ev[std::size(want)];
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ff[i].type, 352u);
        EXPECT_EQ(ff[i].severity, 1u);
        EXPECT_EQ(ff[i].evt_class, 2u);
    }
    EXPECT_EQ(ff[0].len, 64u);
    EXPECT_EQ(ff[0].str(48), "upd");
    // "upd" and its terminator fit into one slot, so the error follows at 56 and the record ends
    // at 64.
    EXPECT_EQ(ff[0].u64(56), static_cast<qel_u64>(EAGAIN));
    EXPECT_EQ(ff[1].len, 768u);
    EXPECT_EQ(ff[1].str(48), std::string(711, 'p'));
    EXPECT_EQ(ff[1].u64(760), static_cast<qel_u64>(ENOMEM));
    EXPECT_EQ(ff[2].len, 768u);
    // Only the name is checked here, since it runs to the end of the record.
    EXPECT_EQ(ff[2].str(48), std::string(719, 'q'));
    EXPECT_EQ(ff[3].str(48), "evt_post_test");  // no name yet: looked up
}

}  // namespace
