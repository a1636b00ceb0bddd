#include "memory_release.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

struct Releases {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  // The limit is only a safety net.
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return count >= n; });
  }
  int now() {
    std::lock_guard lock(mutex);
    return count;
  }
};

// Asks while a release is pending are folded into it; it runs once the
// delay has passed, and an ask after it starts the next.
TEST(MemoryRelease, AsksWithinTheDelayMakeOneReleaseAfterIt) {
  auto clock = std::make_shared<zp::task::ManualClock>();
  Releases releases;
  auto release = zp::MemoryRelease::create(clock, 2s, [&] { releases.add(); });

  release->request();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  release->request();
  release->request();
  clock->advance(1s);
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_EQ(releases.now(), 0);
  clock->advance(1s);
  ASSERT_TRUE(releases.wait_for(1));

  release->request();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(clock->requested().size(), 2u);
  clock->advance(2s);
  ASSERT_TRUE(releases.wait_for(2));
  EXPECT_EQ(releases.now(), 2);
}

}  // namespace
