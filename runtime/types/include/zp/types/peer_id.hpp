#pragma once

// Small identity values of the runtime.
#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "jorvo/guid.hpp"

namespace zp {

// One-byte id of an outbound stream.
using StreamId = std::uint8_t;

// Identity of a host or peer on the service. Displayed as the unsigned
// number; its diagnostic form reads it as signed: PeerId(-1).
struct PeerId {
  std::uint64_t value = 0;
  auto operator<=>(const PeerId&) const = default;
};
std::string to_string(PeerId id);
void zp_debug(std::string& out, PeerId id);

// A text chosen by a peer's application: ExternalId("name").
struct ExternalId {
  std::string value;
  bool operator==(const ExternalId&) const = default;
};
void zp_debug(std::string& out, const ExternalId& id);

// The GUID of one connection request; text form is the GUID's, diagnostic form CRID(<text>).
struct ConnectionRequestId {
  jorvo::Guid guid;
  auto operator<=>(const ConnectionRequestId&) const = default;
};
std::string to_string(const ConnectionRequestId& id);
void zp_debug(std::string& out, const ConnectionRequestId& id);

}  // namespace zp

template <>
struct std::hash<zp::PeerId> {
  std::size_t operator()(zp::PeerId id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
