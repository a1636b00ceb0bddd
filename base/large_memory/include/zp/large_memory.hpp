#pragma once
// The one allocator of large blocks: frames and encoder buffers, SCTP stream
// tables, decompression tables, receive buffers. A block too large for glibc
// to keep on its heap at its default mapping threshold is mapped here and
// unmapped when freed, as glibc itself does for a process whose threshold
// never moved; smaller blocks go to the heap. Freed to glibc, a mapped block
// raises that threshold for the whole process, up to 32 MiB: from then on
// every thread's arena keeps up to twice the threshold at its top, and a host
// that streams for days holds megabytes for every thread that once touched a
// frame.
//
// Nothing is kept between calls, so the copy in one shared library frees the
// blocks of the copy in another.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zp {

namespace large_memory {
// glibc maps a request itself once it and glibc's own chunk header reach the
// threshold (128 KiB by default). Every request handed to the heap here stays
// below this, headers included.
constexpr std::size_t kMappedFrom = 128 * 1024 - 32;

// Sized blocks: freed with the size they were asked for.
// Throws std::bad_alloc when the system has no memory left.
void *allocate(std::size_t bytes);
// nullptr when the system has no memory left.
void *try_allocate(std::size_t bytes) noexcept;
void deallocate(void *p, std::size_t bytes) noexcept;

// For callers that free without a size (a C library's heap hooks): a 16-byte
// header in front of the block, which keeps malloc's alignment, holds the
// length mapped (0: the block came from the heap). nullptr when there is no
// memory or the size cannot be; `zeroed` clears the block, as calloc.
constexpr std::size_t kHeaderBytes = 16;
void *allocate_unsized(std::size_t bytes, bool zeroed = false) noexcept;
void deallocate_unsized(void *p) noexcept;
}  // namespace large_memory

template <typename T>
struct LargeMemory {
  using value_type = T;

  LargeMemory() = default;
  template <typename U>
  LargeMemory(const LargeMemory<U> &) noexcept {}

  T *allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T *>(large_memory::allocate(n * sizeof(T)));
  }
  void deallocate(T *p, std::size_t n) noexcept { large_memory::deallocate(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const LargeMemory<U> &) const noexcept {
    return true;
  }
};

using LargeBytes = std::vector<std::uint8_t, LargeMemory<std::uint8_t>>;

}  // namespace zp
