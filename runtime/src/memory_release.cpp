#include "memory_release.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "zp/task/spawn.hpp"

namespace zp {

void release_free_memory() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

bool host_allows_memory_release() noexcept {
  const char *value = std::getenv("ZEPHANE_MALLOC_TRIM");
  return value == nullptr || std::strcmp(value, "0") != 0;
}

std::shared_ptr<MemoryRelease> MemoryRelease::create(std::shared_ptr<task::Clock> clock,
                                                     task::Clock::Duration delay, task::Clock::Duration interval,
                                                     std::function<void()> release) {
  return std::shared_ptr<MemoryRelease>(new MemoryRelease(std::move(clock), delay, interval, std::move(release)));
}

void MemoryRelease::request() noexcept {
  asked_ = true;
  if (running_.exchange(true)) return;  // the running task covers this ask
  // Waits its delay, releases, rests out the interval, and goes round again
  // only if something asked meanwhile. It holds no reference while it sleeps.
  auto run = [](std::weak_ptr<MemoryRelease> weak, std::shared_ptr<task::Clock> clock,
                task::Clock::Duration delay, task::Clock::Duration rest) -> boost::asio::awaitable<void> {
    try {
      for (;;) {
        co_await clock->sleep(delay);
        std::function<void()> release;
        if (auto self = weak.lock()) {
          // Cleared first: what is freed while the release runs asks again.
          self->asked_ = false;
          release = self->release_;
        } else {
          co_return;
        }
        co_await task::spawn_blocking(std::move(release));
        co_await clock->sleep(rest);
        auto self = weak.lock();
        if (!self) co_return;
        self->running_ = false;
        // An ask that came while resting found the task running: take it up.
        if (!self->asked_ || self->running_.exchange(true)) co_return;
      }
    } catch (...) {
      if (auto self = weak.lock()) self->running_ = false;
      throw;
    }
  };
  const auto rest = interval_ > delay_ ? interval_ - delay_ : task::Clock::Duration::zero();
  bool started = false;
  try {
    started = task::spawn(run(weak_from_this(), clock_, delay_, rest), "memory_release");
  } catch (...) {  // no memory for the task: the next ask tries again
  }
  if (!started) running_ = false;
}

}  // namespace zp
