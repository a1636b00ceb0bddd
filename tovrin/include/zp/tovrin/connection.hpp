#pragma once
// One transport connection with its six owned callback slots. Callables run
// on the library's threads (or on the caller's thread inside
// gather_candidates) while the library holds the connection's event lock:
// they must return quickly and never wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zp/result.hpp"
#include "zp/tovrin/channel.hpp"
#include "zp/tovrin/error.hpp"
#include "zp/tovrin/state.hpp"

struct tovrin_connection_t;

namespace zp::tovrin {

class ConnectionInner;
namespace detail {
struct ConnectionAccess;
}

using OnMtuChange = std::function<void(ConnectionInner &, std::uint16_t mtu)>;
using OnPingResponse =
    std::function<void(ConnectionInner &, std::optional<std::string_view> host, std::uint64_t round_trip)>;
// The callable owns the new channel; its slots are empty until it sets them.
using OnDataChannel = std::function<void(ConnectionInner &, Channel channel)>;
using OnConnectionChange = std::function<void(ConnectionInner &, ConnectionState state)>;
using OnIceStateChange = std::function<void(ConnectionInner &, IceState state)>;
using OnIceCandidate = std::function<void(ConnectionInner &, std::optional<std::string_view> candidate)>;

// The shared record of one library connection.
class ConnectionInner : public std::enable_shared_from_this<ConnectionInner> {
 public:
  ConnectionInner(const ConnectionInner &) = delete;
  ConnectionInner &operator=(const ConnectionInner &) = delete;

  // At most 1023 bytes; UnknownError otherwise, on a library failure or for
  // text that is not UTF-8.
  Result<std::string, Error> local_description() const;
  // UnknownError for a text holding a NUL, before the library sees it.
  Result<void, Error> set_remote_description(std::string_view sdp) const;
  Result<void, Error> gather_candidates() const;
  // An empty line or a single blank ends the remote candidates; UnknownError
  // for a text holding a NUL.
  Result<void, Error> add_remote_candidate(std::string_view candidate) const;
  ConnectionState state() const;
  // How many bytes the connection's send buffer holds before its channels'
  // sends are refused (WebRTC only: ErrorCode(1) for the others).
  Result<void, Error> set_send_buffer_limit(std::uint64_t bytes) const;

 private:
  friend struct detail::ConnectionAccess;
  friend class ConnectionBuilder;
  ConnectionInner() = default;
  ~ConnectionInner() = default;

  tovrin_connection_t *handle_ = nullptr;
  // Fixed once built: dispatches read them without a lock.
  OnMtuChange on_mtu_change_;
  OnPingResponse on_ping_response_;
  OnDataChannel on_data_channel_;
  OnConnectionChange on_connection_change_;
  OnIceStateChange on_ice_state_change_;
  OnIceCandidate on_ice_candidate_;
  // The channel records made on this connection, unhooked when it closes.
  std::shared_ptr<detail::ChannelLinks> links_;
};

// A shared reference to one connection record; copying adds a reference.
// Dropping the last one tears the connection down: the record is unhooked
// from the library, the library connection closed (its threads joined), then
// the callables dropped. Dropped inside one of the connection's own
// callables, the close runs on another thread.
class Connection {
 public:
  Result<std::string, Error> local_description() const { return inner_->local_description(); }
  Result<void, Error> set_remote_description(std::string_view sdp) const {
    return inner_->set_remote_description(sdp);
  }
  Result<void, Error> gather_candidates() const;
  Result<void, Error> add_remote_candidate(std::string_view candidate) const {
    return inner_->add_remote_candidate(candidate);
  }
  ConnectionState state() const { return inner_->state(); }
  Result<void, Error> set_send_buffer_limit(std::uint64_t bytes) const { return inner_->set_send_buffer_limit(bytes); }

  ConnectionInner &inner() const { return *inner_; }

 private:
  friend struct detail::ConnectionAccess;
  friend class ConnectionBuilder;
  explicit Connection(std::shared_ptr<ConnectionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ConnectionInner> inner_;
};

// A plain value moved through its setters:
//   ConnectionBuilder().min_port(0).max_port(0).transport(3).build()
class ConnectionBuilder {
 public:
  ConnectionBuilder() = default;

  ConnectionBuilder min_port(std::uint16_t port) &&;
  ConnectionBuilder max_port(std::uint16_t port) &&;
  // 0 own UDP protocol, 1 TCP, 2 SCTP, 3 WebRTC.
  ConnectionBuilder transport(std::uint32_t transport) &&;
  // Host name or address, a colon and the port.
  ConnectionBuilder stun_server(std::string_view server) &&;
  ConnectionBuilder on_data_channel(OnDataChannel callable) &&;
  ConnectionBuilder on_connection_change(OnConnectionChange callable) &&;
  ConnectionBuilder on_ice_state_change(OnIceStateChange callable) &&;
  ConnectionBuilder on_ice_candidate(OnIceCandidate callable) &&;

  // InvalidConfig("min_port"), ("max_port") or ("transport") for a missing
  // field; UnknownError when the library makes no connection. The address
  // family is the library's default (1).
  Result<Connection, Error> build() &&;

 private:
  static constexpr std::uint32_t kUnset = 4;
  OnMtuChange on_mtu_change_;
  OnPingResponse on_ping_response_;
  OnDataChannel on_data_channel_;
  OnConnectionChange on_connection_change_;
  OnIceStateChange on_ice_state_change_;
  OnIceCandidate on_ice_candidate_;
  std::string stun_server_;
  std::uint32_t protocol_ = kUnset;
  std::uint32_t transport_ = kUnset;
  std::optional<std::uint16_t> min_port_;
  std::optional<std::uint16_t> max_port_;
};

}  // namespace zp::tovrin
