/*
 * Builds a peer's transport connection, wires its callbacks to the event queues and the gateway
 * link, and sends user messages over its channels. Peer::create makes one event queue: its sender
 * goes to the logic handler, the state reporter and, on a `Theirs` peer, the channel router, while
 * its receiver sits in a slot until take_slot hands it out. Connection state changes arrive in
 * StateReporter, which tries the queue at once and spawns one of the coroutines below only for
 * what has to wait.
 */
#include "network/peer/peer.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "network/instant_relay/instant_relay.hpp"
#include "network/peer/handlers.hpp"
#include "network/peer/logic_handler.hpp"
#include "network/zephane_connection/zephane_connection.hpp"
#include "zp/debug.hpp"
#include "zp/log.hpp"
#include "zp/runtime/settings.hpp"
#include "zp/task/spawn.hpp"
#include "zp/tovrin/state.hpp"

namespace zp::network::peer {

namespace {

constexpr char kPeerTarget[] = "runtime::network::peer";

// Parameters are taken by value because the spawned task outlives the callback that started it.
// The relay is locked only once the task runs, so a candidate found after the gateway link has
// gone is dropped quietly.
boost::asio::awaitable<void> send_local_candidate(std::weak_ptr<InstantRelay> relay,
                                                  ConnectionRequestId connection_request_id, PeerId their_peer_id,
                                                  std::string candidate) {
  ZP_LOG_INFO(kPeerTarget, "Sending local candidate: {}", candidate);
  auto link = relay.lock();
  if (!link) co_return;
  // Built before the co_await: GCC 12 destroys temporaries of an awaited
  // expression twice.
  RelayCommand command{RelayCommand::SendPeerInformation{
      connection_request_id, their_peer_id, SignalingPayload{SignalingPayload::Candidate{std::move(candidate)}}}};
  auto sent = co_await link->send(std::move(command));
  // A failed send is logged and not retried; the connection itself is left as it is.
  if (!sent.ok()) ZP_LOG_WARN(kPeerTarget, "Failed to even ask Gateway to send candidate");
}

// Waits for room in the queue. The send yields a value only when it was refused, so an empty
// result means success.
boost::asio::awaitable<void> emit_state_change(task::Sender<PeerEvent> events, ConnectionState state) {
  PeerEvent event{PeerEvent::StateChange{state}};
  if (auto refused = co_await events.send(std::move(event))) {
    ZP_LOG_WARN(kPeerTarget, "Failed to send state change PeerEvent: SendError({})", debug_string(*refused));
  }
}

boost::asio::awaitable<void> announce_leave(task::Sender<ConnectionEvent> connection_events, PeerId their_peer_id,
                                            ConnectionRequestId request_id) {
  ConnectionEvent event{ConnectionEvent::Leave{their_peer_id, request_id}};
  if (auto refused = co_await connection_events.send(std::move(event))) {
    ZP_LOG_WARN(kPeerTarget, "Failed to send peer leave: SendError({})", debug_string(*refused));
  }
}

// A full event queue: the state change waits for room, then the leave.
boost::asio::awaitable<void> report_failure(task::Sender<PeerEvent> events,
                                            task::Sender<ConnectionEvent> connection_events, PeerId their_peer_id,
                                            ConnectionRequestId request_id) {
  // One task awaits both sends, because two separate tasks would have no fixed order. A refused
  // state change is only logged inside emit_state_change, so the leave still goes out.
  co_await emit_state_change(std::move(events), ConnectionState::Failed);
  co_await announce_leave(std::move(connection_events), their_peer_id, request_id);
}

}  // namespace

// Handles the one-time connected signal first, then queues the state for the host, and last
// announces a leave if the connection is over.
void StateReporter::on_connection_change(tovrin::ConnectionState state) {
  ZP_LOG_INFO(kPeerTarget, "Tovrin connection state changed to {}", tovrin::debug_name(state));
  bool never_connected = false;
  if (state == tovrin::ConnectionState::Connected) {
    std::optional<task::OneshotSender<PeerConnected>> connected;
    {
      // The sender is moved out under the lock and fired after it is released, so nothing it wakes
      // runs while the mutex is held. A later Connected finds the optional empty and signals
      // nobody.
      std::lock_guard lock(mutex_);
      connected = std::exchange(connected_, std::nullopt);
    }
    if (connected) (void)connected->send(PeerConnected{});
  } else {
    // A sender still in place means no Connected has been seen. Connecting then Disconnected
    // therefore counts as failed, while Connected then Disconnected does not, and that peer is
    // kept.
    std::lock_guard lock(mutex_);
    never_connected = connected_.has_value();
  }
  // The state change is queued before the leave is announced: the leave
  // removes the peer, and the host must still hear that it failed.
  const auto reported = static_cast<ConnectionState>(static_cast<std::uint32_t>(state));
  const bool queued = events_.try_send(PeerEvent{PeerEvent::StateChange{reported}}) == task::SendStatus::Ok;
  // A transport that gives up before it ever connected (its set-up timed
  // out: the peer vanished half-way) ends as Disconnected, and is as over
  // as a failed one: without the leave the host would hold the peer, and
  // its accept would wait, for ever.
  const bool failed = state == tovrin::ConnectionState::Failed ||
                      (state == tovrin::ConnectionState::Disconnected && never_connected);
  if (queued) {
    // The state is already in the queue here, so only the leave needs a task.
    if (failed) task::spawn(announce_leave(connection_events_, their_peer_id_, request_id_), "announce_leave");
  } else if (failed) {
    task::spawn(report_failure(events_, connection_events_, their_peer_id_, request_id_), "report_failure");
  } else {
    task::spawn(emit_state_change(events_, reported), "emit_state_change");
  }
}

// Order matters: the queue and channel table come first because the handlers and callbacks capture
// them, and the connection is built last, with every callback already set.
Result<Peer> Peer::create(PeerOptions options, const ZephaneConnection &gateway,
                          task::OneshotSender<PeerConnected> connected, std::optional<PortRange> ports) {
  auto opts = std::make_shared<const PeerOptions>(std::move(options));
  const PeerId their = opts->their_peer_id;
  const PeerId our = opts->our_peer_id;

  auto data_channels = std::make_shared<DataChannels>();
  // Every holder gets a copy of this sender; the single receiver moves into the slot.
  auto [events_tx, events_rx] = task::bounded<PeerEvent>(kPeerEventQueue);
  auto slot = std::make_shared<EventSlot>();
  slot->receiver = std::move(events_rx);

  BuiltinHandlers handlers;
  handlers[static_cast<std::size_t>(Builtin::Logic)] = LogicHandler::into_message_callback(
      std::make_shared<LogicHandler>(LogicHandlerOptions{their, our, opts->their_external_id,
                                                         gateway.runtime().runtime, events_tx, data_channels}));
  handlers[static_cast<std::size_t>(Builtin::Video)] = media_handler(their, our);
  handlers[static_cast<std::size_t>(Builtin::Audio)] = media_handler(their, our);
  handlers[static_cast<std::size_t>(Builtin::Input)] =
      InputHandler::into_message_callback(
          std::make_shared<InputHandler>(their, our, stream_registry(gateway.runtime().runtime)));

  // Shared because the callback must hold it and its mutex can be neither copied nor moved.
  auto reporter = std::make_shared<StateReporter>(std::move(connected), gateway.events_tx(), their,
                                                  opts->connection_request_id, events_tx);

  // Weak, so a peer's callbacks do not keep the gateway link alive.
  std::weak_ptr<InstantRelay> relay = gateway.relay();
  const ConnectionRequestId crid = opts->connection_request_id;
  auto builder =
      tovrin::ConnectionBuilder()
          .min_port(ports ? ports->start : 0)
          .max_port(ports ? ports->end : 0)
          .transport(3)
          .on_ice_candidate([relay, crid, their](tovrin::ConnectionInner &, std::optional<std::string_view> line) {
            if (!line) return;  // not UTF-8
            // The view is copied into a string, since the task may run after the callback has
            // returned.
            task::spawn(send_local_candidate(relay, crid, their, std::string(*line)), "send_local_candidate");
          })
          .on_ice_state_change([](tovrin::ConnectionInner &, tovrin::IceState state) {
            ZP_LOG_INFO(kPeerTarget, "ICE state changed: {}", tovrin::debug_name(state));
          })
          .stun_server(settings::stun_server())
          .on_connection_change(
              [reporter](tovrin::ConnectionInner &, tovrin::ConnectionState state) { reporter->on_connection_change(state); });
  // Only this branch moves the handlers away; on an `Ours` peer they stay intact for
  // create_builtin below.
  if (opts->channel_creator == ChannelCreator::Theirs) {
    auto router = std::make_shared<RemoteChannelRouter>(std::move(handlers), data_channels, their, our, events_tx);
    builder = std::move(builder).on_data_channel(
        [router](tovrin::ConnectionInner &, tovrin::Channel channel) { router->on_remote_channel(std::move(channel)); });
  } else {
    builder = std::move(builder).on_data_channel([](tovrin::ConnectionInner &, tovrin::Channel channel) {
      log_dropped({Route::Kind::Unexpected}, "");
      (void)channel;  // never attached: no callbacks, carries nothing
    });
  }
  auto built = std::move(builder).build();
  if (!built.ok()) return tovrin::to_error(built.error());

  Peer peer(std::move(opts), std::move(*built), std::move(data_channels), std::move(events_tx), std::move(slot));
  // The built-in channels need the finished connection, so they come after the build. `opts` has
  // been moved from by now, hence the read through the peer.
  if (peer.options_->channel_creator == ChannelCreator::Ours) {
    if (auto made = peer.data_channels_->create_builtin(peer.connection_, handlers); !made.ok()) return made.error();
  }
  return peer;
}

// Converts by number, as on_connection_change does, so both enums must keep matching values.
ConnectionState Peer::state() const {
  return static_cast<ConnectionState>(static_cast<std::uint32_t>(connection_.state()));
}

// Copies of a Peer share the slot, so the lock lets just one caller get the receiver, whichever
// copy it asks.
std::optional<task::Receiver<PeerEvent>> Peer::take_slot() const {
  std::lock_guard lock(events_slot_->mutex);
  return std::exchange(events_slot_->receiver, std::nullopt);
}

bool Peer::has_channel(std::string_view name) const { return data_channels_->has_user(name); }

Result<void> Peer::create_data_channel(std::string name, std::uint32_t reliability) const {
  if (options_->channel_creator != ChannelCreator::Ours) {
    return Error(ErrorKind::Unsupported,
                 "User channels are created by the side that made the connection's offer; this peer's remote did");
  }
  return data_channels_->create_user(connection_, std::move(name), reliability, options_->their_peer_id,
                                     options_->our_peer_id, events_tx_);
}

Result<void> Peer::send(std::string_view channel_name, std::span<const std::uint8_t> data, std::uint32_t context,
                        std::uint32_t sync_key) const {
  // The counter is shared by all copies and all user channels, and wraps from 65535 to 0. Relaxed
  // order is enough, as only the number itself must be distinct. It is taken before the channel
  // lookup, so a send to an unknown channel uses one up too.
  const std::uint16_t chunk_id = chunk_counter_->fetch_add(1, std::memory_order_relaxed);
  return send_pieces(options_->our_peer_id, options_->their_peer_id, chunk_id, context, sync_key, data,
                     [&](std::span<const std::uint8_t> piece) -> Result<void> {
                       // Looked up anew for each piece, so a channel that disappears midway
                       // through a message gives NotFound for the next piece.
                       auto channel = data_channels_->user(channel_name);
                       if (!channel) return Error(ErrorKind::NotFound, "Unknown channel");
                       if (auto sent = channel->send_message(piece); !sent.ok()) return sent.error().to_error();
                       return {};
                     });
}

}  // namespace zp::network::peer
