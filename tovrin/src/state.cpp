#include "zp/tovrin/state.hpp"

namespace zp::tovrin {

std::string_view debug_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Failed: return "Failed";
    default: return "New";
  }
}

std::string_view debug_name(IceState state) {
  switch (state) {
    case IceState::New: return "New";
    case IceState::Gathering: return "Gathering";
    default: return "Completed";
  }
}

void zp_debug(std::string &out, ConnectionState state) { out += debug_name(state); }
void zp_debug(std::string &out, IceState state) { out += debug_name(state); }

}  // namespace zp::tovrin
