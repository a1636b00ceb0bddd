#pragma once
// Frame-sized byte buffers: encoded video, serialized samples. Blocks of
// 128 KiB and more are mapped apart from glibc's heap and unmapped when freed,
// as glibc itself does for a process whose mapping threshold never moved.
// Freed to glibc, a block that size raises that threshold for the whole
// process, up to 32 MiB: from then on every thread's arena keeps up to twice
// the threshold at its top, and a host that streams for days holds megabytes
// for every thread that once touched a frame.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zp {

namespace large_memory {
// glibc's default threshold: below it the heap keeps blocks without moving it.
constexpr std::size_t kMappedFrom = 128 * 1024;
// Throws std::bad_alloc when the system has no memory left.
void *allocate(std::size_t bytes);
void deallocate(void *p, std::size_t bytes) noexcept;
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
