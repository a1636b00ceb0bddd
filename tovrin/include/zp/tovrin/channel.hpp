#pragma once
// A data channel of a transport connection, with its five owned callback
// slots. Callables run on the library's threads while the library holds the
// channel's event lock: they must return quickly and never wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zp/result.hpp"
#include "zp/tovrin/error.hpp"

struct tovrin_channel_t;
struct tovrin_connection_t;

namespace zp::tovrin {

class ChannelInner;
class Connection;
namespace detail {
struct ChannelLink;
struct ChannelLinks;
struct ChannelAccess;
}  // namespace detail

// Texts and bytes handed to a callable are borrowed for the call only; an
// absent text is one the library gave as invalid UTF-8.
using OnChannelOpen = std::function<void(ChannelInner &)>;
using OnChannelError = std::function<void(ChannelInner &, std::optional<std::string_view> error)>;
using OnChannelMessage = std::function<void(ChannelInner &, std::span<const std::uint8_t> message)>;
using OnChannelClose = std::function<void(ChannelInner &)>;
using OnBufferedAmountLow = std::function<void(ChannelInner &)>;

// The shared record of one library channel. It holds no reference on its
// connection: once the connection is gone, send fails with ErrorCode(2) and
// name with UnknownError.
class ChannelInner : public std::enable_shared_from_this<ChannelInner> {
 public:
  ChannelInner(const ChannelInner &) = delete;
  ChannelInner &operator=(const ChannelInner &) = delete;

  // UnknownError when the library's name is not UTF-8 (the remote chooses it).
  Result<std::string, Error> name() const;
  bool is_reliable() const;
  // ErrorCode 1 (invalid input), 2 (not connected) or the transport's code.
  Result<void, Error> send(std::span<const std::uint8_t> bytes) const;
  // How many more bytes the transport's send buffer takes before a send is
  // refused for want of room (the buffer is the connection's, shared by its
  // channels); nothing when it never refuses for that reason. 0 once the
  // connection is gone.
  std::optional<std::uint64_t> send_room() const;

 private:
  friend struct detail::ChannelAccess;
  friend class Channel;
  explicit ChannelInner(std::shared_ptr<detail::ChannelLink> link);
  ~ChannelInner();

  std::shared_ptr<detail::ChannelLink> link_;
  // Held by a dispatch while its callable runs and by every slot change, so
  // a slot never drops a running callable; recursive so that a callable may
  // set callbacks itself. Slots hold shared callables: one replaced from
  // inside its own call lives until that call returns.
  mutable std::recursive_mutex lock_;
  std::shared_ptr<OnChannelOpen> on_open_;
  std::shared_ptr<OnChannelError> on_error_;
  std::shared_ptr<OnChannelMessage> on_message_;
  std::shared_ptr<OnChannelClose> on_close_;
  std::shared_ptr<OnBufferedAmountLow> on_buffered_amount_low_;
};

// A shared reference to one channel record; copying adds a reference.
// Dropping the last one unhooks the record from the library channel (waiting
// for a callable of it that is running on another thread); the library
// channel itself stays open until its connection closes.
class Channel {
 public:
  Result<std::string, Error> name() const { return inner_->name(); }
  bool is_reliable() const { return inner_->is_reliable(); }
  Result<void, Error> send(std::span<const std::uint8_t> bytes) const { return inner_->send(bytes); }
  std::optional<std::uint64_t> send_room() const { return inner_->send_room(); }

  // Each replaces the callable of its slot; the previous one is dropped once
  // no dispatch of it runs.
  void on_open(OnChannelOpen callable) const;
  void on_error(OnChannelError callable) const;
  void on_message(OnChannelMessage callable) const;
  void on_close(OnChannelClose callable) const;
  void on_buffered_amount_low(OnBufferedAmountLow callable) const;
  // Adds an open callable that runs after the one already set. On a channel
  // that is open already it also runs once at once, on the calling thread.
  void chain_callback(OnChannelOpen callable) const;

  ChannelInner &inner() const { return *inner_; }
  bool operator==(const Channel &other) const { return inner_ == other.inner_; }

 private:
  friend struct detail::ChannelAccess;
  explicit Channel(std::shared_ptr<ChannelInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ChannelInner> inner_;
};

// Builds a channel on a connection. The builder borrows the connection's
// handle: build it while a Connection is held.
class ChannelBuilder {
 public:
  explicit ChannelBuilder(const Connection &connection);

  ChannelBuilder name(std::string_view name) &&;
  ChannelBuilder reliable(bool reliable) &&;
  ChannelBuilder on_open(OnChannelOpen callable) &&;
  ChannelBuilder on_error(OnChannelError callable) &&;
  ChannelBuilder on_message(OnChannelMessage callable) &&;
  ChannelBuilder on_close(OnChannelClose callable) &&;
  ChannelBuilder on_buffered_amount_low(OnBufferedAmountLow callable) &&;

  // InvalidConfig("name") without a name; UnknownError when the library
  // makes no channel. Options passed: reliable, ordered 0, fec 0.
  Result<Channel, Error> build() &&;

 private:
  tovrin_connection_t *connection_;
  std::shared_ptr<detail::ChannelLinks> links_;
  std::optional<std::string> name_;
  OnChannelOpen on_open_;
  OnChannelError on_error_;
  OnChannelMessage on_message_;
  OnChannelClose on_close_;
  OnBufferedAmountLow on_buffered_amount_low_;
  std::uint8_t reliable_ = 0;
  std::uint8_t ordered_ = 0;
  std::uint8_t fec_ = 0;
};

}  // namespace zp::tovrin
