#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace jorvo {

// The growable buffer every writer appends to.
using Buffer = std::vector<std::uint8_t>;
// A byte array as read (borrowed from the received bytes) or as handed to a writer.
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kMaxLength = 0xFFFFFFFFu;

// Received bytes have no alignment; every multi-byte load goes through memcpy.
template <class Int>
Int load_le(const std::uint8_t* p) {
  using U = std::make_unsigned_t<Int>;
  U v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i) v = static_cast<U>(v | (U(p[i]) << (8 * i)));
  }
  return static_cast<Int>(v);
}

template <class Int>
void append_le(Buffer& out, Int value) {
  using U = std::make_unsigned_t<Int>;
  const U v = static_cast<U>(value);
  std::uint8_t tmp[sizeof(U)];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(tmp, &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i) tmp[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  out.insert(out.end(), tmp, tmp + sizeof tmp);
}

inline void append_bytes(Buffer& out, Bytes bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace jorvo
