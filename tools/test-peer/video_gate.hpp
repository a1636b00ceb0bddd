#pragma once
// Which video frames the test peer's decoder may take, as a viewer decides
// it on the host's video channel (unreliable and unordered): a frame sent in
// pieces that never completes, a gap in the H.264 frame numbers or a frame
// that comes after a newer one is a loss, and then nothing but a key frame
// goes to the decoder, which would otherwise conceal the loss without a word
// and show wrong pictures until the next key frame. The host is asked for
// one at once (ForceSegmentRequest) and again while frames keep coming
// without one.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "h264_units.hpp"
#include "models/zephane/media.hpp"

namespace zp::test_peer {

class VideoGate {
 public:
  using Clock = std::chrono::steady_clock;
  // The host sends a frame's pieces back to back before the next frame:
  // once this many whole frames came after the last piece, an open group is
  // lost (more than one, as the channel is unordered).
  static constexpr int kWholeFramesAfterPieces = 3;
  // Asking for a key frame sooner than this again only adds to the load.
  static constexpr std::chrono::milliseconds kAskInterval{500};

  struct Counters {
    std::uint64_t losses = 0;    // chunked frames lost, gaps, late frames
    std::uint64_t skipped = 0;   // frames not decoded while waiting for a key frame
    std::uint64_t asked = 0;     // key frames asked for
    std::string first_loss;      // what the first loss was
  };

  // `ask` sends the host a key frame request; `h264` says whether frame
  // numbers can be read (the announced codec).
  VideoGate(std::function<void()> ask, bool h264, std::function<Clock::time_point()> now = Clock::now);

  // A piece of chunk group `chunk_id` came. False: the group was finished
  // or given up already, and the piece is to be dropped.
  bool piece(std::uint16_t chunk_id);

  // A whole frame's units: rejoined from group `chunk_id`, or (nullopt) it
  // came whole. True: it goes to the decoder.
  bool frame(const std::vector<h264::Unit> &units, models::zephane::FrameKind kind, std::uint64_t timestamp,
             std::optional<std::uint16_t> chunk_id);

  const Counters &counters() const { return counters_; }

 private:
  void lose(const std::string &why, bool behind);
  void ask_if_due(bool now_anyway);
  void abandon_open();
  void finish(std::uint16_t chunk_id);

  std::function<void()> ask_;
  bool h264_;
  std::function<Clock::time_point()> now_;
  std::set<std::uint16_t> open_;
  std::deque<std::uint16_t> finished_;  // recent groups done with, to drop their late pieces
  int whole_since_piece_ = 0;
  bool waiting_ = true;  // for a key frame
  std::optional<Clock::time_point> waiting_since_, last_ask_;
  std::optional<std::uint64_t> newest_;
  std::optional<h264::Sps> sps_;
  h264::FrameNumbers numbers_;
  Counters counters_;
};

}  // namespace zp::test_peer
