/*
 * Keeps the indexes of recent frames in a ring and, once per second's worth of indexes, scales the
 * configured bitrate by the window length over the number of indexes found in that window. Reset
 * sizes the ring and drops the bitrate, so SetConfiguredBitrate has to follow it before Update can
 * answer true. Gaps in the indexes, not clock time, are what count as missing frames.
 */
#include "DesktopCapture/BitrateScaler.h"

#include <algorithm>

#include "win/mf/mfapi.h"

namespace DesktopCapture {
namespace {

constexpr double kMaxFactor = 2.5;
constexpr UINT kMaxBitrate = 50000000;

}  // namespace

void CBitrateScaler::Reset(UINT numerator, UINT denominator) {
  numerator_ = numerator;
  denominator_ = denominator;
  configured_.reset();
  const LONGLONG scale = static_cast<LONGLONG>(denominator) * 1000;
  // At 30000/1001 this rounds down to 59 slots, and interval_ below to 29.
  const LONGLONG window = scale > 0 ? MFllMulDiv(2000, numerator, scale, 0) : 0;
  ring_.assign(static_cast<std::size_t>(std::max<LONGLONG>(window, 0)), 0);
  write_ = 0;
  filled_ = 0;
  interval_ = next_update_ = scale > 0 ? static_cast<LONG>(MFllMulDiv(1000, numerator, scale, 0)) : 0;
}

bool CBitrateScaler::Update(LONG t, UINT *bitrate) {
  const std::size_t window = ring_.size();
  // No window (a frame rate below 0.5 per second) or no bitrate to scale.
  if (window == 0 || !configured_) return false;
  ring_[write_] = t;
  write_ = (write_ + 1) % window;
  if (filled_ < window) ++filled_;
  if (static_cast<LONG>(static_cast<ULONG>(t) - static_cast<ULONG>(next_update_)) < 0) return false;

  const LONG oldest = static_cast<LONG>(static_cast<ULONG>(t) - static_cast<ULONG>(window));
  std::size_t count = 0;
  for (std::size_t i = 0, at = write_; i < filled_; ++i) {
    at = (at + window - 1) % window;
    if (!(ring_[at] > oldest)) break;
    ++count;
  }
  // With 40 of the last 60 indexes present the factor is 60 / 40 = 1.5, so 4,000,000 becomes
  // 6,000,000.
  const double factor =
      count > 0 ? std::min(static_cast<double>(window) / static_cast<double>(count), kMaxFactor) : kMaxFactor;
  const double scaled = static_cast<double>(*configured_) * factor;
  *bitrate = scaled > kMaxBitrate ? kMaxBitrate : static_cast<UINT>(scaled);
  next_update_ = static_cast<LONG>(static_cast<ULONG>(t) + static_cast<ULONG>(interval_));
  return true;
}

}  // namespace DesktopCapture
