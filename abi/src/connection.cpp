// Exported calls on gateway connections.
#include <cstring>
#include <mutex>

#include "connection_handlers.hpp"
#include "globals.hpp"
#include "zp/runtime/connection.hpp"
#include "zp/runtime/api_key.hpp"
#include "zp/runtime/settings.hpp"
#include "zp/task/spawn.hpp"
#include "zp/text.hpp"

namespace zp::abi {
namespace {

using Completion64 = CompletionHolder<ZephaneAsyncCompletion64, std::uint64_t>;

// Stores a new connection's entry; one stored under the same id before is
// released outside the map lock.
void register_connection(RuntimeGlobals &g, PeerId id, ConnectionHandle conn) {
  auto entry = make_connection_entry(std::move(conn));
  std::optional<ConnectionEntry> replaced;
  {
    std::unique_lock lock(g.connections_mutex);
    // The entry is copied in, not moved, so that when the id is already present it is still whole
    // for the exchange below.
    auto [it, fresh] = g.connections.try_emplace(id.value, entry);
    if (!fresh) replaced = std::exchange(it->second, std::move(entry));
  }
}

std::optional<PortRange> port_range(const ZephanePeerConnectionOptions &o) {
  // Two zero ports mean no range. Other pairs are kept as they are, so 0 and 6000 give the range 0
  // to 6000; the callers check the order of the two.
  if (o.min_port == 0 && o.max_port == 0) return std::nullopt;
  return PortRange{o.min_port, o.max_port};
}

// Creates the connection and reports its id through done. The slot's read guard is confined to
// short blocks and is gone before the wait: its depth counter is thread-local, so it must be
// released on the thread that took it, and a held read lock would keep store and take waiting.
boost::asio::awaitable<void> create_task(Once<Completion64> done, std::optional<std::string> gateway_url,
                                         ConnectionConfig config) {
  std::shared_ptr<ZephaneRuntime> runtime;
  {
    auto g = GlobalSlot::get().read();
    if (!g) {
      done.fail(Result::RuntimeNotInitialized);
      co_return;
    }
    runtime = (*g)->runtime;
  }
  const std::string url = gateway_url ? *gateway_url : settings::default_gateway_url();
  auto made = co_await runtime->create_connection(url, std::move(config));
  runtime.reset();
  if (!made) {
    done.fail(Result::Failure);
    co_return;
  }
  const PeerId id = made->id;
  {
    auto g = GlobalSlot::get().read();
    // The runtime may have been taken away during the wait, so the slot is read again. Without it
    // there is no map to own the new connection, which is then released before the host hears of
    // the failure.
    if (!g) {
      made->connection.reset();
      done.fail(Result::RuntimeNotInitialized);
      co_return;
    }
    register_connection(**g, id, ConnectionHandle(std::move(made->connection)));
  }
  done.succeed(id.value);
}

// Connects to a remote peer, registers it and completes with 0. It copies what it needs from the
// map, waits on weak references, then takes strong ones again briefly to register the peer.
boost::asio::awaitable<void> connect_task(Once<Completion64> done, std::uint64_t local, PeerId their,
                                          std::optional<PortRange> ports) {
  std::optional<ConnectionHandle> conn;
  std::weak_ptr<ConnectionHandlers> weak_handlers;
  // Decided under the slot's lock, told to the host once it is released: its
  // callback may call any export, shut-down included.
  const Result found = [&] {
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    auto entry = (*g)->connection(local);
    if (!entry) {
      log_absent(kTarget, "runtime.connection(&local_peer_id)");
      return Result::NoSuchPeer;
    }
    conn = entry->connection;
    weak_handlers = entry->handlers;
    return Result::Success;
  }();
  if (found != Result::Success) {
    done.fail(found);
    co_return;
  }
  // Only weak references to the connection and the handlers are kept while
  // waiting: shut-down releases them and must not wait for a remote that
  // never answers.
  const ConnectionHandle::Weak weak_conn = conn->weak();
  conn.reset();
  auto connected = co_await weak_conn.connect_to_peer(their, ports);
  if (!connected) {
    done.fail(Result::Failure);
    co_return;
  }
  // The connection may have been closed during the wait. Then lock() yields nothing, and the host
  // gets NoSuchPeer just as when the connection does not know the peer.
  conn = weak_conn.lock();
  auto peer = conn ? conn->peer(their) : std::nullopt;
  conn.reset();
  if (!peer) {
    done.fail(Result::NoSuchPeer);
    co_return;
  }
  auto handlers = weak_handlers.lock();
  if (!handlers) {
    done.fail(Result::Failure);
    co_return;
  }
  // The join event may have registered this peer first. Then register_peer finds the event queue
  // taken, returns false and changes nothing, and the connect still succeeds, so its result is not
  // checked.
  register_peer(*handlers, *peer);
  handlers.reset();
  peer.reset();
  done.succeed(std::uint64_t{0});
}

// Answers a pending request, waits until register_peer_entry sends the peer's id through the
// parked sender, then completes with that id.
boost::asio::awaitable<void> accept_task(Once<Completion64> done, std::uint64_t connection_id, PeerId their,
                                         ZephanePeerConnectionOptions options) {
  task::OneshotReceiver<PeerId> connected;
  // Decided under the slot's lock, told to the host once it is released.
  const Result parked = [&] {
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    auto entry = (*g)->connection(connection_id);
    if (!entry) {
      log_absent(kTarget, "runtime.connection(&local_peer_id)");
      return Result::NoSuchConnection;
    }
    // Checked before the request is taken: a range such as 5000 to 4000 is refused while the
    // request stays pending, so the host can still accept or reject it.
    if (options.max_port < options.min_port) return Result::InvalidParameter;
    auto request = entry->handlers->take_request(their);
    if (!request) return Result::Failure;  // no such connection request
    auto [tx, rx] = task::oneshot<PeerId>();
    connected = std::move(rx);
    // Parked before the answer goes out, because the peer may join right after it. In the other
    // order the join could find no sender to wake, and this accept would go on waiting.
    entry->handlers->park_accept(their, std::move(tx));
    if (request->respond.send(RequestResponse{RequestResponse::Accept{PeerConfig{port_range(options)}}})) {
      return Result::Failure;  // the request's responder is gone
    }
    return Result::Success;
  }();
  if (parked != Result::Success) {
    done.fail(parked);
    co_return;
  }
  // Nothing strong is held while waiting: the parked sender lives in the
  // handlers, so their release (close, shut-down) or the peer's failure ends
  // this wait with Failure.
  auto id = co_await connected.recv();
  if (!id) {
    done.fail(Result::Failure);
    co_return;
  }
  done.succeed(id->value);
}

}  // namespace
}  // namespace zp::abi

using namespace zp::abi;

extern "C" ZephaneResult zephane_create_connection(const ZephaneConnectionOptions *options) {
  return guarded("zephane_create_connection", [&] {
    if (options == nullptr) {
      log_absent(kTarget, "options");
      return Result::InvalidParameter;
    }
    if (options->completion.on_success == nullptr || options->completion.on_error == nullptr)
      return Result::InvalidCallback;
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    zp::ConnectionConfig config;
    config.user_agent = (*g)->runtime->user_agent();
    auto api_key = zp::text::c_str_to_owned(options->api_key);
    if (!api_key) {
      log_absent(kTarget, "c_str_to_owned(config.api_key)");
      return Result::InvalidParameter;
    }
    auto checked = zp::ApiKey::try_from(*api_key);
    if (!checked) {
      log_failed(kTarget, "ApiKey::try_from(api_key)", checked.error().message());
      return Result::InvalidParameter;
    }
    auto external_id = zp::text::c_str_to_owned(options->external_id);
    if (!external_id) {
      log_absent(kTarget, "c_str_to_owned(config.external_id)");
      return Result::InvalidParameter;
    }
    config.api_key = checked->str();
    config.external_id = std::move(*external_id);
    config.fresh_peer_id = options->skip_peer_id_cache != 0 ? 1 : 0;
    auto gateway_url = zp::text::c_str_to_owned(options->gateway_url);
    // From here the outcome reaches the host through the completion. The checks above report
    // through the return value alone.
    Once<Completion64> done(std::make_shared<Completion64>(options->completion));
    zp::task::spawn(create_task(std::move(done), std::move(gateway_url), std::move(config)), "create_connection");
    return Result::Success;
  });
}

extern "C" ZephaneResult zephane_close_connection(uint64_t connection_id) {
  return guarded("zephane_close_connection", [&] {
    auto g = GlobalSlot::get().read();
    if (!g) return Result::RuntimeNotInitialized;
    // The node handle carries the entry out of the lock's scope. Calls that already copied the
    // entry keep the handlers alive until they finish; tasks with weak references do not.
    decltype((*g)->connections)::node_type removed;
    {
      std::unique_lock lock((*g)->connections_mutex);
      removed = (*g)->connections.extract(connection_id);
    }
    // Released here, outside the map lock: releasing runs host code.
    return removed.empty() ? Result::NoSuchPeer : Result::Success;
  });
}

// The early returns release the completion record themselves because no holder exists yet. Once
// the shared holder is made, the record belongs to it and must not be released here again.
extern "C" ZephaneResult zephane_connection_connect_to_peer(ZephaneConnectToPeerOptions options) {
  return guarded("zephane_connection_connect_to_peer", [&] {
    if (options.completion.on_success == nullptr || options.completion.on_error == nullptr) {
      release_record(options.completion);
      return Result::InvalidCallback;
    }
    if (options.options.max_port < options.options.min_port) {
      log_failed(kTarget, "options.options.port_range()", "InvalidParameter");
      release_record(options.completion);
      return Result::InvalidParameter;
    }
    Once<Completion64> done(std::make_shared<Completion64>(options.completion));
    zp::task::spawn(connect_task(std::move(done), options.local_peer_id, zp::PeerId{options.their_peer_id},
                                 port_range(options.options)),
                    "connect_to_peer");
    return Result::Success;
  });
}

// Takes over the handler record whatever the result: the failing paths release it, and on success
// it goes into the slot. The entry is a copy, but its handlers are shared with the map's entry, so
// the change is seen there.
extern "C" ZephaneResult zephane_connection_set_connection_request_handler(
    uint64_t connection_id, ZephaneConnectionRequestHandler handler) {
  return guarded("zephane_connection_set_connection_request_handler", [&] {
    auto g = instance_or_log();
    if (!g) {
      release_record(handler);
      return Result::RuntimeNotInitialized;
    }
    auto entry = (*g)->connection(connection_id);
    if (!entry) {
      log_absent(kTarget, "runtime.connection(&PeerId::new(id))");
      release_record(handler);
      return Result::NoSuchPeer;
    }
    entry->handlers->request_handler.set(handler);
    return Result::Success;
  });
}

extern "C" ZephaneResult zephane_connection_accept_request(uint64_t connection_id, uint64_t peer_id,
                                                          ZephanePeerConnectionOptions options,
                                                          ZephaneAsyncCompletion64 completion) {
  return guarded("zephane_connection_accept_request", [&] {
    // This call checks no callback: a missing one is simply not called.
    Once<Completion64> done(std::make_shared<Completion64>(completion));
    // Success means only that the task was started. A missing runtime, an unknown connection or a
    // bad port range is found in accept_task and reported through the completion.
    zp::task::spawn(accept_task(std::move(done), connection_id, zp::PeerId{peer_id}, options), "accept_request");
    return Result::Success;
  });
}

extern "C" ZephaneResult zephane_connection_reject_request(uint64_t connection_id, uint64_t peer_id,
                                                          const char *reason) {
  return guarded("zephane_connection_reject_request", [&] {
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    // If no text can be made from the reason, the request is still rejected, with an empty one.
    std::string text = zp::text::c_str_to_owned(reason).value_or(std::string());
    auto entry = (*g)->connection(connection_id);
    if (!entry) return Result::NoSuchConnection;
    // No pending request, or one whose responder is gone: nothing to answer.
    if (auto request = entry->handlers->take_request(zp::PeerId{peer_id})) {
      request->respond.send(zp::RequestResponse{zp::RequestResponse::Reject{std::move(text)}});
    }
    return Result::Success;
  });
}

// Copies the ids of the registered peers, in no particular order. With three peers, a null buffer
// or a length of 2 sets the length to 3 and returns BufferToSmall; a buffer of 3 is filled. Peers
// may join between two calls, so a buffer sized by the first can be too small for the second.
extern "C" ZephaneResult zephane_connection_get_peers(uint64_t connection_id, uint64_t *peers,
                                                     uint32_t *peers_length) {
  return guarded("zephane_connection_get_peers", [&] {
    if (peers_length == nullptr) {
      log_absent(kTarget, "peers_length.map(|mut len| unsafe { len.as_mut() })");
      return Result::InvalidParameter;
    }
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    auto entry = (*g)->connection(connection_id);
    if (!entry) {
      log_absent(kTarget, "runtime.connection(&connection_id.into())");
      return Result::NoSuchConnection;
    }
    const ConnectionHandlers &h = *entry->handlers;
    // Held from the count to the last copied id, so the map cannot grow past the checked length in
    // between.
    std::shared_lock lock(h.peers_mutex);
    const std::size_t n = h.peers.size();
    if (peers != nullptr && n <= *peers_length) {
      std::size_t i = 0;
      for (const auto &[id, _] : h.peers) peers[i++] = id.value;
      return Result::Success;
    }
    *peers_length = static_cast<std::uint32_t>(n);
    return Result::BufferToSmall;
  });
}
