// The bytes of one fuzz input, handed out in order to whatever the target
// stands in for (a transport, a device): what runs past the end reads as
// zero, and empty() tells a stand-in to fail as when its peer is gone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qelfuzz {

class Input {
  public:
    void reset(const std::uint8_t *data, std::size_t size) {
        pos_ = data;
        end_ = data + size;
    }
    bool empty() const { return pos_ == end_; }
    // Copies up to n bytes to dst and zeroes the rest; returns how many came from the input.
    std::size_t take(void *dst, std::size_t n) {
        std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - pos_));
        std::memcpy(dst, pos_, k);
        std::memset(static_cast<std::uint8_t *>(dst) + k, 0, n - k);
        pos_ += k;
        return k;
    }
    template <class T>
    T get() {
        T v;
        take(&v, sizeof v);
        return v;
    }
    std::uint8_t byte() { return get<std::uint8_t>(); }

  private:
    const std::uint8_t *pos_ = nullptr;
    const std::uint8_t *end_ = nullptr;
};

}  // namespace qelfuzz
