#include "video_gate.hpp"

#include <algorithm>
#include <utility>

namespace zp::test_peer {

namespace zm = models::zephane;

namespace {
// Late pieces of a group come within a few frames; more is only memory.
constexpr std::size_t kFinishedKept = 64;
}  // namespace

VideoGate::VideoGate(std::function<void()> ask, bool h264, std::function<Clock::time_point()> now)
    : ask_(std::move(ask)), h264_(h264), now_(std::move(now)) {}

bool VideoGate::piece(std::uint16_t chunk_id) {
  if (std::find(finished_.begin(), finished_.end(), chunk_id) != finished_.end()) return false;
  whole_since_piece_ = 0;
  open_.insert(chunk_id);
  return true;
}

void VideoGate::finish(std::uint16_t chunk_id) {
  open_.erase(chunk_id);
  finished_.push_back(chunk_id);
  if (finished_.size() > kFinishedKept) finished_.pop_front();
}

void VideoGate::abandon_open() {
  for (const std::uint16_t id : std::set<std::uint16_t>(open_)) finish(id);
}

void VideoGate::ask_if_due(bool now_anyway) {
  const auto t = now_();
  if (!now_anyway && last_ask_ && t - *last_ask_ < kAskInterval) return;
  last_ask_ = t;
  ++counters_.asked;
  if (ask_) ask_();
}

// Decoding stops until a key frame. A lost group (behind) is known only once
// later frames came, so a key frame asked for before may be what went: the
// host is asked again whenever that was.
void VideoGate::lose(const std::string &why, bool behind) {
  ++counters_.losses;
  if (counters_.first_loss.empty()) counters_.first_loss = why;
  numbers_.reset();
  if (!waiting_) {
    waiting_ = true;
    waiting_since_ = now_();
  }
  ask_if_due(behind);
}

bool VideoGate::frame(const std::vector<h264::Unit> &units, zm::FrameKind kind, std::uint64_t timestamp,
                      std::optional<std::uint16_t> chunk_id) {
  if (chunk_id) {
    finish(*chunk_id);
    // Groups sent before this one that are still open lost a piece.
    if (!open_.empty()) {
      const std::size_t n = open_.size();
      abandon_open();
      lose(std::to_string(n) + " chunked frame(s) lost before chunk " + std::to_string(*chunk_id), true);
    }
  } else if (++whole_since_piece_ == kWholeFramesAfterPieces && !open_.empty()) {
    const std::size_t n = open_.size();
    abandon_open();
    lose(std::to_string(n) + " chunked frame(s) lost, later frames came whole", true);
  }
  // A frame older than the newest one decoded was held up on the way; a
  // delta frame of an earlier group of pictures can even carry the frame
  // number expected now. (Time 0 says nothing.)
  if (timestamp > 0 && newest_ && timestamp < *newest_) {
    ++counters_.skipped;
    return false;
  }
  std::optional<h264::Slice> slice;
  if (h264_) {
    for (const auto &u : units) {
      if (auto sps = h264::parse_sps(u.bytes)) sps_ = sps;
    }
    slice = h264::first_slice(units, sps_);
  }
  // An H.264 key frame is an IDR (a frame of unknown kind counts by its
  // units); for another codec the frame's kind alone tells.
  const bool key = h264_ ? slice && slice->idr && kind != zm::FrameKind::Delta : kind == zm::FrameKind::Key;
  if (waiting_ && !key) {
    ++counters_.skipped;
    // The key frame that began the stream went before the join or was lost:
    // asked for at once rather than after the interval.
    ask_if_due(!last_ask_ || (waiting_since_ && *last_ask_ < *waiting_since_));
    return false;
  }
  // A frame that comes whole while a frame sent in pieces before it is open
  // either builds on that one or was held up before it (and the open
  // frame's number then shows the gap): it is not decoded either way.
  if (!key && !chunk_id && !open_.empty()) {
    ++counters_.skipped;
    return false;
  }
  const auto before = numbers_.last_ref();
  if (!key && slice && sps_ && !numbers_.next(*slice, sps_->log2_max_frame_num)) {
    lose("frame number " + std::to_string(slice->frame_num.value_or(0)) + " after " +
             std::to_string(before.value_or(0)),
         false);
    ++counters_.skipped;
    return false;
  }
  if (key) {
    if (slice && sps_) numbers_.next(*slice, sps_->log2_max_frame_num);
    // Groups still open when a whole key frame comes belong to frames
    // before it: decoding starts over without them.
    if (!chunk_id) abandon_open();
    whole_since_piece_ = 0;
    waiting_ = false;
    waiting_since_.reset();
  }
  if (timestamp > 0) newest_ = timestamp;
  return true;
}

}  // namespace zp::test_peer
