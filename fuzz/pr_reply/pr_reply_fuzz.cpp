// Runs repository client calls against a device whose replies come from the
// input: each request takes the next bytes of the input as the whole record
// the device writes back, header included. The first byte sizes the caller's
// value buffer; the client then looks a table up, reads one value into that
// buffer, and walks the table key by key. Every buffer the caller hands in is
// exactly as large as it says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "qel_devsock.h"
#include "qel_ioctl.h"
#include "qel_pr.h"

namespace {

const std::uint8_t *in_pos;
const std::uint8_t *in_end;
volatile char sink;

void touch(const char *p, qel_u32 n) {
    if (n != 0) sink = p[0] + p[n - 1];
}

int walk(pr_keyvalue_t *kv, void *) {
    if (kv->keylen > PR_MAX_KEY_LEN || kv->valuelen > PR_MAX_VALUE_LEN) __builtin_trap();
    touch(kv->key, kv->keylen);
    touch(kv->value, kv->valuelen);
    return 0;
}

}  // namespace

extern "C" {

int qel_dev_open(void) {
    return 1000;
}

int qel_dev_request(int, unsigned long, void *record, qel_u64 length, const qel_devsock_region_t *, unsigned) {
    if (in_pos == in_end) {
        errno = EIO;
        return -1;
    }
    std::size_t n = std::min<std::size_t>(length, in_end - in_pos);
    std::memcpy(record, in_pos, n);
    in_pos += n;
    return 0;
}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    in_pos = data + 2;
    in_end = data + size;
    sc_open_try();
    const qel_u32 cap = (data[0] | data[1] << 8) % (PR_MAX_VALUE_LEN + 1);
    pr_tableid table{};
    pr_transid trans{};
    qel_u32 keys = 0;
    pr_lookup_table_keyscnt("fuzz", 0, &keys, &table);
    auto value = std::make_unique<char[]>(cap);
    qel_u32 valuelen = cap;
    if (pr_read_value(&trans, &table, "k", 1, value.get(), &valuelen) == PR_SUCCESS && valuelen > PR_MAX_VALUE_LEN)
        __builtin_trap();
    pr_iterate_open_table(&table, &trans, walk, nullptr);
    return 0;
}
