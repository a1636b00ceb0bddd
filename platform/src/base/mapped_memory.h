#pragma once
// Large blocks of the simulated machine: texture storage (what an adapter
// keeps in its own memory) and the frame-sized buffers of media samples and
// arrays. They are mapped from the system apart from the heap and given back
// when freed, as Windows' heaps hand every block above about half a megabyte
// to VirtualAlloc and a driver gives video memory back. On the process's
// heap, blocks made and freed at the frame rate on short-lived threads (each
// stream's capture and encoder threads) would stay behind in those threads'
// arenas. A few freed blocks are kept for the next one of the same size, as
// a driver keeps a small pool.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zp::platform {

namespace mapped_memory {
// Below this the heap does well: small textures, mip tails, short samples.
constexpr std::size_t kMappedFrom = 64 * 1024;
void *allocate(std::size_t bytes);
void deallocate(void *p, std::size_t bytes) noexcept;
}  // namespace mapped_memory

template <typename T>
struct MappedMemory {
  using value_type = T;

  MappedMemory() = default;
  template <typename U>
  MappedMemory(const MappedMemory<U> &) noexcept {}

  T *allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T *>(mapped_memory::allocate(n * sizeof(T)));
  }
  void deallocate(T *p, std::size_t n) noexcept { mapped_memory::deallocate(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const MappedMemory<U> &) const noexcept {
    return true;
  }
};

using MappedBytes = std::vector<std::uint8_t, MappedMemory<std::uint8_t>>;

}  // namespace zp::platform
