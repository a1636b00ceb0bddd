#pragma once
// What a peer's transport reports about its state, turned into events: the
// first Connected releases the gateway connection's waiter, Failed (or a
// Disconnected before any Connected) makes the gateway connection drop the
// peer, and every state goes to the host. Runs on a transport thread:
// everything that waits is spawned.
#include <mutex>
#include <optional>

#include "zp/task/bounded_queue.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/tovrin/state.hpp"
#include "zp/types/connection_events.hpp"
#include "zp/types/peer_events.hpp"

namespace zp::network::peer {

// Fired once, the first time the transport reports Connected.
struct PeerConnected {};

class StateReporter {
 public:
  StateReporter(task::OneshotSender<PeerConnected> connected, task::Sender<ConnectionEvent> connection_events,
                PeerId their_peer_id, ConnectionRequestId request_id, task::Sender<PeerEvent> events)
      : connected_(std::move(connected)),
        connection_events_(std::move(connection_events)),
        their_peer_id_(their_peer_id),
        request_id_(request_id),
        events_(std::move(events)) {}

  void on_connection_change(tovrin::ConnectionState state);

 private:
  std::mutex mutex_;
  std::optional<task::OneshotSender<PeerConnected>> connected_;  // taken on first use
  task::Sender<ConnectionEvent> connection_events_;
  const PeerId their_peer_id_;
  const ConnectionRequestId request_id_;
  task::Sender<PeerEvent> events_;
};

}  // namespace zp::network::peer
