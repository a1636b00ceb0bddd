#pragma once
// CBitrateScaler: when fewer frames reach an encoder than its frame rate
// promises, raises the bitrate it is given in proportion to the frame
// indexes missing from the last two seconds (at most 2.5 times, never above
// 50,000,000). Used on the encoder's processing thread only.
#include <optional>
#include <vector>

#include "win/types.h"

namespace DesktopCapture {

class CBitrateScaler {
 public:
  // Sizes the two-second window for the frame rate; forgets the bitrate.
  void Reset(UINT numerator, UINT denominator);
  // Records the frame index; once per second of frames writes the bitrate
  // to use and answers true. False without a configured bitrate, and for a
  // frame rate too low to fill a window (below 0.5 frames per second).
  bool Update(LONG frame_index, UINT *bitrate);

  void SetConfiguredBitrate(UINT bitrate) { configured_ = bitrate; }
  std::optional<UINT> ConfiguredBitrate() const { return configured_; }

  UINT enabled = 0;  // the encoder's own flag: scaling is on

 private:
  UINT numerator_ = 0;
  UINT denominator_ = 1;
  std::optional<UINT> configured_;
  std::vector<LONG> ring_;
  std::size_t write_ = 0;
  std::size_t filled_ = 0;
  LONG interval_ = 0;
  LONG next_update_ = 0;
};

}  // namespace DesktopCapture
