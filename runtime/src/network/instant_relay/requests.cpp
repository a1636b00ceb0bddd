/*
 * Translates between gateway datagrams and the relay's events and commands. An incoming request
 * becomes an event with a oneshot sender, and a spawned task turns the host's answer into a
 * RespondToRequest command. An outgoing Connect stores its waiter by peer and its peer by sync
 * key: an accept or reject finds the waiter by peer directly, while a gone-away alert first has to
 * map the key to the peer. The two maps have separate locks, and no function here holds both at
 * once.
 */
#include "network/instant_relay/requests.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "zp/debug.hpp"
#include "zp/log.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/task/spawn.hpp"

namespace zp::network {
namespace {

namespace gw = models::gateway;
using boost::asio::awaitable;

constexpr char kRequestsTarget[] = "runtime::network::instant_relay";

// The host's answer to a remote's request, when it comes, goes out through
// the command queue; this task's handle keeps the queue open meanwhile.
awaitable<void> respond_to_request_task(task::OneshotReceiver<RequestResponse> answer, PeerId peer,
                                        task::Sender<RelayCommand> command_tx, ConnectionRequestId request) {
  std::optional<RequestResponse> response = co_await answer.recv();
  if (!response) co_return;  // let go unanswered: the gateway hears nothing
  RelayCommand command{RelayCommand::RespondToRequest{request, peer, std::move(*response)}};
  // A command handed back means the queue's receiving side is gone, so the answer cannot reach the
  // gateway any more.
  if (co_await command_tx.send(std::move(command))) {
    ZP_LOG_WARN(kRequestsTarget, "Failed to send RespondToRequest over mpsc");
  }
}

// A remote's answer to one of our requests: its waiter gets it, and every
// sync key of that peer is forgotten. Each map is locked on its own.
awaitable<void> their_response_task(std::shared_ptr<PendingRequests> pending, PeerId peer,
                                    TheirConnectionResponse response) {
  {
    auto keys = co_await pending->by_sync_key.lock();
    // One peer can have several keys, because a repeated Connect replaces the waiter but adds a
    // key. After Connects under keys 4 and 7 to the same peer, one answer removes both entries.
    std::erase_if(*keys, [&](const auto &entry) { return entry.second == peer; });
  }
  task::OneshotSender<ConnectOutcome> waiter;
  {
    auto waiters = co_await pending->by_peer.lock();
    if (auto it = waiters->find(peer); it != waiters->end()) {
      // Taken out under the lock and answered after it is released. Erasing the entry ensures that
      // a waiter is answered once.
      waiter = std::move(it->second);
      waiters->erase(it);
    }
  }
  // Happens when the waiter was already used up, for instance by an earlier answer or a gone-away
  // alert.
  if (!waiter) {
    ZP_LOG_WARN(kRequestsTarget, "Got response {} from unknown peer: {}", debug_string(response), debug_string(peer));
    co_return;
  }
  // A failed send means that the caller of connect() has stopped waiting.
  if (waiter.send(ConnectOutcome{std::move(response)})) {
    ZP_LOG_WARN(kRequestsTarget, "Failed to send TheirConnectionResponse over oneshot");
  }
}

// The gateway's PeerGoneAway: the waiter of the request sent under the key
// gets nothing. The key's entry stays until an answer from that peer.
awaitable<void> fail_connection_task(std::shared_ptr<PendingRequests> pending, std::uint32_t sync_key) {
  // Copied out so that the key map is unlocked before the waiter map is locked.
  std::optional<PeerId> peer;
  {
    auto keys = co_await pending->by_sync_key.lock();
    if (auto it = keys->find(sync_key); it != keys->end()) peer = it->second;
  }
  // Only Connect registers its key, so an alert about any other datagram of ours ends here.
  if (!peer) {
    ZP_LOG_WARN(kRequestsTarget, "Attempted to fail connection, but sync key is not present");
    co_return;
  }
  task::OneshotSender<ConnectOutcome> waiter;
  {
    auto waiters = co_await pending->by_peer.lock();
    if (auto it = waiters->find(*peer); it != waiters->end()) {
      waiter = std::move(it->second);
      waiters->erase(it);
    }
  }
  if (!waiter) {
    ZP_LOG_WARN(kRequestsTarget, "Got fail connection from unknown peer: {}", debug_string(*peer));
    co_return;
  }
  // The empty outcome reaches the caller of connect() as a success without a response, which tells
  // a vanished peer from a broken link.
  if (waiter.send(ConnectOutcome{std::nullopt})) {
    ZP_LOG_WARN(kRequestsTarget, "Failed to send TheirConnectionResponse over oneshot");
  }
}

// Copies the data into an owning payload. A type other than the three known ones gives nothing,
// and the caller logs and drops the message.
std::optional<SignalingPayload> to_payload(const gw::PeerSignalingInformation &info) {
  std::string data(info.data);
  switch (info._type) {
    case gw::SignalingType::Offer:
      return SignalingPayload{SignalingPayload::Offer{std::move(data)}};
    case gw::SignalingType::Answer:
      return SignalingPayload{SignalingPayload::Answer{std::move(data)}};
    case gw::SignalingType::Candidate:
      return SignalingPayload{SignalingPayload::Candidate{std::move(data)}};
    default:
      return std::nullopt;
  }
}

// Filters a request by expiry and transport, then sets up the way back for the host's answer. A
// filtered request is only logged; the remote gets no rejection.
std::optional<InstantRelayEvent> on_connection_request(const gw::ConnectionRequest &request,
                                                       const ExchangeContext &context) {
  const auto now = context.clock.now().time_since_epoch();
  // A clock before 1970 cannot judge expiry; such a host takes every request.
  if (now.count() >= 0) {
    const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // Strictly earlier: with an expiry of 5000 ms the request still passes at 5000 and is ignored
    // from 5001 on.
    if (expiry_millis(request.expiration_date) < now_ms) {
      ZP_LOG_WARN(kRequestsTarget, "Ignoring expired GatewayConnectionRequest: {}", debug_string(request));
      return std::nullopt;
    }
  }
  if (request.desired_transport != gw::Transport::Sctp) {
    ZP_LOG_WARN(kRequestsTarget, "Ignoring unsupported non-SCTP conn request: {}", debug_string(request));
    return std::nullopt;
  }
  const PeerId from{request.source_peer_id};
  const ConnectionRequestId id{request.id};
  auto [respond, answer] = task::oneshot<RequestResponse>();
  // The task owns the receiving half and a copy of the queue's sender, so it depends on neither
  // the context nor the relay. If the host drops the event unanswered, the other half dies with it
  // and the task ends.
  task::spawn(respond_to_request_task(std::move(answer), from, context.command_tx, id), "respond_to_request_task");
  return InstantRelayEvent{
      IncomingConnectionRequest{from, ExternalId{std::string(request.source_external_id)}, id, std::move(respond)}};
}

// The returned bytes count only when ok is true; after a failure the buffer may hold part of a
// datagram.
std::vector<std::uint8_t> encode_or_log(const gw::GatewayDatagram &datagram, bool &ok) {
  jorvo::Buffer out;
  out.reserve(128);
  auto written = datagram.serialize_into(out);
  ok = written.ok();
  if (!ok) ZP_LOG_ERROR("runtime::network::types", "Failed to encode response: {}", jorvo::to_string(written.error()));
  return {out.begin(), out.end()};
}

}  // namespace

std::uint64_t expiry_millis(jorvo::Date expiration) {
  // A tick is a ten-thousandth of a millisecond and the division cuts off the rest: 20,009,999
  // ticks after the epoch give 2000 ms.
  return (expiration.ticks() - jorvo::Date::kUnixEpochTicks) / 10'000;
}

// Only requests and signalling information yield an event. Accepts and rejects go to a spawned
// task, because finding their waiter means awaiting locks and this function is no coroutine.
std::optional<InstantRelayEvent> handle_forwardable(const gw::GatewayForwardable &forwardable,
                                                    const ExchangeContext &context) {
  const auto &body = forwardable.body.value;
  if (const auto *request = std::get_if<gw::ConnectionRequest>(&body)) {
    return on_connection_request(*request, context);
  }
  if (const auto *accepted = std::get_if<gw::AcceptedConnectionRequest>(&body)) {
    // The texts are copied into the response because the task can run after the caller's datagram
    // is gone.
    TheirConnectionResponse response{TheirConnectionResponse::Accepted{
        ConnectionRequestId{accepted->id}, ExternalId{std::string(accepted->source_external_id)}}};
    task::spawn(their_response_task(context.pending, PeerId{accepted->source_peer_id}, std::move(response)),
                "their_response_task");
    return std::nullopt;
  }
  if (const auto *rejected = std::get_if<gw::RejectedConnectionRequest>(&body)) {
    TheirConnectionResponse response{TheirConnectionResponse::Rejected{std::string(rejected->reason)}};
    task::spawn(their_response_task(context.pending, PeerId{rejected->source_peer_id}, std::move(response)),
                "their_response_task");
    return std::nullopt;
  }
  if (const auto *info = std::get_if<gw::PeerSignalingInformation>(&body)) {
    auto payload = to_payload(*info);
    if (!payload) {
      ZP_LOG_WARN(kRequestsTarget, "Received PeerInformation with invalid type");
      return std::nullopt;
    }
    return InstantRelayEvent{InstantRelayEvent::PeerInformation{ConnectionRequestId{info->id}, std::move(*payload)}};
  }
  ZP_LOG_WARN(kRequestsTarget, "Got unknown GatewayForwardableBody: {}", debug_string(forwardable.body));
  return std::nullopt;
}

void fail_connection(std::shared_ptr<PendingRequests> pending, std::uint32_t sync_key) {
  // Spawned because the caller handles datagrams without suspending, while the pending maps can
  // only be locked by awaiting.
  task::spawn(fail_connection_task(std::move(pending), sync_key), "fail_connection_task");
}

// Each branch fills in the datagram for its kind of command and the common end encodes it. The
// host ids and the key function are references, so the caller must keep both alive until the
// result is there.
awaitable<std::optional<std::vector<std::uint8_t>>> command_to_frame(
    RelayCommand command, const HostIds &host, std::shared_ptr<PendingRequests> pending,
    const std::function<std::uint32_t()> &take_sync_key) {
  gw::GatewayDatagram datagram;
  if (auto *connect = std::get_if<RelayCommand::Connect>(&command.value)) {
    const PeerId peer = connect->peer_id;
    // An older waiter for the same peer is let go here, outside the lock,
    // and fails.
    task::OneshotSender<ConnectOutcome> replaced;
    {
      auto waiters = co_await pending->by_peer.lock();
      // Creates an empty waiter for a new peer; in that case the exchange gives back nothing that
      // needs to be let go.
      auto &slot = (*waiters)[peer];
      replaced = std::exchange(slot, std::move(connect->send_result));
    }
    // The waiter is stored already, and the frame leaves only after this function returns, so an
    // answer cannot overtake its own registration.
    const std::uint32_t key = take_sync_key();
    datagram = {{key}, {gw::GatewayRequest{{gw::InitConnectionRequest{peer.value, gw::Transport::Sctp}}}}};
    {
      // Lets a gone-away alert, which names only the key, be traced back to the peer.
      auto keys = co_await pending->by_sync_key.lock();
      (*keys)[key] = peer;
    }
  } else if (const auto *respond = std::get_if<RelayCommand::RespondToRequest>(&command.value)) {
    gw::GatewayForwardableBody body;
    if (const auto *reject = std::get_if<RequestResponse::Reject>(&respond->response.value)) {
      // The host names itself as the source, which is how the remote side finds its waiter; the id
      // repeats the one from the remote's request.
      body.value = gw::RejectedConnectionRequest{host.peer_id.value, host.external_id,
                                                 respond->connection_request_id.guid, reject->reason};
    } else {
      // Any response that is not a Reject goes out as an acceptance.
      body.value = gw::AcceptedConnectionRequest{host.peer_id.value, host.external_id,
                                                 respond->connection_request_id.guid};
    }
    // The outer peer id is the addressee, while the body names the sender.
    datagram = {{take_sync_key()}, {gw::GatewayForwardable{respond->peer_id.value, std::move(body)}}};
  } else {
    // Assumes the only kind left. A new kind of command needs its own branch above, or std::get
    // throws here.
    const auto &send = std::get<RelayCommand::SendPeerInformation>(command.value);
    // Only the id is set here; the visitor fills in type and data together so that they match.
    gw::PeerSignalingInformation info{send.connection_request_id.guid};
    std::visit(
        [&](const auto &payload) {
          using P = std::decay_t<decltype(payload)>;
          if constexpr (std::is_same_v<P, SignalingPayload::Offer>) {
            info._type = gw::SignalingType::Offer;
            info.data = payload.sdp_string;
          } else if constexpr (std::is_same_v<P, SignalingPayload::Answer>) {
            info._type = gw::SignalingType::Answer;
            info.data = payload.sdp_string;
          } else {
            // Takes whatever is neither offer nor answer; a new payload kind without an ice_string
            // would fail to compile here.
            info._type = gw::SignalingType::Candidate;
            info.data = payload.ice_string;
          }
        },
        send.peer_information.value);
    datagram = {{take_sync_key()}, {gw::GatewayForwardable{send.peer_id.value, {info}}}};
  }
  bool ok = false;
  auto frame = encode_or_log(datagram, ok);
  // The encoder has logged the failure; the caller then simply has nothing to send.
  if (!ok) co_return std::nullopt;
  co_return frame;
}

}  // namespace zp::network
