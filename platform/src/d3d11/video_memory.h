#pragma once
// Texture storage of the simulated adapters: what a real adapter keeps in its
// own memory. Large blocks are mapped from the system apart from the heap and
// unmapped when the texture goes, as a driver gives video memory back; on the
// heap, textures made and dropped on short-lived threads (each stream's
// capture and encoder threads) would stay behind in those threads' arenas.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zp::platform {

template <typename T>
struct VideoMemory {
  using value_type = T;
  // Below this the heap does well: small textures, mip tails.
  static constexpr std::size_t kMappedFrom = 64 * 1024;

  VideoMemory() = default;
  template <typename U>
  VideoMemory(const VideoMemory<U> &) noexcept {}

  T *allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) return static_cast<T *>(::operator new(bytes));
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) {
      ::operator delete(p);
    } else {
      munmap(p, bytes);
    }
  }
  template <typename U>
  bool operator==(const VideoMemory<U> &) const noexcept {
    return true;
  }
};

using VideoBytes = std::vector<std::uint8_t, VideoMemory<std::uint8_t>>;

}  // namespace zp::platform
