#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "zp/large_memory.hpp"

namespace jorvo {

// Growing a buffer leaves the new bytes unset: every writer overwrites what it
// adds, and zeroing them first would be a second pass over a payload. A
// serialized frame is large: its storage is frame-sized memory, off the heap.
template <class T>
struct UnsetAllocator : zp::LargeMemory<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() noexcept = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The growable buffer every writer appends to.
using Buffer = std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>;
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
