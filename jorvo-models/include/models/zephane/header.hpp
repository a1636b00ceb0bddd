#pragma once

// The 24-byte header of every datagram between the host and a peer, and the
// checked decode that accepts a datagram only from the expected sender and
// for the expected addressee.
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "jorvo/jorvo.hpp"

namespace models::zephane {

// The ASCII letters "Zeph" at offsets 0 to 3.
inline constexpr std::uint32_t DATAGRAM_MAGIC = 0x6870655A;

struct DatagramHeader {
  std::uint32_t magic = DATAGRAM_MAGIC;
  std::uint32_t sync_key = 0;
  std::uint64_t source = 0;
  std::uint64_t destination = 0;
  JORVO_RECORD(DatagramHeader, ZP_FIELD(magic), ZP_FIELD(sync_key), ZP_FIELD(source),
               ZP_FIELD(destination))
};

// The header of the host's answer to a received datagram: same sync key, sender and addressee swapped.
constexpr DatagramHeader answer_header(const DatagramHeader& received) {
  return {DATAGRAM_MAGIC, received.sync_key, received.destination, received.source};
}

struct InvalidMagicNumber {
  std::uint32_t magic = 0;
  ZP_DEBUG_TUPLE(InvalidMagicNumber, ZP_FIELD(magic))
};
struct InvalidSource {
  std::uint64_t source = 0;
  ZP_DEBUG_TUPLE(InvalidSource, ZP_FIELD(source))
};
struct InvalidDestination {
  std::uint64_t destination = 0;
  ZP_DEBUG_TUPLE(InvalidDestination, ZP_FIELD(destination))
};

// Why a received peer datagram was refused. Diagnostic form: the variant name
// and its payload in parentheses, e.g. InvalidSource(7) or
// Jorvo(Deserialization Error, 4 more bytes expected).
struct DatagramError {
  std::variant<jorvo::DeserializationError, InvalidMagicNumber, InvalidSource, InvalidDestination> value;
};

void zp_debug(std::string& out, const DatagramError& error);
std::string to_string(const DatagramError& error);

// Decode, then check magic, source and destination, in this order; the first
// failing step decides the error. The sync key is the receiver's business.
template <class D>
jorvo::Result<D, DatagramError> deserialize_checked(std::span<const std::uint8_t> bytes, std::uint64_t expected_source,
                                                    std::uint64_t expected_destination) {
  auto decoded = D::deserialize(bytes);
  if (!decoded.ok()) return DatagramError{decoded.error()};
  const DatagramHeader& h = decoded->value.header;
  if (h.magic != DATAGRAM_MAGIC) return DatagramError{InvalidMagicNumber{h.magic}};
  if (h.source != expected_source) return DatagramError{InvalidSource{h.source}};
  if (h.destination != expected_destination) return DatagramError{InvalidDestination{h.destination}};
  return std::move(decoded->value);
}

}  // namespace models::zephane

// The checked decode as a member of a peer datagram type.
#define ZP_PEER_DATAGRAM(Type)                                                                           \
  static ::jorvo::Result<Type, ::models::zephane::DatagramError> deserialize_checked(                    \
      std::span<const std::uint8_t> bytes, std::uint64_t expected_source, std::uint64_t expected_destination) { \
    return ::models::zephane::deserialize_checked<Type>(bytes, expected_source, expected_destination);   \
  }
