// Channel records: building, the slots and their dispatch, and the five
// exported channel callbacks the library calls.
#include "zp/tovrin/channel.hpp"

#include <string_view>
#include <utility>

#include "records.hpp"
#include "zp/log.hpp"
#include "zp/text.hpp"
#include "zp/tovrin/connection.hpp"

#define ZP_EXPORT extern "C" __attribute__((visibility("default")))

ZP_EXPORT void on_channel_open(tovrin_channel_t *channel);
ZP_EXPORT void on_channel_error(tovrin_channel_t *channel, const char *error);
ZP_EXPORT void on_channel_message(tovrin_channel_t *channel, const void *data, uint64_t length);
ZP_EXPORT void on_channel_close(tovrin_channel_t *channel);
ZP_EXPORT void on_buffered_amount_low(tovrin_channel_t *channel);

namespace zp::tovrin {

ChannelInner::ChannelInner(std::shared_ptr<detail::ChannelLink> link) : link_(std::move(link)) {}
ChannelInner::~ChannelInner() = default;

namespace detail {

const tovrin_channel_callbacks_t kChannelCallbacks = {::on_channel_open, ::on_channel_error, ::on_channel_message,
                                                      ::on_channel_close, ::on_buffered_amount_low};

namespace {
thread_local int t_dispatch_depth = 0;

template <class F>
std::shared_ptr<F> shared_callable(F f) {
  return f ? std::make_shared<F>(std::move(f)) : nullptr;
}
}  // namespace

InDispatch::InDispatch() { ++t_dispatch_depth; }
InDispatch::~InDispatch() { --t_dispatch_depth; }
bool InDispatch::active() { return t_dispatch_depth > 0; }

Channel ChannelAccess::make(tovrin_channel_t *handle, const std::shared_ptr<ChannelLinks> &links) {
  auto link = std::make_shared<ChannelLink>(handle);
  if (links) links->add(link);
  Channel channel = make_unhooked(std::move(link));
  hook(channel, handle);
  return channel;
}

Channel ChannelAccess::make_unhooked(std::shared_ptr<ChannelLink> link) {
  return Channel(std::shared_ptr<ChannelInner>(new ChannelInner(std::move(link)), &ChannelAccess::destroy));
}

void ChannelAccess::hook(const Channel &channel, tovrin_channel_t *handle) {
  // The record's address is the user pointer for the record's whole life.
  tovrinChannelSetUserPointer(handle, channel.inner_.get());
  tovrinChannelEventCallbacks(handle, &kChannelCallbacks);
}

void ChannelAccess::destroy(ChannelInner *record) {
  {
    // The library waits for a running callback of the channel before it
    // stores the pointer; the connection may have freed the channel already
    // (the link is then detached).
    PinnedChannel handle(*record->link_);
    if (handle.get() != nullptr) tovrinChannelSetUserPointer(handle.get(), nullptr);
  }
  delete record;
}

void ChannelAccess::set_slots(ChannelInner &r, OnChannelOpen open, OnChannelError error, OnChannelMessage message,
                              OnChannelClose close, OnBufferedAmountLow low) {
  std::lock_guard g(r.lock_);
  r.on_open_ = shared_callable(std::move(open));
  r.on_error_ = shared_callable(std::move(error));
  r.on_message_ = shared_callable(std::move(message));
  r.on_close_ = shared_callable(std::move(close));
  r.on_buffered_amount_low_ = shared_callable(std::move(low));
}

namespace {
// Calls a slot with the record's lock held (slot changes wait for it); the
// local copy keeps the callable alive should it replace its own slot.
template <class F, class... A>
void call_slot(ChannelInner &r, std::recursive_mutex &lock, const std::shared_ptr<F> &slot, A &&...args) {
  std::lock_guard g(lock);
  std::shared_ptr<F> callable = slot;
  if (callable) (*callable)(r, std::forward<A>(args)...);
}
}  // namespace

void ChannelAccess::dispatch_open(ChannelInner &r) {
  std::lock_guard g(r.lock_);
  r.link_->open = true;
  call_slot(r, r.lock_, r.on_open_);
}
void ChannelAccess::dispatch_error(ChannelInner &r, std::optional<std::string_view> text) {
  call_slot(r, r.lock_, r.on_error_, text);
}
void ChannelAccess::dispatch_message(ChannelInner &r, std::span<const std::uint8_t> bytes) {
  call_slot(r, r.lock_, r.on_message_, bytes);
}
void ChannelAccess::dispatch_close(ChannelInner &r) {
  std::lock_guard g(r.lock_);
  r.link_->open = false;
  call_slot(r, r.lock_, r.on_close_);
}
void ChannelAccess::dispatch_buffered_amount_low(ChannelInner &r) { call_slot(r, r.lock_, r.on_buffered_amount_low_); }

}  // namespace detail

namespace {
// Replaces one slot; the previous callable is dropped after the lock is let
// go, so that its captures may themselves drop channels.
template <class F>
void replace_slot(std::recursive_mutex &lock, std::shared_ptr<F> &slot, F callable) {
  std::shared_ptr<F> previous;
  {
    std::lock_guard g(lock);
    previous = std::exchange(slot, callable ? std::make_shared<F>(std::move(callable)) : nullptr);
  }
}
}  // namespace

Result<std::string, Error> ChannelInner::name() const {
  detail::PinnedChannel handle(*link_);
  if (handle.get() == nullptr) return Error::unknown();
  const char *name = tovrinChannelName(handle.get());
  if (name == nullptr) return Error::unknown();
  std::string_view text(name);
  if (text::utf8_error(text)) return Error::unknown();
  return std::string(text);
}

bool ChannelInner::is_reliable() const {
  detail::PinnedChannel handle(*link_);
  return handle.get() != nullptr && tovrinChannelIsReliable(handle.get()) != 0;
}

Result<void, Error> ChannelInner::send(std::span<const std::uint8_t> bytes) const {
  detail::PinnedChannel handle(*link_);
  // The library's own answer for a channel that is not connected.
  if (handle.get() == nullptr) return Error::error_code(2);
  // An empty message still needs a pointer: the library refuses NULL.
  static const std::uint8_t kNothing = 0;
  const int rc = tovrinSend(handle.get(), bytes.empty() ? &kNothing : bytes.data(), bytes.size());
  if (rc != 0) return Error::error_code(rc);
  return {};
}

std::optional<std::uint64_t> ChannelInner::send_room() const {
  detail::PinnedChannel handle(*link_);
  if (handle.get() == nullptr) return 0;
  const std::uint64_t limit = tovrinChannelBufferLimit(handle.get());
  if (limit == UINT64_MAX) return std::nullopt;
  const std::uint64_t buffered = tovrinChannelBufferedAmount(handle.get());
  // The limit may have been lowered below what is buffered already.
  return buffered >= limit ? 0 : limit - buffered;
}

void Channel::on_open(OnChannelOpen callable) const { replace_slot(inner_->lock_, inner_->on_open_, std::move(callable)); }
void Channel::on_error(OnChannelError callable) const {
  replace_slot(inner_->lock_, inner_->on_error_, std::move(callable));
}
void Channel::on_message(OnChannelMessage callable) const {
  replace_slot(inner_->lock_, inner_->on_message_, std::move(callable));
}
void Channel::on_close(OnChannelClose callable) const {
  replace_slot(inner_->lock_, inner_->on_close_, std::move(callable));
}
void Channel::on_buffered_amount_low(OnBufferedAmountLow callable) const {
  replace_slot(inner_->lock_, inner_->on_buffered_amount_low_, std::move(callable));
}

void Channel::chain_callback(OnChannelOpen callable) const {
  ChannelInner &r = *inner_;
  std::lock_guard g(r.lock_);
  if (!callable) return;
  auto added = std::make_shared<OnChannelOpen>(std::move(callable));
  if (!r.on_open_) {
    r.on_open_ = added;
  } else {
    // The earlier callable first; dropping the combined one drops both.
    r.on_open_ = std::make_shared<OnChannelOpen>([first = r.on_open_, second = added](ChannelInner &record) {
      (*first)(record);
      (*second)(record);
    });
  }
  // A channel that opened before the callable came would never report it:
  // the added callable hears that open now, the earlier ones not again.
  // The event lock is held, so an open being dispatched either ran before
  // (and set the flag) or runs after and calls the whole chain.
  if (r.link_->open) (*added)(r);
}

ChannelBuilder::ChannelBuilder(const Connection &connection)
    : connection_(detail::ConnectionAccess::handle(connection)), links_(detail::ConnectionAccess::links(connection)) {}

ChannelBuilder ChannelBuilder::name(std::string_view name) && {
  name_ = std::string(name);
  return std::move(*this);
}
ChannelBuilder ChannelBuilder::reliable(bool reliable) && {
  reliable_ = reliable ? 1 : 0;
  return std::move(*this);
}
ChannelBuilder ChannelBuilder::on_open(OnChannelOpen callable) && {
  on_open_ = std::move(callable);
  return std::move(*this);
}
ChannelBuilder ChannelBuilder::on_error(OnChannelError callable) && {
  on_error_ = std::move(callable);
  return std::move(*this);
}
ChannelBuilder ChannelBuilder::on_message(OnChannelMessage callable) && {
  on_message_ = std::move(callable);
  return std::move(*this);
}
ChannelBuilder ChannelBuilder::on_close(OnChannelClose callable) && {
  on_close_ = std::move(callable);
  return std::move(*this);
}
ChannelBuilder ChannelBuilder::on_buffered_amount_low(OnBufferedAmountLow callable) && {
  on_buffered_amount_low_ = std::move(callable);
  return std::move(*this);
}

Result<Channel, Error> ChannelBuilder::build() && {
  // A failed build drops the builder's callables with the builder.
  ChannelBuilder self = std::move(*this);
  if (!self.name_) return Error::invalid_config("name");
  const tovrin_channel_option_t options[] = {
      {"reliable", self.reliable_}, {"ordered", self.ordered_}, {"fec", self.fec_}};
  tovrin_channel_t *handle = tovrinCreateChannel(self.connection_, self.name_->c_str(), options, 3);
  if (handle == nullptr) return Error::unknown();
  // The slots are filled before the record is hooked to the library, so the
  // first event already finds them.
  auto link = std::make_shared<detail::ChannelLink>(handle);
  if (self.links_) self.links_->add(link);
  Channel channel = detail::ChannelAccess::make_unhooked(std::move(link));
  detail::ChannelAccess::set_slots(channel.inner(), std::move(self.on_open_), std::move(self.on_error_),
                                   std::move(self.on_message_), std::move(self.on_close_),
                                   std::move(self.on_buffered_amount_low_));
  detail::ChannelAccess::hook(channel, handle);
  return channel;
}

}  // namespace zp::tovrin

// ---- The library's entry points for channel events.

namespace {

using zp::tovrin::ChannelInner;
using zp::tovrin::detail::ChannelAccess;
using zp::tovrin::detail::InDispatch;
using zp::tovrin::detail::kChannelTarget;

// The record behind the channel's user pointer, held for the callback; null
// (after the warning) when there is none or it is being dropped.
std::shared_ptr<ChannelInner> record_of(tovrin_channel_t *channel, const char *callback) {
  auto *record = static_cast<ChannelInner *>(tovrinChannelGetUserPointer(channel));
  std::shared_ptr<ChannelInner> held = record ? ChannelAccess::lock(record) : nullptr;
  if (!held)
    ZP_LOG_WARN(kChannelTarget,
                "Tovrin (Channel::{}) context is null, unable to pass callback through to user defined handling",
                callback);
  return held;
}

std::optional<std::string_view> checked_text(const char *text, const char *warning) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (zp::text::utf8_error(view)) {
    ZP_LOG_WARN(kChannelTarget, "{}", warning);
    return std::nullopt;
  }
  return view;
}

}  // namespace

ZP_EXPORT void on_channel_open(tovrin_channel_t *channel) {
  InDispatch mark;
  if (auto r = record_of(channel, "on_channel_open")) ChannelAccess::dispatch_open(*r);
}

ZP_EXPORT void on_channel_error(tovrin_channel_t *channel, const char *error) {
  InDispatch mark;
  const std::optional<std::string_view> text = checked_text(error, "Received invalid err string");
  if (auto r = record_of(channel, "on_channel_error")) ChannelAccess::dispatch_error(*r, text);
}

ZP_EXPORT void on_channel_message(tovrin_channel_t *channel, const void *data, uint64_t length) {
  InDispatch mark;
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t *>(data),
                                            data == nullptr ? 0 : static_cast<std::size_t>(length));
  if (auto r = record_of(channel, "on_channel_message")) ChannelAccess::dispatch_message(*r, bytes);
}

ZP_EXPORT void on_channel_close(tovrin_channel_t *channel) {
  InDispatch mark;
  if (auto r = record_of(channel, "on_channel_close")) ChannelAccess::dispatch_close(*r);
}

ZP_EXPORT void on_buffered_amount_low(tovrin_channel_t *channel) {
  InDispatch mark;
  if (auto r = record_of(channel, "on_buffered_amount_low")) ChannelAccess::dispatch_buffered_amount_low(*r);
}
