#include "network/zephane_connection/zephane_connection.hpp"

#include "network/instant_relay/instant_relay.hpp"

namespace zp::network {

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

boost::asio::awaitable<Result<void>> ZephaneConnection::connect_to_peer(PeerId, std::optional<PortRange>) {
  // The outbound path over the signalling link is not in this build yet.
  co_return Error(ErrorKind::Unsupported, "Outbound peer connections are not available in this build");
}

}  // namespace zp::network
