// Singly linked lists, hash chains and the pooled lists of data pointers.

#include <pthread.h>

#include <type_traits>

#include "qel_list.h"
#include "qel_osdep.h"

extern "C" {
// Pool of free list nodes shared by every list_t in the process and guarded by its own mutex. The
// lists themselves are not locked, so threads sharing one must serialise their calls.
ulst_ctrl_t lst_node;
int lst_init;
}

namespace {

constexpr int pool_block_bytes = 64;
// With 16-byte nodes, for example, a 64-byte block holds 4.
constexpr int nodes_per_block = pool_block_bytes / (int)sizeof(list_elm);

pthread_once_t pool_once = PTHREAD_ONCE_INIT;

void pool_setup() {
    lst_node.ulst_cnt = 0;
    slist_init(&lst_node.ulst_head);
    qel_mutex_init(&lst_node.ulst_mtx);
    lst_init = 1;
}

// Two threads building their first lists at the same moment must not both
// set the pool up: the second would wipe the nodes the first already freed.
void pool_init_once() {
    pthread_once(&pool_once, pool_setup);
}

list_elm *node_get() {
    qel_mutex_enter(&lst_node.ulst_mtx);
    // The pool chains nodes through the zr_slist_t view, so the link must sit at the same place in
    // list_elm as in zr_slist_t.
    list_elm *n = reinterpret_cast<list_elm *>(slist_rm_front(&lst_node.ulst_head));
    if (n) {
        lst_node.ulst_cnt--;
    } else {
        // Blocks are carved up for good: nodes go back to the pool one by one or in chains, and no
        // block is freed here.
        auto *block = static_cast<list_elm *>(qel_alloc(pool_block_bytes, 0, 0));
        QEL_ASSERT(block != NULL);
        n = block;
        // Node 0 goes to the caller, so the loop starts at 1. With 4 nodes per block, 3 join the
        // pool and the count rises by 3. The fields of a new node are not set here; node_new does
        // that.
        for (int i = 1; i < nodes_per_block; i++)
            slist_add_back(&lst_node.ulst_head, reinterpret_cast<zr_slist_t *>(&block[i]));
        lst_node.ulst_cnt += nodes_per_block - 1;
    }
    qel_mutex_exit(&lst_node.ulst_mtx);
    return n;
}

// Returns the chain first..last of `count` nodes to the pool.
void nodes_put(list_elm *first, list_elm *last, int count) {
    // The join makes last the tail of the pool, so its link must not lead on to a foreign node.
    last->next = nullptr;
    zr_slist_root_t chain = {reinterpret_cast<zr_slist_t *>(first), reinterpret_cast<zr_slist_t *>(last)};
    qel_mutex_enter(&lst_node.ulst_mtx);
    slist_join(&lst_node.ulst_head, &chain);
    lst_node.ulst_cnt += count;
    qel_mutex_exit(&lst_node.ulst_mtx);
}

// zr_slist_root_t over zr_slist_t and list_t over list_elm are both chains
// with head and tail pointers; these work on either.

// Unlinks `e`, whose predecessor is `prev` (null at the head).
template <class Root, class Node>
void chain_unlink(Root *r, std::type_identity_t<Node> *prev, Node *e) {
    // The identity wrapper keeps prev out of template deduction, which lets callers pass a plain
    // nullptr for the head.
    if (prev)
        prev->next = e->next;
    else
        r->head = e->next;
    // Removing the only element sets the tail to null along with the head, keeping the rule that
    // both are null when the list is empty.
    if (r->tail == e) r->tail = prev;
    // The link is cleared, so a loop that unlinks as it goes must save next beforehand.
    e->next = nullptr;
}

template <class Root, class Node>
void chain_add_back(Root *r, Node *e) {
    e->next = nullptr;
    if (r->tail)
        r->tail->next = e;
    else
        r->head = e;
    r->tail = e;
}

template <class Root, class Node>
void chain_add_front(Root *r, Node *e) {
    e->next = r->head;
    r->head = e;
    if (!r->tail) r->tail = e;
}

// Appends `old` to `root` and leaves `old` empty.
template <class Root>
void chain_join(Root *root, Root *old) {
    // Without this return an empty list would overwrite the tail of root with null.
    if (!old->head) return;
    if (root->tail)
        root->tail->next = old->head;
    else
        root->head = old->head;
    root->tail = old->tail;
    old->head = nullptr;
    old->tail = nullptr;
}

// Here a nonzero result from compare means a match, the opposite of list_match. The predecessor is
// written only when something is found.
zr_slist_t *slist_match(zr_slist_root_t *r, slist_match_fn_t compare, void *arg, zr_slist_t **prevp) {
    zr_slist_t *prev = nullptr;
    for (zr_slist_t *e = r->head; e; prev = e, e = e->next) {
        if (compare(e, arg) != 0) {
            *prevp = prev;
            return e;
        }
    }
    return nullptr;
}

list_elm *node_new(void *data) {
    list_elm *n = node_get();
    n->next = nullptr;
    n->data = data;
    return n;
}

// Finds the first node whose data matches; `*prevp` is its predecessor.
list_elm *list_match(list_t *l, void *data, list_cmp_fn_t cmp, list_elm **prevp) {
    list_elm *prev = nullptr;
    for (list_elm *n = l->head; n; prev = n, n = n->next) {
        // A comparison function signals a match with 0; without one the pointers themselves are
        // compared.
        if (cmp ? cmp(n->data, data) == 0 : n->data == data) {
            *prevp = prev;
            return n;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

/* ---- Singly linked with head and tail ----------------------------------- */

void slist_init(zr_slist_root_t *r) {
    r->head = nullptr;
    r->tail = nullptr;
}

int slist_is_empty(const zr_slist_root_t *r) {
    return r->head == nullptr;
}

void slist_add_front(zr_slist_root_t *r, zr_slist_t *e) {
    chain_add_front(r, e);
}

void slist_add_back(zr_slist_root_t *r, zr_slist_t *e) {
    chain_add_back(r, e);
}

zr_slist_t *slist_rm_front(zr_slist_root_t *r) {
    zr_slist_t *e = r->head;
    if (e) chain_unlink(r, nullptr, e);
    return e;
}

// Searches by address and returns e whether or not it was on the list, so the result does not tell
// if anything was removed.
zr_slist_t *slist_rm(zr_slist_root_t *r, zr_slist_t *e) {
    zr_slist_t *prev = nullptr;
    for (zr_slist_t *x = r->head; x; prev = x, x = x->next) {
        if (x == e) {
            chain_unlink(r, prev, e);
            break;
        }
    }
    return e;
}

zr_slist_t *slist_rm_matching(zr_slist_root_t *r, slist_match_fn_t compare, void *arg) {
    zr_slist_t *prev;
    zr_slist_t *e = slist_match(r, compare, arg, &prev);
    if (e) chain_unlink(r, prev, e);
    return e;
}

zr_slist_t *slist_find_matching(zr_slist_root_t *r, slist_match_fn_t compare, void *arg) {
    zr_slist_t *prev;
    return slist_match(r, compare, arg, &prev);
}

// Moves the selected elements to the back of nlst in their existing order and returns how many.
// Only a result of exactly 1 selects. The two lists must differ, or moved elements would come
// round again.
int slist_move_elm(zr_slist_root_t *r, zr_slist_root_t *nlst, slist_match_fn_t sel_fn, void *arg) {
    int moved = 0;
    zr_slist_t *prev = nullptr;
    zr_slist_t *e = r->head;
    while (e) {
        zr_slist_t *next = e->next;
        if (sel_fn(e, arg) == 1) {
            chain_unlink(r, prev, e);
            slist_add_back(nlst, e);
            moved++;
        } else {
            // After a removal prev stays where it was, since it is now the predecessor of the next
            // element.
            prev = e;
        }
        e = next;
    }
    return moved;
}

void slist_join(zr_slist_root_t *root, zr_slist_root_t *old) {
    chain_join(root, old);
}

void slist_add_sorted(zr_slist_root_t *r, zr_slist_t *e, slist_cmp_fn_t cmp_fn) {
    // Appending in order is handled without a walk. An element equal to the tail goes after it,
    // while one equal only to earlier elements goes before them: adding 3 to 1, 3, 5 puts the new
    // 3 ahead of the old.
    if (!r->tail || cmp_fn(r->tail, e) <= 0) {
        slist_add_back(r, e);
        return;
    }
    zr_slist_t *prev = nullptr;
    for (zr_slist_t *x = r->head; x; prev = x, x = x->next) {
        if (cmp_fn(e, x) <= 0) {
            e->next = x;
            if (prev)
                prev->next = e;
            else
                r->head = e;
            return;
        }
    }
    // Only an inconsistent order gets here: keep the element all the same.
    slist_add_back(r, e);
}

// Removes the current element inside a caller's loop and steps *curr back, so that the loop's
// usual move to next reaches the element after the removed one. Taking B out of A, B, C leaves
// *curr at A, whose next is C. *curr must be on the list.
zr_slist_t *slist_rm_iter(zr_slist_root_t *r, zr_slist_t **curr, zr_slist_t **prev) {
    zr_slist_t *res = *curr;
    if (res == r->head) {
        chain_unlink(r, nullptr, res);
        // The root's first field is the head: seen as a link, its next is
        // the new head.
        *curr = reinterpret_cast<zr_slist_t *>(r);
        *prev = nullptr;
        return res;
    }
    QEL_ASSERT((*prev)->next == res);
    chain_unlink(r, *prev, res);
    *curr = *prev;
    return res;
}

/* ---- Chains ------------------------------------------------------------- */

void elist_init(link_ptr_t *h) {
    h->next = nullptr;
}

int elist_is_empty(const link_ptr_t *h) {
    return h->next == nullptr;
}

void elist_add_front(link_ptr_t *h, link_ptr_t *e) {
    e->next = h->next;
    h->next = e;
}

link_ptr_t *elist_rm_front(link_ptr_t *h) {
    link_ptr_t *e = h->next;
    if (e) {
        h->next = e->next;
        e->next = nullptr;
    }
    return e;
}

// Removes the first element that cmp_func finds equal to e, which need not be e itself. Starting
// from the head link means the first element needs no special case. Returns null when nothing
// matches.
link_ptr_t *elist_rm(link_ptr_t *h, link_ptr_t *e, elist_cmp_fn_t cmp_func) {
    for (link_ptr_t *prev = h; prev->next; prev = prev->next) {
        link_ptr_t *x = prev->next;
        if (cmp_func(x, e) == 0) {
            prev->next = x->next;
            x->next = nullptr;
            return x;
        }
    }
    return nullptr;
}

/* ---- Lists of data pointers --------------------------------------------- */

void list_init(list_t *l) {
    list_init_sorted(l, nullptr);
}

void list_init_sorted(list_t *l, list_sort_fn_t sort_fn) {
    // The pool must exist before any node is requested, and a list has to pass through here before
    // it is used.
    pool_init_once();
    l->head = nullptr;
    l->tail = nullptr;
    l->sort_fn = sort_fn;
}

void list_add_back(list_t *l, void *data) {
    // A list with a sort function ignores the requested end, so that neither kind of add can break
    // its order.
    if (l->sort_fn) {
        list_add_sorted(l, data);
        return;
    }
    chain_add_back(l, node_new(data));
}

void list_add_front(list_t *l, void *data) {
    if (l->sort_fn) {
        list_add_sorted(l, data);
        return;
    }
    chain_add_front(l, node_new(data));
}

void list_add_sorted(list_t *list, void *data) {
    QEL_ASSERT(list->sort_fn);
    list_elm *n = node_new(data);
    list_elm *prev = nullptr;
    list_elm *x = list->head;
    // The sort function receives nodes, not data pointers. The walk stops at the first node not
    // smaller than the new one, so equal entries end up newest first.
    while (x && list->sort_fn(n, x) > 0) {
        prev = x;
        x = x->next;
    }
    n->next = x;
    if (prev)
        prev->next = n;
    else
        list->head = n;
    // Reaching the end of the walk, or starting with an empty list, makes the new node the last
    // one.
    if (!x) list->tail = n;
}

void *list_rm_front(list_t *l) {
    list_elm *n = l->head;
    if (!n) return nullptr;
    chain_unlink(l, nullptr, n);
    // Read before the node goes back to the pool, where another thread may take and overwrite it
    // at once.
    void *data = n->data;
    nodes_put(n, n, 1);
    return data;
}

void *list_peek_front(list_t *l) {
    return l->head ? l->head->data : nullptr;
}

int list_default_compare(void *a, void *b) {
    return a == b ? 0 : 1;
}

void *list_find(list_t *l, void *data, list_cmp_fn_t cmp) {
    list_elm *prev;
    list_elm *n = list_match(l, data, cmp, &prev);
    return n ? n->data : nullptr;
}

void *list_rm_matching(list_t *l, void *data, list_cmp_fn_t cmp) {
    list_elm *prev;
    list_elm *n = list_match(l, data, cmp, &prev);
    if (!n) return nullptr;
    chain_unlink(l, prev, n);
    void *found = n->data;
    nodes_put(n, n, 1);
    return found;
}

// Appends without consulting sort_fn, so a sorted root stays sorted only if everything in old
// belongs after it. The nodes change lists and old is left empty.
void list_join(list_t *root, list_t *old) {
    chain_join(root, old);
}

// A nonzero freedata is the size passed to qel_free for each data pointer, so all entries must
// have been allocated with that size. Zero leaves the data alone.
void list_free(list_t *l, int freedata) {
    if (!l->head) return;
    int count = 0;
    for (list_elm *n = l->head; n; n = n->next) {
        if (freedata && n->data) qel_free(n->data, freedata);
        count++;
    }
    // The whole chain goes back under a single lock, which is why the nodes were counted during
    // the walk.
    nodes_put(l->head, l->tail, count);
    l->head = nullptr;
    l->tail = nullptr;
}

}  // extern "C"
