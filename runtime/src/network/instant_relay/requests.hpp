#pragma once
// The connection-request exchange over the signalling link: incoming
// forwardables become events or answers for our waiters, our commands
// become datagrams, and small tasks carry answers between the two sides.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/gateway/datagram.hpp"
#include "network/instant_relay/instant_relay.hpp"

namespace zp::network {

// What the exchange needs of the link, none of it the relay itself.
struct ExchangeContext {
  std::shared_ptr<PendingRequests> pending;
  const task::Sender<RelayCommand> &command_tx;
  const task::Clock &clock;
};

// An incoming forwardable: at most one event; answers and their waiters are
// handled by tasks it spawns.
std::optional<InstantRelayEvent> handle_forwardable(const models::gateway::GatewayForwardable &forwardable,
                                                    const ExchangeContext &context);

// The gateway's PeerGoneAway for the request sent under `sync_key`.
void fail_connection(std::shared_ptr<PendingRequests> pending, std::uint32_t sync_key);

// Who the host is, for the answers it sends.
struct HostIds {
  PeerId peer_id;
  const std::string &external_id;
};

// One command as its datagram, encoded; nothing when encoding failed (logged).
// `take_sync_key` gives each datagram its key, after a Connect has entered
// its waiter.
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> command_to_frame(
    RelayCommand command, const HostIds &host, std::shared_ptr<PendingRequests> pending,
    const std::function<std::uint32_t()> &take_sync_key);

// Milliseconds since 1970 of a request's expiry (wrapping for dates before
// 1970, which then never expire).
std::uint64_t expiry_millis(jorvo::Date expiration);

}  // namespace zp::network
