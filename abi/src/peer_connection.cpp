// Exported calls on peer connections: a peer is named by its gateway
// connection's id and its own id; the host sees the peers in the
// connection's `peers` map, while sending and channel creation reach the
// runtime's peer directly.
#include <cstring>
#include <set>

#include "connection_handlers.hpp"
#include "globals.hpp"
#include "input_filter.hpp"
#include "stream_registry.hpp"
#include "zp/runtime/connection.hpp"
#include "zp/runtime/peer.hpp"
#include "zp/task/spawn.hpp"
#include "zp/text.hpp"

namespace zp::abi {
namespace {

using Completion32 = CompletionHolder<ZephaneAsyncCompletion32, std::uint32_t>;

constexpr std::uint32_t kContextKinds = 3;  // Standalone, Request, Response


// What a lookup found, along with the lock that keeps the globals in place. The members stand in
// the order in which they are taken, so a return without clear() lets go in the same order as
// clear() does: peer, connection, then the lock.
struct Lookup {
  std::optional<SlotReadGuard> guard;
  std::optional<ConnectionEntry> connection;
  std::shared_ptr<PeerEntry> peer;
  Result failure = Result::Success;

  // Lets go of everything, the slot's lock last, before the host is called.
  void clear() {
    peer.reset();
    connection.reset();
    guard.reset();
  }
};

// Slot (10), connection (12), then the peer's entry (11), each miss logged
// with its own expression.
Lookup lookup_peer(std::uint64_t connection_id, std::uint64_t peer_id, const char *connection_expr,
                   const char *peer_expr) {
  Lookup l{instance_or_log()};
  if (!l.guard) {
    l.failure = Result::RuntimeNotInitialized;
    return l;
  }
  l.connection = (*l.guard)->connection(connection_id);
  if (!l.connection) {
    log_absent(kTarget, connection_expr);
    l.failure = Result::NoSuchConnection;
    return l;
  }
  // Asks the host's view of the connection: a peer whose entry was closed is missing here even
  // while the runtime still has it connected.
  l.peer = l.connection->handlers->peer(PeerId{peer_id});
  if (!l.peer) {
    log_absent(kTarget, peer_expr);
    l.failure = Result::NoSuchPeer;
  }
  return l;
}

// The lookup with the log expressions of the exports that work on the caller's thread; the
// acceptance task passes its own.
Lookup common_lookup(std::uint64_t connection_id, std::uint64_t peer_id) {
  return lookup_peer(connection_id, peer_id, "runtime.connection(&connection_id.into())",
                     "gateway_connection.peer(&peer_id.into())");
}

// Consumes the record on both paths: a failed lookup releases it, otherwise the slot's set() takes
// it. `slot` is a pointer to a PeerEntry member, so the record's type and the slot's must fit each
// other.
template <typename CRecord, typename Slot>
Result set_peer_handler(std::uint64_t connection_id, std::uint64_t peer_id, const CRecord &record, Slot slot) {
  auto l = common_lookup(connection_id, peer_id);
  if (l.failure != Result::Success) {
    release_record(record);
    return l.failure;
  }
  (l.peer.get()->*slot).set(record);
  return Result::Success;
}

// Two errors have codes of their own; the host sees the others as a plain Failure.
Result stream_outcome_code(models::zephane::StreamError error) {
  switch (error) {
    case models::zephane::StreamError::NoAvailableEncoder:
      return Result::NoEncoderVariant;
    case models::zephane::StreamError::NoSuchStream:
      return Result::NoSuchStream;
    default:
      return Result::Failure;
  }
}

// The id that an acceptance's set-up took, held (its stream's events wait)
// until the acceptance's outcome has reached the host; let go at the latest
// when the acceptance task ends.
class HeldStreamId {
 public:
  // Shares the StreamHolds rather than the globals, so the hold can still be let go after a
  // shut-down has emptied the slot.
  explicit HeldStreamId(std::shared_ptr<StreamHolds> holds) : holds_(std::move(holds)) {}
  HeldStreamId(const HeldStreamId &) = delete;
  HeldStreamId &operator=(const HeldStreamId &) = delete;
  ~HeldStreamId() { release(); }
  // Called by the set-up before it announces the stream.
  void hold(StreamId id) {
    std::lock_guard lock(mutex_);
    // One object has at most one hold open: with 5 held, hold(7) releases 5 before it takes 7.
    if (id_) holds_->release(*id_);
    holds_->hold(id);
    id_ = id;
  }
  // Clearing the id makes a repeated call do nothing, so the destructor can follow an explicit
  // release without letting go of the same hold twice.
  void release() {
    std::lock_guard lock(mutex_);
    if (id_) holds_->release(*id_);
    id_.reset();
  }
  std::optional<StreamId> id() const {
    std::lock_guard lock(mutex_);
    return id_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<StreamHolds> holds_;
  std::optional<StreamId> id_;
};

// Works in two stages. Under the slot's lock it finds the peer, takes the waiting request and
// sends the acceptance off with the sending end of a oneshot; then, with no lock, it waits for the
// set-up's outcome and tells the host. Each path through it makes exactly one call of done.fail or
// done.succeed. The parameters are taken by value because the coroutine runs on after the export
// that spawned it has returned.
boost::asio::awaitable<void> accept_stream_task(Once<Completion32> done, std::uint64_t connection_id, std::uint64_t peer_id,
                                                StreamAcceptance acceptance) {
  task::OneshotReceiver<StreamSetupOutcome> outcome;
  std::shared_ptr<HeldStreamId> held;
  {
    auto l = lookup_peer(connection_id, peer_id, "runtime.connection(&local_peer_id)",
                         "connection.peer(&their_peer_id)");
    if (l.failure != Result::Success) {
      // The lock must go before done.fail: host code that runs while this thread holds the slot
      // would have its zephane_shutdown refused.
      l.clear();
      done.fail(l.failure);
      co_return;
    }
    auto respond = l.peer->take_stream_request();
    if (!respond) {
      l.clear();
      done.fail(Result::Failure);  // no such stream request
      co_return;
    }
    // The sender travels inside the acceptance and the receiver stays here. If the set-up drops
    // the sender without an outcome, the wait below ends empty and the host gets Failure.
    auto [tx, rx] = task::oneshot<StreamSetupOutcome>();
    outcome = std::move(rx);
    acceptance.outcome = std::move(tx);
    held = std::make_shared<HeldStreamId>((*l.guard)->stream_holds);
    // A weak pointer, because the acceptance may outlive this task: a strong one would keep the id
    // held, and its events waiting, after the task has ended. Once the task is gone the callback
    // holds nothing.
    acceptance.on_stream_id = [weak = std::weak_ptr<HeldStreamId>(held)](StreamId id) {
      if (auto h = weak.lock()) h->hold(id);
    };
    // A value coming back from send() means that the answer was not delivered. Only that fact is
    // kept, so the locks can go before the host is told.
    const bool gone = respond->send(StreamRequestAnswer{std::move(acceptance)}).has_value();
    l.clear();
    if (gone) {
      done.fail(Result::Failure);  // the request's responder is gone
      co_return;
    }
  }
  // No lock and no strong reference is held while the stream is set up.
  auto result = co_await outcome.recv();
  // Lets go of the set-up's hold on its id: the entry's events start, and
  // an entry whose stream ended while held (a set-up that failed after the
  // stream was registered, or a stream that ended at once) goes.
  const auto let_go = [&](std::optional<StreamId> id) {
    // The slot is read afresh, since a shut-down may have emptied it during the wait.
    auto g = GlobalSlot::get().read();
    // The release is passed in as a callback, so that it can happen within start_stream_events
    // instead of before or after it. Without an id, or with the slot empty, there is no entry to
    // start and the hold is simply let go.
    if (id && g) {
      start_stream_events(**g, *id, [&] { held->release(); });
    } else {
      held->release();
    }
  };
  if (!result || !*result) {
    // On failure the hold goes before the host is told, as there are no handlers to wait for; on
    // success the order is the reverse. The id is empty when the set-up failed before it took one.
    let_go(held->id());
    // An empty `result` means that the outcome never came; otherwise its error is translated,
    // NoAvailableEncoder for instance into NoEncoderVariant.
    done.fail(result ? stream_outcome_code(result->error()) : Result::Failure);
  } else {
    // The first star opens the received value, the second the id inside the outcome.
    const StreamId id = **result;
    // The host learns the id in the success call and sets the stream's
    // handlers there: the entry exists before that call, and the events
    // (the requesting peer's join among them) start only after it.
    if (auto g = GlobalSlot::get().read()) add_stream_entry(**g, id);
    // The read guard ended with the `if` above, so the host's success function runs without this
    // task holding the slot. It must stay ahead of let_go, or events could arrive before the host
    // has set its handlers.
    done.succeed(id);
    let_go(id);
  }
}

// Asks the runtime's peer, not the host's entry, so it also works for a peer that the host has
// closed. Success is reported when the channel opens, not when it is made.
boost::asio::awaitable<void> create_channel_task(Once<Completion32> done, std::uint64_t connection_id, std::uint64_t peer_id,
                                                 std::string name, std::uint32_t reliable) {
  task::OneshotReceiver<bool> opened;
  {
    auto g = instance_or_log();
    if (!g) {
      done.fail(Result::RuntimeNotInitialized);
      co_return;
    }
    auto entry = (*g)->connection(connection_id);
    if (!entry) {
      log_absent(kTarget, "runtime.connection(&local_peer_id)");
      g.reset();
      done.fail(Result::NoSuchConnection);
      co_return;
    }
    auto peer = entry->connection.peer(PeerId{peer_id});
    if (!peer) {
      log_absent(kTarget, "connection.conn.peer(&their_peer_id)");
      // The copies are dropped before the lock and the lock before the host is called, the same
      // order as Lookup::clear.
      entry.reset();
      g.reset();
      done.fail(Result::NoSuchPeer);
      co_return;
    }
    // An accepted peer's remote made the built-in channels and takes none
    // from this side; create_data_channel refuses it.
    auto [tx, rx] = task::oneshot<bool>();
    opened = std::move(rx);
    // Copies of the callback share one sender. This local pointer ends with the block, before the
    // wait below, which leaves the callback as the sender's owner: when the channel drops the
    // callback unfired, the sender goes too and the wait ends. Moved out of the block, the pointer
    // would keep that wait from ever ending.
    auto shared_tx = std::make_shared<task::OneshotSender<bool>>(std::move(tx));
    auto made = peer->create_data_channel(name, reliable, [shared_tx] { shared_tx->send(true); });
    peer.reset();
    entry.reset();
    g.reset();
    // Tested only now, when the peer, the entry and the lock are gone, because done.fail calls the
    // host.
    if (!made) {
      done.fail(Result::Failure);
      co_return;
    }
  }
  // Dropped unfired (the channel or its peer went first): Failure.
  auto fired = co_await opened.recv();
  // What counts is that a value came; the value itself is not looked at. There is no id to report,
  // so the host's success function gets 0.
  if (fired) {
    done.succeed(0);
  } else {
    done.fail(Result::Failure);
  }
}

}  // namespace
}  // namespace zp::abi

using namespace zp::abi;

// Stores the handler and then calls it with the current state before returning, so the host need
// not wait for the next change. That call runs under the slot's read lock: the handler may use
// other exports, but zephane_init and zephane_shutdown refuse such a thread. When the runtime's
// peer has already gone, the first call is left out and the result is still Success.
extern "C" ZephaneResult zephane_peer_connection_set_state_change_handler(
    uint64_t connection_id, uint64_t peer_id, ZephaneStateChangeHandler handler) {
  return guarded("zephane_peer_connection_set_state_change_handler", [&] {
    auto l = common_lookup(connection_id, peer_id);
    if (l.failure != Result::Success) {
      release_record(handler);
      return l.failure;
    }
    l.peer->state_change.set(handler);
    // The host learns the current state at once, on its own thread.
    if (auto peer = l.connection->connection.peer(zp::PeerId{peer_id})) {
      const auto state = static_cast<std::uint32_t>(peer->state());
      l.peer->state_change.with([&](const ZephaneStateChangeHandler &r) {
        if (r.handler) r.handler(r.user_data, state);
      });
    }
    return Result::Success;
  });
}

extern "C" ZephaneResult zephane_peer_connection_set_stream_request_handler(
    uint64_t connection_id, uint64_t peer_id, ZephaneStreamRequestHandler handler) {
  return guarded("zephane_peer_connection_set_stream_request_handler",
                 [&] { return set_peer_handler(connection_id, peer_id, handler, &PeerEntry::stream_request); });
}

extern "C" ZephaneResult zephane_peer_connection_set_data_channel_opened_handler(
    uint64_t connection_id, uint64_t peer_id, ZephaneDataChannelOpenedHandler handler) {
  return guarded("zephane_peer_connection_set_data_channel_opened_handler", [&] {
    return set_peer_handler(connection_id, peer_id, handler, &PeerEntry::data_channel_opened);
  });
}

// Handlers are kept by channel name, and the channel itself is not looked up here, so one can be
// set before the channel exists. The record is released on each failure and belongs to the peer's
// entry once set_data_handler has it.
extern "C" ZephaneResult zephane_peer_connection_set_data_channel_data_handler(
    uint64_t connection_id, uint64_t peer_id, const char *channel_name, ZephaneDataChannelDataHandler handler) {
  return guarded("zephane_peer_connection_set_data_channel_data_handler", [&] {
    auto l = common_lookup(connection_id, peer_id);
    if (l.failure != Result::Success) {
      release_record(handler);
      return l.failure;
    }
    auto name = zp::text::c_str_to_owned(channel_name);
    if (!name) {
      log_absent(kTarget, "c_str_to_owned(channel_name)");
      release_record(handler);
      return Result::InvalidParameter;
    }
    l.peer->set_data_handler(std::move(*name), handler);
    return Result::Success;
  });
}

// `*external_id_len` is the buffer's size on the way in and, when that is too small, the size
// needed on the way out, with the closing NUL counted. For an id of 5 bytes a call with length 0
// stores 6 and returns BufferToSmall; a second call with 6 copies 6 bytes. On success the length
// is left as the host passed it.
extern "C" ZephaneResult zephane_peer_connection_get_external_id(uint64_t connection_id, uint64_t peer_id,
                                                                char *external_id_out,
                                                                uint32_t *external_id_len) {
  return guarded("zephane_peer_connection_get_external_id", [&] {
    if (external_id_len == nullptr) {
      log_absent(kTarget, "unsafe { external_id_len.map(|mut x| x.as_mut()) }");
      return Result::InvalidParameter;
    }
    auto l = common_lookup(connection_id, peer_id);
    if (l.failure != Result::Success) return l.failure;
    const std::string &id = l.peer->external_id;
    const std::uint64_t needed = static_cast<std::uint64_t>(id.size()) + 1;
    // Comes before the null test of the buffer, so a host can ask for the size with a null buffer
    // and length 0.
    if (needed > *external_id_len) {
      *external_id_len = static_cast<std::uint32_t>(needed);
      return Result::BufferToSmall;
    }
    if (external_id_out == nullptr) {
      log_absent(kTarget, "external_id_out.map(|x| x.as_ptr())");
      return Result::InvalidParameter;
    }
    // The host would read such an id only up to its inner NUL, so it is refused instead of
    // arriving cut short.
    if (id.find('\0') != std::string::npos) {
      log_failed(kTarget, "CString::new(external_id.as_bytes())", "nul byte found in provided data");
      return Result::InvalidParameter;
    }
    std::memcpy(external_id_out, id.c_str(), needed);
    return Result::Success;
  });
}

// Afterwards the exports that go through lookup_peer answer NoSuchPeer for this id, while sending
// and channel creation still reach the runtime's peer.
extern "C" ZephaneResult zephane_peer_connection_close(uint64_t connection_id, uint64_t peer_id) {
  return guarded("zephane_peer_connection_close", [&] {
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    auto entry = (*g)->connection(connection_id);
    if (!entry) {
      log_absent(kTarget, "runtime.connection(&connection_id.into())");
      return Result::NoSuchConnection;
    }
    // Only the host's entry goes; the runtime's peer stays connected.
    return unregister_peer(*entry->handlers, zp::PeerId{peer_id}) ? Result::Success : Result::NoSuchPeer;
  });
}

// Checks only the options and leaves the rest to a task: Success means that the task was started,
// and an unknown connection or peer, or a missing request, reaches the host through on_error. Both
// records in the options belong to this call from its start, so each early return has to release
// the filter and the completion.
extern "C" ZephaneResult zephane_peer_connection_accept_stream_request(uint64_t connection_id, uint64_t peer_id,
                                                                      ZephaneStreamAcceptOptions options) {
  return guarded("zephane_peer_connection_accept_stream_request", [&] {
    if (options.completion.on_success == nullptr || options.completion.on_error == nullptr) {
      release_record(options.input_filter);
      release_record(options.completion);
      return Result::InvalidCallback;
    }
    // A single bit outside the mask refuses the whole call; it is not dropped silently.
    if ((options.input_level & ~kInputLevelMask) != 0) {
      release_record(options.input_filter);
      release_record(options.completion);
      return Result::InvalidParameter;
    }
    zp::StreamAcceptance acceptance;
    if (options.source_kind == 0) {
      acceptance.source.value = zp::StreamSource::HostFrames{};
    } else if (options.source_kind == 1) {
      acceptance.source.value = zp::StreamSource::Desktop{};
    } else {
      // Any kind other than 0 and 1 ends up here. The ids are copied, since the task runs after
      // the host's array may have gone; with a null pointer the set stays empty whatever the count
      // says.
      zp::StreamSource::AppIsolation isolated;
      if (options.process_ids != nullptr) {
        isolated.process_ids.insert(options.process_ids, options.process_ids + options.process_count);
      }
      acceptance.source.value = std::move(isolated);
    }
    // 0 keeps the resolution and 1 takes the one closest to the request; every other value means
    // the constant size from the options.
    if (options.resolution_kind == 0) {
      acceptance.resolution.value = zp::ResolutionChoice::Keep{};
    } else if (options.resolution_kind == 1) {
      acceptance.resolution.value = zp::ResolutionChoice::ClosestToRequest{};
    } else {
      acceptance.resolution.value = zp::ResolutionChoice::Constant{options.constant_width, options.constant_height};
    }
    acceptance.input_level = zp::InputPermission{options.input_level};
    // Without a function there is nothing to ask, so the record is released at once and the
    // acceptance carries no filter.
    if (options.input_filter.handler == nullptr) {
      release_record(options.input_filter);
    } else {
      acceptance.filter = std::make_shared<HostInputFilter>(options.input_filter);
    }
    // From here `done` owns the completion record and moves into the task with it; a return added
    // below this line must not release the record by hand.
    Once<Completion32> done(std::make_shared<Completion32>(options.completion));
    zp::task::spawn(accept_stream_task(std::move(done), connection_id, peer_id, std::move(acceptance)),
                    "accept_stream_request");
    return Result::Success;
  });
}

// Needs no task and no completion: the answer is sent on the calling thread, while the slot is
// held for reading.
extern "C" ZephaneResult zephane_peer_connection_reject_stream_request(uint64_t connection_id, uint64_t peer_id,
                                                                      const char *reason) {
  return guarded("zephane_peer_connection_reject_stream_request", [&] {
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    // A reason that cannot be converted becomes an empty text and does not fail the call, unlike a
    // channel name.
    std::string text = zp::text::c_str_to_owned(reason).value_or(std::string());
    auto entry = (*g)->connection(connection_id);
    if (!entry) {
      log_absent(kTarget, "runtime.connection(&local_peer_id)");
      return Result::NoSuchConnection;
    }
    auto peer = entry->handlers->peer(zp::PeerId{peer_id});
    if (!peer) {
      log_absent(kTarget, "connection.peer(&their_peer_id)");
      return Result::NoSuchPeer;
    }
    // No pending request, or one whose responder is gone: nothing to answer.
    if (auto respond = peer->take_stream_request()) {
      respond->send(zp::StreamRequestAnswer{zp::StreamRequestAnswer::Rejection{std::move(text)}});
    }
    return Result::Success;
  });
}

// Checks the callbacks and the name at once; a missing connection or peer is found later by the
// task and reported through on_error. The completion is released by hand until `done` takes it
// over.
extern "C" ZephaneResult zephane_peer_connection_create_data_channel(ZephaneCreateDataChannelOptions options) {
  return guarded("zephane_peer_connection_create_data_channel", [&] {
    if (options.completion.on_success == nullptr || options.completion.on_error == nullptr) {
      release_record(options.completion);
      return Result::InvalidCallback;
    }
    auto name = zp::text::c_str_to_owned(options.name);
    if (!name) {
      log_absent(kTarget, "c_str_to_owned(options.name)");
      release_record(options.completion);
      return Result::InvalidParameter;
    }
    Once<Completion32> done(std::make_shared<Completion32>(options.completion));
    // `local_peer_id` is the gateway connection's id here: the task looks the connection up by it.
    // The name moves in as an owned copy, so the host's string need not outlive this call.
    zp::task::spawn(create_channel_task(std::move(done), options.local_peer_id, options.their_peer_id,
                                        std::move(*name), options.reliable),
                    "create_data_channel");
    return Result::Success;
  });
}

// Reaches the runtime's peer, so a peer closed by the host can still be sent to. The order of the
// checks decides the code: null data for an unknown channel gives NoSuchChannel, and null data is
// refused even when the length is 0.
extern "C" ZephaneResult zephane_peer_connection_data_channel_send(uint64_t connection_id, uint64_t peer_id,
                                                                  const char *channel_name, const uint8_t *data,
                                                                  uint32_t length, uint32_t context,
                                                                  uint32_t sync_key) {
  return guarded("zephane_peer_connection_data_channel_send", [&] {
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    auto entry = (*g)->connection(connection_id);
    if (!entry) {
      log_absent(kTarget, "runtime.connection(&connection_id.into())");
      return Result::NoSuchConnection;
    }
    auto peer = entry->connection.peer(zp::PeerId{peer_id});
    if (!peer) {
      log_absent(kTarget, "gateway_connection.conn.peer(&peer_id.into())");
      return Result::NoSuchPeer;
    }
    auto name = zp::text::c_str_to_owned(channel_name);
    if (!name) {
      log_absent(kTarget, "c_str_to_owned(channel_name)");
      return Result::InvalidParameter;
    }
    if (!peer->has_channel(*name)) return Result::NoSuchChannel;
    if (data == nullptr) {
      log_absent(kTarget, "data.map(|data| data.as_ptr())");
      return Result::InvalidParameter;
    }
    // Receivers refuse a kind they do not know, so none is sent.
    if (context == 0 || context > kContextKinds) {
      ZP_LOG_ERROR(kTarget, "Unknown MessageContext");
      return Result::InvalidParameter;
    }
    auto sent = peer->send(*name, std::span<const std::uint8_t>(data, length), context, sync_key);
    if (!sent) {
      log_failed(kTarget, "peer.send(&channel_name, slice, context, sync_key)", sent.error().display());
      return Result::Failure;
    }
    return Result::Success;
  });
}
