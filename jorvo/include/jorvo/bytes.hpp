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

// The little-endian bytes of an integer, written to unaligned memory.
template <class Int>
void store_le(std::uint8_t* p, Int value) {
  using U = std::make_unsigned_t<Int>;
  const U v = static_cast<U>(value);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

}  // namespace jorvo
