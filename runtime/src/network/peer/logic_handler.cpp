#include "network/peer/logic_handler.hpp"

#include <string>
#include <utility>

#include "eventual_channel.hpp"
#include "network/peer/data_channels.hpp"
#include "zp/debug.hpp"
#include "zp/log.hpp"
#include "zp/runtime/outbound_streams.hpp"
#include "zp/runtime/runtime.hpp"
#include "zp/task/spawn.hpp"
#include "zp/tovrin/error.hpp"

namespace zp::network::peer {

namespace mz = models::zephane;

namespace {

constexpr char kLogicHandlerTarget[] = "runtime::network::peer::logic_handler";

// [1, 2, 3]
std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

// Full(Leave), Closed(Pause)
std::string try_send_error(task::SendStatus status, const StreamControl &command) {
  return (status == task::SendStatus::Full ? "Full(" : "Closed(") + debug_string(command) + ")";
}

template <class T>
std::vector<T> owned_list(const jorvo::SliceWrapper<T> &list) {
  return list.to_vector();
}

}  // namespace

OwnedDeviceInfo OwnedDeviceInfo::from(const mz::DeviceInfo &info) {
  return {info.form_factor,
          std::string(info.device_name),
          info.device_os,
          std::string(info.device_os_version),
          std::string(info.device_model),
          std::string(info.user_agent),
          std::string(info.device_id),
          info.is_web};
}

OwnedCapabilities OwnedCapabilities::from(const mz::Capabilities &caps) {
  return {caps.first_value,
          caps.second_value,
          caps.stream_kind,
          caps.audio_config,
          owned_list(caps.stream_kinds),
          owned_list(caps.audio_configs),
          caps.flag_a,
          caps.flag_b,
          caps.supports_app_isolation,
          caps.video_container,
          owned_list(caps.video_containers)};
}

LogicHandler::LogicHandler(LogicHandlerOptions options)
    : their_peer_id_(options.their_peer_id),
      our_peer_id_(options.our_peer_id),
      their_external_id_(std::move(options.their_external_id)),
      runtime_(std::move(options.runtime)),
      events_(std::move(options.events)),
      channels_(std::move(options.channels)) {}

LogicHandler::~LogicHandler() {
  decltype(stream_controls_) controls;
  {
    std::lock_guard lock(stream_controls_mutex_);
    controls.swap(stream_controls_);
  }
  for (auto &[id, entry] : controls) {
    auto &sender = entry.sender;
    StreamControl leave{StreamControl::Leave{}};
    const auto status = sender.try_send(StreamControl{leave});
    if (status != task::SendStatus::Ok) {
      ZP_LOG_ERROR(kLogicHandlerTarget, "Peer going down, however failed to tell stream_loop to stop because {}",
                   try_send_error(status, leave));
    }
  }
}

MessageHandler LogicHandler::into_message_callback(std::shared_ptr<LogicHandler> handler) {
  return [handler = std::move(handler)](std::span<const std::uint8_t> bytes) { handler->handle(bytes); };
}

std::optional<OwnedDeviceInfo> LogicHandler::device_info() const {
  std::lock_guard lock(device_info_mutex_);
  return device_info_;
}

bool LogicHandler::has_stream_control(StreamId id) const { return stream_control(id).has_value(); }

std::optional<task::Sender<StreamControl>> LogicHandler::stream_control(StreamId id) const {
  std::lock_guard lock(stream_controls_mutex_);
  auto it = stream_controls_.find(id);
  if (it == stream_controls_.end()) return std::nullopt;
  return it->second.sender;
}

std::optional<task::Sender<StreamControl>> LogicHandler::stream_control_of(
    StreamId id, const std::shared_ptr<stream::OutboundStream> &stream) const {
  std::lock_guard lock(stream_controls_mutex_);
  auto it = stream_controls_.find(id);
  if (it == stream_controls_.end()) return std::nullopt;
  // Compared by owner: locking the weak reference here could end the older
  // stream under this lock.
  const auto &running = it->second.stream;
  if (running.owner_before(stream) || stream.owner_before(running)) return std::nullopt;
  return it->second.sender;
}

void LogicHandler::handle(std::span<const std::uint8_t> bytes) {
  auto decoded = mz::LogicDatagram::deserialize_checked(bytes, their_peer_id_.value, our_peer_id_.value);
  if (!decoded.ok()) {
    ZP_LOG_WARN(kLogicHandlerTarget,
                "Got invalid LogicDatagram {}: {}", byte_list(bytes), debug_string(decoded.error()));
    return;
  }
  dispatch(decoded->header, decoded->body);
}

void LogicHandler::dispatch(const mz::DatagramHeader &header, const mz::LogicBody &body) {
  const std::uint32_t sync_key = header.sync_key;
  std::visit(
      [&](const auto &m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, jorvo::Unknown>) {
          ZP_LOG_WARN(kLogicHandlerTarget, "Got unknown LogicBody from {}", their_peer_id_.value);
        } else if constexpr (std::is_same_v<M, mz::DeviceInfo>) {
          auto info = OwnedDeviceInfo::from(m);
          ZP_LOG_INFO(kLogicHandlerTarget, "Got DeviceInfo from {}: {}", their_peer_id_.value, debug_string(info));
          std::lock_guard lock(device_info_mutex_);
          device_info_ = std::move(info);
        } else if constexpr (std::is_same_v<M, mz::Capabilities>) {
          capabilities_->set(OwnedCapabilities::from(m));
        } else if constexpr (std::is_same_v<M, mz::ErrorResponse>) {
          ZP_LOG_ERROR(kLogicHandlerTarget, "ErrorResponse: {}", debug_string(m.error));
        } else if constexpr (std::is_same_v<M, mz::StreamRequest>) {
          task::spawn(on_stream_request(shared_from_this(), m, sync_key), "on_stream_request");
        } else if constexpr (std::is_same_v<M, mz::LeaveStream>) {
          try_control(m.stream_id, StreamControl{StreamControl::Leave{}});
        } else if constexpr (std::is_same_v<M, mz::PauseStream>) {
          try_control(m.stream_id, StreamControl{StreamControl::Pause{}});
        } else if constexpr (std::is_same_v<M, mz::ForceSegmentRequest>) {
          task::spawn(send_stream_control(shared_from_this(), m.stream_id, StreamControl{StreamControl::ForceSegment{}}),
                      "send_stream_control");
        } else if constexpr (std::is_same_v<M, mz::BitrateChangeRequest>) {
          task::spawn(send_stream_control(shared_from_this(), m.stream_id,
                                          StreamControl{StreamControl::BitrateChange{m.bitrate}}),
                      "send_stream_control");
        } else if constexpr (std::is_same_v<M, mz::JoinStream>) {
          task::spawn(
              [](std::shared_ptr<LogicHandler> self, StreamId id) -> boost::asio::awaitable<void> {
                (void)co_await self->start_stream(id);
              }(shared_from_this(), m.stream_id),
              "start_stream");
        } else if constexpr (std::is_same_v<M, mz::StreamResponse>) {
          // Only its arrival and sync key matter: capture start picks the
          // encoder. It answers the acceptance that waits now, taken here:
          // its task may start only after a later request's acceptance was
          // stored, an offer this response never saw. Without one it does
          // nothing.
          if (auto pending = take_pending_acceptance()) {
            task::spawn(handle_stream_request(shared_from_this(), std::move(*pending), sync_key),
                        "handle_stream_request");
          }
        } else if constexpr (std::is_same_v<M, mz::RequestStreamAnnouncements>) {
          announce_streams(sync_key);
        } else if constexpr (std::is_same_v<M, mz::PingRequest>) {
          send(sync_key, mz::LogicBody{mz::PingResponse{}});
        } else {
          // Deprecated (CodecPackRequest), answers the host never asked for
          // (PingResponse), and what only the host sends.
        }
      },
      body.value);
}

void LogicHandler::try_control(StreamId id, StreamControl command) {
  const bool pause = std::holds_alternative<StreamControl::Pause>(command.value);
  std::lock_guard lock(stream_controls_mutex_);
  auto it = stream_controls_.find(id);
  if (it == stream_controls_.end()) {
    ZP_LOG_WARN(kLogicHandlerTarget,
                "Got {}({}), but no such active stream", pause ? "PauseStream" : "LeaveStream", id);
    return;
  }
  if (pause) ZP_LOG_INFO(kLogicHandlerTarget, "Telling stream {} to pause...", id);
  const auto status = it->second.sender.try_send(StreamControl{command});
  if (status != task::SendStatus::Ok) {
    ZP_LOG_WARN(kLogicHandlerTarget, "{}: {}", pause ? "Couldn't pause stream" : "Failed to send leave stream control",
                try_send_error(status, command));
  }
}

void LogicHandler::send(std::uint32_t sync_key, mz::LogicBody body) const {
  auto channels = channels_.lock();
  if (!channels) return;  // the peer is gone
  const mz::LogicDatagram datagram{{mz::DATAGRAM_MAGIC, sync_key, our_peer_id_.value, their_peer_id_.value},
                                   std::move(body)};
  jorvo::Buffer out;
  if (auto written = datagram.serialize_into(out); !written.ok()) {
    ZP_LOG_WARN(kLogicHandlerTarget, "Failed to encode LogicDatagram: {}", jorvo::to_string(written.error()));
    return;
  }
  if (auto sent = channels->builtin(Builtin::Logic)->send({out.begin(), out.end()}); !sent.ok()) {
    ZP_LOG_WARN(kLogicHandlerTarget, "Failed to send LogicDatagram: {}", sent.error().display());
  }
}

void LogicHandler::announce_streams(std::uint32_t sync_key) {
  if (!channels_.lock()) {
    ZP_LOG_WARN(kLogicHandlerTarget, "StreamRequest: weak ptr died");
    return;
  }
  auto runtime = runtime_.lock();
  if (!runtime) {
    ZP_LOG_WARN(kLogicHandlerTarget, "Not announcing streams, connection going down: UnknownError");
    return;
  }
  // Copied out of the registry: nothing is sent with its lock held.
  for (const auto &stream : runtime->outbound_streams()->live()) send_announcement(sync_key, *stream);
}

}  // namespace zp::network::peer
