#pragma once
// A gateway connection: the host's presence on the service. It owns its
// signalling link and every peer made through it. Tasks hold it weakly.
//
// This is the connection's data; its run loop, accept and connect paths and
// the event forwarder build on it.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "network/peer/peer.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/types/connection_events.hpp"
#include "zp/types/peer_id.hpp"
#include "zp/types/runtime_event.hpp"

namespace zp {
class ZephaneRuntime;
}

namespace zp::network {

class InstantRelay;

inline constexpr std::size_t kConnectionEventQueue = 1000;

// The peers of one gateway connection by the remote's id. A removed or
// replaced peer is handed back, so that it is dropped outside the lock
// (dropping the last holder closes its transport connection).
class PeerMap {
 public:
  std::optional<peer::Peer> get(PeerId id) const;
  // The peer stored under the same id before, if any.
  std::optional<peer::Peer> insert(PeerId id, peer::Peer peer);
  std::optional<peer::Peer> remove(PeerId id);
  // Calls f(const Peer&) with the peer made for that request, under the read
  // lock; false when there is none.
  template <class F>
  bool find_by_request_id(const ConnectionRequestId &id, F &&f) const {
    std::shared_lock lock(lock_);
    for (const auto &[_, p] : peers_) {
      if (p.connection_request_id() == id) {
        f(p);
        return true;
      }
    }
    return false;
  }
  std::size_t size() const;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<PeerId, peer::Peer> peers_;
};

// Handles on the runtime that the connection and its peers use.
struct RuntimeHandles {
  std::weak_ptr<ZephaneRuntime> runtime;
  task::Sender<RuntimeEvent> runtime_events;
};

class ZephaneConnection {
 public:
  ZephaneConnection(std::shared_ptr<InstantRelay> relay, RuntimeHandles handles);
  ZephaneConnection(const ZephaneConnection &) = delete;
  ZephaneConnection &operator=(const ZephaneConnection &) = delete;

  const std::shared_ptr<InstantRelay> &relay() const { return relay_; }
  PeerMap &peers() { return peers_; }
  const PeerMap &peers() const { return peers_; }
  // Sender of the internal event queue, into which peers report.
  const task::Sender<ConnectionEvent> &events_tx() const { return events_tx_; }
  const RuntimeHandles &runtime() const { return runtime_; }

  // The internal queue's receiver and the outgoing queue's sender, for the
  // task that forwards between them; each present once.
  std::optional<task::Receiver<ConnectionEvent>> take_internal_events();
  std::optional<task::Sender<ConnectionEvent>> take_outgoing_sender();
  // This host asks the gateway for a connection to `their_peer_id`, makes
  // the peer once the remote accepts, offers and gathers, and waits until the
  // peer is connected; the peer is then in the peer map.
  boost::asio::awaitable<Result<void>> connect_to_peer(PeerId their_peer_id, std::optional<PortRange> ports);

  // The outgoing queue's receiver, read by the host side.
  std::optional<task::Receiver<ConnectionEvent>> take_outgoing_events();

 private:
  std::shared_ptr<InstantRelay> relay_;
  PeerMap peers_;
  task::Sender<ConnectionEvent> events_tx_;
  RuntimeHandles runtime_;
  std::mutex slots_mutex_;
  std::optional<task::Receiver<ConnectionEvent>> internal_rx_;
  std::optional<task::Sender<ConnectionEvent>> outgoing_tx_;
  std::optional<task::Receiver<ConnectionEvent>> events_rx_;
};

}  // namespace zp::network
