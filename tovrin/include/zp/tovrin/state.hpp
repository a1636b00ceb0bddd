#pragma once
// The transport's connection and gathering states as the wrapper hands them on.
#include <cstdint>
#include <string>
#include <string_view>

namespace zp::tovrin {

// The library's connection states; Connection::state passes the library's
// value on unchanged, so the debug form names anything outside 1..4 "New".
enum class ConnectionState : std::uint32_t { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4 };

// The library's gathering states; anything above Gathering prints "Completed".
enum class IceState : std::uint32_t { New = 0, Gathering = 1, Completed = 2 };

std::string_view debug_name(ConnectionState state);
std::string_view debug_name(IceState state);
void zp_debug(std::string &out, ConnectionState state);
void zp_debug(std::string &out, IceState state);

}  // namespace zp::tovrin
