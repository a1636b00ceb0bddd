// Connection records: building, the wrapper's calls, teardown, and the six
// exported connection callbacks the library calls.
#include "zp/tovrin/connection.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "records.hpp"
#include "zp/log.hpp"
#include "zp/task/executor.hpp"
#include "zp/text.hpp"

#define ZP_EXPORT extern "C" __attribute__((visibility("default")))

ZP_EXPORT void on_mtu_change(tovrin_connection_t *connection, uint16_t mtu);
ZP_EXPORT void on_ping_response(tovrin_connection_t *connection, const char *host, uint64_t round_trip);
ZP_EXPORT void on_data_channel(tovrin_connection_t *connection, tovrin_channel_t *channel);
ZP_EXPORT void on_connection_change(tovrin_connection_t *connection, uint32_t state);
ZP_EXPORT void on_ice_state_change(tovrin_connection_t *connection, uint32_t state);
ZP_EXPORT void on_ice_candidate(tovrin_connection_t *connection, const char *candidate);

namespace zp::tovrin {

namespace detail {

namespace {

const tovrin_connection_callbacks_t kConnectionCallbacks = {::on_mtu_change,        ::on_ping_response,
                                                            ::on_data_channel,      ::on_connection_change,
                                                            ::on_ice_state_change,  ::on_ice_candidate};

// Teardowns handed to another thread and not yet ended.
std::mutex g_handed_off_lock;
std::condition_variable g_handed_off_done;
int g_handed_off = 0;

void hand_off(ConnectionInner *record) {
  {
    std::lock_guard g(g_handed_off_lock);
    ++g_handed_off;
  }
  auto job = [record] {
    ConnectionAccess::teardown(record);
    std::lock_guard g(g_handed_off_lock);
    if (--g_handed_off == 0) g_handed_off_done.notify_all();
  };
  if (task::Runtime *rt = task::Runtime::get()) {
    rt->blocking().submit(job);
  } else {
    std::thread(job).detach();
  }
}

// The record behind the connection's user pointer, held for the callback;
// null (after the warning) when there is none or it is being dropped.
std::shared_ptr<ConnectionInner> record_of(tovrin_connection_t *connection, const char *callback) {
  auto *record = static_cast<ConnectionInner *>(tovrinConnectionGetUserPointer(connection));
  std::shared_ptr<ConnectionInner> held = record ? ConnectionAccess::lock(record) : nullptr;
  if (!held)
    ZP_LOG_WARN(kConnectionTarget,
                "Tovrin (Connection::{}) context is null, unable to pass callback through to user defined handling",
                callback);
  return held;
}

}  // namespace

void wait_for_handed_off_closes() {
  std::unique_lock g(g_handed_off_lock);
  g_handed_off_done.wait(g, [] { return g_handed_off == 0; });
}

void ConnectionAccess::destroy(ConnectionInner *record) {
  // On a library thread the close would join that very thread.
  if (InDispatch::active()) {
    hand_off(record);
    return;
  }
  teardown(record);
}

void ConnectionAccess::teardown(ConnectionInner *record) {
  tovrin_connection_t *handle = record->handle_;
  // The library stores the connection's user pointer without its event lock:
  // with the callbacks unset first (which waits for a running one) nothing
  // reads the pointer while it is cleared. Set again, they make the events
  // of the close find no record.
  static const tovrin_connection_callbacks_t kNone{};
  tovrinConnectionEventCallbacks(handle, &kNone);
  tovrinConnectionSetUserPointer(handle, nullptr);
  tovrinConnectionEventCallbacks(handle, &kConnectionCallbacks);
  // Channel records that outlive the connection lose their library channel,
  // which the close frees: unhooked first (waiting for a running callback),
  // then their handles dropped once no call uses them.
  for (const std::shared_ptr<ChannelLink> &link : record->links_->take()) {
    {
      PinnedChannel channel(*link);
      if (channel.get() != nullptr) tovrinChannelSetUserPointer(channel.get(), nullptr);
    }
    link->detach();
  }
  // Joins the connection's threads: no callback of it runs after this.
  tovrinCloseConnection(handle);
  delete record;
}

void ConnectionAccess::mtu_change(tovrin_connection_t *c, std::uint16_t mtu) {
  if (auto r = record_of(c, "on_mtu_change"); r && r->on_mtu_change_) r->on_mtu_change_(*r, mtu);
}

void ConnectionAccess::ping_response(tovrin_connection_t *c, std::optional<std::string_view> host,
                                     std::uint64_t rtt) {
  if (auto r = record_of(c, "on_ping_response"); r && r->on_ping_response_) r->on_ping_response_(*r, host, rtt);
}

void ConnectionAccess::data_channel(tovrin_connection_t *c, tovrin_channel_t *channel) {
  auto r = record_of(c, "on_data_channel");
  if (!r) {
    // Released at once: the library channel stays open, and its events find
    // no record.
    ChannelAccess::make(channel, nullptr);
    return;
  }
  Channel made = ChannelAccess::make(channel, r->links_);
  if (r->on_data_channel_) r->on_data_channel_(*r, std::move(made));
}

void ConnectionAccess::connection_change(tovrin_connection_t *c, ConnectionState state) {
  if (auto r = record_of(c, "on_connection_change"); r && r->on_connection_change_)
    r->on_connection_change_(*r, state);
}

void ConnectionAccess::ice_state_change(tovrin_connection_t *c, IceState state) {
  if (auto r = record_of(c, "on_ice_state_change"); r && r->on_ice_state_change_) r->on_ice_state_change_(*r, state);
}

void ConnectionAccess::ice_candidate(tovrin_connection_t *c, std::optional<std::string_view> candidate) {
  if (auto r = record_of(c, "on_ice_candidate"); r && r->on_ice_candidate_) r->on_ice_candidate_(*r, candidate);
}

}  // namespace detail

// ---- The wrapper's calls.

namespace {
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
}  // namespace

Result<std::string, Error> ConnectionInner::local_description() const {
  constexpr int kSize = 1024;
  char buffer[kSize] = {};
  const int n = tovrinGetLocalDescription(handle_, buffer, kSize);
  // The text and its NUL must fit.
  if (n < 0 || n >= kSize || buffer[n] != '\0') return Error::unknown();
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  if (text::utf8_error(text)) return Error::unknown();
  return std::string(text);
}

Result<void, Error> ConnectionInner::set_remote_description(std::string_view sdp) const {
  // The remote chose the text: a NUL would cut it short in the library.
  if (holds_nul(sdp)) return Error::unknown();
  const std::string owned(sdp);
  const int rc = tovrinSetRemoteDescription(handle_, owned.c_str());
  if (rc != 0) return Error::error_code(rc);
  return {};
}

Result<void, Error> ConnectionInner::gather_candidates() const {
  const int rc = tovrinGatherCandidates(handle_);
  if (rc != 0) return Error::error_code(rc);
  return {};
}

Result<void, Error> ConnectionInner::add_remote_candidate(std::string_view candidate) const {
  if (holds_nul(candidate)) return Error::unknown();
  const std::string owned(candidate);
  const int rc = tovrinAddRemoteCandidate(handle_, owned.c_str());
  if (rc != 0) return Error::error_code(rc);
  return {};
}

Result<void, Error> ConnectionInner::set_send_buffer_limit(std::uint64_t bytes) const {
  const int rc = tovrinConnectionSetBufferLimit(handle_, bytes);
  if (rc != 0) return Error::error_code(rc);
  return {};
}

ConnectionState ConnectionInner::state() const {
  return static_cast<ConnectionState>(tovrinConnectionState(handle_));
}

Result<void, Error> Connection::gather_candidates() const {
  // The host candidates are raised on this thread: a callable that drops the
  // holder of this Connection must not take the record away mid-call.
  const std::shared_ptr<ConnectionInner> pinned = inner_;
  return pinned->gather_candidates();
}

// ---- The builder.

ConnectionBuilder ConnectionBuilder::min_port(std::uint16_t port) && {
  min_port_ = port;
  return std::move(*this);
}
ConnectionBuilder ConnectionBuilder::max_port(std::uint16_t port) && {
  max_port_ = port;
  return std::move(*this);
}
ConnectionBuilder ConnectionBuilder::transport(std::uint32_t transport) && {
  transport_ = transport;
  return std::move(*this);
}
ConnectionBuilder ConnectionBuilder::stun_server(std::string_view server) && {
  stun_server_ = std::string(server);
  return std::move(*this);
}
ConnectionBuilder ConnectionBuilder::on_data_channel(OnDataChannel callable) && {
  on_data_channel_ = std::move(callable);
  return std::move(*this);
}
ConnectionBuilder ConnectionBuilder::on_connection_change(OnConnectionChange callable) && {
  on_connection_change_ = std::move(callable);
  return std::move(*this);
}
ConnectionBuilder ConnectionBuilder::on_ice_state_change(OnIceStateChange callable) && {
  on_ice_state_change_ = std::move(callable);
  return std::move(*this);
}
ConnectionBuilder ConnectionBuilder::on_ice_candidate(OnIceCandidate callable) && {
  on_ice_candidate_ = std::move(callable);
  return std::move(*this);
}

Result<Connection, Error> ConnectionBuilder::build() && {
  // A failed build drops the builder's callables with the builder.
  ConnectionBuilder self = std::move(*this);
  const std::uint32_t protocol = self.protocol_ == kUnset ? 1 : self.protocol_;
  if (!self.min_port_) return Error::invalid_config("min_port");
  if (!self.max_port_) return Error::invalid_config("max_port");
  if (self.transport_ == kUnset) return Error::invalid_config("transport");
  tovrin_connection_t *handle = tovrinCreateConnection(*self.min_port_, *self.max_port_, static_cast<int>(protocol),
                                                       static_cast<int>(self.transport_));
  if (handle == nullptr) return Error::unknown();
  auto *record = new ConnectionInner();
  record->handle_ = handle;
  record->on_mtu_change_ = std::move(self.on_mtu_change_);
  record->on_ping_response_ = std::move(self.on_ping_response_);
  record->on_data_channel_ = std::move(self.on_data_channel_);
  record->on_connection_change_ = std::move(self.on_connection_change_);
  record->on_ice_state_change_ = std::move(self.on_ice_state_change_);
  record->on_ice_candidate_ = std::move(self.on_ice_candidate_);
  record->links_ = std::make_shared<detail::ChannelLinks>();
  std::shared_ptr<ConnectionInner> shared(record, &detail::ConnectionAccess::destroy);
  // Also an empty text: the library logs what it cannot use.
  tovrinAddStunServer(handle, self.stun_server_.c_str());
  tovrinConnectionSetUserPointer(handle, record);
  tovrinConnectionEventCallbacks(handle, &detail::kConnectionCallbacks);
  return Connection(std::move(shared));
}

}  // namespace zp::tovrin

// ---- The library's entry points for connection events.

namespace {

using zp::tovrin::ConnectionState;
using zp::tovrin::IceState;
using zp::tovrin::detail::ConnectionAccess;
using zp::tovrin::detail::InDispatch;
using zp::tovrin::detail::kConnectionTarget;

std::optional<std::string_view> checked_text(const char *text, const char *warning) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (zp::text::utf8_error(view)) {
    ZP_LOG_WARN(kConnectionTarget, "{}", warning);
    return std::nullopt;
  }
  return view;
}

}  // namespace

ZP_EXPORT void on_mtu_change(tovrin_connection_t *connection, uint16_t mtu) {
  InDispatch mark;
  ConnectionAccess::mtu_change(connection, mtu);
}

ZP_EXPORT void on_ping_response(tovrin_connection_t *connection, const char *host, uint64_t round_trip) {
  InDispatch mark;
  const std::optional<std::string_view> text = checked_text(host, "Received invalid host string");
  ConnectionAccess::ping_response(connection, text, round_trip);
}

ZP_EXPORT void on_data_channel(tovrin_connection_t *connection, tovrin_channel_t *channel) {
  InDispatch mark;
  ConnectionAccess::data_channel(connection, channel);
}

ZP_EXPORT void on_connection_change(tovrin_connection_t *connection, uint32_t state) {
  if (state >= 5) {
    ZP_LOG_ERROR(kConnectionTarget, "Received invalid connection state ({}) in on_connection_change cb", state);
    return;
  }
  InDispatch mark;
  ConnectionAccess::connection_change(connection, static_cast<ConnectionState>(state));
}

ZP_EXPORT void on_ice_state_change(tovrin_connection_t *connection, uint32_t state) {
  if (state >= 3) {
    ZP_LOG_ERROR(kConnectionTarget, "Received invalid ice state ({}) in on_ice_state_change cb", state);
    return;
  }
  InDispatch mark;
  ConnectionAccess::ice_state_change(connection, static_cast<IceState>(state));
}

ZP_EXPORT void on_ice_candidate(tovrin_connection_t *connection, const char *candidate) {
  InDispatch mark;
  const std::optional<std::string_view> text = checked_text(candidate, "Received invalid sdp string");
  ConnectionAccess::ice_candidate(connection, text);
}
