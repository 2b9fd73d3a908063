// Feeds arbitrary cage log records to the decoders: the whole-entry text,
// the decoded line at a buffer size taken from the input, and every decoder
// of the table with an exactly sized heap buffer, so that any write or read
// past an end is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "jbod_evt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(jdev)) return 0;
    auto rec = std::make_unique<jdev>();
    std::memcpy(rec.get(), data, sizeof(jdev));

    auto text = std::make_unique<char[]>(JBOD_TEXT_LEN);
    jbodlog2str(&rec->jdev_hdr, text.get());

    int maxlen = size > sizeof(jdev) ? data[sizeof(jdev)] : 256;
    auto buf = std::make_unique<char[]>(maxlen > 0 ? maxlen : 1);
    jbodevt_to_str(rec.get(), buf.get(), maxlen);
    for (const auto& e : jbod_events_fns)
        if (e.fn) e.fn(rec.get(), buf.get(), maxlen);
    jbodevt_undef_to_str(rec.get(), buf.get(), maxlen);
    return 0;
}
