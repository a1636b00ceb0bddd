/*
 * Splits requests by size between the heap and private anonymous mappings, keeping no record of
 * its own. The sized calls repeat the size test on release, so the caller's byte count picks
 * between operator delete and munmap. The unsized calls store that choice in a header before the
 * block.
 */
#include "zp/large_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace zp::large_memory {
namespace {

struct alignas(16) Header {
  std::size_t mapped_length;  // 0: from the heap
};
static_assert(sizeof(Header) == kHeaderBytes);

void *map(std::size_t bytes) noexcept {
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

void *try_allocate(std::size_t bytes) noexcept {
  if (bytes < kMappedFrom) return ::operator new(bytes, std::nothrow);
  return map(bytes);
}

void *allocate(std::size_t bytes) {
  if (bytes < kMappedFrom) return ::operator new(bytes);
  void *p = map(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void deallocate(void *p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  // Must match the test made on allocation: a size from the other side of the threshold would pass
  // a mapping to the heap, or the reverse.
  if (bytes < kMappedFrom) {
    ::operator delete(p);
  } else {
    munmap(p, bytes);
  }
}

void *allocate_unsized(std::size_t bytes, bool zeroed) noexcept {
  // No mapping can be that large; the sum below must not wrap.
  if (bytes > SIZE_MAX / 2) return nullptr;
  const std::size_t length = bytes + sizeof(Header);
  void *block;
  std::size_t mapped = 0;
  // The header counts too: 131024 bytes asked for make 131040 and are mapped, while 131023 stay on
  // the heap.
  if (length >= kMappedFrom) {
    block = map(length);  // fresh mappings are zero already
    mapped = length;
  } else {
    block = zeroed ? std::calloc(1, length) : std::malloc(length);
  }
  if (block == nullptr) return nullptr;
  auto *header = static_cast<Header *>(block);
  header->mapped_length = mapped;
  return header + 1;
}

void deallocate_unsized(void *p) noexcept {
  if (p == nullptr) return;
  auto *header = static_cast<Header *>(p) - 1;
  if (header->mapped_length != 0) {
    munmap(header, header->mapped_length);
  } else {
    std::free(header);
  }
}

}  // namespace zp::large_memory
