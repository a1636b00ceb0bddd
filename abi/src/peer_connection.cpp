// Exported calls on peer connections. Peers exist only inside gateway
// connections, which this build cannot make yet, so every lookup below ends
// in its miss code.
#include <cstring>

#include "globals.hpp"
#include "zp/text.hpp"

namespace zp::abi {
namespace {

using Completion32 = CompletionHolder<ZephaneAsyncCompletion32, std::uint32_t>;

// The common opening of the peer calls: slot (10), connection (12), peer (11).
Result common_lookup(std::uint64_t connection_id) {
  auto g = instance_or_log();
  if (!g) return Result::RuntimeNotInitialized;
  if (!(*g)->connection(connection_id)) {
    log_absent(kTarget, "runtime.connection(&connection_id.into())");
    return Result::NoSuchConnection;
  }
  log_absent(kTarget, "gateway_connection.peer(&peer_id.into())");
  return Result::NoSuchPeer;
}

template <typename CRecord>
Result set_peer_handler(std::uint64_t connection_id, const CRecord &record) {
  const Result r = common_lookup(connection_id);
  release_record(record);
  return r;
}

Result task_lookup(std::uint64_t connection_id, const char *peer_expression) {
  auto g = instance_or_log();
  if (!g) return Result::RuntimeNotInitialized;
  if (!(*g)->connection(connection_id)) {
    log_absent(kTarget, "runtime.connection(&local_peer_id)");
    return Result::NoSuchConnection;
  }
  log_absent(kTarget, peer_expression);
  return Result::NoSuchPeer;
}

}  // namespace
}  // namespace zp::abi

using namespace zp::abi;

extern "C" ZephaneResult zephane_peer_connection_set_state_change_handler(
    uint64_t connection_id, uint64_t, ZephaneStateChangeHandler handler) {
  return guarded("zephane_peer_connection_set_state_change_handler",
                 [&] { return set_peer_handler(connection_id, handler); });
}

extern "C" ZephaneResult zephane_peer_connection_set_stream_request_handler(
    uint64_t connection_id, uint64_t, ZephaneStreamRequestHandler handler) {
  return guarded("zephane_peer_connection_set_stream_request_handler",
                 [&] { return set_peer_handler(connection_id, handler); });
}

extern "C" ZephaneResult zephane_peer_connection_set_data_channel_opened_handler(
    uint64_t connection_id, uint64_t, ZephaneDataChannelOpenedHandler handler) {
  return guarded("zephane_peer_connection_set_data_channel_opened_handler",
                 [&] { return set_peer_handler(connection_id, handler); });
}

extern "C" ZephaneResult zephane_peer_connection_set_data_channel_data_handler(
    uint64_t connection_id, uint64_t, const char *,
    ZephaneDataChannelDataHandler handler) {
  return guarded("zephane_peer_connection_set_data_channel_data_handler", [&] {
    // The channel name is checked after the lookups, which cannot succeed yet.
    return set_peer_handler(connection_id, handler);
  });
}

extern "C" ZephaneResult zephane_peer_connection_get_external_id(uint64_t connection_id,
                                                                uint64_t, char *,
                                                                uint32_t *external_id_len) {
  return guarded("zephane_peer_connection_get_external_id", [&] {
    if (external_id_len == nullptr) {
      log_absent(kTarget, "unsafe { external_id_len.map(|mut x| x.as_mut()) }");
      return Result::InvalidParameter;
    }
    return common_lookup(connection_id);
  });
}

extern "C" ZephaneResult zephane_peer_connection_close(uint64_t connection_id, uint64_t) {
  return guarded("zephane_peer_connection_close", [&] {
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    if (!(*g)->connection(connection_id)) {
      log_absent(kTarget, "runtime.connection(&connection_id.into())");
      return Result::NoSuchConnection;
    }
    return Result::NoSuchPeer;
  });
}

extern "C" ZephaneResult zephane_peer_connection_accept_stream_request(
    uint64_t connection_id, uint64_t, ZephaneStreamAcceptOptions options) {
  return guarded("zephane_peer_connection_accept_stream_request", [&] {
    if (options.completion.on_success == nullptr || options.completion.on_error == nullptr) {
      release_record(options.input_filter);
      release_record(options.completion);
      return Result::InvalidCallback;
    }
    if ((options.input_level & ~0x7Fu) != 0) {
      release_record(options.input_filter);
      release_record(options.completion);
      return Result::InvalidParameter;
    }
    // Without a stream request to answer the filter has no stream to go to.
    release_record(options.input_filter);
    auto completion = std::make_shared<Completion32>(options.completion);
    post_failure(completion,
                      [connection_id] { return task_lookup(connection_id, "connection.peer(&their_peer_id)"); });
    return Result::Success;
  });
}

extern "C" ZephaneResult zephane_peer_connection_reject_stream_request(uint64_t connection_id, uint64_t,
                                                                      const char *) {
  return guarded("zephane_peer_connection_reject_stream_request", [&] {
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    if (!(*g)->connection(connection_id)) {
      log_absent(kTarget, "runtime.connection(&local_peer_id)");
      return Result::NoSuchConnection;
    }
    log_absent(kTarget, "connection.peer(&their_peer_id)");
    return Result::NoSuchPeer;
  });
}

extern "C" ZephaneResult zephane_peer_connection_create_data_channel(ZephaneCreateDataChannelOptions options) {
  return guarded("zephane_peer_connection_create_data_channel", [&] {
    if (options.completion.on_success == nullptr || options.completion.on_error == nullptr) {
      release_record(options.completion);
      return Result::InvalidCallback;
    }
    if (!zp::text::c_str_to_owned(options.name)) {
      log_absent(kTarget, "c_str_to_owned(options.name)");
      release_record(options.completion);
      return Result::InvalidParameter;
    }
    auto completion = std::make_shared<Completion32>(options.completion);
    const std::uint64_t local = options.local_peer_id;
    post_failure(completion,
                      [local] { return task_lookup(local, "connection.conn.peer(&their_peer_id)"); });
    return Result::Success;
  });
}

extern "C" ZephaneResult zephane_peer_connection_data_channel_send(uint64_t connection_id, uint64_t,
                                                                  const char *, const uint8_t *,
                                                                  uint32_t, uint32_t, uint32_t) {
  return guarded("zephane_peer_connection_data_channel_send", [&] {
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    if (!(*g)->connection(connection_id)) {
      log_absent(kTarget, "runtime.connection(&connection_id.into())");
      return Result::NoSuchConnection;
    }
    log_absent(kTarget, "gateway_connection.conn.peer(&peer_id.into())");
    return Result::NoSuchPeer;
  });
}
