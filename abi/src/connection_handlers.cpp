/*
 * Carries events from the runtime's queues to the host's handlers and keeps the maps of peers,
 * requests and accepts in step with them. One task per connection reads requests, joins and
 * leaves; a join starts a further task that reads that peer's own events and dispatches them. Both
 * tasks hold their targets weakly, so removing an entry is enough to end them. Values taken out of
 * a map are destroyed after its lock is released, since their release may run other code.
 */
#include "connection_handlers.hpp"

#include <cstring>
#include <vector>

#include "globals.hpp"
#include "zp/task/spawn.hpp"

namespace zp::abi {

namespace {

constexpr char kPeerTarget[] = "zephanesdk::peer_connection";
constexpr char kConnectionTarget[] = "zephanesdk::zephane_connection";

template <typename Record, typename... Args>
void call_pinned(const HandlerSlot<Record> &slot, Args... args) {
  slot.with([&](const Record &r) {
    // A record with a null handler counts as no handler.
    if (r.handler) r.handler(r.user_data, args...);
  });
}

// Translates one peer event into a host call. The structures passed on point into the event
// itself, so their pointers hold only until the handler returns.
void dispatch(PeerEntry &entry, PeerEvent &event) {
  std::visit(
      [&](auto &e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PeerEvent::DataChannel>) {
          // A C string ends at its first NUL, so a name of "a", NUL, "b" would reach the host as
          // plain "a".
          if (e.name.find('\0') != std::string::npos) {
            log_failed(kPeerTarget, "CString::new(name)", "nul byte found in provided data");
            return;
          }
          const ZephaneDataChannelInfo info{e.name.c_str(), static_cast<std::uint32_t>(e.reliability)};
          call_pinned(entry.data_channel_opened, info);
        } else if constexpr (std::is_same_v<E, PeerEvent::Message>) {
          // The pin is a shared reference: if another thread replaces the handler meanwhile, the
          // old record lives until this call is over.
          auto pin = entry.data_handler(e.channel_name);
          if (!pin || !pin->get().handler) return;
          const ZephaneDataChannelMessage message{e.data.data(), e.data.size(), e.context.kind(),
                                                  e.context.sync_key()};
          pin->get().handler(pin->get().user_data, message);
        } else if constexpr (std::is_same_v<E, PeerEvent::StateChange>) {
          call_pinned(entry.state_change, static_cast<std::uint32_t>(e.state));
        } else if constexpr (std::is_same_v<E, PeerEvent::StreamRequest>) {
          // Levels up to 0x7F pass; 0x80 has a bit outside the mask and stops here.
          const std::uint32_t level = e.request.requested_input_level.bits;
          // A level the host cannot be asked about: left unanswered.
          if ((level & ~kInputLevelMask) != 0) return;
          // Stored before the handler runs, so that the host can already answer from inside it.
          entry.store_stream_request(std::move(e.request.respond));
          const ZephaneStreamRequestInfo info{level, e.request.supports_app_isolation};
          call_pinned(entry.stream_request, info);
        }
        // StreamAnnouncement: nothing for the host.
      },
      event.value);
}

// The entry is locked anew for each event and let go before the next wait, so this task does not
// keep a removed peer alive. If the entry is gone, the events still queued are dropped; after
// keep_until_drained they are delivered first.
boost::asio::awaitable<void> peer_event_task(std::shared_ptr<task::Receiver<PeerEvent>> events,
                                             std::weak_ptr<PeerEntry> weak) {
  for (;;) {
    auto event = co_await events->recv();
    if (!event) {
      if (auto entry = weak.lock()) entry->drained();
      co_return;
    }
    auto entry = weak.lock();
    if (!entry) {
      log_absent(kPeerTarget, "weak_inner.upgrade()");
      co_return;
    }
    dispatch(*entry, *event);
  }
}

void offer_request(ConnectionHandlers &h, IncomingConnectionRequest &request) {
  std::string external = std::move(request.their_external_id.value);
  // A text with a NUL cannot be handed over whole: the request is dropped.
  if (external.find('\0') != std::string::npos) return;
  const PeerId id = request.their_peer_id;
  // Declared outside the lock's scope so that the older request's responder is dropped after
  // unlocking.
  std::optional<PendingConnectionRequest> replaced;
  {
    std::unique_lock lock(h.requests_mutex);
    auto it = h.pending_requests.find(id);
    if (it != h.pending_requests.end()) {
      replaced = std::move(it->second);
      h.pending_requests.erase(it);
    }
    h.pending_requests.emplace(id, PendingConnectionRequest{id, external, std::move(request.respond)});
  }
  replaced.reset();
  // The handler gets its own copy: an accept or reject on another thread may
  // free the pending entry while the handler runs.
  const ZephaneConnectionRequestInfo info{id.value, external.c_str()};
  call_pinned(h.request_handler, info);
}

boost::asio::awaitable<void> connection_event_task(task::Receiver<ConnectionEvent> events,
                                                   ConnectionHandle::Weak weak_conn,
                                                   std::weak_ptr<ConnectionHandlers> weak_inner) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    auto conn = weak_conn.lock();
    if (!conn) {
      log_absent(kConnectionTarget, "weak_conn.upgrade()");
      co_return;
    }
    // Both strong references last for one event only. Held across the wait, they would keep a
    // closed connection and its handlers alive.
    auto handlers = weak_inner.lock();
    if (!handlers) {
      log_absent(kConnectionTarget, "weak_inner.upgrade()");
      co_return;
    }
    std::visit(
        [&](auto &e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ConnectionEvent::Request>) {
            offer_request(*handlers, e.request);
          } else if constexpr (std::is_same_v<E, ConnectionEvent::Join>) {
            // Does nothing more if connect_task has already taken this peer's events.
            if (auto peer = conn->peer(e.peer_id)) register_peer(*handlers, *peer);
          } else if constexpr (std::is_same_v<E, ConnectionEvent::Leave>) {
            leave_peer(*handlers, e.peer_id);
            // Destroying the parked sender ends the wait in accept_task, which then reports
            // Failure.
            handlers->drop_accept(e.peer_id);
          }
          // ConnectionLost: no host call.
        },
        event->value);
  }
}

}  // namespace

void PeerEntry::set_data_handler(std::string name, const ZephaneDataChannelDataHandler &record) {
  HandlerSlot<ZephaneDataChannelDataHandler>::Pinned fresh =
      std::make_shared<OwnedRecord<ZephaneDataChannelDataHandler>>(record);
  {
    std::unique_lock lock(data_mutex_);
    // After the swap, fresh holds the record set earlier for this name, or null, and releases it
    // once the lock is gone.
    std::swap(data_handlers_[std::move(name)], fresh);
  }
}

HandlerSlot<ZephaneDataChannelDataHandler>::Pinned PeerEntry::data_handler(const std::string &name) const {
  std::shared_lock lock(data_mutex_);
  auto it = data_handlers_.find(name);
  return it == data_handlers_.end() ? nullptr : it->second;
}

void PeerEntry::store_stream_request(task::OneshotSender<StreamRequestAnswer> respond) {
  std::optional<task::OneshotSender<StreamRequestAnswer>> old;
  {
    std::lock_guard lock(pending_mutex_);
    old = std::exchange(pending_stream_request_, std::move(respond));
  }
}

std::optional<task::OneshotSender<StreamRequestAnswer>> PeerEntry::take_stream_request() {
  std::lock_guard lock(pending_mutex_);
  return std::exchange(pending_stream_request_, std::nullopt);
}

void PeerEntry::keep_until_drained(std::shared_ptr<PeerEntry> self) {
  kept_.keep(std::move(self));
  // Only after the entry keeps itself: the task may see the end at once.
  events_->close();
}

std::shared_ptr<PeerEntry> ConnectionHandlers::peer(PeerId id) const {
  std::shared_lock lock(peers_mutex);
  auto it = peers.find(id);
  return it == peers.end() ? nullptr : it->second;
}

// Finding and removing are one step under the lock, so when an accept and a reject race, only one
// gets the responder.
std::optional<PendingConnectionRequest> ConnectionHandlers::take_request(PeerId id) {
  std::unique_lock lock(requests_mutex);
  auto node = pending_requests.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void ConnectionHandlers::park_accept(PeerId id, task::OneshotSender<PeerId> tx) {
  task::OneshotSender<PeerId> old;
  {
    std::unique_lock lock(accepts_mutex);
    // For a new id the index operator first makes an empty sender, so old is then empty too.
    old = std::exchange(pending_accepts[id], std::move(tx));
  }
}

void ConnectionHandlers::drop_accept(PeerId id) {
  decltype(pending_accepts)::node_type node;
  {
    std::unique_lock lock(accepts_mutex);
    node = pending_accepts.extract(id);
  }
}

// The order matters: the peer is in the map before the accept is woken, so a host told of success
// can look it up at once. The event task may start earlier because the local entry keeps the peer
// alive until it is stored.
void register_peer_entry(ConnectionHandlers &handlers, PeerId id, std::string external_id,
                         task::Receiver<PeerEvent> events) {
  auto queue = std::make_shared<task::Receiver<PeerEvent>>(std::move(events));
  auto entry = std::make_shared<PeerEntry>(id, std::move(external_id), queue);
  task::spawn(peer_event_task(std::move(queue), entry), "peer_event_task");
  std::shared_ptr<PeerEntry> replaced;
  {
    std::unique_lock lock(handlers.peers_mutex);
    auto &slot = handlers.peers[id];
    replaced = std::exchange(slot, std::move(entry));
  }
  replaced.reset();  // its records are released outside the lock
  decltype(handlers.pending_accepts)::node_type accept;
  {
    std::unique_lock lock(handlers.accepts_mutex);
    accept = handlers.pending_accepts.extract(id);
  }
  if (!accept.empty()) accept.mapped().send(id);
}

// The event queue can be taken once, which settles the race between connect_task and the join
// event: the first caller registers the peer and the other gets false.
bool register_peer(ConnectionHandlers &handlers, const PeerHandle &peer) {
  auto events = peer.take_events();
  if (!events) return false;
  register_peer_entry(handlers, peer.their_peer_id(), peer.their_external_id(), std::move(*events));
  return true;
}

namespace {
std::shared_ptr<PeerEntry> take_peer(ConnectionHandlers &handlers, PeerId id) {
  std::unique_lock lock(handlers.peers_mutex);
  auto node = handlers.peers.extract(id);
  return node.empty() ? nullptr : std::move(node.mapped());
}
}  // namespace

bool unregister_peer(ConnectionHandlers &handlers, PeerId id) {
  return take_peer(handlers, id) != nullptr;  // released outside the lock
}

// Unlike unregister_peer, this lets the queued events reach the host before the entry goes.
void leave_peer(ConnectionHandlers &handlers, PeerId id) {
  if (auto removed = take_peer(handlers, id)) removed->keep_until_drained(removed);
}

ConnectionEntry make_connection_entry(ConnectionHandle connection) {
  auto handlers = std::make_shared<ConnectionHandlers>();
  if (auto events = connection.take_events()) {
    // The task gets weak references only; the returned entry owns the connection and the handlers.
    task::spawn(connection_event_task(std::move(*events), connection.weak(), handlers), "connection_event_task");
  }
  return ConnectionEntry{std::move(connection), std::move(handlers)};
}

}  // namespace zp::abi
