/*
 * Decides what becomes of a channel the remote opened, and logs why one is dropped. Routing works
 * purely on its arguments and records nothing, so the caller must update `attached` and its user
 * channels itself.
 */
#include "network/peer/routing.hpp"

#include "zp/log.hpp"

namespace zp::network::peer {

namespace {
constexpr char kRoutingTarget[] = "runtime::network::peer::data_channels";
}

// Matches the whole label, case included. The index becomes the enum value, so the label table
// must keep the enum's order.
std::optional<Builtin> builtin_of(std::string_view label) {
  for (std::size_t i = 0; i < kBuiltinCount; ++i) {
    if (label == kBuiltinLabels[i]) return static_cast<Builtin>(i);
  }
  return std::nullopt;
}

Route route_remote_channel(ChannelCreator creator, std::string_view name,
                           const std::array<bool, kBuiltinCount> &attached, bool user_exists) {
  if (creator == ChannelCreator::Ours) return {Route::Kind::Unexpected};
  // Exact labels are tested before the prefix they share: "ZP_Audio" is Builtin, "ZP_Other" falls
  // through to Reserved, and "chat" is User.
  if (auto b = builtin_of(name)) {
    return {attached[static_cast<std::size_t>(*b)] ? Route::Kind::DuplicateBuiltin : Route::Kind::Builtin, *b};
  }
  // Byte-wise: the prefix is ASCII, so a name whose third byte lies inside a
  // multi-byte character cannot match it.
  if (name.starts_with(kReservedPrefix)) return {Route::Kind::Reserved};
  return {user_exists ? Route::Kind::DuplicateUser : Route::Kind::User};
}

void log_dropped(const Route &route, std::string_view name) {
  switch (route.kind) {
    case Route::Kind::Builtin:
    case Route::Kind::User:
      return;
    case Route::Kind::DuplicateBuiltin:
      ZP_LOG_WARN(kRoutingTarget, "Channel created twice: {}", name);
      return;
    case Route::Kind::Reserved:
      ZP_LOG_WARN(kRoutingTarget, "Remote created data channel with unrecognized label {} -- ignoring", name);
      return;
    case Route::Kind::DuplicateUser:
      ZP_LOG_WARN(kRoutingTarget, "Attempted to create channel '{}' twice!", name);
      return;
    // Leaves the name out, as the caller in peer.cpp passes an empty one.
    case Route::Kind::Unexpected:
      ZP_LOG_WARN("runtime::network::peer", "Received unexpected data channel from remote");
      return;
  }
}

}  // namespace zp::network::peer
