/*
 * Runs one outbound stream: its members and their permissions, the path of remote input, the
 * capture start and the shutdown. Input passes the permission check, then the optional filter,
 * then the held-key list, and ends either in the event queue of a host-fed stream or in the
 * injector. The injector looks back at the stream through a context object for its mask, windows
 * and region. Each group of state has its own mutex, as calls may come from several threads.
 * start_capture must have recorded a display before input can be injected, and close undoes what
 * the stream did to the desktop before it tells the members to stop.
 */
#include "zp/runtime/outbound_stream.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "capture/capture.hpp"
#include "capture/host_media.hpp"
#include "input/display.hpp"
#include "input/injection_context.hpp"
#include "input/injector.hpp"
#include "models/zephane/input.hpp"
#include "win/user32.h"
#include "zp/debug.hpp"
#include "zp/log.hpp"
#include "zp/task/executor.hpp"
#include "zp/task/spawn.hpp"

namespace zp::stream {

namespace {

constexpr char kOutboundStreamTarget[] = "runtime::stream";
namespace wire = models::zephane;
using Permission = wire::InputPermission;

struct EventQueue {
  task::Sender<OutboundStreamEvent> sender;
  task::Receiver<OutboundStreamEvent> receiver;
};
EventQueue make_event_queue() {
  auto [tx, rx] = task::bounded<OutboundStreamEvent>(kStreamEventCapacity);
  return {std::move(tx), std::move(rx)};
}

// Whether a member with these permissions may send this input.
bool admitted(bool present, std::uint32_t bits, const wire::InputEvent &input) {
  // The order of the branches is the rule: the first two kinds pass even for a peer that is not
  // present, unknown input fails for everyone, and only then do presence and the permission bits
  // count. A report for pad slot 2 needs bit 1 << 2 = 4; slots from 4 up are refused before the
  // shift.
  return std::visit(
      [&](const auto &event) {
        using T = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<T, wire::LogicalInput> || std::is_same_v<T, wire::ViewportResize>) {
          return true;
        } else if constexpr (std::is_same_v<T, jorvo::Unknown>) {
          return false;
        } else if (!present) {
          return false;
        } else if constexpr (std::is_same_v<T, wire::GamepadReport>) {
          // Each pad slot is a permission of its own.
          return event.slot < 4 && (bits & (1u << event.slot)) != 0;
        } else if constexpr (std::is_same_v<T, wire::GamepadRumble>) {
          return true;
        } else if constexpr (std::is_same_v<T, wire::KeyboardInput>) {
          return (bits & Permission::KEYBOARD) != 0;
        } else if constexpr (std::is_same_v<T, wire::SetClipboardText>) {
          return (bits & Permission::CLIPBOARD) != 0;
        } else {
          // Mouse, touch and pen.
          return (bits & Permission::MOUSE) != 0;
        }
      },
      input.value);
}

// Used when the runtime queue was full at the start of capture: it waits for room, which
// start_capture itself cannot do.
boost::asio::awaitable<void> post_stream_start(task::Sender<RuntimeEvent> events, StreamId id) {
  if (auto failed = co_await events.send(RuntimeEvent::stream_start(id))) {
    ZP_LOG_WARN(kOutboundStreamTarget, "Failed to surface StreamStart to runtime events: {}", debug_string(*failed));
  }
}

// Owns its copies of the senders, so it needs neither the stream nor the members lock while it
// waits. A failed send is ignored and the next member still gets its signal.
boost::asio::awaitable<void> stop_members(std::vector<task::Sender<StreamStopSignal>> controls) {
  for (auto &control : controls) (void)co_await control.send(StreamStopSignal{});
}

}  // namespace

// The stream as the injector sees it; lives inside the stream.
class StreamContext final : public input::InjectionContext {
 public:
  // Only stores the reference, which matters because it is built while the stream's own
  // constructor is still running. The stream owns this object, so the reference stays valid for as
  // long as the context exists.
  explicit StreamContext(const OutboundStream &stream) : stream_(stream) {}
  input::IsolationState isolation_state() const override { return stream_.isolation_state(); }
  std::optional<std::set<std::uint32_t>> application_mask() const override { return stream_.application_mask(); }
  Result<std::vector<HWND>> application_windows() const override {
    const auto &capture = stream_.capture();
    if (!capture) return Error(ErrorKind::NotFound, "The stream has no capture");
    return capture->application_windows();
  }
  input::InputRegion input_region() const override { return stream_.input_region(); }

 private:
  const OutboundStream &stream_;
};

// The config has no lock because it is not changed after construction. Everything that changes
// later sits behind the mutex declared above it.
struct OutboundStream::Impl {
  Impl(const OutboundStream &stream, OutboundStreamConfig c) : config(std::move(c)), context(stream) {
    if (config.kind == StreamKind::AppIsolated) mask = config.process_ids;
  }

  OutboundStreamConfig config;
  StreamContext context;

  mutable std::shared_mutex keys_mutex;
  std::vector<std::uint32_t> pressed_keys;
  mutable std::shared_mutex display_mutex;
  std::optional<input::DisplayInfo> display;
  mutable std::shared_mutex region_mutex;
  input::InputRegion region = input::InputRegion::rects({});
  bool cursor_confined = false;  // under region_mutex
  mutable std::mutex mask_mutex;
  // No mask and an empty mask differ: without one the stream does not isolate, with an empty one
  // it isolates but no process is named.
  std::optional<std::set<std::uint32_t>> mask;
  mutable std::mutex codec_mutex;
  std::optional<capture::EncoderCandidate> codec;
  wire::VideoContainer container = wire::VideoContainer::Raw;  // with codec
};

namespace {
OutboundStreamConfig bare_config(StreamId id, bool host_fed) {
  OutboundStreamConfig c;
  c.id = id;
  c.kind = host_fed ? StreamKind::Byofb : StreamKind::Desktop;
  return c;
}
}  // namespace

namespace {
// Starts at 1 because a StreamEnd event with serial 0 skips the comparison with the registered
// stream. The serial tells apart two streams that used the same id one after the other.
std::atomic<std::uint64_t> g_next_serial{1};
}  // namespace

// The members copy what they need from the config before the body moves it into Impl. Building
// Impl any earlier would leave them reading a moved-from config.
OutboundStream::OutboundStream(OutboundStreamConfig config)
    : id_(config.id),
      serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)),
      host_fed_(config.kind == StreamKind::Byofb),
      default_permissions_(config.default_permissions),
      host_(std::make_shared<capture::HostState>()) {
  impl_ = std::make_unique<Impl>(*this, std::move(config));
  auto queue = make_event_queue();
  events_ = std::move(queue.sender);
  receiver_.emplace(std::move(queue.receiver));
}

OutboundStream::OutboundStream(StreamId id, bool host_fed) : OutboundStream(bare_config(id, host_fed)) {}

// Defined here because Impl is complete only in this file, and destroying it needs the full type.
OutboundStream::~OutboundStream() = default;

StreamKind OutboundStream::kind() const { return impl_->config.kind; }

std::uint32_t OutboundStream::requested_fps() const { return impl_->config.requested.fps; }

// The three counters are read one by one without a lock, so they may come from slightly different
// moments.
StreamStatistics OutboundStream::statistics() const {
  return {video_sent_.load(std::memory_order_relaxed), video_dropped_.load(std::memory_order_relaxed),
          key_frames_requested_.load(std::memory_order_relaxed)};
}

const std::shared_ptr<capture::Capture> &OutboundStream::capture() const { return impl_->config.capture; }

// The first caller gets the receiver, later ones get nothing. The exchange is needed because an
// optional that was only moved from would still count as filled.
std::optional<task::Receiver<OutboundStreamEvent>> OutboundStream::take_event_receiver() {
  std::lock_guard lock(receiver_mutex_);
  return std::exchange(receiver_, std::nullopt);
}

bool OutboundStream::filter_allows(std::uint64_t peer_id, const RemoteInput &input, std::string_view text) const {
  // The call lock keeps one filter call at a time without holding the slot:
  // a filter may set a new filter from inside its call.
  std::lock_guard calling(filter_call_mutex_);
  // The local shared pointer keeps the filter alive through the call even if another one is set
  // meanwhile.
  auto filter = input_filter();
  return filter == nullptr || filter->allow(id_, peer_id, input, text);
}

std::shared_ptr<capture::host::SessionHost> OutboundStream::session_host() const {
  return capture::SessionHost::create(host_);
}

std::optional<capture::HostTextureAnswer> OutboundStream::submit_video(ID3D11Texture2D *texture) {
  if (!host_fed_) {
    // The caller's reference is used up on refusal too, so it has to be released here or the
    // texture would leak.
    texture->Release();
    return std::nullopt;
  }
  return capture::HostTexture::submit(*host_, texture);
}

std::optional<capture::HostAudioAnswer> OutboundStream::submit_audio(const void *samples, std::size_t count,
                                                                     bool four_byte, std::uint32_t sample_rate,
                                                                     std::uint16_t channels) {
  if (!host_fed_) return std::nullopt;
  auto buffer = four_byte ? capture::OutboundAudioBuffer::four_byte(samples, count, sample_rate, channels)
                          : capture::OutboundAudioBuffer::int16(samples, count, sample_rate, channels);
  return capture::OutboundBuffer::submit(*host_, buffer);
}

// A peer that has joined but has no permissions yet gives the same {false, 0} as a stranger, so
// admitted treats both alike.
std::pair<bool, std::uint32_t> OutboundStream::peer_permissions(std::uint64_t peer_id) const {
  std::shared_lock lock(members_mutex_);
  auto it = members_.find(peer_id);
  if (it == members_.end()) return {false, 0};
  return {it->second.present, it->second.permissions};
}

// Makes the peer present at once but stores no control sender, so close has nobody to signal for
// it. An entry that is already there is replaced under a new token, which makes the token of an
// earlier join stale.
void OutboundStream::add_member(std::uint64_t peer_id, std::uint32_t permissions) {
  MemberEntry old;
  std::unique_lock lock(members_mutex_);
  auto &entry = members_[peer_id];
  old = std::exchange(entry, MemberEntry{true, permissions, {}, next_token_++});
}

// The peer starts as not present and gains input rights only through set_peer_permissions. The
// token names this one join: if peer 7 joins with token 3 and again with token 4, leave(7, 3)
// finds token 4 and removes nothing, so a late clean-up cannot drop the newer connection.
std::uint64_t OutboundStream::join(std::uint64_t peer_id, task::Sender<StreamStopSignal> control) {
  MemberEntry old;  // its sender goes after the lock: the old loop then ends
  std::unique_lock lock(members_mutex_);
  const std::uint64_t token = next_token_++;
  old = std::exchange(members_[peer_id], MemberEntry{false, 0, std::move(control), token});
  return token;
}

bool OutboundStream::is_member(std::uint64_t peer_id, std::uint64_t token) const {
  std::shared_lock lock(members_mutex_);
  auto it = members_.find(peer_id);
  return it != members_.end() && it->second.token == token;
}

// Returns how many members remain, counted under the same lock as the removal, even when the token
// was stale and nothing was removed. The entry is moved to a local declared before the lock, so
// its sender is destroyed after the unlock.
std::size_t OutboundStream::leave(std::uint64_t peer_id, std::uint64_t token) {
  MemberEntry old;
  std::unique_lock lock(members_mutex_);
  auto it = members_.find(peer_id);
  if (it != members_.end() && it->second.token == token) {
    old = std::move(it->second);
    members_.erase(it);
  }
  return members_.size();
}

std::vector<std::uint64_t> OutboundStream::members() const {
  std::shared_lock lock(members_mutex_);
  std::vector<std::uint64_t> out;
  out.reserve(members_.size());
  for (const auto &[peer, entry] : members_) out.push_back(peer);
  return out;
}

// A peer without an entry is ignored, so a late permission change cannot bring back a member that
// has left.
void OutboundStream::set_peer_permissions(std::uint64_t peer_id, std::uint32_t permissions) {
  std::unique_lock lock(members_mutex_);
  auto it = members_.find(peer_id);
  if (it != members_.end()) {
    it->second.present = true;
    it->second.permissions = permissions;
  }
}

void OutboundStream::set_input_filter(std::shared_ptr<InputFilter> filter) {
  std::shared_ptr<InputFilter> old;
  {
    std::lock_guard lock(filter_mutex_);
    // The old filter is handed out of the locked block and destroyed after it, so its destructor
    // may call back into input_filter without blocking on this mutex.
    old = std::exchange(filter_, std::move(filter));
  }
}

std::shared_ptr<InputFilter> OutboundStream::input_filter() const {
  std::lock_guard lock(filter_mutex_);
  return filter_;
}

std::uint32_t OutboundStream::default_permissions() const {
  std::lock_guard lock(default_mutex_);
  return default_permissions_;
}

// Changes the default alone; members that already have an entry keep their permissions.
void OutboundStream::set_default_permissions(std::uint32_t permissions) {
  std::lock_guard lock(default_mutex_);
  default_permissions_ = permissions;
}

std::vector<std::uint32_t> OutboundStream::pressed_keys() const {
  std::shared_lock lock(impl_->keys_mutex);
  return impl_->pressed_keys;
}

void OutboundStream::handle_input(std::uint64_t peer_id, const models::zephane::InputEvent &input) {
  const auto [present, bits] = peer_permissions(peer_id);
  if (!admitted(present, bits, input)) return;

  auto remote = to_remote_input(input);
  if (!remote) return;
  // The key string is built only when there is a filter. filter_allows fetches the filter again,
  // so one removed in between simply lets the input pass.
  if (input_filter() != nullptr) {
    // The filter sees the held keys as one byte per key code.
    std::string keys;
    {
      std::shared_lock lock(impl_->keys_mutex);
      // Only the low byte is kept: code 0x141 arrives as 0x41. The current event is not in the
      // list yet, so on a key press the filter sees the keys held before it.
      for (std::uint32_t key : impl_->pressed_keys) keys.push_back(static_cast<char>(key & 0xFF));
    }
    if (!filter_allows(peer_id, *remote, keys)) return;
  }

  // Keeps the list that release_pressed_keys works from, reached only by input that passed the
  // checks above. Auto-repeat sends several presses for one key, so a code already held is not
  // added twice, and a release without a press changes nothing.
  if (const auto *key = std::get_if<wire::KeyboardInput>(&input.value)) {
    const auto code = static_cast<std::uint32_t>(key->keycode);
    std::unique_lock lock(impl_->keys_mutex);
    auto &keys = impl_->pressed_keys;
    auto it = std::find(keys.begin(), keys.end(), code);
    if (key->action == wire::KeyAction::KeyDown) {
      if (it == keys.end()) keys.push_back(code);
    } else if (it != keys.end()) {
      keys.erase(it);
    }
  }

  if (host_fed_) {
    // Runs on a transport thread, which must not wait: a full queue loses
    // the input.
    const auto status =
        events_.try_send(OutboundStreamEvent{OutboundStreamEvent::ByofbInput{PeerId{peer_id}, std::move(*remote)}});
    if (status == task::SendStatus::Full) {
      ZP_LOG_WARN(kOutboundStreamTarget,
                  "Dropped input of peer {} to stream {}: the stream's event queue is full", peer_id, id_);
    }
    return;
  }

  auto injector = impl_->config.injector.lock();
  if (!injector) return;
  // Only an app-isolated stream limits input to its rectangles; they start out empty until
  // clip_cursor sets them.
  const input::InputRegion region =
      kind() == StreamKind::AppIsolated ? input_region() : input::InputRegion::whole_desktop();
  // Held through the injection, so update_display cannot swap the display under it. Before
  // start_capture has set a display, input ends here.
  std::shared_lock lock(impl_->display_mutex);
  if (!impl_->display) return;
  injector->inject(input, *impl_->display, region, impl_->context);
}

void OutboundStream::release_pressed_keys() {
  std::vector<std::uint32_t> keys;
  {
    std::unique_lock lock(impl_->keys_mutex);
    // The swap empties the list under the lock, so each held key is released once even if two
    // calls overlap, and nothing is injected while the key lock is held.
    keys.swap(impl_->pressed_keys);
  }
  auto injector = impl_->config.injector.lock();
  if (keys.empty() || !injector) return;
  std::shared_lock lock(impl_->display_mutex);
  // Keys must come up even when no display was ever recorded, so a default one stands in.
  const input::DisplayInfo display = impl_->display.value_or(input::DisplayInfo{});
  for (std::uint32_t code : keys) {
    wire::InputEvent up{wire::KeyboardInput{wire::KeyAction::KeyUp, static_cast<wire::VirtualKey>(code)}};
    injector->inject(up, display, input::InputRegion::whole_desktop(), impl_->context);
  }
}

// Builds the configuration for the stream kind, picks an encoder, records codec and display,
// starts the capture and last announces the stream. An error at any step returns before the
// announcement, so the host hears StreamStart only for a capture that runs.
Result<void> OutboundStream::start_capture(const WidthHeightFps &mode) {
  const auto &capture = impl_->config.capture;
  if (!capture) return Error(ErrorKind::NotFound, "The stream has no capture");
  capture::CaptureConfiguration configuration;
  switch (kind()) {
    case StreamKind::Desktop:
      configuration = capture->configuration(mode);
      break;
    case StreamKind::AppIsolated: {
      configuration = capture->configuration(mode);
      std::lock_guard lock(impl_->mask_mutex);
      // The mask is copied into the configuration, while the injector reads the stream's own mask
      // through the context.
      if (impl_->mask) configuration.application_mask.assign(impl_->mask->begin(), impl_->mask->end());
      break;
    }
    case StreamKind::Byofb: {
      host_->set_size(static_cast<std::int32_t>(mode.width), static_cast<std::int32_t>(mode.height));
      configuration = capture->video_only_configuration(mode);
      configuration.session_host = session_host();
      break;
    }
  }

  auto picked = capture->pick_encoder_variant(mode);
  if (!picked) return std::move(picked).error();
  auto &[encoder, variant] = *picked;
  capture::EncoderCandidate description{{variant.name, mode.width, mode.height, mode.fps, variant.codec_data,
                                         wire::VideoCodecKind::H264},
                                        capture::h264_profile_class(variant.codec_data)};
  configuration.encoder = encoder;
  configuration.variant = variant;
  {
    std::lock_guard lock(impl_->codec_mutex);
    // From here on describe reports the real codec and container in place of its placeholder; both
    // change under one lock so they stay a pair.
    impl_->codec = std::move(description);
    impl_->container = configuration.video_container;
  }

  if (kind() != StreamKind::Byofb) {
    auto display = capture->display();
    if (!display) return std::move(display).error();
    std::unique_lock lock(impl_->display_mutex);
    impl_->display = std::move(display).value();
  }

  if (auto started = capture->start(configuration, mode); !started) return started;
  if (auto events = impl_->config.runtime_events) {
    // Queued at once where there is room: the loop posts the stream's end
    // later, and a task of its own could run after that end on a loaded
    // machine. Only a full queue hands the start to a task.
    RuntimeEvent start = RuntimeEvent::stream_start(id_);
    switch (events.try_send(std::move(start))) {
      case task::SendStatus::Ok:
        break;
      case task::SendStatus::Full:
        task::spawn(post_stream_start(std::move(events), id_), "post_stream_start");
        break;
      case task::SendStatus::Closed:
        ZP_LOG_WARN(kOutboundStreamTarget, "Failed to surface StreamStart to runtime events: {}",
                    debug_string(start));
        break;
    }
  }
  return {};
}

// Looks up the recorded monitor again. It does nothing before start_capture has recorded one, and
// a failed lookup keeps the old values so that input goes on working with them.
void OutboundStream::update_display() {
  if (kind() == StreamKind::Byofb) return;
  std::unique_lock lock(impl_->display_mutex);
  if (!impl_->display) return;
  auto fresh = input::DisplayInfo::for_monitor(impl_->display->monitor, impl_->display->device_name);
  if (!fresh) {
    ZP_LOG_WARN(kOutboundStreamTarget, "Unable to update display: {}", fresh.error().display());
    return;
  }
  impl_->display = std::move(fresh).value();
}

// The cursor is confined to the one box around all rectangles, while the region for input keeps
// them separate. For (0, 0, 100, 50) and (200, 10, 50, 100) the box runs from (0, 0) to (250,
// 110), including the gap between them. An empty list lifts the confinement and leaves an empty
// region.
void OutboundStream::clip_cursor(std::span<const models::zephane::Rect> rects) {
  if (kind() != StreamKind::AppIsolated) return;
  std::vector<input::RegionRect> region;
  region.reserve(rects.size());
  for (const auto &r : rects) region.push_back({r.x, r.y, r.width, r.height});
  if (rects.empty()) {
    ClipCursor(nullptr);
  } else {
    // Each edge starts at the opposite extreme so that the first rectangle replaces all four. The
    // sums are 64-bit because x + width can pass the 32-bit range: 2147483000 + 1000 would
    // overflow, but here gives 2147484000, which clamp cuts to 2147483647.
    std::int64_t left = std::numeric_limits<std::int64_t>::max(), top = left;
    std::int64_t right = std::numeric_limits<std::int64_t>::min(), bottom = right;
    for (const auto &r : rects) {
      left = std::min<std::int64_t>(left, r.x);
      top = std::min<std::int64_t>(top, r.y);
      right = std::max<std::int64_t>(right, std::int64_t{r.x} + r.width);
      bottom = std::max<std::int64_t>(bottom, std::int64_t{r.y} + r.height);
    }
    auto clamp = [](std::int64_t v) {
      return static_cast<LONG>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()));
    };
    const RECT box{clamp(left), clamp(top), clamp(right), clamp(bottom)};
    ClipCursor(&box);
  }
  std::unique_lock lock(impl_->region_mutex);
  // Remembers whether close has a confinement to lift; without this flag it might clear one that
  // this stream did not set.
  impl_->cursor_confined = !rects.empty();
  impl_->region = input::InputRegion::rects(std::move(region));
}

StreamDescription OutboundStream::describe() const {
  StreamDescription d;
  {
    std::lock_guard lock(impl_->codec_mutex);
    if (impl_->codec) {
      d.codec = impl_->codec->codec;
      d.profile_class = impl_->codec->profile_class;
      d.video_container = impl_->container;
    } else {
      // Stands in until start_capture has picked an encoder, so a description can be made earlier.
      d.codec = {"Undecided dummy codec", 0, 0, 0, {}, static_cast<wire::VideoCodecKind>(1)};
      d.profile_class = 1;
    }
  }
  // The wire value is one above the enum value: kind 0 goes out as 1.
  d.stream_type = static_cast<std::uint32_t>(kind()) + 1;
  d.input_level = default_permissions();
  d.temporal_scale_factor = impl_->config.temporal_scale_factor;
  d.id = id_;
  d.audio_config = impl_->config.audio_config;
  return d;
}

const input::InjectionContext &OutboundStream::injection_context() const { return impl_->context; }

// Streams of other kinds never isolate. For an app-isolated one the injector learns whether the
// mask is missing, empty or names processes.
input::IsolationState OutboundStream::isolation_state() const {
  if (kind() != StreamKind::AppIsolated) return input::IsolationState::NotIsolating;
  std::lock_guard lock(impl_->mask_mutex);
  if (!impl_->mask) return input::IsolationState::NotIsolating;
  return impl_->mask->empty() ? input::IsolationState::EmptyMask : input::IsolationState::Isolating;
}

std::optional<std::set<std::uint32_t>> OutboundStream::application_mask() const {
  if (kind() != StreamKind::AppIsolated) return std::nullopt;
  std::lock_guard lock(impl_->mask_mutex);
  return impl_->mask;
}

input::InputRegion OutboundStream::input_region() const {
  std::shared_lock lock(impl_->region_mutex);
  return impl_->region;
}

void OutboundStream::close() {
  // The desktop is put back first, in the order capture, cursor, keys, and the members are told
  // only afterwards, since the signals may block.
  if (const auto &capture = impl_->config.capture) (void)capture->stop_and_restore_display();
  {
    // A confinement this stream set would otherwise outlive it.
    std::unique_lock lock(impl_->region_mutex);
    if (std::exchange(impl_->cursor_confined, false)) ClipCursor(nullptr);
  }
  release_pressed_keys();

  std::vector<task::Sender<StreamStopSignal>> controls;
  {
    // The senders are copied under the lock and used after it. Waiting on a full control queue
    // with the lock held would block a member that is trying to leave.
    std::shared_lock lock(members_mutex_);
    for (const auto &[peer, entry] : members_) {
      if (entry.control && !entry.control.is_closed()) controls.push_back(entry.control);
    }
  }
  if (controls.empty()) return;
  // A blocking send on a worker thread would hold up the executor that may have to drain these
  // queues, so there the signals go out from a task and close returns without waiting for them.
  if (task::Runtime::on_worker_thread()) {
    task::spawn(stop_members(std::move(controls)), "stop_stream_members");
  } else {
    for (auto &control : controls) (void)control.blocking_send(StreamStopSignal{});
  }
}

}  // namespace zp::stream
