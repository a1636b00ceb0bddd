#pragma once

#include <cstdint>
#include <span>

#include "jorvo/bytes.hpp"
#include "jorvo/error.hpp"

namespace jorvo {

// A cursor over received bytes. It never moves past the end: every take is
// preceded by need(), which reports how many bytes are missing.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  std::uint64_t position() const { return pos_; }
  std::uint64_t remaining() const { return size_ - pos_; }

  ReadStatus need(std::uint64_t n) const {
    if (n > remaining()) return MissingBytes{n - remaining()};
    return {};
  }

  // Only after need(n) succeeded.
  Bytes take(std::uint64_t n) {
    Bytes out(data_ + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return out;
  }
  template <class Int>
  Int take_int() {
    const Int v = load_le<Int>(data_ + pos_);
    pos_ += sizeof(Int);
    return v;
  }

  template <class Int>
  ReadStatus read_int(Int& out) {
    JORVO_TRY(need(sizeof(Int)));
    out = take_int<Int>();
    return {};
  }

 private:
  const std::uint8_t* data_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

}  // namespace jorvo
