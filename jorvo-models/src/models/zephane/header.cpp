/*
 * Writes the diagnostic text of a refused datagram: decoding errors through their display text,
 * the other variants through their own debug form.
 */
#include "models/zephane/header.hpp"

namespace models::zephane {

void zp_debug(std::string& out, const DatagramError& error) {
  if (const auto* decoding = std::get_if<jorvo::DeserializationError>(&error.value)) {
    // The decoding error shows its display text.
    out += "Jorvo(" + jorvo::to_string(*decoding) + ")";
    return;
  }
  std::visit(
      [&](const auto& e) {
        // Decoding errors have returned above; the condition only keeps debug_write from being
        // instantiated for that type.
        if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, jorvo::DeserializationError>) zp::debug_write(out, e);
      },
      error.value);
}

std::string to_string(const DatagramError& error) { return zp::debug_string(error); }

}  // namespace models::zephane
