#pragma once
// One outbound stream of the host: its capture, the peers that joined it
// with their input permissions, the host's input filter, and the gate that
// every peer input passes before it is injected or handed to the host.
#include <array>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/zephane/logic.hpp"
#include "models/zephane/media.hpp"
#include "zp/result.hpp"
#include "zp/runtime/host_media.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/types/input_filter.hpp"
#include "zp/types/runtime_event.hpp"
#include "zp/types/stream_events.hpp"

namespace models::zephane {
struct InputEvent;
}

namespace zp::capture {
class Capture;
class HostState;
namespace host {
class SessionHost;
}  // namespace host
}  // namespace zp::capture

namespace zp::input {
class Injector;
class InjectionContext;
class InputRegion;
enum class IsolationState : std::uint8_t;
}  // namespace zp::input

namespace zp::stream {

// Room for a burst of joins, leaves and host-fed input while the C
// interface's event task catches up.
inline constexpr std::size_t kStreamEventCapacity = 1000;
// A stream loop is told to stop once; the room is for safety.
inline constexpr std::size_t kPeerControlCapacity = 10;

// Announced to peers as the value + 1.
enum class StreamKind : std::uint8_t { Desktop = 0, AppIsolated = 1, Byofb = 2 };

// Tells a member's stream loop that the stream is closing: it ends without
// announcing a leave.
struct StreamStopSignal {};

// What a stream is made from, as the accepted request gives it.
struct OutboundStreamConfig {
  StreamKind kind = StreamKind::Desktop;
  StreamId id = 0;
  std::shared_ptr<capture::Capture> capture;
  // Desktop and AppIsolated streams inject through it.
  std::weak_ptr<input::Injector> injector;
  // AppIsolated only: the processes whose windows are captured.
  std::set<std::uint32_t> process_ids;
  WidthHeightFps requested;
  std::uint32_t default_permissions = 0;
  float temporal_scale_factor = 1.0f;
  // Carried unchanged into the announcement.
  models::zephane::AudioConfig audio_config;
  // Where a successful capture start is announced.
  task::Sender<RuntimeEvent> runtime_events;
};

// What peers are told about a stream.
struct StreamDescription {
  models::zephane::OwnedVideoCodec codec;
  std::uint32_t profile_class = 1;
  std::uint32_t stream_type = 1;  // kind + 1
  std::uint32_t input_level = 0;
  float temporal_scale_factor = 1.0f;
  StreamId id = 0;
  models::zephane::AudioConfig audio_config;
  // The container the capture was started with; before a start, the
  // placeholder's value.
  models::zephane::VideoContainer video_container = models::zephane::VideoContainer::IsoBMFF;
};

// What the stream's loops did with its video frames, over all its peers.
struct StreamStatistics {
  std::uint64_t video_frames_sent = 0;
  // Frames that did not go: the peer's channel had no room for them, or
  // they came while the peer waited for a key frame after such a frame.
  std::uint64_t video_frames_dropped = 0;
  // Key frames asked of the encoder because frames were dropped.
  std::uint64_t key_frames_requested = 0;
};

struct MemberEntry {
  bool present = false;  // permissions set
  std::uint32_t permissions = 0;
  // Its stream loop's stop queue; empty for a member without a loop.
  task::Sender<StreamStopSignal> control;
  std::uint64_t token = 0;
};

class OutboundStream {
 public:
  explicit OutboundStream(OutboundStreamConfig config);
  // A stream without capture or injector; `host_fed` makes it Byofb.
  explicit OutboundStream(StreamId id, bool host_fed = false);
  ~OutboundStream();
  OutboundStream(const OutboundStream &) = delete;
  OutboundStream &operator=(const OutboundStream &) = delete;

  StreamId id() const { return id_; }
  // Unique within the process, never 0: tells this stream from a later one
  // under the same id.
  std::uint64_t serial() const { return serial_; }
  StreamKind kind() const;
  const std::shared_ptr<capture::Capture> &capture() const;

  // (present flag, permissions) of the peer; the flag is false without entry.
  std::pair<bool, std::uint32_t> peer_permissions(std::uint64_t peer_id) const;
  // A peer joins with the given permissions and no stream loop.
  void add_member(std::uint64_t peer_id, std::uint32_t permissions);
  // A peer joins without permissions; its stream loop stops through
  // `control`. A member of the same peer is replaced, and its loop, seeing
  // its queue closed, ends. Returns the member's token for leave().
  std::uint64_t join(std::uint64_t peer_id, task::Sender<StreamStopSignal> control);
  // Whether the peer's member is still the one `token` names.
  bool is_member(std::uint64_t peer_id, std::uint64_t token) const;
  // Removes the member that `token` names (a newer member of the peer stays)
  // and returns how many members remain.
  std::size_t leave(std::uint64_t peer_id, std::uint64_t token);
  std::vector<std::uint64_t> members() const;
  // Changes the permissions of a peer that has an entry; others stay absent.
  void set_peer_permissions(std::uint64_t peer_id, std::uint32_t permissions);
  std::uint32_t default_permissions() const;
  void set_default_permissions(std::uint32_t permissions);

  // The filter it replaces goes when its last holder lets go of it.
  void set_input_filter(std::shared_ptr<InputFilter> filter);
  std::shared_ptr<InputFilter> input_filter() const;
  // Asks the input filter, if any, whether a peer's input may be injected.
  // Called without the filter mutex held, so a filter may replace itself;
  // calls are serialised by a lock of their own.
  bool filter_allows(std::uint64_t peer_id, const RemoteInput &input, std::string_view text) const;

  // One peer's input: the permission gate, the host's filter, then the
  // injector (or, for host-fed streams, the host application).
  void handle_input(std::uint64_t peer_id, const models::zephane::InputEvent &input);
  // Keys peers hold down on this stream, in the order pressed.
  std::vector<std::uint32_t> pressed_keys() const;
  // Lets go of every key peers still hold down.
  void release_pressed_keys();

  // Builds the session for the mode, picks the encoder, stores the codec
  // description and the display, and starts the capture.
  Result<void> start_capture(const WidthHeightFps &mode);
  // Re-reads the capture display's geometry after a display change.
  void update_display();
  // Confines the cursor to the rectangles' bounding box (AppIsolated only;
  // an empty list releases it) and keeps them as the input region.
  void clip_cursor(std::span<const models::zephane::Rect> rects);
  StreamDescription describe() const;
  // The frame rate the peer asked for (0 when it named none).
  std::uint32_t requested_fps() const;

  StreamStatistics statistics() const;
  // The stream loops count here.
  void count_video_sent() { video_sent_.fetch_add(1, std::memory_order_relaxed); }
  void count_video_dropped() { video_dropped_.fetch_add(1, std::memory_order_relaxed); }
  void count_key_frame_request() { key_frames_requested_.fetch_add(1, std::memory_order_relaxed); }

  // The stream as the injector sees it.
  const input::InjectionContext &injection_context() const;
  input::IsolationState isolation_state() const;
  std::optional<std::set<std::uint32_t>> application_mask() const;
  input::InputRegion input_region() const;

  // The receiving end of the stream's events; there is one, taken once.
  std::optional<task::Receiver<OutboundStreamEvent>> take_event_receiver();
  // Where the stream's own code reports its events.
  task::Sender<OutboundStreamEvent> event_sender() const { return events_; }

  // Frames submitted by the host application feed this stream.
  bool host_fed() const { return host_fed_; }
  // A new session host over the stream's host state: what the engine pulls
  // the host's frames and audio through. start_capture makes one for each
  // start of a host-fed stream.
  std::shared_ptr<capture::host::SessionHost> session_host() const;
  // The state those session hosts share (the size start makes the host
  // texture in, the texture events).
  const std::shared_ptr<capture::HostState> &host_state() const { return host_; }
  // One host frame; releases `texture` in every case. Nothing when the stream
  // is not host-fed.
  std::optional<capture::HostTextureAnswer> submit_video(ID3D11Texture2D *texture);
  // Copies `count` interleaved samples (4 bytes each when `four_byte`, else
  // 16-bit) and hands them on; nothing when the stream is not host-fed. The
  // caller has checked that count x the sample size fits in memory.
  std::optional<capture::HostAudioAnswer> submit_audio(const void *samples, std::size_t count, bool four_byte,
                                                       std::uint32_t sample_rate, std::uint16_t channels);

  // Stops the capture and puts the display's mode back, releases the cursor
  // and the held keys, and stops every member's stream loop (without leave
  // events).
  void close();

 private:
  struct Impl;

  const StreamId id_;
  const std::uint64_t serial_;
  const bool host_fed_;
  std::unique_ptr<Impl> impl_;
  mutable std::shared_mutex members_mutex_;
  std::unordered_map<std::uint64_t, MemberEntry> members_;
  std::uint64_t next_token_ = 1;
  mutable std::mutex default_mutex_;
  std::uint32_t default_permissions_ = 0;
  mutable std::mutex filter_mutex_;
  std::shared_ptr<InputFilter> filter_;
  mutable std::mutex filter_call_mutex_;
  task::Sender<OutboundStreamEvent> events_;
  std::mutex receiver_mutex_;
  std::optional<task::Receiver<OutboundStreamEvent>> receiver_;
  // Shared with the session hosts the engine holds; it guards itself.
  std::shared_ptr<capture::HostState> host_;
  std::atomic<std::uint64_t> video_sent_{0};
  std::atomic<std::uint64_t> video_dropped_{0};
  std::atomic<std::uint64_t> key_frames_requested_{0};
};

}  // namespace zp::stream
