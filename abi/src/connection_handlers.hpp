#pragma once
// The C interface's state beside one gateway connection (its request handler,
// pending requests and accepts, and the peers the host sees) and beside one
// connected peer (its handler slots and pending stream request).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "kept_until_drained.hpp"
#include "records.hpp"
#include "zp/runtime/connection.hpp"
#include "zp/runtime/peer.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/types/connection_events.hpp"
#include "zp/types/peer_events.hpp"
#include "zephane.h"

namespace zp::abi {

// The input-level bits a host can be asked about or grant.
inline constexpr std::uint32_t kInputLevelMask = 0x7F;

struct ConnectionEntry;

class PeerEntry {
 public:
  PeerEntry(PeerId id, std::string external, std::shared_ptr<task::Receiver<PeerEvent>> events)
      : peer_id(id), external_id(std::move(external)), events_(std::move(events)) {}

  HandlerSlot<ZephaneStateChangeHandler> state_change;
  HandlerSlot<ZephaneStreamRequestHandler> stream_request;
  HandlerSlot<ZephaneDataChannelOpenedHandler> data_channel_opened;

  void set_data_handler(std::string name, const ZephaneDataChannelDataHandler &record);
  HandlerSlot<ZephaneDataChannelDataHandler>::Pinned data_handler(const std::string &name) const;

  const PeerId peer_id;
  const std::string external_id;

  // The responder of the latest stream request; a new one drops the old.
  void store_stream_request(task::OneshotSender<StreamRequestAnswer> respond);
  std::optional<task::OneshotSender<StreamRequestAnswer>> take_stream_request();

  // A peer whose transport failed leaves the map while its last events (the
  // Failed state, queued just before the leave) may still wait in its queue:
  // the queue then takes no more, and the entry keeps itself until the event
  // task has delivered what is there.
  void keep_until_drained(std::shared_ptr<PeerEntry> self);
  // Called by the event task at the end of the queue.
  void drained() { kept_.drained(); }
  bool events_ended() const { return kept_.ended(); }

 private:
  const std::shared_ptr<task::Receiver<PeerEvent>> events_;  // shared with the event task
  KeptUntilDrained<PeerEntry> kept_;
  mutable std::shared_mutex data_mutex_;
  std::unordered_map<std::string, HandlerSlot<ZephaneDataChannelDataHandler>::Pinned> data_handlers_;
  std::mutex pending_mutex_;
  std::optional<task::OneshotSender<StreamRequestAnswer>> pending_stream_request_;
};

struct PendingConnectionRequest {
  PeerId peer_id;
  std::string external_id;
  task::OneshotSender<RequestResponse> respond;
};

class ConnectionHandlers {
 public:
  HandlerSlot<ZephaneConnectionRequestHandler> request_handler;
  // Set by no exported call: a lost connection reaches no host function.
  HandlerSlot<ZephaneConnectionRequestHandler> lost_connection_handler;

  // Each map has its own lock and no two are held at once.
  mutable std::shared_mutex requests_mutex;
  std::unordered_map<PeerId, PendingConnectionRequest> pending_requests;
  mutable std::shared_mutex accepts_mutex;
  std::unordered_map<PeerId, task::OneshotSender<PeerId>> pending_accepts;
  mutable std::shared_mutex peers_mutex;
  std::unordered_map<PeerId, std::shared_ptr<PeerEntry>> peers;

  std::shared_ptr<PeerEntry> peer(PeerId id) const;
  std::optional<PendingConnectionRequest> take_request(PeerId id);
  // Parks the accept's sending end; one already parked for that peer is
  // dropped (its accept ends with Failure).
  void park_accept(PeerId id, task::OneshotSender<PeerId> tx);
  // A peer that failed before it connected ends its waiting accept.
  void drop_accept(PeerId id);
};

// Makes the peer's entry, starts its event task, stores it and wakes an
// accept waiting for it. False when the peer's events were already taken.
bool register_peer(ConnectionHandlers &handlers, const PeerHandle &peer);
// The same from its parts (the entry's own event queue).
void register_peer_entry(ConnectionHandlers &handlers, PeerId id, std::string external_id,
                         task::Receiver<PeerEvent> events);
// Removes and releases the entry; false when there was none.
bool unregister_peer(ConnectionHandlers &handlers, PeerId id);
// The peer's transport failed: removes the entry, which goes once the events
// already queued for it have reached the host.
void leave_peer(ConnectionHandlers &handlers, PeerId id);

// The entry of a new gateway connection: its handlers, with the event task
// started on the connection's outgoing queue (taken here, once).
ConnectionEntry make_connection_entry(ConnectionHandle connection);

}  // namespace zp::abi
