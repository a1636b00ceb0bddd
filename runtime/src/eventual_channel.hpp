#pragma once
// A data channel that exists before its transport channel does: sends wait
// in a bounded queue until the transport channel is attached (complete) and
// reported open (open); then the queue goes out first, in order, and later
// sends go straight to the transport. Shared (std::shared_ptr) between a
// peer's channel registry and the tasks that send.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zp/error.hpp"
#include "zp/result.hpp"
#include "zp/tovrin/channel.hpp"
#include "zp/tovrin/error.hpp"

namespace zp {

// What a send on an EventualChannel fails with: the transport's own error
// (its send buffer is full, the connection is gone, ...), or QueueFull: the
// channel is not usable yet and what may wait for it already waits. The
// transport had no part in a QueueFull; it ends once the channel opens.
class ChannelError {
 public:
  struct QueueFull {
    bool operator==(const QueueFull &) const = default;
  };

  ChannelError(tovrin::Error transport) : value_(transport) {}
  ChannelError(QueueFull full) : value_(full) {}

  // The transport's error, or null for QueueFull.
  const tovrin::Error *transport() const { return std::get_if<tovrin::Error>(&value_); }
  bool queue_full() const { return std::holds_alternative<QueueFull>(value_); }
  // The transport error's display form, or "EventualChannel queue full".
  std::string display() const;
  // In the shared shape: the transport's error as the transport gives it; a
  // full queue as a Failure with the text above and no code.
  Error to_error() const;

 private:
  std::variant<tovrin::Error, QueueFull> value_;
};

// The transport error's debug form ("ErrorCode(2)"), or "QueueFull".
void zp_debug(std::string &out, const ChannelError &e);

class EventualChannel {
 public:
  EventualChannel() = default;
  EventualChannel(const EventualChannel &) = delete;
  EventualChannel &operator=(const EventualChannel &) = delete;

  // What may wait for the channel to open: a few seconds of a stream's
  // media, or two of the largest user messages in their pieces.
  static constexpr std::size_t kQueueBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kQueueMessages = 4096;

  // When the channel is usable the message goes to the transport, behind
  // what still waits from before the open: while the transport refuses
  // that, or refuses this message, its error is returned and the message is
  // dropped, never queued. Otherwise the message is queued, unless the queue
  // is full: then QueueFull, and a warning.
  Result<void, ChannelError> send(std::vector<std::uint8_t> message);
  // The same; the message is copied only when it has to wait.
  Result<void, ChannelError> send_message(std::span<const std::uint8_t> message);

  // Attaches the transport channel (also after close); refused once
  // completed: "EventualChannel already completed", the given channel is
  // dropped. Queued messages wait for open.
  Result<void, Error> complete(tovrin::Channel channel);
  // The transport reported the channel open: the queue goes out in order
  // as the channel becomes usable. "Cannot open pending EventualChannel",
  // "Cannot open closed EventualChannel", or the transport's error when the
  // queue could not all go out (what is left stays queued and goes first:
  // the next send, open or drain tries it again).
  Result<void, Error> open();
  // Drops the transport channel; later sends are queued again (within the
  // bound).
  void close();
  // The transport channel once attached (a handle sharing it).
  std::optional<tovrin::Channel> channel();
  // Copies of the messages waiting for the channel, oldest first.
  std::vector<std::vector<std::uint8_t>> waiting();

  // How many more bytes a send may hand the transport before it is refused
  // for want of room (less what still waits here for it); nothing before
  // the channel opened (the queue here takes any amount) or when the
  // transport never refuses for that reason.
  std::optional<std::uint64_t> send_room();
  // The transport's send buffer has drained: what waits here is tried
  // again, then the drain listeners are called.
  void drained();
  // Adds a listener for as long as its owner holds it (each stream loop of
  // the peer has one); it is called on the transport's threads and must not
  // wait.
  void on_drained(std::weak_ptr<const std::function<void()>> listener);

 private:
  enum class State { Pending, Completed, Closed };

  Result<void, ChannelError> send_locked(std::span<const std::uint8_t> message,
                                         std::optional<std::vector<std::uint8_t>> owned);
  // Sends the queue's messages in order; stops at the first refusal, which
  // stays at the front. Lock held.
  Result<void, tovrin::Error> flush_locked();

  // One lock over state, channel and queue: a send can never slip between
  // the flush of the queue and the channel becoming usable.
  std::mutex lock_;
  State state_ = State::Pending;
  std::optional<tovrin::Channel> channel_;
  bool opened_ = false;  // the transport reported the channel open
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t queued_bytes_ = 0;
  // The queue refused a message since it last emptied (warned once a run).
  bool refusing_ = false;
  // Apart from lock_, so that adding a listener never waits for a send in
  // progress; the listeners are called with neither lock held.
  std::mutex listener_lock_;
  std::vector<std::weak_ptr<const std::function<void()>>> listeners_;
};

}  // namespace zp
