/*
 * Bodies of the small doubly linked list operations. qel_dlist.h includes
 * them for inlining only (no symbols are emitted from there); dlist.cpp
 * includes them once more to define the functions out of line, so their
 * symbols exist for code that calls or binds them by name.
 *
 * The includer defines QEL_DLIST_INLINE and opens the extern "C" block.
 */

QEL_DLIST_INLINE void dlist_init(zr_dlist_t *l) {
    l->next = l;
    l->prev = l;
}

QEL_DLIST_INLINE int dlist_empty(const zr_dlist_t *l) {
    return l->next == l;
}

QEL_DLIST_INLINE void dlist_add_front(zr_dlist_t *l, zr_dlist_t *e) {
    zr_dlist_t *next = l->next;
    e->next = next;
    e->prev = l;
    next->prev = e;
    l->next = e;
}

QEL_DLIST_INLINE void dlist_add_back(zr_dlist_t *l, zr_dlist_t *e) {
    zr_dlist_t *prev = l->prev;
    e->next = l;
    e->prev = prev;
    prev->next = e;
    l->prev = e;
}

QEL_DLIST_INLINE void dlist_rm(zr_dlist_t *e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e;
    e->prev = e;
}

QEL_DLIST_INLINE zr_dlist_t *dlist_peek_front(zr_dlist_t *l) {
    if (!l || l->next == l) return NULL;
    return l->next;
}

QEL_DLIST_INLINE zr_dlist_t *dlist_rm_front(zr_dlist_t *l) {
    zr_dlist_t *e = dlist_peek_front(l);
    if (e) dlist_rm(e);
    return e;
}
