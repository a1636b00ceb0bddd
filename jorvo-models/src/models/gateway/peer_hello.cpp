/*
 * Serializes a PeerHello and turns the bytes into unpadded URL-safe base64 behind the word
 * "handshake", giving text without '+', '/' or '='.
 */
#include "models/gateway/peer_hello.hpp"

namespace models::gateway {

std::string base64url(jorvo::Bytes bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length, 4/3 of the input rounded up: 22 bytes give (88 + 2) / 3 = 30 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One left-over byte gives two characters and two give three; the missing low bits are zero.
  if (const std::size_t rest = bytes.size() - i; rest != 0) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

jorvo::Result<std::string, jorvo::SerializationError> handshake_protocol(const PeerHello& hello) {
  jorvo::Buffer buffer;
  buffer.reserve(128);
  auto written = hello.serialize_into(buffer);
  // Returning here keeps a partly written hello from being encoded.
  if (!written.ok()) return written.error();
  return "handshake, " + base64url(buffer);
}

}  // namespace models::gateway
