#pragma once
// Large blocks of the simulated machine: texture storage (what an adapter
// keeps in its own memory) and the frame-sized buffers of media samples,
// arrays and encoders. They come from the library's one allocator of large
// blocks (zp/large_memory.hpp), which maps the large ones apart from the heap
// and gives them back when freed, as Windows' heaps hand every block above
// about half a megabyte to VirtualAlloc and a driver gives video memory back.
//
// On top of it, a few freed mapped blocks are kept for the next one of the
// same size, as a driver keeps a small pool of video memory: the stand-in
// makes and frees a frame's textures and buffers at the frame rate, each a
// map and an unmap of megabytes otherwise. They are kept only while some
// mapped block is still in use: with the last, the pool goes too, as a
// device's memory goes with the device. The pool stays here, apart from
// the allocator: it stands for the driver's memory, and the allocator keeps
// nothing, so that its copies in libzephane.so and libzpwin.so free each
// other's blocks.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "zp/large_memory.hpp"

namespace zp::platform {

namespace mapped_memory {
// Blocks below the allocator's threshold are the heap's: small textures, mip
// tails, short samples.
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
