#include "d3d11/video_memory.h"

#include <sys/mman.h>

#include <mutex>
#include <new>
#include <utility>

namespace zp::platform::video_memory {
namespace {

// What the pool may hold: a few 1080p frames.
constexpr std::size_t kPoolBytes = 48u << 20;

struct Pool {
  std::mutex mutex;
  std::vector<std::pair<void *, std::size_t>> blocks;  // freed, mapped
  std::size_t bytes = 0;
};

Pool &pool() {
  // Never destroyed: textures may go after static destructors have run.
  static Pool *p = new Pool;
  return *p;
}

}  // namespace

void *allocate(std::size_t bytes) {
  if (bytes < kMappedFrom) return ::operator new(bytes);
  {
    auto &p = pool();
    std::lock_guard lock(p.mutex);
    for (auto it = p.blocks.begin(); it != p.blocks.end(); ++it) {
      if (it->second == bytes) {
        void *block = it->first;
        p.bytes -= bytes;
        p.blocks.erase(it);
        return block;
      }
    }
  }
  void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void deallocate(void *block, std::size_t bytes) noexcept {
  if (bytes < kMappedFrom) {
    ::operator delete(block);
    return;
  }
  {
    auto &p = pool();
    std::lock_guard lock(p.mutex);
    if (p.bytes + bytes <= kPoolBytes) {
      try {
        p.blocks.emplace_back(block, bytes);
        p.bytes += bytes;
        return;
      } catch (...) {
        // No room to note it: it goes back to the system.
      }
    }
  }
  munmap(block, bytes);
}

}  // namespace zp::platform::video_memory
