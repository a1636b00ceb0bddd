#pragma once
// The data channels of one peer: the four built-in channels, which exist as
// eventual channels from the start, and the user channels by name. Which
// side creates them and how a channel the remote opened is routed is here;
// what travels on them belongs to the handlers.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "eventual_channel.hpp"
#include "network/peer/arbitrary_handler.hpp"
#include "network/peer/peer_options.hpp"
#include "network/peer/routing.hpp"
#include "zp/error.hpp"
#include "zp/result.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/tovrin/channel.hpp"
#include "zp/tovrin/connection.hpp"
#include "zp/types/peer_events.hpp"

namespace zp::network::peer {

// One message handler per built-in channel, taken out when its channel is
// attached: each built-in channel is attached at most once.
using BuiltinHandlers = std::array<std::optional<MessageHandler>, kBuiltinCount>;

class DataChannels {
 public:
  DataChannels();

  const std::shared_ptr<EventualChannel> &builtin(Builtin b) const {
    return builtin_[static_cast<std::size_t>(b)];
  }
  // The user channel of that name, or null.
  std::shared_ptr<EventualChannel> user(std::string_view name) const;
  bool has_user(std::string_view name) const;

  // Creates the four built-in channels in order on `connection`; the first
  // refusal stops and is returned.
  Result<void> create_builtin(const tovrin::Connection &connection, BuiltinHandlers &handlers);

  // A user channel the host asked for. Its name stays taken for the life of
  // the peer, also when the transport refused it.
  Result<void> create_user(const tovrin::Connection &connection, std::string name, std::uint32_t reliability,
                           PeerId their_peer_id, PeerId our_peer_id, const task::Sender<PeerEvent> &events,
                           AssemblyOptions options = {});

  // Routes a channel the remote opened (a peer whose remote creates the
  // channels). Runs on a transport thread.
  void on_remote_channel(tovrin::Channel channel, BuiltinHandlers &handlers, PeerId their_peer_id,
                         PeerId our_peer_id, const task::Sender<PeerEvent> &events);

  static Result<void> create_channel(const tovrin::Connection &connection, std::string_view label, bool reliable,
                                     const std::shared_ptr<EventualChannel> &eventual, MessageHandler handler);
  // Sets the channel's callbacks and completes its eventual channel. The
  // callbacks hold the eventual channel weakly: the peer owns it.
  static void attach(const tovrin::Channel &channel, const std::shared_ptr<EventualChannel> &eventual,
                     MessageHandler handler);

 private:
  std::array<std::shared_ptr<EventualChannel>, kBuiltinCount> builtin_;
  mutable std::shared_mutex users_lock_;
  std::unordered_map<std::string, std::shared_ptr<EventualChannel>> users_;
};

// What the data-channel callback of a peer whose remote creates the channels
// holds: the built-in handlers not yet attached, and the peer's channels
// weakly (the callback must not keep the peer alive).
class RemoteChannelRouter {
 public:
  RemoteChannelRouter(BuiltinHandlers handlers, std::weak_ptr<DataChannels> channels, PeerId their_peer_id,
                      PeerId our_peer_id, task::Sender<PeerEvent> events)
      : handlers_(std::move(handlers)),
        channels_(std::move(channels)),
        their_peer_id_(their_peer_id),
        our_peer_id_(our_peer_id),
        events_(std::move(events)) {}

  void on_remote_channel(tovrin::Channel channel);

 private:
  // Makes the arrivals of one peer strictly sequential.
  std::mutex mutex_;
  BuiltinHandlers handlers_;
  std::weak_ptr<DataChannels> channels_;
  const PeerId their_peer_id_;
  const PeerId our_peer_id_;
  task::Sender<PeerEvent> events_;
};

}  // namespace zp::network::peer
