#pragma once
// The handler of a peer's ZP_Logic channel: decodes what the peer says on it,
// keeps the peer's device description and capabilities, answers pings and
// announcement requests at once, and turns stream messages into stream-loop
// commands and into the stream request, set-up and join tasks.
//
// The channel's message callback holds the handler, and so does every task
// it spawns. Dropping the last holder tells every stream loop of this peer to
// leave.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/zephane/logic.hpp"
#include "network/peer/peer_options.hpp"
#include "zp/result.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/types/peer_events.hpp"
#include "zp/types/peer_id.hpp"
#include "zp/types/stream_events.hpp"

namespace zp {
class ZephaneRuntime;
}
namespace zp::stream {
class OutboundStream;
}

namespace zp::network::peer {

class DataChannels;

// The peer's DeviceInfo, owning its texts.
struct OwnedDeviceInfo {
  models::zephane::DeviceType form_factor = models::zephane::DeviceType::Unknown;
  std::string device_name;
  models::zephane::Platform device_os = models::zephane::Platform::Other;
  std::string device_os_version;
  std::string device_model;
  std::string user_agent;
  std::string device_id;
  bool is_web = false;
  ZP_DEBUG_RECORD_AS(OwnedDeviceInfo, "DeviceInfo", ZP_FIELD(form_factor), ZP_FIELD(device_name),
                     ZP_FIELD(device_os), ZP_FIELD(device_os_version), ZP_FIELD(device_model),
                     ZP_FIELD(user_agent), ZP_FIELD(device_id), ZP_FIELD(is_web))

  static OwnedDeviceInfo from(const models::zephane::DeviceInfo &info);
};

// The peer's Capabilities, owning its lists.
struct OwnedCapabilities {
  std::uint32_t first_value = 0;
  std::uint32_t second_value = 0;
  models::zephane::StreamKind stream_kind = models::zephane::StreamKind::Unknown;
  models::zephane::AudioConfig audio_config;
  std::vector<models::zephane::StreamKind> stream_kinds;
  std::vector<models::zephane::AudioConfig> audio_configs;
  bool flag_a = false;
  bool flag_b = false;
  bool supports_app_isolation = false;
  models::zephane::VideoContainer video_container = models::zephane::VideoContainer::Raw;
  std::vector<models::zephane::VideoContainer> video_containers;

  static OwnedCapabilities from(const models::zephane::Capabilities &caps);
};

// The capabilities slot, shared with the peer's stream loops, which read it
// when capture restarts. Holders copy the value out; nobody keeps the lock.
class SharedCapabilities {
 public:
  std::optional<OwnedCapabilities> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(OwnedCapabilities caps) {
    std::lock_guard lock(mutex_);
    value_ = std::move(caps);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<OwnedCapabilities> value_;
};

struct LogicHandlerOptions {
  PeerId their_peer_id;
  PeerId our_peer_id;
  ExternalId their_external_id;
  std::weak_ptr<ZephaneRuntime> runtime;
  task::Sender<PeerEvent> events;
  std::weak_ptr<DataChannels> channels;
};

class LogicHandler : public std::enable_shared_from_this<LogicHandler> {
 public:
  explicit LogicHandler(LogicHandlerOptions options);
  // Every stream loop of this peer is told to leave.
  ~LogicHandler();
  LogicHandler(const LogicHandler &) = delete;
  LogicHandler &operator=(const LogicHandler &) = delete;

  // The ZP_Logic message callback; shares the handler.
  static MessageHandler into_message_callback(std::shared_ptr<LogicHandler> handler);
  // One received datagram. Runs on the transport's delivery thread: it never
  // waits; whatever could wait is spawned.
  void handle(std::span<const std::uint8_t> bytes);

  PeerId their_peer_id() const { return their_peer_id_; }
  std::optional<OwnedDeviceInfo> device_info() const;
  const std::shared_ptr<SharedCapabilities> &capabilities() const { return capabilities_; }
  // Whether this peer runs a stream loop for the stream.
  bool has_stream_control(StreamId id) const;

  // The tasks of a stream's negotiation; each holds the handler while it
  // runs. The request: asks the host, then offers or rejects.
  static boost::asio::awaitable<void> on_stream_request(std::shared_ptr<LogicHandler> self,
                                                        models::zephane::StreamRequest request,
                                                        std::uint32_t sync_key);
  // Joins this peer to a stream: resumes its loop if it has one, else makes
  // the peer a member and starts a loop.
  boost::asio::awaitable<Result<void, models::zephane::StreamError>> start_stream(StreamId id);
  // A command to this peer's loop of the stream, waiting for room.
  static boost::asio::awaitable<void> send_stream_control(std::shared_ptr<LogicHandler> self, StreamId id,
                                                          StreamControl command);

 private:
  // The host's acceptance that waits for the peer's StreamResponse, with the
  // display mode the offer was made in.
  struct PendingAcceptance {
    StreamAcceptance acceptance;
    WidthHeightFps mode;
  };

  // The peer's StreamResponse to an offer, with the acceptance that waited
  // for it: makes, starts, joins and announces the stream; the outcome goes
  // to the host's accept call.
  static boost::asio::awaitable<void> handle_stream_request(std::shared_ptr<LogicHandler> self,
                                                            PendingAcceptance pending, std::uint32_t sync_key);
  // The acceptance waiting for a StreamResponse, taken.
  std::optional<PendingAcceptance> take_pending_acceptance();

  void dispatch(const models::zephane::DatagramHeader &header, const models::zephane::LogicBody &body);
  // Leave and Pause from the delivery thread: queued without waiting.
  void try_control(StreamId id, StreamControl command);
  void announce_streams(std::uint32_t sync_key);
  void send_announcement(std::uint32_t sync_key, const stream::OutboundStream &stream) const;
  // Sends on ZP_Logic, answering the sync key; failures are logged.
  void send(std::uint32_t sync_key, models::zephane::LogicBody body) const;
  // The loop's command sender, copied out so that nobody waits holding the lock.
  std::optional<task::Sender<StreamControl>> stream_control(StreamId id) const;
  // The same, only when that loop runs this very stream.
  std::optional<task::Sender<StreamControl>> stream_control_of(StreamId id,
                                                               const std::shared_ptr<stream::OutboundStream> &stream) const;

  boost::asio::awaitable<StreamSetupOutcome> set_up_stream(PendingAcceptance pending, std::uint32_t sync_key);
  // Undoes a set-up that failed after its capture started (and so after
  // StreamStart went out): closes the stream, takes it out of the registry
  // and posts its StreamEnd, so nobody keeps a stream no peer will join.
  boost::asio::awaitable<void> abandon_stream(std::shared_ptr<stream::OutboundStream> stream);

  const PeerId their_peer_id_;
  const PeerId our_peer_id_;
  const ExternalId their_external_id_;
  const std::weak_ptr<ZephaneRuntime> runtime_;
  task::Sender<PeerEvent> events_;
  const std::weak_ptr<DataChannels> channels_;

  // A loop's command sender and the stream that loop runs: an id comes back
  // for a newer stream once the older one has ended, while the older loop
  // may still be finishing.
  struct StreamControlEntry {
    task::Sender<StreamControl> sender;
    std::weak_ptr<stream::OutboundStream> stream;
  };
  mutable std::mutex stream_controls_mutex_;
  std::map<StreamId, StreamControlEntry> stream_controls_;
  std::mutex pending_mutex_;
  std::optional<PendingAcceptance> pending_acceptance_;
  mutable std::mutex device_info_mutex_;
  std::optional<OwnedDeviceInfo> device_info_;
  const std::shared_ptr<SharedCapabilities> capabilities_ = std::make_shared<SharedCapabilities>();
};

}  // namespace zp::network::peer
