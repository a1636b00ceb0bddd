#include "network/peer/data_channels.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "zp/debug.hpp"
#include "zp/log.hpp"
#include "zp/task/spawn.hpp"

namespace zp::network::peer {

namespace {

constexpr char kDataChannelsTarget[] = "runtime::network::peer::data_channels";

PeerEvent user_channel_event(const std::string &name, bool reliable) {
  return PeerEvent{
      PeerEvent::DataChannel{name, reliable ? ChannelReliability::Reliable : ChannelReliability::Unreliable}};
}

boost::asio::awaitable<void> notify_user_channel(task::Sender<PeerEvent> events, std::string name, bool reliable) {
  PeerEvent event = user_channel_event(name, reliable);
  if (auto refused = co_await events.send(std::move(event))) {
    ZP_LOG_WARN(kDataChannelsTarget,
                "Failed to notify of new user data channel '{}' from remote for peer: SendError({})", name,
                debug_string(*refused));
  }
}

}  // namespace

DataChannels::DataChannels() {
  for (auto &e : builtin_) e = std::make_shared<EventualChannel>();
}

std::shared_ptr<EventualChannel> DataChannels::user(std::string_view name) const {
  std::shared_lock lock(users_lock_);
  auto it = users_.find(std::string(name));
  return it == users_.end() ? nullptr : it->second;
}

bool DataChannels::has_user(std::string_view name) const { return user(name) != nullptr; }

Result<void> DataChannels::create_builtin(const tovrin::Connection &connection, BuiltinHandlers &handlers) {
  for (std::size_t i = 0; i < kBuiltinCount; ++i) {
    const auto b = static_cast<Builtin>(i);
    MessageHandler handler = handlers[i] ? std::move(*handlers[i]) : MessageHandler([](auto) {});
    handlers[i].reset();
    if (auto made = create_channel(connection, label_of(b), builtin_reliable(b), builtin_[i], std::move(handler));
        !made.ok()) {
      return made;
    }
  }
  return {};
}

Result<void> DataChannels::create_user(const tovrin::Connection &connection, std::string name,
                                       std::uint32_t reliability, PeerId their_peer_id, PeerId our_peer_id,
                                       const task::Sender<PeerEvent> &events, AssemblyOptions options) {
  std::unique_lock lock(users_lock_);
  if (users_.contains(name)) {
    return Error(ErrorKind::InvalidInput, "Attempted to create channel '" + name + "' twice!");
  }
  auto eventual = std::make_shared<EventualChannel>();
  users_.emplace(name, eventual);
  auto handler = std::make_shared<ArbitraryHandler>(their_peer_id, our_peer_id, name, events, reliability,
                                                    std::move(options));
  return create_channel(connection, name, reliability == 1, eventual,
                        [handler](std::span<const std::uint8_t> bytes) { handler->on_message(bytes); });
}

Result<void> DataChannels::create_channel(const tovrin::Connection &connection, std::string_view label, bool reliable,
                                          const std::shared_ptr<EventualChannel> &eventual, MessageHandler handler) {
  auto built = tovrin::ChannelBuilder(connection).name(label).reliable(reliable).build();
  if (!built.ok()) return tovrin::to_error(built.error());
  attach(*built, eventual, std::move(handler));
  ZP_LOG_INFO(kDataChannelsTarget, "Created channel {}", label);
  return {};
}

void DataChannels::attach(const tovrin::Channel &channel, const std::shared_ptr<EventualChannel> &eventual,
                          MessageHandler handler) {
  auto named = channel.name();
  std::string name = named.ok() ? std::move(*named) : std::string();
  std::weak_ptr<EventualChannel> weak = eventual;
  channel.on_open([weak, name](tovrin::ChannelInner &) {
    auto e = weak.lock();
    if (!e) return;
    if (auto opened = e->open(); !opened.ok()) {
      ZP_LOG_WARN(kDataChannelsTarget, "Couldn't open {}: {}", name, opened.error().display());
    }
  });
  channel.on_close([weak, name](tovrin::ChannelInner &) {
    ZP_LOG_WARN(kDataChannelsTarget, "Tovrin channel closed: {}", name);
    if (auto e = weak.lock()) e->close();
  });
  // A stream loop waiting for room for a large frame hears of it here.
  channel.on_buffered_amount_low([weak](tovrin::ChannelInner &) {
    if (auto e = weak.lock()) e->drained();
  });
  channel.on_error([name](tovrin::ChannelInner &, std::optional<std::string_view> text) {
    ZP_LOG_ERROR(kDataChannelsTarget, "Tovrin channel error in {}: {}", name, text.value_or(""));
  });
  channel.on_message([handler = std::move(handler)](tovrin::ChannelInner &, std::span<const std::uint8_t> bytes) {
    handler(bytes);
  });
  if (auto completed = eventual->complete(channel); !completed.ok()) {
    ZP_LOG_WARN(kDataChannelsTarget, "Couldn't complete EventualChannel {}: {}", name, completed.error().display());
  }
}

void DataChannels::on_remote_channel(tovrin::Channel channel, BuiltinHandlers &handlers, PeerId their_peer_id,
                                     PeerId our_peer_id, const task::Sender<PeerEvent> &events) {
  auto named = channel.name();
  if (!named.ok()) {
    ZP_LOG_WARN(kDataChannelsTarget, "Remote created a data channel whose name is not UTF-8 -- ignoring");
    return;
  }
  const std::string &name = *named;
  std::array<bool, kBuiltinCount> attached{};
  for (std::size_t i = 0; i < kBuiltinCount; ++i) attached[i] = !handlers[i].has_value();
  // Held from the check to the registration, so that two channels of one
  // name cannot both pass.
  std::unique_lock lock(users_lock_);
  const Route route = route_remote_channel(ChannelCreator::Theirs, name, attached, users_.contains(name));
  switch (route.kind) {
    case Route::Kind::Builtin: {
      lock.unlock();
      const auto i = static_cast<std::size_t>(route.builtin);
      MessageHandler handler = std::move(*handlers[i]);
      handlers[i].reset();
      attach(channel, builtin_[i], std::move(handler));
      return;
    }
    case Route::Kind::User: {
      const bool reliable = channel.is_reliable();
      auto eventual = std::make_shared<EventualChannel>();
      users_.emplace(name, eventual);
      auto handler = std::make_shared<ArbitraryHandler>(their_peer_id, our_peer_id, name, events, reliable ? 1 : 0);
      // Announced before the channel can deliver, when there is room: the
      // host hears of channels in the order they opened and of each before
      // its messages (queued synchronously too). A full (or closed) queue is
      // left to the task, which waits for room or reports.
      const bool announced =
          task::Sender<PeerEvent>(events).try_send(user_channel_event(name, reliable)) == task::SendStatus::Ok;
      attach(channel, eventual, [handler](std::span<const std::uint8_t> bytes) { handler->on_message(bytes); });
      lock.unlock();
      if (!announced) task::spawn(notify_user_channel(events, name, reliable), "notify_user_channel");
      return;
    }
    default:
      lock.unlock();
      log_dropped(route, name);
      return;
  }
}

void RemoteChannelRouter::on_remote_channel(tovrin::Channel channel) {
  std::lock_guard lock(mutex_);
  auto channels = channels_.lock();
  if (!channels) return;  // the peer is going away
  channels->on_remote_channel(std::move(channel), handlers_, their_peer_id_, our_peer_id_, events_);
}

}  // namespace zp::network::peer
