#include "base/mapped_memory.h"

#include <deque>
#include <mutex>
#include <new>
#include <utility>

namespace zp::platform::mapped_memory {
namespace {

using large_memory::kMappedFrom;

// What the pool may hold: a few 1080p frames.
constexpr std::size_t kPoolBytes = 48u << 20;
// Blocks are mapped in whole steps of this, so that frames of nearly the same
// size (encoded pictures, scaled copies) can take each other's freed block.
// Every rounded size is one the allocator maps.
constexpr std::size_t kStep = 64 * 1024;

std::size_t mapped_size(std::size_t bytes) { return (bytes + kStep - 1) / kStep * kStep; }
static_assert(kMappedFrom > kStep);

struct Pool {
  std::mutex mutex;
  std::deque<std::pair<void *, std::size_t>> blocks;  // freed, mapped; oldest first
  std::size_t bytes = 0;
  std::size_t in_use = 0;  // mapped blocks handed out and not yet freed
};

Pool &pool() {
  // Never destroyed: textures may go after static destructors have run.
  static Pool *p = new Pool;
  return *p;
}

}  // namespace

void *allocate(std::size_t bytes) {
  if (bytes < kMappedFrom) return large_memory::allocate(bytes);
  const std::size_t size = mapped_size(bytes);
  {
    auto &p = pool();
    std::lock_guard lock(p.mutex);
    for (auto it = p.blocks.rbegin(); it != p.blocks.rend(); ++it) {
      if (it->second == size) {
        void *block = it->first;
        p.bytes -= size;
        p.in_use += size;
        p.blocks.erase(std::next(it).base());
        return block;
      }
    }
  }
  void *block = large_memory::allocate(size);
  auto &p = pool();
  std::lock_guard lock(p.mutex);
  p.in_use += size;
  return block;
}

void deallocate(void *block, std::size_t bytes) noexcept {
  if (bytes < kMappedFrom) {
    large_memory::deallocate(block, bytes);
    return;
  }
  const std::size_t size = mapped_size(bytes);
  std::deque<std::pair<void *, std::size_t>> evicted;
  {
    auto &p = pool();
    std::lock_guard lock(p.mutex);
    p.in_use -= size;
    if (p.in_use == 0) {
      // Nothing in use any more (the last stream's textures and encoders are
      // gone): the pool goes too, as a driver frees a device's memory with
      // the device. Kept, it would be tens of megabytes of an idle host.
      evicted.swap(p.blocks);
      p.bytes = 0;
    } else if (size <= kPoolBytes) {
      // The oldest blocks make room: sizes in use change with the streams,
      // and a pool full of sizes nobody asks for any more would be memory
      // lost.
      try {
        while (p.bytes + size > kPoolBytes) {
          evicted.push_back(p.blocks.front());
          p.bytes -= p.blocks.front().second;
          p.blocks.pop_front();
        }
        p.blocks.emplace_back(block, size);
        p.bytes += size;
        block = nullptr;
      } catch (...) {
        // No room to note it: it goes back to the system.
      }
    }
  }
  for (auto &[old, old_size] : evicted) large_memory::deallocate(old, old_size);
  if (block != nullptr) large_memory::deallocate(block, size);
}

}  // namespace zp::platform::mapped_memory
