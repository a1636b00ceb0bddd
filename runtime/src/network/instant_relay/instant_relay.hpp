#pragma once
// The signalling link to the cloud gateway ("IR" in other modules' log
// texts): one long-lived WebSocket per gateway connection that connects by
// itself, reconnects for ever, turns incoming datagrams into events and
// commands into outgoing datagrams.
//
// The link runs only while its event stream is pulled (events()); the stream
// holds the relay weakly and ends once the relay is gone when a new
// connection attempt is due.
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "models/gateway/datagram.hpp"
#include "network/instant_relay/gateway_socket.hpp"
#include "zp/result.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/task/clock.hpp"
#include "zp/task/mutex.hpp"
#include "zp/types/connection_events.hpp"
#include "zp/types/relay_command.hpp"

namespace zp::network {

// What the link yields to its gateway connection; tags 1 and 2.
struct InstantRelayEvent {
  struct PeerInformation {
    ConnectionRequestId connection_request_id;
    SignalingPayload peer_information;
    ZP_DEBUG_RECORD(PeerInformation, ZP_FIELD(connection_request_id), ZP_FIELD(peer_information))
  };
  std::variant<IncomingConnectionRequest, PeerInformation> value;
  ZP_DEBUG_VARIANT()
};

struct InstantRelayConfig {
  std::string api_key;
  std::string external_id;
  PeerId peer_id;
  boost::urls::url gateway_uri;  // ws or wss
  std::string user_agent;
  GatewayTrust trust;
  // Sleeps between attempts and the clock that expiry is checked against.
  std::shared_ptr<task::Clock> clock = task::Clock::system();
};

// Fills in from the deployment settings what the host application left open:
// the gateway address when gateway_uri is empty, the extra CA file when the
// trust names none. Fails when the default gateway address does not parse.
Result<void> apply_settings_defaults(InstantRelayConfig &config);

inline constexpr std::size_t kRelayCommandQueue = 1000;

// What the link's tasks share without holding the relay: the waiters of our
// outbound requests, by peer and by the sync key of their request.
struct PendingRequests {
  task::Mutex<std::unordered_map<PeerId, task::OneshotSender<ConnectOutcome>>> by_peer;
  task::Mutex<std::unordered_map<std::uint32_t, PeerId>> by_sync_key;
};

class EventStream;

class InstantRelay : public std::enable_shared_from_this<InstantRelay> {
 public:
  // Refuses a user agent or API key that cannot stand in an HTTP header
  // (control characters). Does not connect.
  static Result<std::shared_ptr<InstantRelay>> create(InstantRelayConfig config);

  PeerId peer_id() const { return config_.peer_id; }
  const std::string &external_id() const { return config_.external_id; }

  // Waits for room in the command queue; fails, handing the command back,
  // only when the queue's receiving side is gone.
  boost::asio::awaitable<Result<void, RelayCommand>> send(RelayCommand command);

  // Asks the gateway to connect us to `peer` and waits for the answer,
  // without a time limit. The outcome is empty when the gateway reported the
  // peer gone away; an error when the command could not be queued or the
  // waiter was let go unanswered (a newer Connect to the same peer, or the
  // relay went away).
  boost::asio::awaitable<Result<ConnectOutcome>> connect(PeerId peer);

  // The link's event stream. Take it once.
  EventStream events();

  // "handshake, " and the URL-safe unpadded base64 of this relay's PeerHello.
  Result<std::string> handshake_protocol() const;

 private:
  friend class EventStream;
  // A round's result: go on with these events to yield and frames to send
  // (either may be empty), do nothing, or reconnect.
  struct Outcome {
    enum class Kind { Continue, Skip, Reconnect } kind = Kind::Continue;
    std::vector<InstantRelayEvent> events;
    std::vector<std::vector<std::uint8_t>> frames;
  };
  explicit InstantRelay(InstantRelayConfig config);

  // One round's work on what arrived; defined with the round.
  Outcome handle_datagram(const models::gateway::GatewayDatagram &datagram);
  boost::asio::awaitable<Outcome> handle_command(RelayCommand command);
  std::uint32_t take_sync_key() { return next_sync_key_.fetch_add(1, std::memory_order_relaxed); }

  InstantRelayConfig config_;
  task::Sender<RelayCommand> command_tx_;
  // Shared with the stream, so that the relay can go while a round waits.
  std::shared_ptr<task::Mutex<task::Receiver<RelayCommand>>> command_rx_;
  std::shared_ptr<PendingRequests> pending_;
  std::atomic<std::uint32_t> next_sync_key_{0};
};

// Pulled by the gateway connection's run loop: the next event, or nothing
// once the relay has gone. Between events it runs the link.
class EventStream {
 public:
  EventStream(EventStream &&) noexcept;
  EventStream &operator=(EventStream &&) noexcept;
  ~EventStream();

  boost::asio::awaitable<std::optional<InstantRelayEvent>> next();

 private:
  friend class InstantRelay;
  struct State;
  explicit EventStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zp::network
