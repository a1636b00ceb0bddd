#include "eventual_channel.hpp"

#include <algorithm>
#include <utility>

#include "zp/log.hpp"

namespace zp {

namespace {

constexpr char kEventualChannelTarget[] = "runtime::eventual_channel";
constexpr char kQueueFull[] = "EventualChannel queue full";

}  // namespace

std::string ChannelError::display() const {
  if (const tovrin::Error *t = transport()) return tovrin::display_string(*t);
  return kQueueFull;
}

Error ChannelError::to_error() const {
  if (const tovrin::Error *t = transport()) return tovrin::to_error(*t);
  return Error(ErrorKind::Failure, kQueueFull);
}

void zp_debug(std::string &out, const ChannelError &e) {
  if (const tovrin::Error *t = e.transport()) {
    out += tovrin::debug_string(*t);
  } else {
    out += "QueueFull";
  }
}

Result<void, ChannelError> EventualChannel::send(std::vector<std::uint8_t> message) {
  const std::span<const std::uint8_t> view(message);
  std::lock_guard g(lock_);
  return send_locked(view, std::move(message));
}

Result<void, ChannelError> EventualChannel::send_message(std::span<const std::uint8_t> message) {
  std::lock_guard g(lock_);
  return send_locked(message, std::nullopt);
}

Result<void, ChannelError> EventualChannel::send_locked(std::span<const std::uint8_t> message,
                                                        std::optional<std::vector<std::uint8_t>> owned) {
  if (state_ == State::Completed && opened_) {
    // What waited for the open goes first. While the transport refuses it,
    // this message gets that refusal: sent, it would overtake the queue;
    // queued, it would be reported sent while nothing may ever send it.
    if (auto flushed = flush_locked(); !flushed) return ChannelError(flushed.error());
    if (auto sent = channel_->send(message); !sent) return ChannelError(sent.error());
    return {};
  }
  if (queue_.size() >= kQueueMessages || message.size() > kQueueBytes - queued_bytes_) {
    if (!std::exchange(refusing_, true)) {
      ZP_LOG_WARN(kEventualChannelTarget,
                  "EventualChannel refused a message of {} bytes: {} messages of {} bytes already wait for the "
                  "channel to open (at most {} messages, {} bytes); no further refusal is logged until it empties",
                  message.size(), queue_.size(), queued_bytes_, kQueueMessages, kQueueBytes);
    }
    return ChannelError(ChannelError::QueueFull{});
  }
  queued_bytes_ += message.size();
  if (owned) {
    queue_.push_back(std::move(*owned));
  } else {
    queue_.emplace_back(message.begin(), message.end());
  }
  return {};
}

Result<void, tovrin::Error> EventualChannel::flush_locked() {
  while (!queue_.empty()) {
    auto sent = channel_->send(queue_.front());
    if (!sent) return sent;
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
  }
  refusing_ = false;
  return {};
}

Result<void, Error> EventualChannel::complete(tovrin::Channel channel) {
  {
    std::lock_guard g(lock_);
    if (state_ != State::Completed) {
      state_ = State::Completed;
      opened_ = false;
      channel_ = std::move(channel);
      return {};
    }
  }
  // The given channel is dropped outside the lock: dropping it waits for a
  // running callback of it, which may be calling open.
  return Error("EventualChannel already completed");
}

Result<void, Error> EventualChannel::open() {
  std::lock_guard g(lock_);
  if (state_ == State::Pending) return Error("Cannot open pending EventualChannel");
  if (state_ == State::Closed) return Error("Cannot open closed EventualChannel");
  opened_ = true;
  auto flushed = flush_locked();
  if (!flushed) {
    return Error(ErrorKind::Transport, "EventualChannel could not send its queued messages")
        .caused_by(tovrin::to_error(flushed.error()));
  }
  return {};
}

void EventualChannel::close() {
  std::optional<tovrin::Channel> dropped;
  {
    std::lock_guard g(lock_);
    state_ = State::Closed;
    opened_ = false;
    dropped = std::exchange(channel_, std::nullopt);
  }
}

std::optional<tovrin::Channel> EventualChannel::channel() {
  std::lock_guard lock(lock_);
  return channel_;
}

std::vector<std::vector<std::uint8_t>> EventualChannel::waiting() {
  std::lock_guard lock(lock_);
  return {queue_.begin(), queue_.end()};
}

std::optional<std::uint64_t> EventualChannel::send_room() {
  std::lock_guard lock(lock_);
  if (state_ != State::Completed || !opened_) return std::nullopt;
  auto room = channel_->send_room();
  if (!room) return room;
  // What still waits here goes into the same buffer first.
  for (const auto &m : queue_) *room -= std::min<std::uint64_t>(*room, m.size());
  return room;
}

void EventualChannel::drained() {
  {
    // Messages the transport refused while its buffer was full would
    // otherwise wait for the next send, which may never come.
    std::lock_guard lock(lock_);
    if (state_ == State::Completed && opened_ && !queue_.empty()) (void)flush_locked();
  }
  std::vector<std::shared_ptr<const std::function<void()>>> alive;
  {
    std::lock_guard lock(listener_lock_);
    std::erase_if(listeners_, [&](const auto &weak) {
      auto listener = weak.lock();
      if (listener) alive.push_back(std::move(listener));
      return !listener;
    });
  }
  for (const auto &listener : alive) (*listener)();
}

void EventualChannel::on_drained(std::weak_ptr<const std::function<void()>> listener) {
  std::lock_guard lock(listener_lock_);
  std::erase_if(listeners_, [](const auto &weak) { return weak.expired(); });
  listeners_.push_back(std::move(listener));
}

}  // namespace zp
