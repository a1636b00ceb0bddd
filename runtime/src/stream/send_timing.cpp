/*
 * Collects capture-to-send delays per window of capture time and turns each full window into one
 * summary string, which waits until it is taken or a later window replaces it.
 */
#include "stream/send_timing.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "win/kernel32/time.h"

namespace zp::stream {

namespace {

// A sample held longer than this is one whose time is on another clock.
constexpr std::uint64_t kPlausible = 600'000'000;

// Nearest-rank percentile of a sorted, non-empty list: for 60 samples, q 0.99 gives rank
// ceil(59.4) = 60, the maximum.
double at(const std::vector<double> &sorted, double q) {
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

}  // namespace

void SendTiming::video_sent(std::uint64_t captured, std::uint64_t now) {
  // The order matters: the subtraction is unsigned and would wrap if `captured` were after `now`.
  if (captured == 0 || captured > now || now - captured > kPlausible) return;
  if (!window_start_) window_start_ = captured;
  video_ms_.push_back(static_cast<double>(now - captured) / 1e4);
  if (captured < *window_start_ + window_) return;
  std::sort(video_ms_.begin(), video_ms_.end());
  summary_ = fmt::format("Capture to send over {:.1f} s: {} video frames p50 {:.1f} ms, p95 {:.1f} ms, "
                         "p99 {:.1f} ms, max {:.1f} ms",
                         static_cast<double>(captured - *window_start_) / 1e7, video_ms_.size(), at(video_ms_, 0.5),
                         at(video_ms_, 0.95), at(video_ms_, 0.99), video_ms_.back());
  // Leaves `summary_` alone; the next accepted frame opens a new window.
  reset();
}

void SendTiming::reset() {
  window_start_.reset();
  video_ms_.clear();
}

std::optional<std::string> SendTiming::take_summary() { return std::exchange(summary_, std::nullopt); }

std::uint64_t counter_now_100ns() {
  LARGE_INTEGER counter{}, frequency{};
  // With 0 as `now`, video_sent ignores the frame.
  if (!QueryPerformanceCounter(&counter) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return 0;
  const auto c = static_cast<std::uint64_t>(counter.QuadPart), f = static_cast<std::uint64_t>(frequency.QuadPart);
  // Whole seconds and remainder are scaled apart, since c * 10'000'000 could overflow: c =
  // 7'500'000 at f = 3'000'000 gives 20'000'000 + 5'000'000.
  return c / f * 10'000'000 + c % f * 10'000'000 / f;
}

}  // namespace zp::stream
