// GCC 12 reports the variants that select() builds as maybe-uninitialized
// at -O2 and above (a known false positive of its variant storage); the
// pragma has to precede every include to reach the standard header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "stream/stream_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "capture/capture.hpp"
#include "eventual_channel.hpp"
#include "stream/send_timing.hpp"
#include "models/zephane/chunking.hpp"
#include "models/zephane/input.hpp"
#include "models/zephane/media.hpp"
#include "win/user32.h"
#include "zp/debug.hpp"
#include "zp/log.hpp"
#include "zp/runtime/stream_loops.hpp"
#include "zp/task/doorbell.hpp"
#include "zp/task/select.hpp"
#include "zp/text.hpp"

namespace zp::stream {

namespace {

constexpr char kStreamLoopTarget[] = "runtime::network::peer::logic_handler";
constexpr char kStreamTarget[] = "runtime::stream";
namespace wire = models::zephane;
using Channel = PeerMediaChannels::Channel;
using namespace boost::asio::experimental::awaitable_operators;

// A chunk part's bytes around its slice of the frame (header, tags, id,
// index, count and the slice's length), rounded up: what a chunked frame
// needs of the channel's room beyond the frame's own datagram.
constexpr std::size_t kPieceOverhead = 64;
// The frame interval when the peer named no frame rate.
constexpr std::uint32_t kFallbackFps = 60;
// Why a video frame was dropped, for the first drop of a run.
constexpr char kNoRoom[] = "the peer's video channel has no room for it";
constexpr char kRefused[] = "the peer's video channel refused it";

class EventualMediaChannels final : public PeerMediaChannels {
 public:
  EventualMediaChannels(std::shared_ptr<EventualChannel> video, std::shared_ptr<EventualChannel> audio,
                        std::shared_ptr<EventualChannel> input)
      : video_(std::move(video)), audio_(std::move(audio)), input_(std::move(input)) {}

  Result<void> send(Channel channel, std::span<const std::uint8_t> datagram) override {
    EventualChannel *target = channel == Channel::Video   ? video_.get()
                              : channel == Channel::Audio ? audio_.get()
                                                          : input_.get();
    if (target == nullptr) return Error(ErrorKind::Closed, "No such channel");
    auto sent = target->send_message(datagram);
    if (!sent) {
      return Error(sent.error().queue_full() ? ErrorKind::Failure : ErrorKind::Transport, debug_string(sent.error()));
    }
    return {};
  }

  std::optional<std::uint64_t> send_room(Channel channel) override {
    EventualChannel *target = pick(channel);
    return target != nullptr ? target->send_room() : std::nullopt;
  }

  void on_drained(Channel channel, std::weak_ptr<const std::function<void()>> wake) override {
    if (EventualChannel *target = pick(channel)) target->on_drained(std::move(wake));
  }

 private:
  EventualChannel *pick(Channel channel) const {
    return channel == Channel::Video ? video_.get() : channel == Channel::Audio ? audio_.get() : input_.get();
  }

  std::shared_ptr<EventualChannel> video_;
  std::shared_ptr<EventualChannel> audio_;
  std::shared_ptr<EventualChannel> input_;
};

// Audio frames and pointer updates a channel refused are dropped, as video
// frames are: the first of a run is logged with the channel's error, its end
// with how many were dropped. Neither waits for room: each is small, and the
// next follows soon.
class Refusals {
 public:
  // `one` names a sample ("an audio frame"), `many` the kind ("Audio frames").
  Refusals(const char *one, const char *many, const char *channel) : one_(one), many_(many), channel_(channel) {}

  void note(const Result<void> &sent, std::size_t bytes) {
    if (!sent) {
      if (dropped_++ == 0)
        ZP_LOG_WARN(kStreamLoopTarget,
                    "Dropped {} of {} bytes: the peer's {} channel refused it: {}; dropping until one goes", one_,
                    bytes, channel_, sent.error().display());
      return;
    }
    if (dropped_ != 0) ZP_LOG_INFO(kStreamLoopTarget, "{} resumed after {} dropped", many_, std::exchange(dropped_, 0));
  }

 private:
  const char *one_;
  const char *many_;
  const char *channel_;
  std::uint64_t dropped_ = 0;
};

// One item of whichever source the wait picked.
using CaptureRecv = task::BroadcastRecv<capture::CaptureEventPtr>;
using SystemRecv = task::BroadcastRecv<SystemEvent>;
using Item = std::variant<CaptureRecv, std::optional<StreamControl>, SystemRecv, std::optional<StreamStopSignal>>;

enum class Next { Continue, Exit, Stop };

class Loop {
 public:
  explicit Loop(StreamLoopArgs args) : a_(std::move(args)) {
    header_ = {wire::DATAGRAM_MAGIC, 0, a_.our_peer_id.value, a_.their_peer_id.value};
    if (!a_.clipboard) a_.clipboard = read_clipboard;
    if (!a_.clock) a_.clock = task::Clock::system();
  }

  boost::asio::awaitable<void> run() {
    drained_ = std::make_shared<task::Doorbell>(co_await boost::asio::this_coro::executor);
    // The bell is rung on the transport's threads, perhaps as the loop ends.
    drain_listener_ = std::make_shared<const std::function<void()>>(
        [bell = std::weak_ptr<task::Doorbell>(drained_)] {
          if (auto b = bell.lock()) b->ring();
        });
    a_.channels->on_drained(Channel::Video, drain_listener_);
    for (;;) {
      Item item = co_await next_item();
      Next next = Next::Continue;
      switch (item.index()) {
        case 0:
          next = co_await on_sample(std::get<0>(item));
          break;
        case 1:
          next = on_control(std::get<1>(item));
          break;
        case 2:
          on_system(std::get<2>(item));
          break;
        case 3:
          if (std::get<3>(item)) co_return;  // the stream is closing: no leave
          ZP_LOG_WARN(kStreamLoopTarget, "peer control mpsc died? stopping");
          next = Next::Exit;
          break;
      }
      if (next == Next::Exit) {
        co_await exit_sequence();
        co_return;
      }
      if (a_.after_item) a_.after_item();
    }
  }

 private:
  boost::asio::awaitable<Item> next_item() {
    if (a_.system_events) {
      auto s = co_await task::select(a_.samples, a_.controls, *a_.system_events, a_.peer_control);
      switch (s.index()) {
        case 0:
          co_return Item(std::in_place_index<0>, std::move(std::get<0>(s)));
        case 1:
          co_return Item(std::in_place_index<1>, std::move(std::get<1>(s)));
        case 2:
          co_return Item(std::in_place_index<2>, std::move(std::get<2>(s)));
        default:
          co_return Item(std::in_place_index<3>, std::move(std::get<3>(s)));
      }
    }
    auto s = co_await task::select(a_.samples, a_.controls, a_.peer_control);
    switch (s.index()) {
      case 0:
        co_return Item(std::in_place_index<0>, std::move(std::get<0>(s)));
      case 1:
        co_return Item(std::in_place_index<1>, std::move(std::get<1>(s)));
      default:
        co_return Item(std::in_place_index<3>, std::move(std::get<2>(s)));
    }
  }

  capture::Capture *capture() const { return a_.stream->capture().get(); }
  bool session_active() const {
    return capture() != nullptr && capture()->session_state() == capture::CaptureState::Active;
  }
  bool restart_if_active() {
    if (!session_active()) return false;
    capture()->restart_stream();
    return true;
  }

  boost::asio::awaitable<Next> on_sample(const CaptureRecv &recv) {
    if (std::holds_alternative<task::Lagged>(recv)) {
      skipped();
      co_return Next::Continue;
    }
    if (std::holds_alternative<task::Closed>(recv)) {
      ZP_LOG_WARN(kStreamLoopTarget, "RecvError::Closed");
      co_return Next::Exit;
    }
    if (paused_) co_return Next::Continue;
    // Held for the wait for room: the broadcast may drop its own reference.
    const capture::CaptureEventPtr held = std::get<capture::CaptureEventPtr>(recv);
    const auto &event = *held;
    const StreamId id = a_.stream->id();
    if (const auto *video = std::get_if<capture::VideoData>(&event.value)) {
      co_await send_video(*video, id);
    } else if (const auto *audio = std::get_if<capture::AudioData>(&event.value)) {
      wire::MediaDatagram d{header_, {wire::AudioFrame{audio->data, wire::AudioKind::Opus, id}}};
      if (encode(d, sample_buffer_)) {
        const auto sent = a_.channels->send(Channel::Audio, sample_buffer_);
        audio_refusals_.note(sent, sample_buffer_.size());
      }
    } else if (const auto *pointer = std::get_if<capture::PointerData>(&event.value)) {
      wire::MediaDatagram d{header_,
                            {wire::PointerFrame{pointer->shape, pointer->position.first, pointer->position.second,
                                                pointer->output_size, pointer->shape_size, pointer->visible,
                                                pointer->hot_spot, id}}};
      if (encode(d, sample_buffer_))
        pointer_refusals_.note(a_.channels->send(Channel::Video, sample_buffer_), sample_buffer_.size());
    }
    co_return Next::Continue;
  }

  template <class D>
  static bool encode(const D &datagram, jorvo::Buffer &out) {
    out.clear();
    return datagram.serialize_into(out).ok();
  }

  // A frame goes out only when the channel has room for all of it, and after
  // one that did not go (whole), the frames that build on it are not sent
  // either (the peer could only show them broken): the loop waits for the
  // next key frame and asks the encoder for one.
  boost::asio::awaitable<void> send_video(const capture::VideoData &video, StreamId id) {
    a_.stream->clip_cursor(video.masks);
    if (awaiting_key_ && !video.key_frame) {
      drop_frame(video, nullptr);
      co_return;
    }
    const wire::FrameKind kind = video.time == 0 ? wire::FrameKind::Unknown
                                 : video.key_frame ? wire::FrameKind::Key
                                                   : wire::FrameKind::Delta;
    wire::MediaDatagram d{header_,
                          {wire::VideoFrame{video.data, video.time, kind, id, video.content, video.masks}}};
    if (!encode(d, sample_buffer_)) co_return;
    if (wire::goes_whole(sample_buffer_.size())) {
      if (!co_await wait_for_room(sample_buffer_.size())) {
        drop_frame(video, kNoRoom);
      } else if (a_.channels->send(Channel::Video, sample_buffer_)) {
        frame_sent(video);
      } else {
        drop_frame(video, kRefused);
      }
      co_return;
    }
    const std::size_t pieces = (sample_buffer_.size() + wire::kPieceSize - 1) / wire::kPieceSize;
    if (pieces > wire::kMaxPieces) {
      // Count and index are single bytes: such a frame cannot be sent. The
      // peer needs a key frame to go on from.
      ZP_LOG_WARN(kStreamLoopTarget, "Dropped a video frame of {} bytes: it needs {} pieces, at most {} can be sent",
                  sample_buffer_.size(), pieces, wire::kMaxPieces);
      drop_frame(video, nullptr);
      co_return;
    }
    if (!co_await wait_for_room(sample_buffer_.size() + pieces * kPieceOverhead)) {
      drop_frame(video, kNoRoom);
      co_return;
    }
    const std::uint16_t chunk_id = ++chunk_id_;
    auto datagrams = wire::video_chunk_datagrams(header_, chunk_id, sample_buffer_);
    if (!datagrams.ok()) co_return;  // ruled out above
    bool whole = true;
    for (const auto &piece : *datagrams) {
      if (!encode(piece, chunk_buffer_)) {
        whole = false;
        continue;
      }
      if (auto sent = a_.channels->send(Channel::Video, chunk_buffer_); !sent) {
        whole = false;
        ZP_LOG_WARN(kStreamLoopTarget, "Failed to send video data {}", sent.error().display());
      }
    }
    // A frame missing a piece is one the peer cannot put together.
    if (whole) {
      frame_sent(video);
    } else {
      drop_frame(video, kRefused);
    }
  }

  // Whether the channel has room for `bytes` now or gains it within one
  // frame interval. Woken by the channel's drain; a channel that cannot
  // tell its room takes the frame at once.
  boost::asio::awaitable<bool> wait_for_room(std::size_t bytes) {
    auto fits = [&] {
      const auto room = a_.channels->send_room(Channel::Video);
      return !room || *room >= bytes;
    };
    if (fits()) co_return true;
    const std::uint32_t fps = a_.stream->requested_fps() != 0 ? a_.stream->requested_fps() : kFallbackFps;
    const task::Clock::Duration interval =
        std::chrono::duration_cast<task::Clock::Duration>(std::chrono::seconds(1)) / fps;
    const auto start = a_.clock->now();
    for (;;) {
      // A wall clock set back counts as no time passed; one set forward
      // ends the wait early, which costs only this frame.
      const auto passed = std::max(std::chrono::duration_cast<task::Clock::Duration>(a_.clock->now() - start),
                                   task::Clock::Duration::zero());
      if (passed >= interval) co_return fits();
      co_await (drained_->wait() || a_.clock->sleep(interval - passed));
      if (fits()) co_return true;
    }
  }

  void frame_sent(const capture::VideoData &video) {
    a_.stream->count_video_sent();
    // A diagnostic line every 2 s of every stream: at DEBUG, and measured
    // only while someone reads it.
    if (log::enabled(log::Level::Debug)) {
      timing_.video_sent(video.time, counter_now_100ns());
      if (auto summary = timing_.take_summary()) ZP_LOG_DEBUG(kStreamTarget, "{}", *summary);
    } else {
      timing_.reset();
    }
    if (awaiting_key_) {
      awaiting_key_ = false;
      ZP_LOG_INFO(kStreamLoopTarget, "Video resumed with a key frame after {} dropped frames", dropped_in_run_);
    }
  }

  // The capture's queue skipped events the loop was too slow for (while a
  // frame waited for room, say); the loop goes on silently. A video frame
  // among them would leave the frames after it without their reference, so
  // they wait for a key frame, as after a drop, and one is asked for.
  void skipped() {
    if (awaiting_key_) return;
    awaiting_key_ = true;
    dropped_in_run_ = 0;
    if (restart_if_active()) a_.stream->count_key_frame_request();
  }

  // The first drop of a run is reported with `why` (null from a caller that
  // logged its own reason).
  void drop_frame(const capture::VideoData &video, const char *why) {
    a_.stream->count_video_dropped();
    const bool starts_run = !awaiting_key_;
    if (starts_run) {
      awaiting_key_ = true;
      dropped_in_run_ = 0;
      if (why != nullptr)
        ZP_LOG_WARN(kStreamLoopTarget, "Dropped a video frame of {} bytes: {}; dropping until the next key frame",
                    video.data.size(), why);
    }
    ++dropped_in_run_;
    // A key frame is asked for when the run starts, and again when the one
    // that should have ended it could not go either.
    if ((starts_run || video.key_frame) && restart_if_active()) a_.stream->count_key_frame_request();
  }

  Next on_control(const std::optional<StreamControl> &control) {
    if (!control) {
      ZP_LOG_WARN(kStreamLoopTarget, "stream control mpsc died? stopping");
      return Next::Exit;
    }
    return std::visit(
        [&](const auto &c) {
          using T = std::decay_t<decltype(c)>;
          (void)c;
          if constexpr (std::is_same_v<T, StreamControl::Leave>) {
            return Next::Exit;
          } else if constexpr (std::is_same_v<T, StreamControl::Pause>) {
            paused_ = true;
          } else if constexpr (std::is_same_v<T, StreamControl::Unpause>) {
            restart_if_active();
            paused_ = false;
          } else if constexpr (std::is_same_v<T, StreamControl::ForceSegment>) {
            restart_if_active();
          } else if constexpr (std::is_same_v<T, StreamControl::BitrateChange>) {
            if (capture() != nullptr) capture()->update_bitrate(c.bitrate);
          }
          return Next::Continue;
        },
        control->value);
  }

  void on_system(const SystemRecv &recv) {
    if (const auto *lag = std::get_if<task::Lagged>(&recv)) {
      ZP_LOG_WARN(kStreamLoopTarget, "Error receiving from system event channel: Lagged({})", lag->missed);
      return;
    }
    if (std::holds_alternative<task::Closed>(recv)) {
      // Closed for good: watching it any further would only spin.
      ZP_LOG_WARN(kStreamLoopTarget, "Error receiving from system event channel: Closed");
      a_.system_events.reset();
      return;
    }
    if (std::get<SystemEvent>(recv) == SystemEvent::DisplayChanged) {
      restart_capture();
    } else {
      send_clipboard();
    }
  }

  void restart_capture() {
    a_.stream->update_display();
    auto *c = capture();
    if (c == nullptr) return;
    (void)c->stop();
    WidthHeightFps mode{1920, 1080, 60, std::nullopt};
    if (auto current = c->current_display_mode(); current) {
      mode = {current->width, current->height, current->refresh_rate, std::nullopt};
    } else {
      ZP_LOG_WARN(kStreamLoopTarget, "Stream restarted; couldn't get current display w/h/fps so using fallback {}",
                  current.error().display());
    }
    if (auto started = a_.stream->start_capture(mode); !started) {
      ZP_LOG_WARN(kStreamTarget, "start failed when restarting stream: {}", started.error().display());
    }
  }

  void send_clipboard() {
    // Only to a member allowed to hold the host's clipboard.
    const auto [present, bits] = a_.stream->peer_permissions(a_.their_peer_id.value);
    if (!present || (bits & wire::InputPermission::CLIPBOARD) == 0) return;
    auto text = a_.clipboard();
    if (!text) return;
    wire::InputDatagram d{header_, a_.stream->id(), {wire::SetClipboardText{*text}}};
    jorvo::Buffer out;
    if (auto written = d.serialize_into(out); !written.ok()) {
      ZP_LOG_WARN(kStreamLoopTarget, "Failed to encode clipboard text: {}", jorvo::to_string(written.error()));
      return;
    }
    if (auto sent = a_.channels->send(Channel::Input, out); !sent) {
      ZP_LOG_WARN(kStreamLoopTarget, "Failed to send clipboard text: {}", sent.error().display());
    }
  }

  boost::asio::awaitable<void> exit_sequence() {
    auto &stream = *a_.stream;
    const std::uint64_t peer = a_.their_peer_id.value;
    // A member replaced by a newer join of the same peer leaves nothing:
    // the peer is still there, on its new loop.
    if (!stream.is_member(peer, a_.member_token)) co_return;
    auto events = stream.event_sender();
    if (auto failed = co_await events.send(OutboundStreamEvent{OutboundStreamEvent::Leave{a_.their_peer_id}})) {
      ZP_LOG_WARN(kStreamLoopTarget, "unable to send stream event peer leave: Closed");
      co_return;
    }
    if (stream.leave(peer, a_.member_token) > 0) co_return;
    // Keys held by peers must not stay down once nobody streams.
    stream.release_pressed_keys();
    if (auto failed = co_await events.send(OutboundStreamEvent{OutboundStreamEvent::Close{}})) {
      ZP_LOG_WARN(kStreamLoopTarget, "unable to send stream event close: Closed");
      co_return;
    }
    if (auto failed = co_await a_.runtime_events.send(RuntimeEvent::stream_end(stream.id(), stream.serial()))) {
      ZP_LOG_WARN(kStreamLoopTarget, "Failed to send StreamEnd to runtime: {}", debug_string(*failed));
    }
  }

  StreamLoopArgs a_;
  wire::DatagramHeader header_;
  bool paused_ = false;
  std::uint16_t chunk_id_ = 0;
  // A video frame was dropped; the ones after it wait for a key frame.
  bool awaiting_key_ = false;
  std::uint64_t dropped_in_run_ = 0;
  Refusals audio_refusals_{"an audio frame", "Audio frames", "audio"};
  Refusals pointer_refusals_{"a pointer update", "Pointer updates", "video"};
  SendTiming timing_;
  // Rung when the video channel's send buffer drained.
  std::shared_ptr<task::Doorbell> drained_;
  std::shared_ptr<const std::function<void()>> drain_listener_;
  jorvo::Buffer sample_buffer_;
  jorvo::Buffer chunk_buffer_;
};

}  // namespace

std::shared_ptr<PeerMediaChannels> eventual_media_channels(std::shared_ptr<EventualChannel> video,
                                                           std::shared_ptr<EventualChannel> audio,
                                                           std::shared_ptr<EventualChannel> input) {
  return std::make_shared<EventualMediaChannels>(std::move(video), std::move(audio), std::move(input));
}

std::optional<std::string> read_clipboard() {
  if (!OpenClipboard(nullptr)) {
    ZP_LOG_WARN(kStreamLoopTarget, "Failed to open default clipboard");
    return std::nullopt;
  }
  struct CloseAtEnd {
    ~CloseAtEnd() { CloseClipboard(); }
  } close;
  HANDLE data = GetClipboardData(CF_TEXT);
  if (data == nullptr) {
    ZP_LOG_WARN(kStreamLoopTarget, "Failed to GetClipboardData");
    return std::nullopt;
  }
  const auto *bytes = static_cast<const char *>(GlobalLock(data));
  if (bytes == nullptr) {
    ZP_LOG_WARN(kStreamLoopTarget, "Failed to acquire clipboard data lock");
    return std::nullopt;
  }
  // The terminating NUL is within the block; never read past it.
  const std::size_t size = GlobalSize(data);
  std::string text(bytes, strnlen(bytes, size));
  GlobalUnlock(data);
  if (auto bad = text::utf8_error(text)) {
    ZP_LOG_WARN(kStreamLoopTarget, "Clipboard contained invalid UTF-8: {}", *bad);
    return std::nullopt;
  }
  return text;
}

namespace {

struct LiveLoops {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
};

// Never destroyed: a loop may still end while the process exits.
LiveLoops &live_loops() {
  static LiveLoops &live = *new LiveLoops;
  return live;
}

// Counts one loop from its creation until its frame, with all it holds, is
// gone.
class LoopCount {
 public:
  LoopCount() {
    std::lock_guard lock(live_loops().mutex);
    ++live_loops().count;
  }
  LoopCount(LoopCount &&other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  LoopCount(const LoopCount &) = delete;
  LoopCount &operator=(const LoopCount &) = delete;
  LoopCount &operator=(LoopCount &&) = delete;
  ~LoopCount() {
    if (!counted_) return;
    LiveLoops &live = live_loops();
    std::lock_guard lock(live.mutex);
    if (--live.count == 0) live.ended.notify_all();
  }

 private:
  bool counted_ = true;
};

// The count is a parameter: a coroutine's parameters go after its locals,
// so it ends after the loop and what it held.
boost::asio::awaitable<void> counted_loop(LoopCount, StreamLoopArgs args) {
  Loop loop(std::move(args));
  co_await loop.run();
}

}  // namespace

boost::asio::awaitable<void> stream_loop(StreamLoopArgs args) { return counted_loop(LoopCount{}, std::move(args)); }

bool wait_for_stream_loops(std::chrono::milliseconds limit) {
  LiveLoops &live = live_loops();
  std::unique_lock lock(live.mutex);
  return live.ended.wait_for(lock, limit, [&] { return live.count == 0; });
}

}  // namespace zp::stream
