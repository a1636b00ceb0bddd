/*
 * Checks a text byte by byte for control characters; empty text and non-ASCII bytes pass.
 */
#include "network/instant_relay/header_value.hpp"

namespace zp::network {

bool is_header_value(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace zp::network
