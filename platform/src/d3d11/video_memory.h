#pragma once
// Texture storage of the simulated adapters: what a real adapter keeps in its
// own memory. Large blocks are mapped from the system apart from the heap and
// given back when the texture goes, as a driver gives video memory back; on
// the heap, textures made and dropped on short-lived threads (each stream's
// capture and encoder threads) would stay behind in those threads' arenas.
// A few freed blocks are kept for the next texture of the same size, as a
// driver keeps a small pool: frames come and go at the frame rate.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zp::platform {

namespace video_memory {
// Below this the heap does well: small textures, mip tails.
constexpr std::size_t kMappedFrom = 64 * 1024;
void *allocate(std::size_t bytes);
void deallocate(void *p, std::size_t bytes) noexcept;
}  // namespace video_memory

template <typename T>
struct VideoMemory {
  using value_type = T;

  VideoMemory() = default;
  template <typename U>
  VideoMemory(const VideoMemory<U> &) noexcept {}

  T *allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T *>(video_memory::allocate(n * sizeof(T)));
  }
  void deallocate(T *p, std::size_t n) noexcept { video_memory::deallocate(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const VideoMemory<U> &) const noexcept {
    return true;
  }
};

using VideoBytes = std::vector<std::uint8_t, VideoMemory<std::uint8_t>>;

}  // namespace zp::platform
