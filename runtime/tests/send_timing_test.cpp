#include "stream/send_timing.hpp"

#include <gtest/gtest.h>

namespace {

using zp::stream::SendTiming;

constexpr std::uint64_t kMs = 10'000;  // 100-ns units
constexpr std::uint64_t kBase = 5'000'000'000;

// A window closes with the first video frame captured its length after the
// window's first; the summary comes once and holds every frame sent in the
// window, and nothing of a time that is 0, in the future or on another
// clock (a minute or more before the send).
TEST(SendTiming, SumsUpEachWindowOfCaptureTimeOnce) {
  SendTiming timing(1000 * kMs);
  for (std::uint64_t i = 0; i < 100; ++i) {
    const std::uint64_t captured = kBase + i * 10 * kMs;
    timing.video_sent(captured, captured + (i + 1) * kMs / 10);  // 0.1 ms to 10 ms
    timing.video_sent(0, captured);
    timing.video_sent(captured + kMs, captured);
    timing.video_sent(kBase - 600'000 * kMs, captured);
    EXPECT_FALSE(timing.take_summary()) << "frame " << i;
  }
  const std::uint64_t closing = kBase + 1000 * kMs;
  timing.video_sent(closing, closing + 20 * kMs);
  EXPECT_EQ(timing.take_summary(),
            "Capture to send over 1.0 s: 101 video frames p50 5.1 ms, p95 9.6 ms, p99 10.0 ms, max 20.0 ms");
  EXPECT_FALSE(timing.take_summary());
  // The next window starts afresh; a reset forgets the window so far.
  timing.video_sent(closing + kMs, closing + 2 * kMs);
  timing.reset();
  timing.video_sent(closing + 2 * kMs, closing + 3 * kMs);
  timing.video_sent(closing + 1002 * kMs, closing + 1005 * kMs);
  EXPECT_EQ(timing.take_summary(),
            "Capture to send over 1.0 s: 2 video frames p50 1.0 ms, p95 3.0 ms, p99 3.0 ms, max 3.0 ms");
}

}  // namespace
