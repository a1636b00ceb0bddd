#include "zp/large_memory.hpp"

#include <sys/mman.h>

namespace zp::large_memory {

void *allocate(std::size_t bytes) {
  if (bytes < kMappedFrom) return ::operator new(bytes);
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void deallocate(void *p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kMappedFrom) {
    ::operator delete(p);
  } else {
    munmap(p, bytes);
  }
}

}  // namespace zp::large_memory
