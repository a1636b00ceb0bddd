#pragma once
// The host's side of one peer-to-peer connection: the transport connection,
// its data channels and their handlers, and the peer's event queue towards
// the host application. A Peer is a value of shared handles, stored in its
// gateway connection's peer map; copies share everything.
//
// The transport's callbacks hold nothing that keeps the peer alive: the
// gateway link weakly, queues by their senders, the channels weakly.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "network/peer/data_channels.hpp"
#include "network/peer/peer_options.hpp"
#include "network/peer/state_reporter.hpp"
#include "zp/result.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/tovrin/connection.hpp"
#include "zp/types/connection_events.hpp"
#include "zp/types/peer_events.hpp"

namespace zp::network {
class ZephaneConnection;
}

namespace zp::network::peer {

inline constexpr std::size_t kPeerEventQueue = 1000;

class Peer {
 public:
  // Builds the channels' handlers and the transport connection with its
  // callbacks; on an `Ours` peer also the four built-in channels. Neither
  // gathers candidates nor sets descriptions. The STUN server is the
  // deployment setting's.
  static Result<Peer> create(PeerOptions options, const ZephaneConnection &connection,
                             task::OneshotSender<PeerConnected> connected, std::optional<PortRange> ports);

  const PeerOptions &options() const { return *options_; }
  PeerId their_peer_id() const { return options_->their_peer_id; }
  const ConnectionRequestId &connection_request_id() const { return options_->connection_request_id; }
  const tovrin::Connection &connection() const { return connection_; }
  const std::shared_ptr<DataChannels> &data_channels() const { return data_channels_; }

  ConnectionState state() const;
  // The event receiver the first time; nothing afterwards.
  std::optional<task::Receiver<PeerEvent>> take_slot() const;
  // Whether a user channel of that name exists (the built-in ones are not
  // user channels).
  bool has_channel(std::string_view name) const;
  // Only on the side that created the built-in channels (`Ours`).
  Result<void> create_data_channel(std::string name, std::uint32_t reliability) const;
  // Cuts `data` into pieces and sends them on the user channel; every call
  // takes a chunk id, also an empty message. context: 1 to 3.
  Result<void> send(std::string_view channel_name, std::span<const std::uint8_t> data, std::uint32_t context,
                    std::uint32_t sync_key) const;

 private:
  struct EventSlot {
    std::mutex mutex;
    std::optional<task::Receiver<PeerEvent>> receiver;
  };
  Peer(std::shared_ptr<const PeerOptions> options, tovrin::Connection connection,
       std::shared_ptr<DataChannels> data_channels, task::Sender<PeerEvent> events_tx,
       std::shared_ptr<EventSlot> events_slot)
      : options_(std::move(options)),
        connection_(std::move(connection)),
        data_channels_(std::move(data_channels)),
        events_tx_(std::move(events_tx)),
        events_slot_(std::move(events_slot)),
        chunk_counter_(std::make_shared<std::atomic<std::uint16_t>>(0)) {}

  std::shared_ptr<const PeerOptions> options_;
  tovrin::Connection connection_;
  std::shared_ptr<DataChannels> data_channels_;
  task::Sender<PeerEvent> events_tx_;
  std::shared_ptr<EventSlot> events_slot_;
  std::shared_ptr<std::atomic<std::uint16_t>> chunk_counter_;
};

}  // namespace zp::network::peer
