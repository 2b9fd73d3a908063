// Linked lists: the doubly linked list, the singly linked list, chains and
// the pooled lists of data pointers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../umod/em_lib/death_report.h"
#include "print_capture.h"
#include "qel_dlist.h"
#include "qel_list.h"
#include "qel_osdep.h"

namespace {

using evtq::assertion_report;

// The process and thread numbers differ from run to run, so they are matched by pattern.
const std::string panic_re = "PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: ";

/* ---- Doubly linked ------------------------------------------------------ */

struct dnode {
    zr_dlist_t link;
    int key;
};

// Steps back from the embedded link to the dnode around it, so it must not be given a list head,
// which has no dnode around it.
int dkey(zr_dlist_t *l) {
    return dlist_entry(l, dnode, link)->key;
}

// Negative, zero or positive as a sorts before, with or after b. Plain subtraction is enough for
// the small keys used here.
int dcmp(zr_dlist_t *a, zr_dlist_t *b) {
    return dkey(a) - dkey(b);
}

// A list of nodes with the given keys, in that order.
struct dlist_fixture {
    zr_dlist_t head;
    std::vector<dnode> nodes;
    // The vector gets its full size before anything is linked. The lists hold addresses into it,
    // so growing it, or copying the fixture, would leave links pointing at the wrong storage.
    explicit dlist_fixture(std::vector<int> keys) : nodes(keys.size()) {
        dlist_init(&head);
        for (size_t i = 0; i < keys.size(); i++) {
            nodes[i].key = keys[i];
            dlist_add_back(&head, &nodes[i].link);
        }
    }
    // Indexes by creation order, which no longer matches the list position once elements have been
    // added or moved.
    dnode *at(size_t i) { return &nodes[i]; }
};

// The elements of `head`, checked both ways.
std::vector<zr_dlist_t *> walk(zr_dlist_t *head) {
    // The cap of 100 lets a corrupted list that never returns to its head fail the comparison
    // instead of looping forever. The backward pass inserts at the front, so both vectors read in
    // forward order.
    std::vector<zr_dlist_t *> fwd, back;
    for (zr_dlist_t *p = head->next; p != head && fwd.size() < 100; p = p->next) fwd.push_back(p);
    for (zr_dlist_t *p = head->prev; p != head && back.size() < 100; p = p->prev) back.insert(back.begin(), p);
    EXPECT_EQ(fwd, back) << "next and prev links disagree";
    return fwd;
}

// Goes through walk, so each comparison of keys also verifies the backward links.
std::vector<int> keys(zr_dlist_t *head) {
    std::vector<int> k;
    for (zr_dlist_t *p : walk(head)) k.push_back(dkey(p));
    return k;
}

TEST(Dlist, AddRemoveAndPeek) {
    dlist_fixture f({2, 3});
    dnode one{{}, 1};
    dlist_add_front(&f.head, &one.link);
    EXPECT_EQ(keys(&f.head), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(dlist_peek_front(&f.head), &one.link);

    // The element with key 2 sits between 1 and 3 here, so both neighbours have to be relinked.
    dlist_rm(&f.at(0)->link);
    EXPECT_TRUE(dlist_empty(&f.at(0)->link)) << "a removed element is self-linked";
    EXPECT_EQ(f.at(0)->link.prev, &f.at(0)->link);
    EXPECT_EQ(keys(&f.head), (std::vector<int>{1, 3}));

    EXPECT_EQ(dlist_rm_front(&f.head), &one.link);
    EXPECT_TRUE(dlist_empty(&one.link));
    EXPECT_EQ(dlist_rm_front(&f.head), &f.at(1)->link);
    EXPECT_TRUE(dlist_empty(&f.head));
    // An empty list and a null head both give null from the peek and remove calls, so callers need
    // no check of their own.
    EXPECT_EQ(dlist_rm_front(&f.head), nullptr);
    EXPECT_EQ(dlist_peek_front(&f.head), nullptr);
    EXPECT_EQ(dlist_peek_front(nullptr), nullptr);
    EXPECT_EQ(dlist_rm_front(nullptr), nullptr);
}

// Covers an empty list on either side of the join, where there is no first or last element to
// splice to. The second head must end up self-linked, because its old neighbours now belong to the
// first list.
TEST(Dlist, JoinAppendsAndEmptiesTheSecondList) {
    dlist_fixture a({1, 2}), b({3, 4}), empty({});
    dlist_join(&a.head, &b.head);
    EXPECT_EQ(keys(&a.head), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(dlist_empty(&b.head));
    dlist_join(&a.head, &empty.head);
    EXPECT_EQ(keys(&a.head), (std::vector<int>{1, 2, 3, 4}));
    dlist_join(&empty.head, &a.head);
    EXPECT_EQ(keys(&empty.head), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(dlist_empty(&a.head));
}

// The element at ptr moves along with everything behind it: splitting 1, 2, 3 at index 1 leaves 1
// and moves 2, 3. The head or a self-linked element as ptr moves nothing.
TEST(Dlist, SplitMovesTheTailFromTheElementOn) {
    struct split_case {
        const char *what;
        int from;  // index of ptr; -1 the head itself, -2 an unlinked element
        std::vector<int> left, moved;
    };
    const split_case cases[] = {
        {"head itself", -1, {1, 2, 3}, {}},  {"unlinked element", -2, {1, 2, 3}, {}},
        {"first element", 0, {}, {1, 2, 3}}, {"middle element", 1, {1}, {2, 3}},
        {"last element", 2, {1, 2}, {3}},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.what);
        dlist_fixture f({1, 2, 3});
        dnode loose{{}, 9};
        dlist_init(&loose.link);
        zr_dlist_t res;
        // The result list has to be initialised and empty, since dlist_split asserts this.
        dlist_init(&res);
        zr_dlist_t *ptr = c.from == -1 ? &f.head : c.from == -2 ? &loose.link : &f.at(c.from)->link;
        dlist_split(&f.head, ptr, &res);
        EXPECT_EQ(keys(&f.head), c.left);
        EXPECT_EQ(keys(&res), c.moved);
    }
}

TEST(Dlist, SplitIntoANonEmptyListPanics) {
    // Kept outside the macro because the comma between the two declarators is not inside
    // parentheses and would split the macro's arguments.
    auto split_into_nonempty = [] {
        dlist_fixture f({1, 2}), res({7});
        dlist_split(&f.head, &f.at(1)->link, &res.head);
    };
    EXPECT_DEATH(
        {
            report_to_stderr();
            split_into_nonempty();
        },
        assertion_report("dlist_empty(res)", "dlist"));
}

// The new element lands ahead of the first one that is not smaller: key 3 into 1, 3, 3, 5 takes
// index 1, and key 6 goes to the end at index 4. Elements with equal keys therefore come out in
// reverse order of insertion.
TEST(Dlist, SortedInsertGoesBeforeEqualOnes) {
    struct sorted_case {
        std::vector<int> keys;
        int key;
        size_t pos;  // where the new element lands
    };
    const sorted_case cases[] = {
        {{1, 3, 3, 5}, 3, 1}, {{1, 3, 3, 5}, 5, 3}, {{1, 3, 3, 5}, 6, 4},
        {{1, 3, 3, 5}, 0, 0}, {{1, 3, 3, 5}, 4, 3}, {{}, 4, 0},
    };
    for (const sorted_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "new " << c.key << " into " << c.keys.size() << " elements");
        dlist_fixture f(c.keys);
        dnode n{{}, c.key};
        dlist_add_sorted(&f.head, &n.link, dcmp);
        std::vector<zr_dlist_t *> elms = walk(&f.head);
        ASSERT_EQ(elms.size(), c.keys.size() + 1);
        // Compared by address, since the key alone could not tell the new element from an equal
        // one.
        EXPECT_EQ(elms[c.pos], &n.link);
        EXPECT_TRUE(
            std::is_sorted(elms.begin(), elms.end(), [](zr_dlist_t *a, zr_dlist_t *b) { return dkey(a) < dkey(b); }));
    }
}

TEST(Dlist, SortedInsertIntoAnUnorderedListPanics) {
    // A separate lambda again, as the comma in the brace initialiser of n would be taken for a
    // macro argument separator.
    auto insert_unordered = [] {
        dlist_fixture f({1, 2});
        dnode n{{}, 0};
        // An order under which nothing is ever "not above" the new element.
        dlist_add_sorted(&f.head, &n.link, [](zr_dlist_t *, zr_dlist_t *) { return 1; });
    };
    EXPECT_DEATH(
        {
            report_to_stderr();
            insert_unordered();
        },
        panic_re + "dlist_add_sorted: corrupt or non-sorted list\\?\n");
}

// dlist_rm_for_each_loop has to move p back to the predecessor so that the loop's own step lands
// on the element after the removed one. The neighbouring pairs 2, 2 and 4, 4 would expose a
// skipped element, and the last pair also covers removal at the end.
TEST(Dlist, RemovalDuringAWalkSkipsNothing) {
    dlist_fixture f({1, 2, 2, 3, 4, 4});
    std::vector<int> seen;
    zr_dlist_t *p;
    dlist_for_each(p, &f.head) {
        seen.push_back(dkey(p));
        if (dkey(p) % 2 == 0) dlist_rm_for_each_loop(&p);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 2, 3, 4, 4}));
    EXPECT_EQ(keys(&f.head), (std::vector<int>{1, 3}));
    // The removed element is self-linked again, so it can be added to another list straight away.
    EXPECT_TRUE(dlist_empty(&f.at(5)->link));
}

TEST(Dlist, RemovalDuringAWalkChecksTheLinks) {
    EXPECT_DEATH(
        {
            report_to_stderr();
            dlist_fixture f({1, 2, 3});
            zr_dlist_t *p = &f.at(1)->link;
            f.at(0)->link.next = &f.at(2)->link;  // the predecessor no longer leads here
            dlist_rm_for_each_loop(&p);
        },
        assertion_report("prev->next == curr", "dlist"));
}

// A selector result of 0 moves the element and nonzero keeps it: the odd keys give 1 and stay.
// This is the opposite of slist_move_elm, so a selector cannot be shared between the two. Moved
// elements are appended after what dest already holds.
TEST(Dlist, MoveElmKeepsOrder) {
    dlist_fixture f({1, 2, 3, 4, 5, 6}), dest({0});
    dlist_move_elm(
        &f.head, &dest.head, [](zr_dlist_t *e, void *) { return dkey(e) % 2; }, nullptr);
    EXPECT_EQ(keys(&f.head), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(keys(&dest.head), (std::vector<int>{0, 2, 4, 6}));
}

// The closing newline is printed even for an empty list.
TEST(Dlist, PrintShowsEachElementWithItsLinks) {
    dlist_fixture f({1, 2});
    std::string out = untimed_output([&] { dlist_print(&f.head); });
    EXPECT_EQ(out, dlist_elm_text(&f.at(0)->link) + dlist_elm_text(&f.at(1)->link) + "\n");
    EXPECT_EQ(untimed_output([] {
                  zr_dlist_t empty;
                  dlist_init(&empty);
                  dlist_print(&empty);
              }),
              "\n");
}

/* ---- Singly linked with head and tail ----------------------------------- */

struct snode {
    // Must stay the first member, because skey casts a link pointer directly to the node.
    zr_slist_t link;
    int key;
};

int skey(zr_slist_t *l) {
    return reinterpret_cast<snode *>(l)->key;
}

struct slist_fixture {
    zr_slist_root_t root;
    std::vector<snode> nodes;
    // As with the doubly linked fixture, the nodes are sized up front because the list stores
    // their addresses.
    explicit slist_fixture(std::vector<int> keys) : nodes(keys.size()) {
        slist_init(&root);
        for (size_t i = 0; i < keys.size(); i++) {
            nodes[i].key = keys[i];
            slist_add_back(&root, &nodes[i].link);
        }
    }
    zr_slist_t *at(size_t i) { return &nodes[i].link; }
};

// The keys of the list; the tail must be its last element.
std::vector<int> keys(zr_slist_root_t *r) {
    // Besides collecting the keys, compares the stored tail with the last element reached. For an
    // empty list last stays null, so the tail must be null too; the cap of 100 ends a walk over a
    // looped chain.
    std::vector<int> k;
    zr_slist_t *last = nullptr;
    for (zr_slist_t *p = r->head; p && k.size() < 100; p = p->next) {
        k.push_back(skey(p));
        last = p;
    }
    EXPECT_EQ(r->tail, last) << "tail out of step";
    return k;
}

TEST(Slist, AddAndRemoveAtBothEnds) {
    slist_fixture f({2});
    snode one{{}, 1}, three{{}, 3};
    slist_add_front(&f.root, &one.link);
    slist_add_back(&f.root, &three.link);
    EXPECT_EQ(keys(&f.root), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(slist_rm_front(&f.root), &one.link);
    EXPECT_EQ(one.link.next, nullptr);
    EXPECT_EQ(slist_rm_front(&f.root), f.at(0));
    EXPECT_EQ(slist_rm_front(&f.root), &three.link);
    EXPECT_TRUE(slist_is_empty(&f.root));
    // A tail left pointing at a removed element would make the next slist_add_back link onto
    // something outside the list.
    EXPECT_EQ(f.root.tail, nullptr);
    EXPECT_EQ(slist_rm_front(&f.root), nullptr);
    // Adding at the front of an emptied list must set the tail as well as the head, which keys
    // checks.
    slist_add_front(&f.root, &one.link);
    EXPECT_EQ(keys(&f.root), (std::vector<int>{1}));
}

TEST(Slist, RemoveFixesTheTailAndLeavesStrangersAlone) {
    slist_fixture f({1, 2, 3});
    snode stranger{{}, 9};
    // slist_rm returns the pointer it was given even when the element is not on the list, so its
    // result does not tell whether anything was removed.
    EXPECT_EQ(slist_rm(&f.root, &stranger.link), &stranger.link);
    EXPECT_EQ(keys(&f.root), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(slist_rm(&f.root, f.at(2)), f.at(2));
    EXPECT_EQ(keys(&f.root), (std::vector<int>{1, 2}));
    // Appending right after the last element was removed proves that the tail moved back to key 2;
    // with a stale tail the new element would be lost from the chain.
    slist_add_back(&f.root, &stranger.link);
    EXPECT_EQ(keys(&f.root), (std::vector<int>{1, 2, 9}));
    EXPECT_EQ(slist_rm(&f.root, f.at(0)), f.at(0));
    EXPECT_EQ(keys(&f.root), (std::vector<int>{2, 9}));
}

// Nonzero means a match here, unlike the compare functions of the pooled lists further down, where
// 0 does.
int key_is(zr_slist_t *e, void *arg) {
    return skey(e) == *static_cast<int *>(arg);
}

TEST(Slist, MatchingIsNonZero) {
    slist_fixture f({1, 2, 3, 2});
    int two = 2, five = 5;
    EXPECT_EQ(slist_find_matching(&f.root, key_is, &two), f.at(1));
    EXPECT_EQ(slist_find_matching(&f.root, key_is, &five), nullptr);
    // Each call removes just the first match, so two equal keys take two calls and the third finds
    // nothing.
    EXPECT_EQ(slist_rm_matching(&f.root, key_is, &two), f.at(1));
    EXPECT_EQ(slist_rm_matching(&f.root, key_is, &two), f.at(3));
    EXPECT_EQ(slist_rm_matching(&f.root, key_is, &two), nullptr);
    EXPECT_EQ(keys(&f.root), (std::vector<int>{1, 3}));
}

// Unlike the doubly linked version, a result of 1 moves the element, and other nonzero values do
// not count as yes. With % 2 the keys 1, 3 and 5 move behind the 0 already in dest, and the return
// value is the number moved, 3.
TEST(Slist, MoveElmTakesOnlyASelectorResultOfOne) {
    struct move_case {
        const char *what;
        int (*sel)(zr_slist_t *, void *);
        int moved;
        std::vector<int> left, dest;
    };
    const move_case cases[] = {
        {"odd keys", [](zr_slist_t *e, void *) { return skey(e) % 2; }, 3, {2, 4}, {0, 1, 3, 5}},
        {"result 2", [](zr_slist_t *, void *) { return 2; }, 0, {1, 2, 3, 4, 5}, {0}},
        {"everything", [](zr_slist_t *, void *) { return 1; }, 5, {}, {0, 1, 2, 3, 4, 5}},
    };
    for (const move_case &c : cases) {
        SCOPED_TRACE(c.what);
        slist_fixture f({1, 2, 3, 4, 5}), dest({0});
        EXPECT_EQ(slist_move_elm(&f.root, &dest.root, c.sel, nullptr), c.moved);
        EXPECT_EQ(keys(&f.root), c.left);
        EXPECT_EQ(keys(&dest.root), c.dest);
    }
}

TEST(Slist, Join) {
    slist_fixture a({1}), b({2, 3}), empty({});
    slist_join(&a.root, &b.root);
    EXPECT_EQ(keys(&a.root), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(slist_is_empty(&b.root));
    // Both root pointers of the second list are cleared; otherwise a later append to it would
    // write into the joined list.
    EXPECT_EQ(b.root.tail, nullptr);
    slist_join(&empty.root, &a.root);
    EXPECT_EQ(keys(&empty.root), (std::vector<int>{1, 2, 3}));
}

TEST(Slist, SortedInsertGoesAfterAnEqualLastButBeforeOtherEqualOnes) {
    struct sorted_case {
        int key;
        size_t pos;
    };
    // Against 1, 3, 5: key 3 goes in front of its equal at index 1, while key 5 goes behind its
    // equal at index 3. Callers that depend on the order of equal elements cannot rely on one rule
    // for the whole list.
    const sorted_case cases[] = {{5, 3}, {3, 1}, {0, 0}, {4, 2}, {6, 3}};
    for (const sorted_case &c : cases) {
        SCOPED_TRACE(c.key);
        slist_fixture f({1, 3, 5});
        snode n{{}, c.key};
        slist_add_sorted(&f.root, &n.link, [](zr_slist_t *a, zr_slist_t *b) { return skey(a) - skey(b); });
        std::vector<zr_slist_t *> elms;
        for (zr_slist_t *p = f.root.head; p; p = p->next) elms.push_back(p);
        ASSERT_EQ(elms.size(), 4u);
        EXPECT_EQ(elms[c.pos], &n.link);
        // Keys 5 and 6 become the last element, so the tail has to move to them; for the others it
        // must stay put.
        EXPECT_EQ(f.root.tail, elms.back());
    }
}

// slist_rm_iter adjusts both curr and prev so that the loop step continues with the next element.
// The keys cover a removal at the head with prev still null, another directly after it, one in the
// middle and one at the tail.
TEST(Slist, RemovalDuringAWalkSkipsNothing) {
    slist_fixture f({2, 2, 1, 4, 3, 4});
    std::vector<int> seen;
    zr_slist_t *prev = nullptr;
    for (zr_slist_t *curr = f.root.head; curr; prev = curr, curr = curr->next) {
        seen.push_back(skey(curr));
        if (skey(curr) % 2 == 0) slist_rm_iter(&f.root, &curr, &prev);
    }
    EXPECT_EQ(seen, (std::vector<int>{2, 2, 1, 4, 3, 4}));
    EXPECT_EQ(keys(&f.root), (std::vector<int>{1, 3}));
    snode five{{}, 5};
    // The removed 4 was the tail, so this append works only if the tail went back to key 3.
    slist_add_back(&f.root, &five.link);
    EXPECT_EQ(keys(&f.root), (std::vector<int>{1, 3, 5}));
}

TEST(Slist, RemovalDuringAWalkChecksThePrevious) {
    EXPECT_DEATH(
        {
            report_to_stderr();
            slist_fixture f({1, 2, 3});
            zr_slist_t *curr = f.at(2);
            zr_slist_t *prev = f.at(0);  // not the element before curr
            slist_rm_iter(&f.root, &curr, &prev);
        },
        assertion_report("(*prev)->next == res", "list"));
}

/* ---- Chains ------------------------------------------------------------- */

TEST(Elist, ChainOperations) {
    link_ptr_t h;
    elist_init(&h);
    EXPECT_TRUE(elist_is_empty(&h));
    EXPECT_EQ(elist_rm_front(&h), nullptr);
    snode n[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    // Each add goes to the front, so the chain runs 3, 2, 1.
    for (snode &e : n) elist_add_front(&h, &e.link);
    // Returns 0 for equal, as elist_rm expects of its compare function.
    auto same_key = [](link_ptr_t *e, link_ptr_t *k) { return skey(e) == skey(k) ? 0 : 1; };
    // Neither of these is ever put on the chain. They serve as search keys, and elist_rm returns
    // the matching chain element, not the key passed in.
    snode two{{}, 2}, nine{{}, 9};
    EXPECT_EQ(elist_rm(&h, &nine.link, same_key), nullptr);
    EXPECT_EQ(elist_rm(&h, &two.link, same_key), &n[1].link);
    EXPECT_EQ(n[1].link.next, nullptr);
    EXPECT_EQ(elist_rm_front(&h), &n[2].link);
    EXPECT_EQ(elist_rm(&h, &n[0].link, same_key), &n[0].link);
    EXPECT_TRUE(elist_is_empty(&h));
}

/* ---- Lists of data pointers --------------------------------------------- */

std::vector<void *> data_of(list_t *l) {
    // The data pointers in list order, with the same check as above that the tail is the last node
    // reached.
    std::vector<void *> d;
    list_elm *last = nullptr;
    for (list_elm *n = l->head; n; n = n->next) {
        d.push_back(n->data);
        last = n;
    }
    EXPECT_EQ(l->tail, last) << "tail out of step";
    return d;
}

// Reads the count of spare list nodes under the pool's own mutex. The pool is shared by the lists
// in the process, so the number depends on what earlier tests returned to it.
int free_nodes() {
    qel_mutex_enter(&lst_node.ulst_mtx);
    int n = lst_node.ulst_cnt;
    qel_mutex_exit(&lst_node.ulst_mtx);
    return n;
}

// Traces the node pool: from empty, the first add brings in four nodes and uses one, leaving 3,
// then 2, 1 and 0. The fifth add fetches four more and again leaves 3.
TEST(List, PoolCutsBlocksIntoFourNodes) {
    list_t drain, l;
    list_init(&drain);
    list_init(&l);
    EXPECT_EQ(lst_init, 1);
    // Nodes left over from other tests would shift the counts, so they are parked on drain until
    // the pool is empty.
    while (free_nodes() > 0)  // start from an empty pool
        list_add_back(&drain, nullptr);

    int v[5];
    for (int i = 0; i < 4; i++) {
        list_add_back(&l, &v[i]);
        EXPECT_EQ(free_nodes(), 3 - i) << "add " << i + 1;
    }
    // The first four nodes are the four quarters of one block.
    char *first = reinterpret_cast<char *>(l.head);
    for (list_elm *n = l.head; n; n = n->next) EXPECT_LT(reinterpret_cast<char *>(n) - first, 64);
    list_add_back(&l, &v[4]);
    EXPECT_EQ(free_nodes(), 3) << "the fifth add takes a second block";
    // Size 0 frees only the nodes. The data are local ints here and must not be handed to the
    // allocator.
    list_free(&l, 0);
    // The 3 spare nodes plus the 5 from the list make 8: freed nodes go back to the pool for
    // reuse.
    EXPECT_EQ(free_nodes(), 8);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    // Gives the parked nodes back to the pool as well.
    list_free(&drain, 0);
}

TEST(List, AddRemovePeekAtBothEnds) {
    list_t l;
    list_init(&l);
    // Only the addresses are used, so the ints can stay uninitialised.
    int a, b, c;
    EXPECT_EQ(list_peek_front(&l), nullptr);
    EXPECT_EQ(list_rm_front(&l), nullptr);
    list_add_back(&l, &b);
    list_add_front(&l, &a);
    list_add_back(&l, &c);
    EXPECT_EQ(data_of(&l), (std::vector<void *>{&a, &b, &c}));
    EXPECT_EQ(list_peek_front(&l), &a);
    EXPECT_EQ(list_rm_front(&l), &a);
    EXPECT_EQ(list_rm_front(&l), &b);
    EXPECT_EQ(list_rm_front(&l), &c);
    EXPECT_EQ(list_rm_front(&l), nullptr);
    EXPECT_EQ(data_of(&l), std::vector<void *>{});
    // The list was emptied by removals, so this add must set head and tail afresh.
    list_add_front(&l, &a);
    EXPECT_EQ(data_of(&l), std::vector<void *>{&a});
    list_free(&l, 0);
}

// Returns 0 when the values are equal, the convention of list_find and list_rm_matching.
int same_int(void *node_data, void *data) {
    return *static_cast<int *>(node_data) == *static_cast<int *>(data) ? 0 : 1;
}

// A null compare function and list_default_compare both match by pointer, so lookalike is not
// found although b holds the same 8. Content matches need a function such as same_int.
TEST(List, FindAndRemoveByIdentityOrByContent) {
    list_t l;
    list_init(&l);
    int a = 7, b = 8, c = 7, lookalike = 8;
    for (int *p : {&a, &b, &c}) list_add_back(&l, p);
    EXPECT_EQ(list_find(&l, &c, nullptr), &c);
    EXPECT_EQ(list_find(&l, &lookalike, nullptr), nullptr) << "equal contents elsewhere do not match";
    EXPECT_EQ(list_find(&l, &lookalike, list_default_compare), nullptr);
    EXPECT_EQ(list_find(&l, &lookalike, same_int), &b);
    // Searching for c by content removes a, because a also holds 7 and comes first. The pointer
    // returned can therefore differ from the one passed in, which matters to a caller about to
    // free it.
    EXPECT_EQ(list_rm_matching(&l, &c, same_int), &a) << "the first of equal contents";
    EXPECT_EQ(list_rm_matching(&l, &c, nullptr), &c);
    EXPECT_EQ(list_rm_matching(&l, &c, nullptr), nullptr);
    EXPECT_EQ(data_of(&l), std::vector<void *>{&b});
    // c was the last element, so appending after its removal checks that the tail moved back to b.
    list_add_back(&l, &a);
    EXPECT_EQ(data_of(&l), (std::vector<void *>{&b, &a}));
    list_free(&l, 0);
}

// The new node comes first and the existing one second; a negative result means the new node
// belongs in front.
int by_value(list_elm *n, list_elm *existing) {
    return *static_cast<int *>(n->data) - *static_cast<int *>(existing->data);
}

// On a list set up with a sort function, list_add_front and list_add_back insert by order too and
// ignore the requested end. The values 5, 1, 3, 9, 3 become 1, 3, 3, 5, 9, with the later 3, v[4],
// ahead of v[2].
TEST(List, SortedListsInsertInOrderBeforeEqualOnes) {
    list_t l;
    list_init_sorted(&l, by_value);
    int v[] = {5, 1, 3, 9, 3};
    list_add_back(&l, &v[0]);
    list_add_front(&l, &v[1]);
    list_add_sorted(&l, &v[2]);
    list_add_back(&l, &v[3]);
    list_add_front(&l, &v[4]);
    EXPECT_EQ(data_of(&l), (std::vector<void *>{&v[1], &v[4], &v[2], &v[0], &v[3]}));
    list_free(&l, 0);
}

// Plain list_init leaves the list without a sort function, and list_add_sorted asserts that there
// is one.
TEST(List, SortedInsertIntoAnUnsortedListPanics) {
    EXPECT_DEATH(
        {
            report_to_stderr();
            list_t l;
            list_init(&l);
            list_add_sorted(&l, nullptr);
        },
        assertion_report("list->sort_fn", "list"));
}

// After the join list a owns the data of both lists, so a single list_free releases everything.
// The size of 32 given there has to match the size used in qel_alloc.
TEST(List, JoinAndFreeWithTheData) {
    list_t a, b;
    list_init(&a);
    list_init(&b);
    for (int i = 0; i < 3; i++) {
        list_add_back(&a, qel_alloc(32, 1, 1));
        list_add_back(&b, qel_alloc(32, 1, 1));
    }
    list_add_back(&b, nullptr);  // null data is skipped when freeing
    void *b_first = list_peek_front(&b);
    list_join(&a, &b);
    EXPECT_EQ(data_of(&b), std::vector<void *>{});
    std::vector<void *> all = data_of(&a);
    // Three from a, three from b and the null entry make seven, and index 3 is where b's elements
    // begin.
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[3], b_first);
    // Under the address sanitizer a datum left unfreed is reported as a leak.
    list_free(&a, 32);
    EXPECT_EQ(data_of(&a), std::vector<void *>{});
}

}  // namespace
