// Repository file service: requests to the repository server ("pr" on the IPC
// transport), handed one at a time to the server by a dispatching thread, the
// server's state and control messages, and the readiness wait.
//
// Every message to the server, file operation or not, goes through the one
// dispatching thread: the transport hands a process the next reply whatever
// thread asked, so two threads waiting for replies could each receive the
// other's.

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "ipcutil.h"
#include "evt.h"
#include "pr_clock.h"
#include "qel_cluster.h"
#include "qel_ioctl.h"
#include "qel_osdep.h"
#include "qel_pr.h"

static_assert(sizeof(pr_read_file_msg_t) == 72);
static_assert(offsetof(pr_read_file_msg_t, pos) == 64);
static_assert(offsetof(pr_read_file_msg_t, count) == 68);
static_assert(sizeof(pr_read_file_msg_reply_t) == 16);
static_assert(offsetof(pr_read_file_msg_reply_t, pr_state) == 4);
static_assert(offsetof(pr_read_file_msg_reply_t, nid) == 8);
static_assert(offsetof(pr_read_file_msg_reply_t, count) == 12);
static_assert(offsetof(pr_read_file_msg_reply_t, data) == 16);
static_assert(sizeof(pr_write_file_msg_t) == 80);
static_assert(offsetof(pr_write_file_msg_t, append) == 64);
static_assert(offsetof(pr_write_file_msg_t, pos) == 68);
static_assert(offsetof(pr_write_file_msg_t, count) == 72);
static_assert(offsetof(pr_write_file_msg_t, sync_when_done) == 76);
static_assert(sizeof(pr_write_file_msg_reply_t) == 12);
static_assert(offsetof(pr_write_file_msg_reply_t, len) == 8);
static_assert(sizeof(pr_fsync_file_msg_t) == 64);
static_assert(sizeof(pr_remove_file_msg_t) == 64);
static_assert(sizeof(pr_copy_file_msg_t) == 128);
static_assert(offsetof(pr_copy_file_msg_t, new_fname) == 64);
static_assert(sizeof(pr_rename_file_msg_t) == 128);
static_assert(sizeof(pr_roll_file_msg_t) == 68);
static_assert(offsetof(pr_roll_file_msg_t, num_files) == 64);
static_assert(sizeof(pr_get_length_msg_t) == 64);
static_assert(sizeof(pr_get_length_msg_reply_t) == 8);
static_assert(offsetof(pr_get_length_msg_reply_t, len) == 4);
static_assert(sizeof(pr_stop_msg_t) == 1);
static_assert(sizeof(pr_transition_msg_t) == 4);
static_assert(sizeof(pr_sync_ide_msg_t) == 1);
static_assert(offsetof(pr_get_state_msg_reply_t, nid) == 4);
static_assert(PR_MSG_CODE(PRCMD_READ_FILE) == 15 && PR_MSG_CODE(PRCMD_GET_LENGTH) == 22);
static_assert(PR_MSG_CODE(PRCMD_STOP) == 23 && PR_MSG_CODE(PRCMD_GET_STATE) == 26);

namespace qelpr {
namespace {

qel_u64 steady_ms() {
    using namespace std::chrono;
    return static_cast<qel_u64>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::atomic<now_ms_fn> clock_now{steady_ms};
std::atomic<sleep_ms_fn> clock_sleep{qel_milli_sleep};

}  // namespace

void set_clock(now_ms_fn now, sleep_ms_fn sleep) {
    clock_now = now ? now : steady_ms;
    clock_sleep = sleep ? sleep : qel_milli_sleep;
}

qel_u64 now_ms() {
    return clock_now.load()();
}
void sleep_ms(int milliseconds) {
    clock_sleep.load()(milliseconds);
}

}  // namespace qelpr

namespace {

constexpr int retry_cnt_max = 5;  // further sends after a failed one
constexpr int sleep_time = 5;     // seconds between them
constexpr int kDefaultWaitSeconds = 25;
constexpr int kWaitPollSeconds = 5;
constexpr int kWaitMarginSeconds = 6;  // no further poll with less than this left
constexpr const char *kVvAdminDevice = "/dev/qel_vvadmin";

// Why a dispatched request has no reply.
enum dispatch_err {
    DISPATCH_OK = 0,
    DISPATCH_NO_SERVER = 1,  // no server handle, or the send failed
    DISPATCH_NO_REPLY = 2,   // sent, but no reply could be read
};

struct pr_client_msg_elem {
    void *msg;
    int msglen;
    int msgcode;
    void *reply;
    int replylen;
    bool retry_sends;  // file operations retry failed sends; state and control messages do not
    qel_mutex_t lock;
    qel_cv_t cv;
    int done;
    int err;
    pr_client_msg_elem *next;
};

struct pr_client_msgq {
    qel_mutex_t lock;
    qel_cv_t cv;
    pr_client_msg_elem *head;
};

pr_client_msgq msgq;
std::atomic<int> mod_init{0};
std::once_flag init_once;

// Owned by the dispatching thread.
qel_u64 server_handle = 0;
bool have_server_handle = false;
int retry_cnt = 0;  // process-wide; reset by a successful send

bool find_server(qel_u64 *h) {
    if (!have_server_handle) {
        char name[] = PR_SERVER_NAME;
        if (zripc_find_phandle(name, &server_handle) != 0) return false;
        have_server_handle = true;
    }
    *h = server_handle;
    return true;
}

int process(pr_client_msg_elem *e) {
    int code = PR_MSG_CODE(e->msgcode);
    for (;;) {
        qel_u64 h;
        if (!find_server(&h)) return DISPATCH_NO_SERVER;
        if (send_message(h, e->msg, e->msglen, code, PR_MSG_VERSION) == 0) {
            retry_cnt = 0;
            break;
        }
        // A handle kept from before a server restart fails every send: look
        // the name up again, and when it names another process now, send to
        // that one at once.
        have_server_handle = false;
        qel_u64 fresh;
        if (find_server(&fresh) && fresh != h) continue;
        if (!e->retry_sends || ++retry_cnt > retry_cnt_max) return DISPATCH_NO_SERVER;
        log_message(3, "pr: send of message %d failed, retrying in %d seconds\n", code, sleep_time);
        qelpr::sleep_ms(sleep_time * 1000);
    }
    if (alloc_and_get_reply(&e->reply, &e->replylen) != 0) {
        if (e->reply) qel_free(e->reply, e->replylen);
        e->reply = nullptr;
        e->replylen = 0;
        return DISPATCH_NO_REPLY;
    }
    return DISPATCH_OK;
}

int pr_cl_message_processor(void *) {
    (void)get_ph();
    for (;;) {
        qel_mutex_enter(&msgq.lock);
        while (msgq.head == nullptr) qel_cv_wait(&msgq.cv, &msgq.lock);
        pr_client_msg_elem *e = msgq.head;
        msgq.head = e->next;
        qel_mutex_exit(&msgq.lock);

        int err = process(e);

        qel_mutex_enter(&e->lock);
        e->err = err;
        e->done = 1;
        qel_cv_signal(&e->cv);
        qel_mutex_exit(&e->lock);
    }
    return 0;
}

// Hands one message to the dispatching thread and waits for its answer. The
// reply, when there is one, is the caller's to free with qel_free(reply, replylen).
int pr_dispatch(void *msg, int msglen, int msgcode, void **reply, int *replylen, bool retry_sends) {
    QEL_ASSERT(mod_init == 1);
    pr_client_msg_elem e{};
    e.msg = msg;
    e.msglen = msglen;
    e.msgcode = msgcode;
    e.retry_sends = retry_sends;
    qel_mutex_init(&e.lock);
    qel_cv_init(&e.cv);

    qel_mutex_enter(&msgq.lock);
    pr_client_msg_elem **tail = &msgq.head;
    while (*tail) tail = &(*tail)->next;
    *tail = &e;
    qel_cv_signal(&msgq.cv);
    qel_mutex_exit(&msgq.lock);

    qel_mutex_enter(&e.lock);
    while (!e.done) qel_cv_wait(&e.cv, &e.lock);
    qel_mutex_exit(&e.lock);
    qel_mutex_destroy(&e.lock);
    pthread_cond_destroy(&e.cv);

    *reply = e.reply;
    *replylen = e.replylen;
    return e.err;
}

// A reply buffer from the dispatcher, freed on scope exit.
class Reply {
  public:
    ~Reply() {
        if (data_) qel_free(data_, len_);
    }
    template <class T>
    const T *as() const {
        const T *pr_reply = static_cast<const T *>(data_);
        std::size_t replylen = len_ < 0 ? 0 : static_cast<std::size_t>(len_);
        // clang-format off
        QEL_ASSERT(replylen >= sizeof (*pr_reply));
        // clang-format on
        return pr_reply;
    }
    int len() const { return len_; }
    void **data() { return &data_; }
    int *size() { return &len_; }

  private:
    void *data_ = nullptr;
    int len_ = 0;
};

// The result a reply carries; a code the repository does not define is a
// reply that cannot be trusted.
pr_error_t reply_result(qel_i32 error) {
    if (error < 0 || error >= PR_LAST_ERR) return PR_EIO;
    return static_cast<pr_error_t>(error);
}

// A file operation: sends `msg`, gives PR_EIO when the exchange failed, else
// the reply's result, with the reply left in *r.
template <class Msg>
pr_error_t file_request(Msg *msg, int msglen, int cmd, Reply *r) {
    if (pr_dispatch(msg, msglen, cmd, r->data(), r->size(), true) != DISPATCH_OK) return PR_EIO;
    return reply_result(r->as<pr_file_msg_reply_t>()->error);
}

// Copies a file name into its field; false when it does not fit with its
// terminating zero (nothing is sent then).
bool copy_fname(char (&field)[PR_MAX_FILE_NAME], const char *name) {
    if (name == nullptr) return false;
    std::size_t n = strnlen(name, PR_MAX_FILE_NAME);
    if (n >= PR_MAX_FILE_NAME) return false;
    std::memcpy(field, name, n + 1);
    return true;
}

template <class Msg>
pr_error_t name_only_request(const char *filename, int cmd) {
    Msg m{};
    if (!copy_fname(m.fname, filename)) return PR_INVAL_NAME;
    Reply r;
    return file_request(&m, sizeof m, cmd, &r);
}

pr_error_t two_name_request(const char *old_fname, const char *new_fname, int cmd) {
    pr_copy_file_msg_t m{};
    if (!copy_fname(m.old_fname, old_fname) || !copy_fname(m.new_fname, new_fname)) return PR_INVAL_NAME;
    Reply r;
    return file_request(&m, sizeof m, cmd, &r);
}

pr_error_t write_request(const char *filename, const void *buf, qel_u32 *count, qel_u32 pos, int append,
                         int sync_when_done, qel_u32 *len) {
    pr_write_file_msg_t head{};
    if (!copy_fname(head.fname, filename)) return PR_INVAL_NAME;
    // One message carries the whole write; its size must stay a message size.
    if (*count > static_cast<qel_u32>(INT_MAX) - sizeof head) return PR_FAIL;
    head.append = append;
    head.pos = pos;
    head.count = *count;
    head.sync_when_done = sync_when_done;
    std::size_t total = sizeof head + *count;
    auto *m = static_cast<pr_write_file_msg_t *>(qel_alloc(static_cast<int>(total), 1, 0));
    QEL_ASSERT(m != NULL);
    std::memcpy(m, &head, sizeof head);
    if (*count) std::memcpy(m->data, buf, *count);
    Reply r;
    pr_error_t e = file_request(m, static_cast<int>(total), PRCMD_WRITE_FILE, &r);
    qel_free(m, static_cast<int>(total));
    if (e == PR_SUCCESS) {
        const auto *rep = r.as<pr_write_file_msg_reply_t>();
        // The server cannot have written more than it was sent.
        *count = std::min(rep->count, head.count);
        if (len) *len = rep->len;
    }
    return e;
}

// A state or control message: PR_NO_SVR unless a reply arrived.
int direct_request(void *msg, int msglen, int cmd, Reply *r) {
    return pr_dispatch(msg, msglen, cmd, r->data(), r->size(), false);
}

pr_error_t transition(int type) {
    pr_transition_msg_t m{type};
    Reply r;
    if (direct_request(&m, sizeof m, PRCMD_TRANSITION, &r) != DISPATCH_OK) return PR_NO_SVR;
    return reply_result(r.as<pr_transition_msg_reply_t>()->error);
}

}  // namespace

extern "C" {

void pr_init(void) {
    std::call_once(init_once, [] {
        qel_mutex_init(&msgq.lock);
        qel_cv_init(&msgq.cv);
        msgq.head = nullptr;
        log_message_init();
        em_producer_init();
        pr_check_error_table();
        if (!qel_valid_thread_id(qel_thread_create(pr_cl_message_processor, nullptr)))
            qel_panic("Could not create pr_cl_message_processor thread!\n");
        mod_init = 1;
        sc_open();
    });
}

pr_error_t pr_read_file(const char *filename, void *buf, qel_u32 *count, qel_u32 pos, int *pr_state, qel_u8 *nid) {
    pr_read_file_msg_t m{};
    if (!copy_fname(m.fname, filename)) return PR_INVAL_NAME;
    m.pos = pos;
    m.count = *count;
    Reply r;
    pr_error_t e = file_request(&m, sizeof m, PRCMD_READ_FILE, &r);
    if (e != PR_SUCCESS) return e;
    const auto *rep = r.as<pr_read_file_msg_reply_t>();
    // The reply's count is believed only as far as the data that came with it
    // and the room the caller asked for.
    qel_u32 received = static_cast<qel_u32>(r.len()) - sizeof *rep;
    qel_u32 n = std::min({rep->count, m.count, received});
    if (n != 0 && buf) std::memcpy(buf, rep->data, n);
    *count = n;
    if (pr_state) *pr_state = rep->pr_state;
    if (nid) *nid = rep->nid;
    return e;
}

pr_error_t pr_write_file(const char *filename, const void *buf, qel_u32 *count, qel_u32 pos, int sync_when_done) {
    return write_request(filename, buf, count, pos, 0, sync_when_done, nullptr);
}

pr_error_t pr_append_file(const char *filename, const void *buf, qel_u32 *count, qel_u32 *len, int sync_when_done) {
    return write_request(filename, buf, count, 0, 1, sync_when_done, len);
}

pr_error_t pr_fsync_file(const char *filename) {
    return name_only_request<pr_fsync_file_msg_t>(filename, PRCMD_FSYNC_FILE);
}

pr_error_t pr_remove_file(const char *filename) {
    return name_only_request<pr_remove_file_msg_t>(filename, PRCMD_REMOVE_FILE);
}

pr_error_t pr_copy_file(const char *old_fname, const char *new_fname) {
    return two_name_request(old_fname, new_fname, PRCMD_COPY_FILE);
}

pr_error_t pr_rename_file(const char *old_fname, const char *new_fname) {
    return two_name_request(old_fname, new_fname, PRCMD_RENAME_FILE);
}

pr_error_t pr_roll_file(const char *filename, int num_files) {
    pr_roll_file_msg_t m{};
    if (!copy_fname(m.fname, filename)) return PR_INVAL_NAME;
    m.num_files = num_files;
    Reply r;
    return file_request(&m, sizeof m, PRCMD_ROLL_FILE, &r);
}

pr_error_t pr_get_length(const char *filename, qel_u32 *len) {
    pr_get_length_msg_t m{};
    if (!copy_fname(m.fname, filename)) return PR_INVAL_NAME;
    Reply r;
    pr_error_t e = file_request(&m, sizeof m, PRCMD_GET_LENGTH, &r);
    if (e == PR_SUCCESS) *len = r.as<pr_get_length_msg_reply_t>()->len;
    return e;
}

pr_error_t pr_transition_to_admin_vol(void) {
    return transition(PR_TRANSITION_ADMIN_VOL);
}

pr_error_t pr_transition_to_ide(void) {
    return transition(PR_TRANSITION_IDE);
}

pr_error_t pr_sync_ide(void) {
    pr_sync_ide_msg_t m{cluster_my_node_id()};
    Reply r;
    if (direct_request(&m, sizeof m, PRCMD_SYNC_IDE, &r) != DISPATCH_OK) return PR_NO_SVR;
    return reply_result(r.as<pr_sync_ide_msg_reply_t>()->error);
}

pr_error_t pr_stop_on_node(qel_u8 nid) {
    pr_stop_msg_t m{nid};
    Reply r;
    // A server that stops does not answer: a reply that cannot be read is the
    // stop taking effect, a reply is a refusal.
    switch (direct_request(&m, sizeof m, PRCMD_STOP, &r)) {
        case DISPATCH_NO_REPLY:
            return PR_SUCCESS;
        case DISPATCH_OK:
            return PR_EIO;
        default:
            return PR_NO_SVR;
    }
}

pr_error_t pr_stop(void) {
    return pr_stop_on_node(PR_STOP_ALL_NODES);
}

int pr_get_state_node(qel_u8 *nid) {
    Reply r;
    if (direct_request(nullptr, 0, PRCMD_GET_STATE, &r) != DISPATCH_OK) return PR_STATE_NO_SVR;
    const auto *rep = r.as<pr_get_state_msg_reply_t>();
    if (nid) *nid = rep->nid;
    return rep->state;
}

int pr_get_state(void) {
    return pr_get_state_node(nullptr);
}

int pr_vv_setup(void) {
    struct stat st;
    return lstat(kVvAdminDevice, &st) == 0 ? 1 : 0;
}

int pr_wait_ready_state(int state, int *pr_state, int time_wait) {
    if (state != 0 && state != PR_STATE_ON_IDE && state != PR_STATE_ON_ADMIN_VOL) return 0;
    if (time_wait <= 0) time_wait = kDefaultWaitSeconds;
    const qel_u64 limit_ms = static_cast<qel_u64>(time_wait) * 1000;
    const qel_u64 start = qelpr::now_ms();
    int s;
    for (;;) {
        s = pr_get_state();
        bool ready = state == 0 ? (s == PR_STATE_ON_IDE || s == PR_STATE_ON_ADMIN_VOL) : s == state;
        if (ready) {
            if (pr_state) *pr_state = s;
            return 1;
        }
        qel_u64 elapsed = qelpr::now_ms() - start;
        if (elapsed >= limit_ms || limit_ms - elapsed < kWaitMarginSeconds * 1000ull) break;
        qelpr::sleep_ms(kWaitPollSeconds * 1000);
    }
    if (pr_state) *pr_state = s;
    return 0;
}

int pr_wait_ready(int *state) {
    return pr_wait_ready_state(0, state, 0);
}

}  // extern "C"
