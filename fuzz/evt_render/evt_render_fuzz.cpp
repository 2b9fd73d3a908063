// Runs every function of one catalogue row, and the renderers built on the
// catalogue, over a record taken from the input. The first two bytes choose
// the row; the rest is the record itself, header included, held in a heap
// buffer of exactly its length with total_len telling that length. Each text
// goes to a buffer of exactly EVT_STR_BUFLEN bytes and must end inside it; a
// component list must stay within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "evt_catalogue.h"
#include "evt_text.h"

namespace {

void check_text(const char *buf) {
    if (std::memchr(buf, '\0', EVT_STR_BUFLEN) == nullptr) std::abort();
}

void check_components(const evt_component_info_t &c) {
    if (c.count < 0 || c.count > EVT_MAX_COMPONENTS) std::abort();
    for (int i = 0; i < c.count; i++)
        if (c.components[i].count < 0 || c.components[i].count > EVT_MAX_CONTAINERS) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2 || size - 2 > MAX_EVENT_LEN) return 0;
    const unsigned type = (data[0] | data[1] << 8) % (EVT_LAST + 1);
    const std::size_t len = std::max(size - 2, sizeof(evt_t));
    auto mem = std::make_unique<char[]>(len);
    std::memset(mem.get(), 0, len);
    std::memcpy(mem.get(), data + 2, size - 2);
    auto *e = reinterpret_cast<evt_t *>(mem.get());
    e->type = type;
    e->total_len = static_cast<qel_u32>(len);

    auto buf = std::make_unique<char[]>(EVT_STR_BUFLEN);
    const type_info_t &row = type_info_table[type];
    for (conv_data_to_str fn : {row.evt_conv_fn, row.short_conv_fn, row.xml_conv_fn}) {
        if (fn == nullptr) continue;
        fn(e, buf.get());
        check_text(buf.get());
    }
    if (row.get_compinfo_fn) {
        auto c = std::make_unique<evt_component_info_t>();
        row.get_compinfo_fn(e, c.get());
        check_components(*c);
    }
    if (row.compare_evt_fn) row.compare_evt_fn(e, e);

    for (auto fn : {evt_type_data_to_string, evt_type_data_to_alert_string, evt_type_data_to_short_string,
                    evt_type_data_to_xml}) {
        fn(e, buf.get());
        check_text(buf.get());
    }
    auto c = std::make_unique<evt_component_info_t>();
    evt_get_component_info(e, c.get());
    check_components(*c);
    evt_get_component_info_str(e, buf.get(), type & 1);
    check_text(buf.get());
    evt_is_duplicate_alert(e, e);
    return 0;
}
