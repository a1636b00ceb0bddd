// Exported calls on gateway connections. Until the gateway link exists no
// connection can be registered, so every lookup below ends in its miss code.
#include <cstring>
#include <mutex>

#include "globals.hpp"
#include "zp/text.hpp"

namespace zp::abi {
namespace {

using Completion64 = CompletionHolder<ZephaneAsyncCompletion64, std::uint64_t>;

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
    auto api_key = zp::text::c_str_to_owned(options->api_key);
    if (!api_key) {
      log_absent(kTarget, "c_str_to_owned(config.api_key)");
      return Result::InvalidParameter;
    }
    auto external_id = zp::text::c_str_to_owned(options->external_id);
    if (!external_id) {
      log_absent(kTarget, "c_str_to_owned(config.external_id)");
      return Result::InvalidParameter;
    }
    auto completion = std::make_shared<Completion64>(options->completion);
    post_failure(completion,
                                  [] {
                                    if (!GlobalSlot::get().read()) return Result::RuntimeNotInitialized;
                                    // No gateway link in this build: the connection cannot be made.
                                    return Result::Failure;
                                  });
    return Result::Success;
  });
}

extern "C" ZephaneResult zephane_close_connection(uint64_t connection_id) {
  return guarded("zephane_close_connection", [&] {
    auto g = GlobalSlot::get().read();
    if (!g) return Result::RuntimeNotInitialized;
    decltype((*g)->connections)::node_type removed;
    {
      std::unique_lock lock((*g)->connections_mutex);
      removed = (*g)->connections.extract(connection_id);
    }
    // Released here, outside the map lock: releasing runs host code.
    return removed.empty() ? Result::NoSuchPeer : Result::Success;
  });
}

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
    auto completion = std::make_shared<Completion64>(options.completion);
    const std::uint64_t local = options.local_peer_id;
    post_failure(completion,
                                  [local] {
                                    auto g = instance_or_log();
                                    if (!g) return Result::RuntimeNotInitialized;
                                    if (!(*g)->connection(local)) {
                                      log_absent(kTarget, "runtime.connection(&local_peer_id)");
                                      return Result::NoSuchPeer;
                                    }
                                    return Result::Failure;
                                  });
    return Result::Success;
  });
}

extern "C" ZephaneResult zephane_connection_set_connection_request_handler(
    uint64_t connection_id, ZephaneConnectionRequestHandler handler) {
  return guarded("zephane_connection_set_connection_request_handler", [&] {
    auto g = instance_or_log();
    if (!g) {
      release_record(handler);
      return Result::RuntimeNotInitialized;
    }
    if (!(*g)->connection(connection_id)) {
      log_absent(kTarget, "runtime.connection(&PeerId::new(id))");
      release_record(handler);
      return Result::NoSuchPeer;
    }
    release_record(handler);
    return Result::Failure;
  });
}

extern "C" ZephaneResult zephane_connection_accept_request(uint64_t connection_id, uint64_t,
                                                          ZephanePeerConnectionOptions options,
                                                          ZephaneAsyncCompletion64 completion) {
  return guarded("zephane_connection_accept_request", [&] {
    // This call checks no callback: a missing one is simply not called.
    auto holder = std::make_shared<Completion64>(completion);
    post_failure(holder,
                                  [connection_id, options] {
                                    auto g = instance_or_log();
                                    if (!g) return Result::RuntimeNotInitialized;
                                    if (!(*g)->connection(connection_id)) {
                                      log_absent(kTarget, "runtime.connection(&local_peer_id)");
                                      return Result::NoSuchConnection;
                                    }
                                    if (options.max_port < options.min_port) return Result::InvalidParameter;
                                    return Result::Failure;
                                  });
    return Result::Success;
  });
}

extern "C" ZephaneResult zephane_connection_reject_request(uint64_t connection_id, uint64_t,
                                                          const char *) {
  return guarded("zephane_connection_reject_request", [&] {
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    if (!(*g)->connection(connection_id)) return Result::NoSuchConnection;
    return Result::Success;
  });
}

extern "C" ZephaneResult zephane_connection_get_peers(uint64_t connection_id, uint64_t *,
                                                     uint32_t *peers_length) {
  return guarded("zephane_connection_get_peers", [&] {
    if (peers_length == nullptr) {
      log_absent(kTarget, "peers_length.map(|mut len| unsafe { len.as_mut() })");
      return Result::InvalidParameter;
    }
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    if (!(*g)->connection(connection_id)) {
      log_absent(kTarget, "runtime.connection(&connection_id.into())");
      return Result::NoSuchConnection;
    }
    return Result::Failure;
  });
}
