#include "memory_release.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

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
// delay has passed. Asks after it wait out the interval from it, and an ask
// after the interval waits only the delay.
TEST(MemoryRelease, OneReleaseForTheAsksOfItsDelayAndNoneSoonerThanTheInterval) {
  auto clock = std::make_shared<zp::task::ManualClock>();
  Releases releases;
  auto release = zp::MemoryRelease::create(clock, 2s, 60s, [&] { releases.add(); });

  release->request();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  release->request();
  release->request();
  clock->advance(1s);
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_EQ(releases.now(), 0);
  clock->advance(1s);
  ASSERT_TRUE(releases.wait_for(1));

  // Resting: an ask now is taken up once the interval has passed.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  release->request();
  clock->advance(58s - 1ns);
  EXPECT_EQ(releases.now(), 1);
  clock->advance(1ns);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(2s);
  ASSERT_TRUE(releases.wait_for(2));

  // No ask while resting: the task ends, and a later ask waits the delay.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(58s);
  clock->advance(100s);
  release->request();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(2s);
  ASSERT_TRUE(releases.wait_for(3));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(clock->requested(), (std::vector<zp::task::Clock::Duration>{2s, 58s, 2s, 58s, 2s, 58s}));
}

TEST(MemoryRelease, TheHostTurnsReleasesOffInItsEnvironment) {
  unsetenv("ZEPHANE_MALLOC_TRIM");
  EXPECT_TRUE(zp::host_allows_memory_release());
  setenv("ZEPHANE_MALLOC_TRIM", "1", 1);
  EXPECT_TRUE(zp::host_allows_memory_release());
  setenv("ZEPHANE_MALLOC_TRIM", "0", 1);
  EXPECT_FALSE(zp::host_allows_memory_release());
  unsetenv("ZEPHANE_MALLOC_TRIM");
}

}  // namespace
