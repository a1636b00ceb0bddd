/*
 * Runs the signalling link as a loop driven by its reader. EventStream::next() hands out stored
 * events first, then sends stored frames, then connects if there is no socket, and otherwise runs
 * one round that waits for a gateway frame or a queued command. Commands from send() and connect()
 * reach the stream through a bounded queue, and answers come back through the waiters in
 * PendingRequests. The stream holds the relay weakly and promotes that reference only for work
 * that needs it, so a dropped relay is noticed between steps.
 */
#include "network/instant_relay/instant_relay.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/url/parse.hpp>

#include <chrono>
#include <utility>

#include "api_client/api_client.hpp"
#include "models/gateway/peer_hello.hpp"
#include "network/instant_relay/requests.hpp"
#include "zp/debug.hpp"
#include "zp/runtime/settings.hpp"
#include "zp/log.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/task/select.hpp"

namespace zp::network {
namespace {

namespace gw = models::gateway;
using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr char kInstantRelayTarget[] = "runtime::network::instant_relay";
// After a failed attempt, and after a connected link broke off.
constexpr auto kRetryDelay = 1s;
constexpr auto kReconnectDelay = 3s;

}  // namespace

Result<void> apply_settings_defaults(InstantRelayConfig &config) {
  if (config.gateway_uri.empty()) {
    const std::string text = settings::default_gateway_url();
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return Error(ErrorKind::InvalidInput, "bad gateway address " + debug_string(text));
    // The parsed view points into text; the assignment copies the characters before text goes out
    // of scope.
    config.gateway_uri = *parsed;
  }
  if (config.trust.extra_ca_file.empty()) {
    if (auto file = settings::extra_ca_file()) config.trust.extra_ca_file = std::move(*file);
  }
  return {};
}

// ------------------------------------------------------------------ relay

InstantRelay::InstantRelay(InstantRelayConfig config)
    : config_(std::move(config)), pending_(std::make_shared<PendingRequests>()) {
  auto [tx, rx] = task::bounded<RelayCommand>(kRelayCommandQueue);
  command_tx_ = std::move(tx);
  // Relay and stream share the receiver, so the queue outlives whichever goes first. The task
  // mutex lets a round keep it locked across a co_await.
  command_rx_ = std::make_shared<task::Mutex<task::Receiver<RelayCommand>>>(std::move(rx));
}

Result<std::shared_ptr<InstantRelay>> InstantRelay::create(InstantRelayConfig config) {
  // Both go into the opening request's headers.
  if (auto checked = api::check_header_texts(config.api_key, config.user_agent); !checked) {
    return std::move(checked).error();
  }
  // A caller may have set the clock to null; datagram handling and the stream dereference it
  // without asking.
  if (!config.clock) config.clock = task::Clock::system();
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr, because events() relies on weak_from_this().
  return std::shared_ptr<InstantRelay>(new InstantRelay(std::move(config)));
}

awaitable<Result<void, RelayCommand>> InstantRelay::send(RelayCommand command) {
  // With its own copy of the sender, the wait for room does not touch the relay's member, even if
  // the relay goes away meanwhile.
  task::Sender<RelayCommand> tx = command_tx_;
  if (auto back = co_await tx.send(std::move(command))) co_return std::move(*back);
  co_return Result<void, RelayCommand>();
}

awaitable<Result<ConnectOutcome>> InstantRelay::connect(PeerId peer) {
  // The command is built before the co_await, not as a temporary inside it:
  // GCC 12 let the waiter's state go early that way (use after free).
  task::OneshotReceiver<ConnectOutcome> rx;
  RelayCommand command;
  {
    auto channel = task::oneshot<ConnectOutcome>();
    rx = std::move(channel.second);
    // The sending half travels inside the command and from there into the pending map. Whoever
    // destroys it unused ends the wait below with nothing.
    command.value = RelayCommand::Connect{peer, std::move(channel.first)};
  }
  auto sent = co_await send(std::move(command));
  if (!sent) co_return Error(ErrorKind::Closed, "the signalling link is gone");
  std::optional<ConnectOutcome> outcome = co_await rx.recv();
  // There are two kinds of empty. No outcome at all means the sender was dropped and is an error;
  // an outcome that is itself empty means the peer is gone and is returned as a success.
  if (!outcome) {
    co_return Error(ErrorKind::Closed, "the connection request was dropped unanswered");
  }
  co_return std::move(*outcome);
}

Result<std::string> InstantRelay::handshake_protocol() const {
  const gw::PeerHello hello{config_.api_key, config_.peer_id.value, config_.external_id};
  auto text = gw::handshake_protocol(hello);
  if (!text.ok()) return Error(ErrorKind::InvalidInput, "cannot encode the PeerHello: " + jorvo::to_string(text.error()));
  return std::move(text.value());
}

// Does not suspend: whatever has to wait for a lock or an answer goes to a spawned task.
// Unexpected bodies are logged and leave an empty Continue outcome, so they do not disturb the
// link.
InstantRelay::Outcome InstantRelay::handle_datagram(const gw::GatewayDatagram &datagram) {
  Outcome out;
  const auto &body = datagram.body.value;
  if (std::holds_alternative<gw::GatewayRequest>(body)) {
    ZP_LOG_WARN(kInstantRelayTarget, "Got GatewayRequest (which is for gateways, and I am not a gateway): {}",
                debug_string(datagram));
  } else if (const auto *response = std::get_if<gw::GatewayResponse>(&body)) {
    if (!std::holds_alternative<gw::GatewayHello>(response->body.value)) {
      ZP_LOG_WARN(kInstantRelayTarget, "Got unknown GatewayResponseBody: {}", debug_string(datagram));
    }
  } else if (const auto *alert = std::get_if<gw::GatewayAlert>(&body)) {
    ZP_LOG_WARN(kInstantRelayTarget,
                "Got GatewayAlert: {}, {}", debug_string(alert->level), debug_string(alert->description));
    // The alert carries the sync key of the request it answers.
    if (alert->description == gw::AlertDescription::PeerGoneAway) fail_connection(pending_, datagram.header.sync_key);
    // Independent of the check above: a fatal PeerGoneAway both fails its waiter and restarts the
    // link.
    if (alert->level == gw::AlertLevel::Fatal) out.kind = Outcome::Kind::Reconnect;
  } else if (const auto *forwardable = std::get_if<gw::GatewayForwardable>(&body)) {
    // The context only refers to the sender and the clock, which is enough because
    // handle_forwardable() returns before the relay can go; tasks get their own copies.
    const ExchangeContext context{pending_, command_tx_, *config_.clock};
    if (auto event = handle_forwardable(*forwardable, context)) out.events.push_back(std::move(*event));
  } else {
    ZP_LOG_WARN(kInstantRelayTarget, "Got unknown GatewayBody: {}", debug_string(datagram));
  }
  return out;
}

awaitable<InstantRelay::Outcome> InstantRelay::handle_command(RelayCommand command) {
  Outcome out;
  // Refers to config_.external_id, so the relay must live until the frame is built. The caller in
  // round() holds a strong reference for that time.
  const HostIds host{config_.peer_id, config_.external_id};
  auto frame = co_await command_to_frame(std::move(command), host, pending_, [this] { return take_sync_key(); });
  // Without a frame the outcome stays an empty Continue: a command that could not be encoded is
  // given up and the link goes on.
  if (frame) out.frames.push_back(std::move(*frame));
  co_return out;
}

// ------------------------------------------------------------------ stream

struct EventStream::State {
  std::weak_ptr<InstantRelay> relay;
  // Commands queued while there is no connection wait here and go out once a socket is up again.
  std::shared_ptr<task::Mutex<task::Receiver<RelayCommand>>> commands;
  std::shared_ptr<task::Clock> clock;
  std::shared_ptr<GatewaySocket> socket;  // set while connected
  task::Receiver<GatewayFrame> frames;
  std::deque<InstantRelayEvent> ready;
  std::vector<std::vector<std::uint8_t>> to_send;
  // Set only by connect() when the relay is gone, and not taken back.
  bool ended = false;

  void drop_socket() {
    if (socket) socket->close();
    socket.reset();
    // A fresh receiver discards frames left from the old connection, so they cannot be taken for
    // frames of the next one.
    frames = task::Receiver<GatewayFrame>();
  }

  awaitable<void> connect();
  awaitable<InstantRelay::Outcome> round();
};

// Does no network work itself: the state starts without a socket, which makes the first next()
// connect.
EventStream InstantRelay::events() {
  auto state = std::make_unique<EventStream::State>();
  state->relay = weak_from_this();
  state->commands = command_rx_;
  state->clock = config_.clock;
  return EventStream(std::move(state));
}

EventStream::EventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it.
EventStream::EventStream(EventStream &&) noexcept = default;
EventStream &EventStream::operator=(EventStream &&) noexcept = default;
EventStream::~EventStream() {
  // A moved-from stream has no state left to close.
  if (state_) state_->drop_socket();
}

// One connection attempt; on failure a warning and the pause before the next.
// The relay is held only for the attempt itself, so that a relay dropped while
// the gateway cannot be reached still ends the stream at the next attempt.
awaitable<void> EventStream::State::connect() {
  // Placeholder that is overwritten on both paths leaving the block below; the third path returns.
  Result<std::shared_ptr<GatewaySocket>> connected = Error("no relay");
  {
    auto strong = relay.lock();
    if (!strong) {
      ended = true;
      co_return;
    }
    auto protocol = strong->handshake_protocol();
    if (protocol) {
      const InstantRelayConfig &config = strong->config_;
      connected = co_await GatewaySocket::connect(config.gateway_uri, config.user_agent, std::move(*protocol),
                                                  config.trust);
    } else {
      // A PeerHello that cannot be encoded is treated like an unreachable gateway: logged, then
      // tried again after the delay.
      connected = std::move(protocol).error();
    }
  }
  if (!connected) {
    ZP_LOG_WARN(kInstantRelayTarget, "Zephane Network connection attempt failed: {}", connected.error().display());
    co_await clock->sleep(kRetryDelay);
    co_return;
  }
  socket = std::move(*connected);
  frames = socket->start_reading();
}

awaitable<InstantRelay::Outcome> EventStream::State::round() {
  using Kind = InstantRelay::Outcome::Kind;
  InstantRelay::Outcome out;
  // Locked before the select and held while it waits, since the select reads from the guarded
  // receiver. A second stream of the same relay would wait here.
  auto command_rx = co_await commands->lock();
  // Takes a frame or a command, never both; whichever is tried first is
  // chosen at random, so a busy side cannot starve the other.
  auto picked = co_await task::select(frames, *command_rx);
  if (picked.index() == 1) {
    auto &command = std::get<1>(picked);
    // The strong reference lives until handle_command() has finished, which works on the relay's
    // members across its own suspensions.
    auto strong = relay.lock();
    if (!command || !strong) {
      // Reconnect is also the way to the end: next() drops the socket, pauses, and the following
      // connect() finds the relay gone.
      out.kind = Kind::Reconnect;  // the queue closed, or the relay is gone
      co_return out;
    }
    co_return co_await strong->handle_command(std::move(*command));
  }
  // A frame needs no access to the queue. The command branch above keeps the lock until its
  // command has been processed.
  command_rx.unlock();

  auto &frame = std::get<0>(picked);
  if (!frame) {
    // The reader stopped without saying why; only a close of ours does that.
    ZP_LOG_WARN(kInstantRelayTarget, "Websocket stream ended? Reconnecting");
    out.kind = Kind::Reconnect;
    co_return out;
  }
  if (auto *binary = std::get_if<GatewayFrame::Binary>(&frame->value)) {
    auto decoded = models::gateway::GatewayDatagram::deserialize(binary->bytes);
    if (!decoded.ok()) {
      ZP_LOG_WARN(kInstantRelayTarget, "Failed to decode GatewayDatagram: {} [{}]", jorvo::to_string(decoded.error()),
                  fmt::join(binary->bytes, ", "));
      // One undecodable datagram costs only itself; the connection stays up.
      out.kind = Kind::Skip;
      co_return out;
    }
    auto strong = relay.lock();
    if (!strong) {
      out.kind = Kind::Reconnect;
      co_return out;
    }
    co_return strong->handle_datagram(decoded->value);
  }
  if (auto *text = std::get_if<GatewayFrame::Text>(&frame->value)) {
    ZP_LOG_WARN(kInstantRelayTarget, "Ignoring unexpected text message from WS: {}", text->text);
    out.kind = Kind::Skip;
  } else if (std::holds_alternative<GatewayFrame::Closed>(frame->value)) {
    ZP_LOG_WARN(kInstantRelayTarget, "Websocket closed? Reconnecting");
    out.kind = Kind::Reconnect;
  } else if (std::holds_alternative<GatewayFrame::Ended>(frame->value)) {
    ZP_LOG_WARN(kInstantRelayTarget, "Websocket stream ended? Reconnecting");
    out.kind = Kind::Reconnect;
  } else {
    ZP_LOG_WARN(kInstantRelayTarget,
                "Websocket error, reconnecting: {}", std::get<GatewayFrame::Failed>(frame->value).error);
    out.kind = Kind::Reconnect;
  }
  co_return out;
}

// The order of the checks matters: events, then frames, then the end, then connecting, then a new
// round. Must not be called on a moved-from stream, which has no state.
awaitable<std::optional<InstantRelayEvent>> EventStream::next() {
  State &s = *state_;
  for (;;) {
    if (!s.ready.empty()) {
      InstantRelayEvent event = std::move(s.ready.front());
      s.ready.pop_front();
      co_return event;
    }
    // Frames of a round go out once its events have been taken.
    if (!s.to_send.empty()) {
      // Emptied before the first send, so the next turn of the loop does not send the same frames
      // again.
      auto frames = std::exchange(s.to_send, {});
      for (auto &frame : frames) {
        // The socket is set here: frames come only from a round on a live connection, and they are
        // sent before another round could drop it. A failed send is logged and the remaining
        // frames are still tried; a reconnect is decided by what the reader reports.
        if (auto error = co_await s.socket->send(std::move(frame))) {
          ZP_LOG_WARN(kInstantRelayTarget, "Failed to send on websocket: {}", *error);
        }
      }
      continue;
    }
    if (s.ended) co_return std::nullopt;
    if (!s.socket) {
      // Returns without a socket after a failed attempt, so the loop comes back here and tries
      // again until it connects or the relay is gone.
      co_await s.connect();
      continue;
    }
    InstantRelay::Outcome out = co_await s.round();
    switch (out.kind) {
      case InstantRelay::Outcome::Kind::Continue:
        // A round handles one frame or one command, so it adds at most one event or one outgoing
        // frame.
        for (auto &event : out.events) s.ready.push_back(std::move(event));
        for (auto &frame : out.frames) s.to_send.push_back(std::move(frame));
        break;
      case InstantRelay::Outcome::Kind::Skip:
        break;
      case InstantRelay::Outcome::Kind::Reconnect:
        ZP_LOG_WARN(kInstantRelayTarget, "events(): Broke out of select loop, restarting connection.");
        // Only the socket and its unread frames go. Queued commands and pending waiters stay for
        // the next connection.
        s.drop_socket();
        // If a link breaks at 0 s, the first new attempt starts at 3 s. Should that fail at once,
        // the next follows at 4 s, because failed attempts use the shorter pause in connect().
        co_await s.clock->sleep(kReconnectDelay);
        break;
    }
  }
}

}  // namespace zp::network
