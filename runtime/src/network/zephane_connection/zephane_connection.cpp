#include "network/zephane_connection/zephane_connection.hpp"

#include <utility>
#include <variant>

#include <boost/url/parse.hpp>

#include "api_client/api_client.hpp"
#include "network/instant_relay/instant_relay.hpp"
#include "zp/runtime/runtime.hpp"
#include "zp/debug.hpp"
#include "zp/log.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/task/spawn.hpp"

namespace zp::network {

namespace {

constexpr char kZephaneConnectionTarget[] = "runtime::network::zephane_connection";

using peer::ChannelCreator;
using peer::Peer;
using peer::PeerConnected;

std::string peer_id_debug(PeerId id) { return debug_string(id); }

// Waits for the accepted peer's first Connected, then announces it.
boost::asio::awaitable<void> await_connected(task::OneshotReceiver<PeerConnected> connected,
                                             task::Sender<ConnectionEvent> events, PeerId their_peer_id) {
  auto fired = co_await connected.recv();
  if (!fired) {
    ZP_LOG_WARN(kZephaneConnectionTarget, "Accepted rx_connected was cancelled: RecvError(..)");
    co_return;
  }
  ConnectionEvent event{ConnectionEvent::Join{their_peer_id}};
  if (co_await events.send(std::move(event))) {
    ZP_LOG_WARN(kZephaneConnectionTarget, "Failed to send peer new event: SendError(..)");
  }
}

// Makes and stores the accepted peer; its announcement waits for Connected.
void accept_peer(ZephaneConnection &conn, PeerId their_peer_id, ExternalId their_external_id,
                 ConnectionRequestId request_id, std::optional<PortRange> ports) {
  auto [connected_tx, connected_rx] = task::oneshot<PeerConnected>();
  const PeerId our_peer_id = conn.relay() ? conn.relay()->peer_id() : PeerId{};
  auto made = Peer::create(
      {their_peer_id, our_peer_id, std::move(their_external_id), request_id, ChannelCreator::Theirs}, conn,
      std::move(connected_tx), ports);
  if (!made) {
    ZP_LOG_WARN(kZephaneConnectionTarget, "Couldn't created accepted peer struct: {}", made.error().display());
    return;
  }
  // An older peer of the same remote is dropped here, outside the map's lock.
  auto replaced = conn.peers().insert(their_peer_id, std::move(*made));
  replaced.reset();
  task::spawn(await_connected(std::move(connected_rx), conn.events_tx(), their_peer_id), "await_connected");
}

// One raised request: waits for the host's answer, makes the peer on an
// acceptance, and only then hands the answer to the link, so that the
// remote's offer (which follows the acceptance) always finds the peer.
boost::asio::awaitable<void> accept_task(task::OneshotReceiver<RequestResponse> answer,
                                         task::OneshotSender<RequestResponse> respond, PeerId their_peer_id,
                                         ExternalId their_external_id, ConnectionRequestId request_id,
                                         std::weak_ptr<ZephaneConnection> weak) {
  auto response = co_await answer.recv();
  if (!response) co_return;  // the host let the request go: the gateway hears nothing
  if (const auto *accept = std::get_if<RequestResponse::Accept>(&response->value)) {
    if (auto conn = weak.lock()) {
      accept_peer(*conn, their_peer_id, std::move(their_external_id), request_id, accept->config.ports);
    }
  }
  const std::string described = debug_string(*response);
  if (respond.send(std::move(*response))) {
    ZP_LOG_WARN(kZephaneConnectionTarget, "Forwarding OurConnectionResponse to IR failed; bailing: {}", described);
  }
}

boost::asio::awaitable<void> handle_request(const std::shared_ptr<ZephaneConnection> &conn,
                                            IncomingConnectionRequest request) {
  auto [answer_tx, answer_rx] = task::oneshot<RequestResponse>();
  ConnectionEvent event{ConnectionEvent::Request{IncomingConnectionRequest{
      request.their_peer_id, request.their_external_id, request.connection_request_id, std::move(answer_tx)}}};
  task::Sender<ConnectionEvent> events = conn->events_tx();
  switch (events.try_send(std::move(event))) {
    case task::SendStatus::Ok:
      break;
    case task::SendStatus::Full:
      // Dropped with the link's answer sender: the gateway gets no answer.
      ZP_LOG_WARN(kZephaneConnectionTarget, "Sending RuntimeEvent::ConnectionRequest failed; bailing: Full(..)");
      co_return;
    case task::SendStatus::Closed:
      ZP_LOG_WARN(kZephaneConnectionTarget, "Sending RuntimeEvent::ConnectionRequest failed; bailing: Closed(..)");
      co_return;
  }
  task::spawn(accept_task(std::move(answer_rx), std::move(request.respond), request.their_peer_id,
                          std::move(request.their_external_id), request.connection_request_id, conn),
              "accept_task");
}

boost::asio::awaitable<void> handle_information(const std::shared_ptr<ZephaneConnection> &conn,
                                                InstantRelayEvent::PeerInformation info) {
  const ConnectionRequestId &request_id = info.connection_request_id;
  // What the offer needs once the map's lock is released.
  std::optional<std::pair<PeerId, std::string>> answer;
  const bool found = conn->peers().find_by_request_id(request_id, [&](const Peer &p) {
    const tovrin::Connection &transport = p.connection();
    std::visit(
        [&](const auto &payload) {
          using P = std::decay_t<decltype(payload)>;
          if constexpr (std::is_same_v<P, SignalingPayload::Offer>) {
            if (auto set = transport.set_remote_description(payload.sdp_string); !set) {
              ZP_LOG_WARN(kZephaneConnectionTarget,
                          "Tovrin failed to set remote description: {}", tovrin::debug_string(set.error()));
              return;
            }
            auto local = transport.local_description();
            if (!local) {
              ZP_LOG_WARN(kZephaneConnectionTarget,
                          "Tovrin failed to get local description: {}", tovrin::debug_string(local.error()));
              return;
            }
            answer.emplace(p.their_peer_id(), std::move(*local));
          } else if constexpr (std::is_same_v<P, SignalingPayload::Answer>) {
            if (auto set = transport.set_remote_description(payload.sdp_string); !set) {
              ZP_LOG_WARN(kZephaneConnectionTarget, "Tovrin failed to set remote Answer description: {}",
                          tovrin::debug_string(set.error()));
            }
          } else {
            // An empty text or a single blank is the remote's end mark; the
            // transport reads it as such.
            if (auto added = transport.add_remote_candidate(payload.ice_string); !added) {
              ZP_LOG_WARN(kZephaneConnectionTarget, "Tovrin failed to add remote ICE candidate: {}",
                          tovrin::debug_string(added.error()));
            }
          }
        },
        info.peer_information.value);
  });
  if (!found) {
    ZP_LOG_WARN(kZephaneConnectionTarget,
                "Got PeerInformation {} for unknown CRID {}", debug_string(info.peer_information),
                debug_string(request_id));
    co_return;
  }
  if (!answer) co_return;

  // The answer goes to the link before gathering starts.
  const PeerId their_peer_id = answer->first;
  RelayCommand command{RelayCommand::SendPeerInformation{
      request_id, their_peer_id, SignalingPayload{SignalingPayload::Answer{std::move(answer->second)}}}};
  auto relay = conn->relay();
  if (!relay) co_return;
  auto sent = co_await relay->send(std::move(command));
  if (!sent) {
    ZP_LOG_WARN(kZephaneConnectionTarget, "Failed to even ask IR to send answer: SendError(..)");
    co_return;
  }
  auto again = conn->peers().get(their_peer_id);
  if (!again) {
    ZP_LOG_WARN(kZephaneConnectionTarget, "Tovrin failed to gather candidates: Host no longer valid");
    co_return;
  }
  if (auto gathered = again->connection().gather_candidates(); !gathered) {
    ZP_LOG_WARN(kZephaneConnectionTarget, "Tovrin failed to gather candidates: Tovrin failed to gather candidates {}",
                tovrin::display_string(gathered.error()));
  }
}

}  // namespace

std::string redact_ice_pwd(std::string_view description) {
  constexpr std::string_view kKey = "a=ice-pwd:";
  std::string out;
  out.reserve(description.size());
  std::size_t at = 0;
  while (at < description.size()) {
    std::size_t end = description.find('\n', at);
    end = end == std::string_view::npos ? description.size() : end + 1;
    std::string_view line = description.substr(at, end - at);
    if (line.starts_with(kKey)) {
      // Keep the line's own ending (CRLF or LF, or none at the end).
      std::size_t value_end = line.find_first_of("\r\n");
      if (value_end == std::string_view::npos) value_end = line.size();
      out += kKey;
      out += "<redacted>";
      out += line.substr(value_end);
    } else {
      out += line;
    }
    at = end;
  }
  return out;
}

std::optional<peer::Peer> PeerMap::get(PeerId id) const {
  std::shared_lock lock(lock_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::optional<peer::Peer> PeerMap::insert(PeerId id, peer::Peer p) {
  std::unique_lock lock(lock_);
  std::optional<peer::Peer> older;
  if (auto it = peers_.find(id); it != peers_.end()) {
    older = std::move(it->second);
    peers_.erase(it);
  }
  peers_.emplace(id, std::move(p));
  return older;
}

std::optional<peer::Peer> PeerMap::remove(PeerId id) {
  std::unique_lock lock(lock_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  std::optional<peer::Peer> removed(std::move(it->second));
  peers_.erase(it);
  return removed;
}

std::optional<peer::Peer> PeerMap::remove_matching(PeerId id, const ConnectionRequestId &request,
                                                   std::optional<peer::Peer> *kept) {
  std::unique_lock lock(lock_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  if (!(it->second.connection_request_id() == request)) {
    if (kept) *kept = it->second;
    return std::nullopt;
  }
  std::optional<peer::Peer> removed(std::move(it->second));
  peers_.erase(it);
  return removed;
}

std::size_t PeerMap::size() const {
  std::shared_lock lock(lock_);
  return peers_.size();
}

ZephaneConnection::ZephaneConnection(std::shared_ptr<InstantRelay> relay, RuntimeHandles handles)
    : relay_(std::move(relay)), runtime_(std::move(handles)) {
  auto [internal_tx, internal_rx] = task::bounded<ConnectionEvent>(kConnectionEventQueue);
  auto [outgoing_tx, outgoing_rx] = task::bounded<ConnectionEvent>(kConnectionEventQueue);
  events_tx_ = std::move(internal_tx);
  internal_rx_ = std::move(internal_rx);
  outgoing_tx_ = std::move(outgoing_tx);
  events_rx_ = std::move(outgoing_rx);
}

std::optional<task::Receiver<ConnectionEvent>> ZephaneConnection::take_internal_events() {
  std::lock_guard lock(slots_mutex_);
  return std::exchange(internal_rx_, std::nullopt);
}

std::optional<task::Sender<ConnectionEvent>> ZephaneConnection::take_outgoing_sender() {
  std::lock_guard lock(slots_mutex_);
  return std::exchange(outgoing_tx_, std::nullopt);
}

std::optional<task::Receiver<ConnectionEvent>> ZephaneConnection::take_outgoing_events() {
  std::lock_guard lock(slots_mutex_);
  return std::exchange(events_rx_, std::nullopt);
}

std::shared_ptr<ZephaneConnection> ZephaneConnection::start(std::shared_ptr<InstantRelay> relay,
                                                            RuntimeHandles handles) {
  auto conn = std::make_shared<ZephaneConnection>(relay, std::move(handles));
  std::weak_ptr<ZephaneConnection> weak = conn;
  // The forwarder first, so that nothing the run loop raises waits unread.
  task::spawn(forward_connection_events(*conn->take_internal_events(), weak, *conn->take_outgoing_sender()),
              "on_peer_failed");
  if (relay) task::spawn(run_connection(relay->events(), weak), "zephane_connection_run");
  return conn;
}

boost::asio::awaitable<Result<StartedConnection>> ZephaneConnection::create(std::string gateway_url,
                                                                            ConnectionConfig config,
                                                                            RuntimeHandles handles) {
  auto parsed = boost::urls::parse_uri(gateway_url);
  if (!parsed) co_return Error(ErrorKind::InvalidInput, "bad gateway address: " + parsed.error().message());

  auto id = co_await api::resolve_host_identity(config, api::ApiClient::from_settings());
  if (!id) co_return std::move(id).error();

  InstantRelayConfig link;
  link.api_key = std::move(config.api_key);
  link.external_id = std::move(config.external_id);
  link.peer_id = *id;
  link.gateway_uri = *parsed;
  link.user_agent = std::move(config.user_agent);
  if (auto defaults = apply_settings_defaults(link); !defaults) co_return std::move(defaults).error();
  auto relay = InstantRelay::create(std::move(link));
  if (!relay) co_return std::move(relay).error();
  co_return StartedConnection{*id, start(std::move(*relay), std::move(handles))};
}

// GCC 12 at -O2 pairs Asio's frame allocation (aligned_alloc, or a recycled
// block) with the frame's sized delete across the inlined paths of this
// coroutine and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<Result<void>> ZephaneConnection::connect_to_peer(std::weak_ptr<ZephaneConnection> weak,
                                                                        PeerId their_peer_id,
                                                                        std::optional<PortRange> ports) {
  // Asking the gateway: the Connect command is queued while the relay is held;
  // the wait for the remote's answer holds neither the relay nor the
  // connection, so that their release drops the waiter and ends this call.
  task::OneshotReceiver<ConnectOutcome> outcome_rx;
  {
    auto conn = weak.lock();
    if (!conn) co_return Error(ErrorKind::Closed, "the gateway connection is gone");
    std::shared_ptr<InstantRelay> relay = conn->relay();
    conn.reset();
    if (!relay) co_return Error(ErrorKind::Closed, "the gateway connection has no signalling link");
    RelayCommand command;
    {
      auto channel = task::oneshot<ConnectOutcome>();
      outcome_rx = std::move(channel.second);
      command.value = RelayCommand::Connect{their_peer_id, std::move(channel.first)};
    }
    auto queued = co_await relay->send(std::move(command));
    if (!queued) co_return Error(ErrorKind::Closed, "the signalling link is gone");
  }
  std::optional<ConnectOutcome> outcome = co_await outcome_rx.recv();
  if (!outcome) co_return Error(ErrorKind::Closed, "the connection request was dropped unanswered");
  if (!outcome->response) co_return Error(ErrorKind::NotFound, "Peer not connected to Zephane Network");
  if (const auto *rejected = std::get_if<TheirConnectionResponse::Rejected>(&outcome->response->value)) {
    co_return Error(ErrorKind::Failure, rejected->reason);
  }
  auto &accepted = std::get<TheirConnectionResponse::Accepted>(outcome->response->value);
  const ConnectionRequestId request_id = accepted.connection_request_id;

  task::OneshotReceiver<PeerConnected> connected_rx;
  {
    auto conn = weak.lock();
    if (!conn) co_return Error(ErrorKind::Closed, "the gateway connection is gone");
    std::shared_ptr<InstantRelay> relay = conn->relay();
    auto [connected_tx, rx] = task::oneshot<PeerConnected>();
    connected_rx = std::move(rx);
    auto made = Peer::create({their_peer_id, relay->peer_id(), std::move(accepted.external_id), request_id,
                              ChannelCreator::Ours},
                             *conn, std::move(connected_tx), ports);
    if (!made) co_return std::move(made).error();
    auto offer = made->connection().local_description();
    if (!offer) co_return tovrin::to_error(offer.error());
    auto replaced = conn->peers().insert(their_peer_id, std::move(*made));
    replaced.reset();
    conn.reset();

    RelayCommand command{RelayCommand::SendPeerInformation{
        request_id, their_peer_id, SignalingPayload{SignalingPayload::Offer{std::move(*offer)}}}};
    auto sent = co_await relay->send(std::move(command));
    if (!sent) co_return Error(ErrorKind::Closed, "the signalling link is gone");
    relay.reset();

    // Gathering starts only once the offer is with the link.
    conn = weak.lock();
    if (!conn) co_return Error(ErrorKind::Closed, "the gateway connection is gone");
    auto again = conn->peers().get(their_peer_id);
    if (!again) {
      co_return Error(ErrorKind::NotFound, "Host went missing during connection " + std::to_string(their_peer_id.value));
    }
    if (auto gathered = again->connection().gather_candidates(); !gathered) {
      co_return tovrin::to_error(gathered.error());
    }
  }
  // Only the map holds the peer now: its failure drops it, and with it the
  // connected sender.
  if (!co_await connected_rx.recv()) co_return Error(ErrorKind::Closed, "the peer failed before it connected");
  co_return Result<void>{};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

boost::asio::awaitable<void> handle_relay_event(const std::shared_ptr<ZephaneConnection> &conn,
                                                InstantRelayEvent event) {
  if (auto *request = std::get_if<IncomingConnectionRequest>(&event.value)) {
    co_await handle_request(conn, std::move(*request));
  } else if (auto *info = std::get_if<InstantRelayEvent::PeerInformation>(&event.value)) {
    co_await handle_information(conn, std::move(*info));
  }
}

boost::asio::awaitable<void> run_connection(EventStream events, std::weak_ptr<ZephaneConnection> weak) {
  for (;;) {
    auto event = co_await events.next();
    if (!event) co_return;
    auto conn = weak.lock();
    if (!conn) co_return;
    co_await handle_relay_event(conn, std::move(*event));
  }
}

boost::asio::awaitable<void> forward_connection_events(task::Receiver<ConnectionEvent> internal,
                                                       std::weak_ptr<ZephaneConnection> weak,
                                                       task::Sender<ConnectionEvent> outgoing) {
  for (;;) {
    auto event = co_await internal.recv();
    if (!event) co_return;
    {
      auto conn = weak.lock();
      if (!conn) co_return;
      if (const auto *leave = std::get_if<ConnectionEvent::Leave>(&event->value)) {
        std::optional<Peer> kept;
        auto removed = conn->peers().remove_matching(leave->peer_id, leave->connection_request_id, &kept);
        auto runtime = conn->runtime().runtime.lock();
        conn.reset();
        if (removed) {
          removed.reset();  // closes its transport connection
          if (runtime) runtime->release_freed_memory_soon();
          ZP_LOG_INFO(kZephaneConnectionTarget, "Peer {} connection has failed", peer_id_debug(leave->peer_id));
        } else {
          // The failed peer is no longer stored: a newer peer of the same
          // remote (if any) stays, and the host hears nothing of this one.
          std::string stored;
          if (kept) {
            auto description = kept->connection().local_description();
            stored = " (stored peer is for " + debug_string(kept->connection_request_id()) + ", description " +
                     (description ? debug_string(redact_ice_pwd(*description)) : std::string("unavailable")) + ")";
          }
          ZP_LOG_WARN(kZephaneConnectionTarget, "Tried to remove failed peer {} but this hostname was not in map{}",
                      peer_id_debug(leave->peer_id), stored);
          continue;
        }
      }
    }
    if (co_await outgoing.send(std::move(*event))) co_return;  // the host side is gone
  }
}

}  // namespace zp::network
