// A peer's stream negotiation on its logic channel: the request that the host
// application answers, the offer, the set-up that the peer's StreamResponse
// starts (stream id, capture, join, announcement), joining a stream, and
// commands to this peer's stream loops. Every operation is a task.
#include <string>
#include <utility>

#include "capture/capture.hpp"
#include "network/peer/data_channels.hpp"
#include "network/peer/logic_handler.hpp"
#include "stream/stream_loop.hpp"
#include "zp/debug.hpp"
#include "zp/log.hpp"
#include "zp/runtime/outbound_streams.hpp"
#include "zp/runtime/runtime.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/task/spawn.hpp"

// GCC 12 pairs the aligned allocation of Asio's coroutine frames with the
// frames' own operator delete when it inlines both into a large coroutine,
// and calls them mismatched; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zp::network::peer {

namespace mz = models::zephane;

namespace {

constexpr char kStreamSetupTarget[] = "runtime::network::peer::logic_handler";
constexpr char kStreamTarget[] = "runtime::stream";

input::DisplaySettingPolicy policy_of(const ResolutionChoice &choice) {
  using Kind = input::DisplaySettingPolicy::Kind;
  return std::visit(
      [](const auto &c) -> input::DisplaySettingPolicy {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ResolutionChoice::Keep>) {
          return {Kind::KeepCurrent, 0, 0};
        } else if constexpr (std::is_same_v<C, ResolutionChoice::ClosestToRequest>) {
          return {Kind::BestMatch, 0, 0};
        } else {
          return {Kind::ConstantResolution, static_cast<std::int32_t>(c.width), static_cast<std::int32_t>(c.height)};
        }
      },
      choice.value);
}

stream::StreamKind kind_of(const StreamSource &source) {
  if (std::holds_alternative<StreamSource::Desktop>(source.value)) return stream::StreamKind::Desktop;
  if (std::holds_alternative<StreamSource::AppIsolation>(source.value)) return stream::StreamKind::AppIsolated;
  return stream::StreamKind::Byofb;
}

// Ok(3), Err(NoAvailableEncoder)
std::string outcome_text(const StreamSetupOutcome &outcome) {
  if (outcome.ok()) return "Ok(" + std::to_string(*outcome) + ")";
  return "Err(" + debug_string(outcome.error()) + ")";
}

}  // namespace

boost::asio::awaitable<void> LogicHandler::on_stream_request(std::shared_ptr<LogicHandler> self,
                                                             mz::StreamRequest request, std::uint32_t sync_key) {
  const auto caps = self->capabilities_->get();
  auto [respond, answer_rx] = task::oneshot<StreamRequestAnswer>();
  PeerEvent event{PeerEvent::StreamRequest{IncomingStreamRequest{self->their_peer_id_, self->their_external_id_,
                                                                 request.input_level,
                                                                 caps && caps->supports_app_isolation,
                                                                 std::move(respond)}}};
  if (auto refused = co_await self->events_.send(std::move(event))) {
    ZP_LOG_WARN(kStreamSetupTarget, "Failed to send StreamRequest: SendError({})", debug_string(*refused));
    co_return;
  }
  if (self->channels_.expired()) {
    ZP_LOG_WARN(kStreamSetupTarget, "StreamRequest: weak ptr died");
    co_return;
  }
  // The host application takes as long as it likes.
  auto answer = co_await answer_rx.recv();
  if (!answer) {
    ZP_LOG_WARN(kStreamSetupTarget, "StreamRequest: rx canceled: RecvError(())");
    co_return;
  }
  if (auto *rejection = std::get_if<StreamRequestAnswer::Rejection>(&answer->value)) {
    self->send(sync_key, mz::LogicBody{mz::StreamRequestRejected{rejection->reason}});
    co_return;
  }
  auto &acceptance = std::get<StreamAcceptance>(answer->value);
  const input::DisplaySettingPolicy policy = policy_of(acceptance.resolution);
  // A host-fed stream at a constant size is made at that size: no display
  // is captured for it, so the display's modes do not bound it.
  std::optional<ResolutionChoice::Constant> host_fed_size;
  if (kind_of(acceptance.source) == stream::StreamKind::Byofb) {
    if (const auto *constant = std::get_if<ResolutionChoice::Constant>(&acceptance.resolution.value)) {
      host_fed_size = *constant;
    }
  }
  WidthHeightFps requested{request.width, request.height, request.refresh_rate, std::nullopt};
  {
    // One acceptance waits for the peer's response at a time; a second one
    // is dropped (outside the lock: its filter may run host code when
    // released), and the host's accept call then fails.
    std::optional<StreamAcceptance> dropped;
    {
      std::lock_guard lock(self->pending_mutex_);
      if (self->pending_acceptance_) {
        dropped = std::move(acceptance);
      } else {
        self->pending_acceptance_ = PendingAcceptance{std::move(acceptance), requested};
      }
    }
    if (dropped) co_return;
  }

  auto runtime = self->runtime_.lock();
  if (!runtime) co_return;
  const auto runtime_capture = runtime->capture();
  runtime.reset();
  const auto candidates =
      host_fed_size ? runtime_capture->candidates_for(
                          {host_fed_size->width, host_fed_size->height, request.refresh_rate, std::nullopt})
                    : runtime_capture->select_display_setting(policy, requested);
  // The stream is made in the mode it was offered in; without a candidate
  // to carry it, in the display's own mode.
  std::optional<WidthHeightFps> mode;
  if (!candidates.empty()) {
    const auto &chosen = candidates.front().codec;
    mode = WidthHeightFps{chosen.width, chosen.height, chosen.refresh_rate, std::nullopt};
  } else if (auto current = runtime_capture->current_display_mode()) {
    mode = WidthHeightFps{current->width, current->height, current->refresh_rate, std::nullopt};
  }
  if (mode) {
    std::lock_guard lock(self->pending_mutex_);
    if (self->pending_acceptance_) self->pending_acceptance_->mode = *mode;
  }
  mz::StreamOffer offer;
  offer.codecs.reserve(candidates.size());
  for (const auto &candidate : candidates) {
    mz::VideoCodec codec = candidate.codec.view();
    codec.codec_type = static_cast<mz::VideoCodecKind>(candidate.profile_class);
    offer.codecs.push_back(codec);
  }
  self->send(sync_key, mz::LogicBody{std::move(offer)});
}

std::optional<LogicHandler::PendingAcceptance> LogicHandler::take_pending_acceptance() {
  std::lock_guard lock(pending_mutex_);
  return std::exchange(pending_acceptance_, std::nullopt);
}

boost::asio::awaitable<void> LogicHandler::handle_stream_request(std::shared_ptr<LogicHandler> self,
                                                                 PendingAcceptance pending, std::uint32_t sync_key) {
  auto outcome_tx = std::move(pending.acceptance.outcome);
  const StreamSetupOutcome outcome = co_await self->set_up_stream(std::move(pending), sync_key);
  if (outcome_tx.send(StreamSetupOutcome(outcome)).has_value()) {
    ZP_LOG_WARN(kStreamSetupTarget, "{}", outcome_text(outcome));
  }
}

boost::asio::awaitable<StreamSetupOutcome> LogicHandler::set_up_stream(PendingAcceptance pending,
                                                                        std::uint32_t sync_key) {
  using mz::StreamError;
  const StreamAcceptance &acceptance = pending.acceptance;
  const stream::StreamKind kind = kind_of(acceptance.source);
  // A copy: nothing stays locked while capture starts.
  const auto caps = capabilities_->get();
  if (kind == stream::StreamKind::AppIsolated && !(caps && caps->supports_app_isolation)) {
    ZP_LOG_WARN(kStreamSetupTarget,
                "Ignoring stream response for an app isolated stream. Peer is not capable of running an app "
                "isolated stream.");
    co_return StreamError::NotCapableOfAppIsolation;
  }

  auto runtime = runtime_.lock();
  if (!runtime) co_return StreamError::UnknownError;
  const auto registry = runtime->outbound_streams();
  // Held until the stream is registered: a set-up running beside this one
  // cannot choose the same id.
  auto reservation = registry->reserve();
  if (!reservation) {
    ZP_LOG_WARN(kStreamSetupTarget, "No stream id is free: all 256 are in use");
    co_return StreamError::UnknownError;
  }
  const StreamId id = reservation->id();
  if (!caps) co_return StreamError::NoCapabilities;

  auto made = capture::Capture::create();
  if (!made) {
    ZP_LOG_WARN(kStreamSetupTarget, "Failed to create the stream's capture: {}", made.error().display());
    send(sync_key, mz::LogicBody{mz::ErrorResponse{StreamError::NoAvailableEncoder}});
    co_return StreamError::NoAvailableEncoder;
  }
  stream::OutboundStreamConfig config;
  config.kind = kind;
  config.id = id;
  config.capture = std::move(made).value();
  if (kind != stream::StreamKind::Byofb) config.injector = runtime->injector();
  if (const auto *isolated = std::get_if<StreamSource::AppIsolation>(&acceptance.source.value)) {
    config.process_ids = isolated->process_ids;
  }
  config.requested = pending.mode;
  config.default_permissions = acceptance.input_level.bits;
  config.temporal_scale_factor = 1.0f;
  config.runtime_events = runtime->events();
  runtime.reset();
  auto stream = std::make_shared<stream::OutboundStream>(std::move(config));
  if (acceptance.filter) stream->set_input_filter(std::const_pointer_cast<stream::InputFilter>(acceptance.filter));

  // In the registry before the capture starts: the start posts StreamStart,
  // and the C interface looks the stream up there as soon as it reads that.
  if (acceptance.on_stream_id) acceptance.on_stream_id(id);
  registry->insert(id, stream);
  if (auto started = stream->start_capture(pending.mode); !started) {
    ZP_LOG_WARN(kStreamSetupTarget, "Failed to start capture: {}", started.error().display());
    if (registry->get(id) == stream) registry->remove(id);
    send(sync_key, mz::LogicBody{mz::ErrorResponse{StreamError::NoAvailableEncoder}});
    // Puts back a display mode the start switched.
    (void)stream->capture()->stop_and_restore_display();
    co_return StreamError::NoAvailableEncoder;
  }

  // From here StreamStart is out: a failure closes the stream (stopping the
  // capture and restoring the display) and posts its end.
  std::optional<StreamError> failed;
  if (!runtime_.lock()) failed = StreamError::UnknownError;

  if (!failed) {
    if (auto joined = co_await start_stream(id); !joined) failed = joined.error();
  }
  if (!failed) {
    stream->set_peer_permissions(their_peer_id_.value, acceptance.input_level.bits);
    // The peer's loop starts paused: nothing is sent before the peer joins
    // the announced stream. Queued after the join, before the announcement.
    auto control = stream_control(id);
    // Commands are built before the co_await: GCC 12 destroys temporaries of
    // an awaited expression twice.
    StreamControl pause{StreamControl::Pause{}};
    if (!control || co_await control->send(std::move(pause))) failed = StreamError::UnknownError;
  }
  if (failed) {
    ZP_LOG_WARN(kStreamSetupTarget, "Stream {} set-up failed after its capture started: {}", id, debug_string(*failed));
    co_await abandon_stream(stream);
    co_return *failed;  // the reservation goes only now: the id stays ours until its end is posted
  }
  reservation.reset();

  send_announcement(sync_key, *stream);
  co_return id;
}

boost::asio::awaitable<void> LogicHandler::abandon_stream(std::shared_ptr<stream::OutboundStream> stream) {
  const StreamId id = stream->id();
  // Stops the loop this set-up may have started (without a Leave) and puts
  // back the display mode.
  stream->close();
  auto runtime = runtime_.lock();
  if (!runtime) co_return;
  // Out of the registry before the end is posted: a StreamStart the C
  // interface reads after this finds no stream to add.
  const auto registry = runtime->outbound_streams();
  if (registry->get(id) == stream) registry->remove(id);
  auto events = runtime->events();
  runtime.reset();
  RuntimeEvent end = RuntimeEvent::stream_end(id, stream->serial());
  if (auto unsent = co_await events.send(std::move(end))) {
    ZP_LOG_WARN(kStreamSetupTarget, "Failed to send StreamEnd to runtime: {}", debug_string(*unsent));
  }
}

boost::asio::awaitable<Result<void, mz::StreamError>> LogicHandler::start_stream(StreamId id) {
  using mz::StreamError;
  auto runtime = runtime_.lock();
  if (!runtime) co_return StreamError::UnknownError;
  auto stream = runtime->outbound_streams()->get(id);
  if (!stream) co_return StreamError::UnknownError;
  // Already running a loop for this stream: resume that one. The sender is
  // copied out, so no lock is held while waiting for room. A loop that has
  // ended (the peer left an earlier stream under this id) leaves its sender
  // behind, closed, and one still finishing runs the older stream: either
  // way the peer gets a new loop, or the newer stream would have no member.
  if (auto control = stream_control_of(id, stream); control && !control->is_closed()) {
    runtime.reset();
    stream.reset();
    StreamControl unpause{StreamControl::Unpause{}};
    if (co_await control->send(std::move(unpause))) co_return StreamError::UnknownError;
    co_return Result<void, StreamError>();
  }
  auto [stop_tx, stop_rx] = task::bounded<stream::StreamStopSignal>(stream::kPeerControlCapacity);
  auto system_events = runtime->subscribe_system_events();
  auto runtime_events = runtime->events();
  runtime.reset();

  // Subscribed before the join: a stream whose capture has closed its
  // samples gets no new member.
  std::optional<task::Subscriber<capture::CaptureEventPtr>> samples;
  if (stream->capture()) samples = stream->capture()->subscribe();
  if (!samples) co_return StreamError::UnknownError;

  OutboundStreamEvent join{OutboundStreamEvent::Join{their_peer_id_}};
  std::uint64_t token = 0;
  auto stream_events = stream->event_sender();
  if (auto refused = co_await stream_events.send(std::move(join))) {
    // The loop then finds its stop queue closed and ends at once.
    ZP_LOG_WARN(kStreamTarget, "Unable to send stream event peer join: SendError({})", debug_string(*refused));
    stop_tx.reset();
  } else {
    token = stream->join(their_peer_id_.value, std::move(stop_tx));
  }

  auto [control_tx, control_rx] = task::bounded<StreamControl>(stream::kStreamControlCapacity);
  std::optional<StreamControlEntry> replaced;
  {
    std::lock_guard lock(stream_controls_mutex_);
    StreamControlEntry entry{std::move(control_tx), stream};
    if (auto it = stream_controls_.find(id); it != stream_controls_.end()) {
      replaced = std::exchange(it->second, std::move(entry));
    } else {
      stream_controls_.emplace(id, std::move(entry));
    }
  }
  replaced.reset();  // an older loop of this peer for the id sees its commands end

  // A joining peer starts from a fresh key frame.
  if (stream->capture()->session_state() == capture::CaptureState::Active) stream->capture()->restart_stream();

  auto channels = channels_.lock();
  if (!channels) co_return Result<void, StreamError>();  // the peer is gone: no loop
  auto media = stream::eventual_media_channels(channels->builtin(Builtin::Video), channels->builtin(Builtin::Audio),
                                               channels->builtin(Builtin::Input));
  channels.reset();
  stream::StreamLoopArgs args{our_peer_id_,
                              their_peer_id_,
                              std::move(stream),
                              token,
                              std::move(*samples),
                              std::move(system_events),
                              std::move(control_rx),
                              std::move(stop_rx),
                              std::move(media),
                              std::move(runtime_events),
                              {},
                              {},
                              {}};
  task::spawn(stream::stream_loop(std::move(args)), "stream_loop");
  co_return Result<void, StreamError>();
}

boost::asio::awaitable<void> LogicHandler::send_stream_control(std::shared_ptr<LogicHandler> self, StreamId id,
                                                               StreamControl command) {
  auto control = self->stream_control(id);
  if (!control) {
    ZP_LOG_WARN(kStreamSetupTarget, "Ignoring stream control. No such stream {}", id);
    co_return;
  }
  // Waits for room without holding the table's lock.
  if (auto unsent = co_await control->send(std::move(command))) {
    ZP_LOG_WARN(kStreamSetupTarget,
                "Failed to send stream control, recv is dead.: SendError({})", debug_string(*unsent));
  }
}

void LogicHandler::send_announcement(std::uint32_t sync_key, const stream::OutboundStream &stream) const {
  const stream::StreamDescription d = stream.describe();
  mz::StreamAnnouncement announcement;
  announcement.stream_id = d.id;
  announcement.stream_kind = static_cast<mz::StreamKind>(d.stream_type);
  announcement.input_level = mz::InputPermission{d.input_level};
  announcement.temporal_scale_factor = d.temporal_scale_factor;
  announcement.chosen_audio_config = d.audio_config;
  announcement.chosen_video_config = {d.codec.view(), d.video_container};
  announcement.chosen_video_config.codec.codec_type = static_cast<mz::VideoCodecKind>(d.profile_class);
  send(sync_key, mz::LogicBody{announcement});
}

}  // namespace zp::network::peer
