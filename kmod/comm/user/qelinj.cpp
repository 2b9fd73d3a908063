// Fault injection engine: the point and action tables, the chains of
// registered injections per point, firing, removal and listing.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "qel_inj.h"

extern "C" {
// Lets registered faults fire when execution reaches numbered points. init_inj_context must come
// first: it installs the caller's point and action tables and turns the engine on. register_inj
// then appends a copy of a request to its point's chain, and qel_real_inj walks that chain, asks
// whether an entry applies and runs its action. inj_mutex guards the chains but is released around
// trigger and action callbacks, so a reference count keeps an entry alive meanwhile and removal
// waits for it.
unsigned int inj_enabled = 0;
unsigned int inj_point_num = 0;
// One chain head per point, indexed by the point's id.
qel_inj_t **inj_table = nullptr;
unsigned int action_num = 0;
// Both tables stay the caller's and are not copied, so they must remain valid while the engine is
// in use.
inj_action_t *action_tbl = nullptr;
inj_point_t *point_tbl = nullptr;
unsigned int inj_print = 0;
qel_mutex_t inj_mutex;
}

namespace {

// `next` of an injection that is no longer in its chain.
qel_inj_t *const kUnlinked = reinterpret_cast<qel_inj_t *>(static_cast<uintptr_t>(1));
constexpr int kRemoveRetryMs = 30;

// Lets init_inj_context run again without initializing a mutex that may be in use.
std::once_flag mutex_once;
// Chain heads are read without the lock by the check at every point, so
// they are never freed: a table outgrown by a later installation is kept.
unsigned int table_capacity = 0;
std::vector<qel_inj_t **> retired_tables;
// Bumped by every removal of everything; a waiting injection compares it
// after its sleep and does not act when it changed.
std::atomic<unsigned> generation{0};

bool enabled() {
    // Pairs with the release store in init_inj_context: a thread that sees 1 here also sees the
    // tables stored before it.
    return __atomic_load_n(&inj_enabled, __ATOMIC_ACQUIRE) != 0;
}

qel_inj_t *head(unsigned point) {
    return __atomic_load_n(&inj_table[point], __ATOMIC_RELAXED);
}
void set_link(qel_inj_t **slot, qel_inj_t *to) {
    __atomic_store_n(slot, to, __ATOMIC_RELAXED);
}

bool linked(const qel_inj_t *inj) {
    // May be asked only while a reference or the lock keeps the injection from being freed.
    return inj->next != kUnlinked;
}

// Takes `inj` out of its chain (under inj_mutex).
void unlink_inj(unsigned point, qel_inj_t *inj) {
    // pp addresses the link itself, so the head and a middle entry are removed in the same way.
    for (qel_inj_t **pp = &inj_table[point]; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == inj) {
            set_link(pp, inj->next);
            // Tells a thread returning from a callback that the entry was removed meanwhile and
            // that its next can no longer be followed.
            inj->next = kUnlinked;
            return;
        }
    }
}

void destroy(qel_inj_t *inj) {
    cleanup_inj(inj);
    free(inj);
}

// Frees an unlinked injection unless a running callback still holds it.
void release_if_unreferenced(qel_inj_t *inj) {
    // Whoever unlinks a held entry leaves it allocated; the holder drops its count, finds the
    // entry unlinked and calls this again.
    if (inj->inj_ifp.inj_ref_cnt == 0) destroy(inj);
}

bool expired(const qel_inj_ifc_t &ifc) {
    // 0 means no expiry. The comparison is strict, so an entry is still live during the second it
    // names.
    return ifc.inj_expire != 0 && (time_t)ifc.inj_expire < time(nullptr);
}

// A zero device field in the filter matches anything: device 5 with offset 0 and count 0 selects
// every offset and count on device 5. The action is compared even when it is 0, unless
// every_action is set.
bool matches(const qel_inj_ifc_t &inj, const qel_inj_ifc_t &filter, bool every_action) {
    if (!every_action && inj.inj_action != filter.inj_action) return false;
    if (filter.inj_device_id != 0 && inj.inj_device_id != filter.inj_device_id) return false;
    if (filter.inj_device_offset != 0 && inj.inj_device_offset != filter.inj_device_offset) return false;
    if (filter.inj_device_count != 0 && inj.inj_device_count != filter.inj_device_count) return false;
    return true;
}

// Removes the injections of one point that match (every one with a null
// filter). An injection a callback holds is marked and waited for. Returns
// whether anything matched.
bool remove_at_point(unsigned point, const qel_inj_ifc_t *filter, bool every_action) {
    bool any = false;
    qel_mutex_enter(&inj_mutex);
restart:
    for (qel_inj_t *cur = head(point); cur != nullptr;) {
        // Read before the entry can be freed below.
        qel_inj_t *next = cur->next;
        if (filter == nullptr || matches(cur->inj_ifp, *filter, every_action)) {
            any = true;
            // Set before waiting, so no other thread starts the action while this one sleeps.
            cur->inj_ifp.inj_reset = 1;
            if (cur->inj_ifp.inj_ref_cnt != 0) {
                // The holder needs the lock to drop its count, so sleeping with it held would
                // never end.
                qel_mutex_exit(&inj_mutex);
                qel_milli_sleep(kRemoveRetryMs);
                qel_mutex_enter(&inj_mutex);
                // The chain may have changed during the sleep and next may be freed, so the walk
                // starts again at the head. The result in any survives the restart.
                goto restart;
            }
            unlink_inj(point, cur);
            destroy(cur);
        }
        cur = next;
    }
    qel_mutex_exit(&inj_mutex);
    return any;
}

void remove_everything() {
    // Waiting injections sit in no chain, so the loop below cannot reach them; the new number is
    // what stops them. It changes first, so one that wakes during the removal already sees it.
    generation.fetch_add(1);
    for (unsigned p = 0; p < __atomic_load_n(&inj_point_num, __ATOMIC_RELAXED); p++) remove_at_point(p, nullptr, true);
}

// Owned by the thread once it has started, together with the injection; generation is the value at
// registration.
struct WaitJob {
    qel_inj_t *inj;
    unsigned generation;
};

int wait_inj_thread(void *arg) {
    auto *job = static_cast<WaitJob *>(arg);
    qel_inj_t *inj = job->inj;
    // For this point the count field is the delay in milliseconds.
    qel_milli_sleep((int)inj->inj_ifp.inj_device_count);
    if (enabled() && generation.load() == job->generation && inj->inj_ifp.inj_action < action_num) {
        inj_action_t *act = &action_tbl[inj->inj_ifp.inj_action];
        qel_print("%s triggering action %s\n", "wait_inj_thread", act->ifc_action.name);
        act->ia_action(nullptr, inj, act);
    }
    free(inj);
    delete job;
    return 0;
}

// One token of an action text: ends at a space, tab or newline (consumed) or
// at a comma or the end (not consumed); then white space, one comma and more
// white space are skipped. A token longer than `size` - 1 gives an empty
// token and leaves the position where it was.
size_t next_token(const char *text, size_t len, size_t pos, char *out, size_t size) {
    // With "dev , act" and position 0 the token is "dev" and the result is 6, the start of "act".
    size_t end = pos;
    while (end < len && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != ',') end++;
    size_t n = end - pos;
    if (size == 0 || n >= size) {
        if (size > 0) out[0] = '\0';
        return pos;
    }
    memcpy(out, text + pos, n);
    out[n] = '\0';
    size_t at = end;
    if (at < len && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) at++;
    auto blank = [&](size_t i) { return text[i] == ' ' || text[i] == '\t' || text[i] == '\n'; };
    while (at < len && blank(at)) at++;
    if (at < len && text[at] == ',') at++;
    while (at < len && blank(at)) at++;
    return at;
}

}  // namespace

extern "C" {

void init_inj_context(inj_point_t *point_table, unsigned int num_of_points, inj_action_t *action_table,
                      unsigned int num_of_actions) {
    // The rest of the code uses an id directly as an index, so each row must sit at its own id; a
    // mismatch panics.
    for (unsigned i = 0; i < num_of_actions; i++)
        if (action_table[i].ifc_action.id != i) qel_panic("qel action table invalid");
    for (unsigned i = 0; i < num_of_points; i++)
        if (point_table[i].ifc_point.id != i)
            qel_panic("inject point table invalid %d %d %s", (int)i, (int)point_table[i].ifc_point.id,
                      point_table[i].ifc_point.name);
    std::call_once(mutex_once, [] { qel_mutex_init(&inj_mutex); });
    // A second installation first empties the chains, whose entries refer to the old tables by
    // index.
    if (enabled()) cleanup_inj_context();
    qel_mutex_enter(&inj_mutex);
    // The head table grows but does not shrink: after 20 points, an installation of 12 reuses it
    // and the last 8 heads stay empty. calloc makes each new chain empty.
    if (num_of_points > table_capacity) {
        auto **heads = static_cast<qel_inj_t **>(calloc(num_of_points, sizeof(qel_inj_t *)));
        if (heads == nullptr)
            qel_panic("Unable to allocate %u bytes\n", (unsigned)(num_of_points * sizeof(qel_inj_t *)));
        if (inj_table != nullptr) retired_tables.push_back(inj_table);
        __atomic_store_n(&inj_table, heads, __ATOMIC_RELEASE);
        table_capacity = num_of_points;
    }
    point_tbl = point_table;
    action_tbl = action_table;
    action_num = num_of_actions;
    __atomic_store_n(&inj_point_num, num_of_points, __ATOMIC_RELEASE);
    // Stored last, so a thread that sees the engine enabled also finds the tables and counts in
    // place.
    __atomic_store_n(&inj_enabled, 1u, __ATOMIC_RELEASE);
    qel_mutex_exit(&inj_mutex);
}

void cleanup_inj_context(void) {
    if (!enabled()) return;
    // Cleared before the removal, so calls that begin from here on return at once.
    __atomic_store_n(&inj_enabled, 0u, __ATOMIC_RELEASE);
    // The heads stay allocated: a check that read the old state may still
    // look at them. Removal leaves each one empty.
    remove_everything();
}

// Returns 0 when the injection was accepted or the engine is off, and 1 when it was refused. The
// caller keeps its structure, since a copy is stored, but its hit and reference counts are zeroed.
status_t register_inj(qel_inj_ifc_t *inj_in) {
    if (!enabled()) return 0;
    if (inj_in->inj_action >= action_num || inj_in->inj_point >= inj_point_num) return 1;
    inj_in->inj_hit_count = 0;
    inj_in->inj_ref_cnt = 0;
    auto *inj = static_cast<qel_inj_t *>(calloc(1, sizeof(qel_inj_t)));
    if (inj == nullptr) return 1;
    memcpy(&inj->inj_ifp, inj_in, sizeof inj->inj_ifp);
    inj->next = nullptr;
    inj->inj_context = nullptr;
    inj_action_t *act = &action_tbl[inj_in->inj_action];
    unsigned point = inj_in->inj_point;

    // Runs the action on the spot with a null context. Nothing enters a chain, and the action's
    // result does not affect the return value.
    if (point == QEL_INJ_IMMEDIATE) {
        if (act->ia_validate_func != nullptr && act->ia_validate_func(inj) != 0) {
            free(inj);
            return 1;
        }
        act->ia_action(nullptr, inj, act);
        free(inj);
        return 0;
    }
    if (point == QEL_INJ_WAIT) {
        if (act->ia_validate_func != nullptr && act->ia_validate_func(inj) != 0) {
            free(inj);
            return 1;
        }
        // Records the generation at registration, so any later removal of everything cancels the
        // action.
        auto *job = new WaitJob{inj, generation.load()};
        // Here 0 means that no thread was created, so both objects are still this function's to
        // free.
        if (qel_thread_create_detached(wait_inj_thread, job) == 0) {
            qel_print("QEL_INJ_WAIT failed to create thread\n");
            delete job;
            free(inj);
            return 1;
        }
        return 0;
    }
    inj_point_t *pt = &point_tbl[point];
    // Both validators run before the entry is visible to other threads; a nonzero result from
    // either refuses it.
    if (pt->ip_validate_func != nullptr && pt->ip_validate_func(inj) != 0) {
        qel_print("validation routine for point %s said, 'No.'\n", pt->ifc_point.name);
        free(inj);
        return 1;
    }
    if (act->ia_validate_func != nullptr && act->ia_validate_func(inj) != 0) {
        qel_print("validation routine for action %s said, 'No.'\n", act->ifc_action.name);
        free(inj);
        return 1;
    }
    qel_mutex_enter(&inj_mutex);
    // Appends at the tail, so injections on a point are tried in the order of registration.
    qel_inj_t **pp = &inj_table[point];
    while (*pp != nullptr) pp = &(*pp)->next;
    set_link(pp, inj);
    qel_mutex_exit(&inj_mutex);
    return 0;
}

// Walks the chain until one action reports something other than INJ_ACTION_NOT_FIRED; entries
// behind it get no turn in this call.
void qel_real_inj(unsigned int inj_point, void *context) {
    if (!enabled() || inj_point >= __atomic_load_n(&inj_point_num, __ATOMIC_ACQUIRE)) return;
    inj_point_t *pt = &point_tbl[inj_point];
    qel_mutex_enter(&inj_mutex);
    qel_inj_t *cur = head(inj_point);
    while (cur != nullptr) {
        qel_inj_ifc_t &ifc = cur->inj_ifp;
        // Expired entries are dropped here, when their point is reached; no timer removes them.
        if (ifc.inj_reset || expired(ifc)) {
            qel_inj_t *next = cur->next;
            unlink_inj(inj_point, cur);
            release_if_unreferenced(cur);
            cur = next;
            continue;
        }
        if (pt->ip_triggered != nullptr) {
            // Without this count the entry could be freed while its callback runs unlocked.
            ifc.inj_ref_cnt++;
            qel_mutex_exit(&inj_mutex);
            int triggered = pt->ip_triggered(context, cur);
            qel_mutex_enter(&inj_mutex);
            ifc.inj_ref_cnt--;
            // Another thread unlinked the entry during the callback, so there is no valid next and
            // the walk must stop.
            if (!linked(cur)) {
                release_if_unreferenced(cur);
                break;
            }
            if (triggered == 0) {
                cur = cur->next;
                continue;
            }
        }
        // Tested again because a removal may have marked the entry while the lock was released.
        if (ifc.inj_reset) {
            qel_inj_t *next = cur->next;
            unlink_inj(inj_point, cur);
            release_if_unreferenced(cur);
            cur = next;
            continue;
        }
        // A one-shot injection another thread is acting on is that thread's:
        // it fires once, however many threads reach the point together.
        if (!ifc.inj_recurring && ifc.inj_ref_cnt != 0) {
            cur = cur->next;
            continue;
        }
        // Counted before the frequency test: with a frequency of 3 the action runs on hits 3, 6
        // and 9. A frequency of 0 runs it on each hit.
        ifc.inj_hit_count++;
        if (ifc.inj_frequency != 0 && ifc.inj_hit_count % ifc.inj_frequency != 0) {
            cur = cur->next;
            continue;
        }
        inj_action_t *act = &action_tbl[ifc.inj_action];
        ifc.inj_ref_cnt++;
        qel_mutex_exit(&inj_mutex);
        int fired = act->ia_action(context, cur, act);
        qel_mutex_enter(&inj_mutex);
        if (inj_print && fired == INJ_ACTION_FIRED)
            qel_print("Injection %s at %s for did %u: FIRED\n", act->ifc_action.name, pt->ifc_point.name,
                      ifc.inj_device_id);
        ifc.inj_ref_cnt--;
        if (!linked(cur)) {
            release_if_unreferenced(cur);
            break;
        }
        // An action that declined does not use up a one-shot entry, and the next one gets its
        // turn.
        if (fired == INJ_ACTION_NOT_FIRED) {
            cur = cur->next;
            continue;
        }
        if (!ifc.inj_recurring || ifc.inj_reset) {
            unlink_inj(inj_point, cur);
            release_if_unreferenced(cur);
        }
        break;
    }
    qel_mutex_exit(&inj_mutex);
}

// A value equal to the table size is a wildcard. With 10 points, point 10 removes everything
// whatever the other fields say, and 11 is refused; an action equal to action_num matches any
// action. Returns 1 also when nothing matched.
unsigned int remove_inj(qel_inj_ifc_t *ip_inj) {
    if (!enabled()) return 0;
    unsigned points = __atomic_load_n(&inj_point_num, __ATOMIC_RELAXED);
    if (ip_inj->inj_point > points || ip_inj->inj_action > action_num) return 1;
    if (ip_inj->inj_point == points) return remove_allinjs();
    return remove_at_point(ip_inj->inj_point, ip_inj, ip_inj->inj_action == action_num) ? 0 : 1;
}

unsigned int remove_allinjs(void) {
    if (enabled()) remove_everything();
    return 0;
}

status_t get_inj(inj_get_t *inj_ih, unsigned int bfsize) {
    if (!enabled() || bfsize < INJ_GET_HDR_LEN) return 1;
    unsigned count = 0;
    size_t off = INJ_GET_HDR_LEN;
    bool short_buffer = false;
    auto *out = reinterpret_cast<char *>(inj_ih);
    unsigned points = __atomic_load_n(&inj_point_num, __ATOMIC_RELAXED);
    // The lock is taken per point, so injections may come and go between points and the list is
    // not one snapshot.
    for (unsigned p = 0; p < points && !short_buffer; p++) {
        qel_mutex_enter(&inj_mutex);
        for (qel_inj_t *cur = head(p); cur != nullptr; cur = cur->next) {
            // When the next entry does not fit, the listing stops and 1 is returned, but the count
            // and length still describe the entries already copied.
            if (off + INJ_GET_ENTRY_LEN > bfsize) {
                short_buffer = true;
                break;
            }
            memcpy(out + off, &cur->inj_ifp, INJ_GET_ENTRY_LEN);
            off += INJ_GET_ENTRY_LEN;
            count++;
        }
        qel_mutex_exit(&inj_mutex);
    }
    inj_ih->inj_count = count;
    inj_ih->hdr.io_len = (qel_u32)(INJ_GET_HDR_LEN + INJ_GET_ENTRY_LEN * count);
    return short_buffer ? 1 : 0;
}

void cleanup_inj(qel_inj_t *inj) {
    // The action indexes the table, so an id outside it gets no cleanup.
    if (inj->inj_ifp.inj_action >= action_num) return;
    inj_action_t *act = &action_tbl[inj->inj_ifp.inj_action];
    if (act->ia_cleanup != nullptr) act->ia_cleanup(inj);
}

// Takes the type and the action name off the front of the text and leaves the remainder in place:
// "disk fail 5" gives type "disk", the action named "fail" and the text "5". An unknown name
// leaves a null action, though both words are consumed.
void translate_inj_action(qel_inj_t *inj, char *type_txt, unsigned int type_sz, inj_action_t **act_pp) {
    char *text = inj->inj_ifp.inj_text_buf;
    // Bounded because the text may fill the buffer without a terminator.
    size_t len = strnlen(text, sizeof inj->inj_ifp.inj_text_buf);
    *act_pp = nullptr;
    if (len == 0) {
        if (type_sz > 0) type_txt[0] = '\0';
        return;
    }
    size_t pos = next_token(text, len, 0, type_txt, type_sz);
    char name[QEL_INJ_NAME_LEN + 1];
    pos = next_token(text, len, pos, name, sizeof name);
    // Empty when the word was missing or too long for the buffer; in the latter case it also stays
    // in the text.
    if (name[0] != '\0') {
        for (unsigned i = 0; i < action_num; i++) {
            if (strncmp(action_tbl[i].ifc_action.name, name, QEL_INJ_NAME_LEN) == 0) {
                *act_pp = &action_tbl[i];
                break;
            }
        }
    }
    // The ranges can overlap, hence memmove. Zeroing the tail then clears what is left of the
    // consumed words.
    memmove(text, text + pos, len - pos);
    memset(text + (len - pos), 0, sizeof inj->inj_ifp.inj_text_buf - (len - pos));
}

// Null until init_inj_context has run; afterwards this is the caller's own table, not a copy.
inj_action_t *get_inj_actions(void) {
    return action_tbl;
}
unsigned int get_inj_action_num(void) {
    return action_num;
}
inj_point_t *get_inj_points(void) {
    return point_tbl;
}
unsigned int get_inj_point_num(void) {
    return inj_point_num;
}

int mia_ioctl_test(void *context, qel_inj_t *inj, inj_action_t *action) {
    (void)context;
    (void)action;
    unsigned count = inj->inj_ifp.inj_device_count;
    // The upper bound keeps the product at 32504832 or less, well within an int. The device id is
    // cut to its low byte, so 0x105 is passed as 5. A count outside the range skips the call and
    // still returns 0.
    if (count >= 1 && count <= 31743) ioctl_size_test((int)(inj->inj_ifp.inj_device_id & 0xFF), (int)(count * 1024));
    return 0;
}

}  // extern "C"
