#pragma once
// Where a channel that the remote opened goes: one of the four built-in
// channels, a user channel, or nowhere (with the reason logged).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "network/peer/peer_options.hpp"

namespace zp::network::peer {

// In the order they are created.
enum class Builtin : std::uint8_t { Logic = 0, Video = 1, Audio = 2, Input = 3 };
inline constexpr std::size_t kBuiltinCount = 4;
inline constexpr std::array<std::string_view, kBuiltinCount> kBuiltinLabels{"ZP_Logic", "ZP_Video", "ZP_Audio",
                                                                             "ZP_Input"};
// Labels with this prefix belong to the built-in channels.
inline constexpr std::string_view kReservedPrefix = "ZP_";

constexpr std::string_view label_of(Builtin b) { return kBuiltinLabels[static_cast<std::size_t>(b)]; }
constexpr bool builtin_reliable(Builtin b) { return b == Builtin::Logic; }
std::optional<Builtin> builtin_of(std::string_view label);

struct Route {
  enum class Kind {
    Builtin,           // attach to that built-in channel
    User,              // register and attach as a user channel
    DuplicateBuiltin,  // that built-in channel is already attached
    Reserved,          // "ZP_" but none of the four
    DuplicateUser,     // a user channel of that name exists
    Unexpected,        // we create the channels; the remote opens none
  };
  Kind kind;
  Builtin builtin = Builtin::Logic;  // for Builtin and DuplicateBuiltin
  bool operator==(const Route &) const = default;
};

// `attached`: which built-in channels have been attached already;
// `user_exists`: whether a user channel of this name is registered.
Route route_remote_channel(ChannelCreator creator, std::string_view name,
                           const std::array<bool, kBuiltinCount> &attached, bool user_exists);

// Logs why a channel is dropped (WARN); nothing for the routes that keep it.
void log_dropped(const Route &route, std::string_view name);

}  // namespace zp::network::peer
