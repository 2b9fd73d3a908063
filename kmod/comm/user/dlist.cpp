// Doubly linked lists: the circular list with a head and the reader-counted
// list.

// This unit holds the out-of-line definitions of the operations the header
// inlines.
#define QEL_DLIST_OUT_OF_LINE
#include "qel_dlist.h"
#include "qel_osdep.h"

extern "C" {

#define QEL_DLIST_INLINE
#include "qel_dlist_inline.h"

// Moves the elements of list to the end of root, in order and without walking them, and leaves
// list empty. Root A B joined with C D becomes A B C D.
void dlist_join(zr_dlist_t *root, zr_dlist_t *list) {
    // An empty head points to itself; going on would link that head into root as if it were an
    // element.
    if (list->next == list) return;
    zr_dlist_t *first = list->next;
    zr_dlist_t *last = list->prev;
    zr_dlist_t *tail = root->prev;
    tail->next = first;
    first->prev = tail;
    last->next = root;
    root->prev = last;
    dlist_init(list);
}

// Moves ptr and what follows it to res, while hdr keeps what comes before. Splitting A B C D at C
// leaves A B in hdr and C D in res.
void dlist_split(zr_dlist_t *hdr, zr_dlist_t *ptr, zr_dlist_t *res) {
    // Splitting into a list that holds elements would lose them.
    QEL_ASSERT(dlist_empty(res));
    if (ptr == hdr || dlist_empty(ptr)) return;
    zr_dlist_t *before = ptr->prev;
    zr_dlist_t *last = hdr->prev;
    // When ptr is the first element, before is hdr itself, and these two lines leave hdr empty.
    before->next = hdr;
    hdr->prev = before;
    res->next = ptr;
    ptr->prev = res;
    last->next = res;
    res->prev = last;
}

// Takes out the loop's current element and sets the cursor back to the one before, which may be
// the head. The loop's own step then lands on the element after the removed one, so none is
// skipped.
void dlist_rm_for_each_loop(zr_dlist_t **ptr) {
    zr_dlist_t *curr = *ptr;
    zr_dlist_t *prev = curr->prev;
    QEL_ASSERT(prev->next == curr);
    dlist_rm(curr);
    QEL_ASSERT(prev->next != curr);
    *ptr = prev;
}

// Keeps the list ascending by cmp_fn. A new element goes before those it equals: adding 20 to 10
// 20 30 puts it in front of the old 20.
void dlist_add_sorted(zr_dlist_t *list, zr_dlist_t *e, dlist_cmp_fn_t cmp_fn) {
    if (dlist_empty(list)) {
        dlist_add_front(list, e);
        return;
    }
    // Besides making appends quick, this test guarantees the scan below a stopping place: the last
    // element is not less than e. Coming round to the head therefore means the order is broken.
    if (cmp_fn(list->prev, e) < 0) {
        dlist_add_back(list, e);
        return;
    }
    for (zr_dlist_t *x = list->next;; x = x->next) {
        if (x == list) qel_panic("dlist_add_sorted: corrupt or non-sorted list?\n");
        if (cmp_fn(e, x) <= 0) {
            // Adding at the back of x, taken as a head, links e just before x.
            dlist_add_back(x, e);
            return;
        }
    }
}

void dlist_move_elm(zr_dlist_t *old, zr_dlist_t *newlst, dlist_sel_fn_t cmp_func, void *arg) {
    zr_dlist_t *curr;
    dlist_for_each(curr, old) {
        if (cmp_func(curr, arg) != 0) continue;
        // Kept because the next call moves curr back to the previous element.
        zr_dlist_t *moved = curr;
        dlist_rm_for_each_loop(&curr);
        dlist_add_back(newlst, moved);
    }
}

void dlist_print(zr_dlist_t *l) {
    zr_dlist_t *e;
    dlist_for_each(e, l) {
        qel_print("%p (%p,%p) ->", static_cast<void *>(e), static_cast<void *>(e->next), static_cast<void *>(e->prev));
    }
    qel_print("\n");
}

void dlist_rw_init(dlist_rw_t *l, qel_cv_t *cv, qel_mutex_t *mtx) {
    dlist_init(&l->rw_head);
    l->rw_rd_cnt = 0;
    l->rw_wr_wait = 0;
    l->rw_cv = cv;
    l->rw_mtx = mtx;
}

// The callbacks run without the mutex; the reader count alone keeps writers out. A callback must
// not ask for the write lock of the same list, as it would wait for its own reader to leave. A
// negative answer ends the walk, and offset is the distance in bytes from the start of the record
// to its link.
void dlist_rw_iter(dlist_rw_t *l, int offset, dlist_rw_iter_fn_t iter_fn, void *arg) {
    qel_mutex_enter(l->rw_mtx);
    l->rw_rd_cnt++;
    qel_mutex_exit(l->rw_mtx);

    zr_dlist_t *e;
    dlist_for_each(e, &l->rw_head) {
        if (iter_fn(reinterpret_cast<char *>(e) - offset, arg) < 0) break;
    }

    qel_mutex_enter(l->rw_mtx);
    if (--l->rw_rd_cnt == 0 && l->rw_wr_wait != 0) qel_cv_broadcast(l->rw_cv);
    qel_mutex_exit(l->rw_mtx);
}

// Returns with the mutex held, which keeps new readers out until the release. The count is tested
// again after each wait, because another reader may have come in before the mutex was regained.
void dlist_rw_acquire_wrlck(dlist_rw_t *l) {
    qel_mutex_enter(l->rw_mtx);
    while (l->rw_rd_cnt != 0) {
        l->rw_wr_wait++;
        qel_cv_wait(l->rw_cv, l->rw_mtx);
        l->rw_wr_wait--;
    }
}

void dlist_rw_release_wrlck(dlist_rw_t *l) {
    qel_mutex_exit(l->rw_mtx);
}

}  // extern "C"
