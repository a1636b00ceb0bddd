#include "memory_release.hpp"

#include <malloc.h>

#include <utility>

#include "zp/task/spawn.hpp"

namespace zp {

void release_free_memory() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

std::shared_ptr<MemoryRelease> MemoryRelease::create(std::shared_ptr<task::Clock> clock,
                                                     task::Clock::Duration delay, std::function<void()> release) {
  return std::shared_ptr<MemoryRelease>(new MemoryRelease(std::move(clock), delay, std::move(release)));
}

void MemoryRelease::request() noexcept {
  if (pending_.exchange(true)) return;  // the pending release covers this ask
  auto run = [](std::weak_ptr<MemoryRelease> weak, std::shared_ptr<task::Clock> clock,
                task::Clock::Duration delay) -> boost::asio::awaitable<void> {
    try {
      co_await clock->sleep(delay);
    } catch (...) {
      if (auto self = weak.lock()) self->pending_ = false;
      throw;
    }
    auto self = weak.lock();
    if (!self) co_return;
    // Cleared first: what is freed while the release runs asks for the next.
    self->pending_ = false;
    co_await task::spawn_blocking([release = self->release_] { release(); });
  };
  bool started = false;
  try {
    started = task::spawn(run(weak_from_this(), clock_, delay_), "memory_release");
  } catch (...) {  // no memory for the task: the next ask tries again
  }
  if (!started) pending_ = false;
}

}  // namespace zp
