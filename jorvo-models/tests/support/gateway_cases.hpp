/*
 * Pairs gateway datagrams in hex with the text their decode must give, and builds valid datagrams
 * for writing and reading back. A datagram is a 4-byte key, a 4-byte length, a tag and the branch,
 * so a successful row consumes 9 bytes plus the length. With an unknown tag the decode skips that
 * length: 9 + 2 = 11, leaving the trailing cc unread. With a known tag the branch is decoded first
 * and its size compared with the length afterwards, so a bad enum value is reported before a wrong
 * length. Requests, responses and forwarded messages nest a second length and tag under the same
 * rule.
 */
#pragma once

#include <vector>

#include "models/gateway/datagram.hpp"
#include "models/gateway/peer_hello.hpp"
#include "support/cases.hpp"

namespace cases {

// GatewayDatagram: sync key, body length, body tag, branch.
inline constexpr WireCase kGatewayCases[] = {
    {"alert too short for its level", "07 00 00 00 | 00 00 00 00 | 03", "Deserialization Error, 4 more bytes expected"},
    {"unknown body tag", "07 00 00 00 | 00 00 00 00 | 09", "consumed 9"},
    {"unknown body skips its length", "07 00 00 00 | 02 00 00 00 | 00 | aa bb | cc", "consumed 11"},
    {"unknown body shorter than its length", "07 00 00 00 | 03 00 00 00 | 05 | aa bb",
     "Deserialization Error, 1 more bytes expected"},
    {"alert", "07 00 00 00 | 08 00 00 00 | 03 | 01 00 00 00 | 5a 00 00 00", "consumed 17"},
    {"alert description 91", "07 00 00 00 | 08 00 00 00 | 03 | 01 00 00 00 | 5b 00 00 00",
     "Deserialization Error, Invalid enum discriminator 91"},
    {"alert level 3", "07 00 00 00 | 08 00 00 00 | 03 | 03 00 00 00 | 5a 00 00 00",
     "Deserialization Error, Invalid enum discriminator 3"},
    {"alert with outer length 9", "07 00 00 00 | 09 00 00 00 | 03 | 01 00 00 00 | 5a 00 00 00 | 00",
     "Deserialization Error, corrupt frame data"},
    {"values are checked before the length", "07 00 00 00 | 09 00 00 00 | 03 | 01 00 00 00 | 5b 00 00 00 | 00",
     "Deserialization Error, Invalid enum discriminator 91"},
    {"hello", "2a 00 00 00 | 05 00 00 00 | 02 | 00 00 00 00 | 01", "consumed 14"},
    {"hello with a nonzero length", "2a 00 00 00 | 06 00 00 00 | 02 | 01 00 00 00 | 01 | 00",
     "Deserialization Error, corrupt frame data"},
    {"response of unknown kind", "2a 00 00 00 | 07 00 00 00 | 02 | 02 00 00 00 | 07 | 00 00", "consumed 16"},
    {"response whose outer length disagrees", "2a 00 00 00 | 06 00 00 00 | 02 | 00 00 00 00 | 01 | 00",
     "Deserialization Error, corrupt frame data"},
    {"init connection request",
     "01 00 00 00 | 11 00 00 00 | 01 | 0c 00 00 00 | 01 | 05 00 00 00 00 00 00 00 | 01 00 00 00", "consumed 26"},
    {"init connection request for transport 4",
     "01 00 00 00 | 11 00 00 00 | 01 | 0c 00 00 00 | 01 | 05 00 00 00 00 00 00 00 | 04 00 00 00",
     "Deserialization Error, Invalid enum discriminator 4"},
    {"init connection request with inner length 13",
     "01 00 00 00 | 12 00 00 00 | 01 | 0d 00 00 00 | 01 | 05 00 00 00 00 00 00 00 | 01 00 00 00 | 00",
     "Deserialization Error, corrupt frame data"},
    {"request of unknown kind", "01 00 00 00 | 06 00 00 00 | 01 | 01 00 00 00 | 02 | ff", "consumed 15"},
    {"signaling information",
     "03 00 00 00 | 28 00 00 00 | 04 | 09 00 00 00 00 00 00 00 | 1b 00 00 00 | 04 |"
     " 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f | 01 00 00 00 | 03 00 00 00 | 76 3d 30",
     "consumed 49"},
    {"signaling information of type 4",
     "03 00 00 00 | 28 00 00 00 | 04 | 09 00 00 00 00 00 00 00 | 1b 00 00 00 | 04 |"
     " 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f | 04 00 00 00 | 03 00 00 00 | 76 3d 30",
     "Deserialization Error, Invalid enum discriminator 4"},
    {"signaling information that is not UTF-8",
     "03 00 00 00 | 28 00 00 00 | 04 | 09 00 00 00 00 00 00 00 | 1b 00 00 00 | 04 |"
     " 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f | 01 00 00 00 | 03 00 00 00 | 76 c0 30",
     "Deserialization Error, Utf-8 encoding error: invalid utf-8 sequence of 1 bytes from index 1"},
    {"connection request whose string runs past the data",
     "03 00 00 00 | 3a 00 00 00 | 04 | 09 00 00 00 00 00 00 00 | 2d 00 00 00 | 01 | 02 00 00 00 00 00 00 00 |"
     " ff 00 00 00 | 61 62",
     "Deserialization Error, 253 more bytes expected"},
    {"eight bytes", "07 00 00 00 | 00 00 00 00", "Deserialization Error, 1 more bytes expected"},
    {"nothing", "", "Deserialization Error, 9 more bytes expected"},
};

// One datagram of every branch, for round trips and as fuzzing seeds.
inline std::vector<models::gateway::GatewayDatagram> gateway_samples() {
  using namespace models::gateway;
  // The id gets sixteen different bytes, A0 to AF, so that a byte swapped or dropped in writing or
  // reading changes the result. It has to be filled before the list below, which uses it in all
  // four forwarded messages.
  jorvo::Guid id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Keys 1 to 7 number the samples. The first three cover request, response and alert; the other
  // four are all forwardable and differ in their inner branch. Each union layer needs its own pair
  // of braces, so a new sample must follow the nesting of its neighbours. The strings vary on
  // purpose: "ext-ü" has more UTF-8 bytes than characters, and the rejected request has an empty
  // string, whose length is zero, before its id. A new branch needs an entry here, or the round
  // trips and fuzzing seeds will not reach it.
  return {
      {{1}, {GatewayRequest{{InitConnectionRequest{77, Transport::Sctp}}}}},
      {{2}, {GatewayResponse{{GatewayHello{}}}}},
      {{3}, {GatewayAlert{AlertLevel::Fatal, AlertDescription::ResourceExpired}}},
      {{4}, {GatewayForwardable{9, {ConnectionRequest{5, "ext-ü", Transport::Gudp, id, jorvo::Date{0x08D7'0000'0000'0000}}}}}},
      {{5}, {GatewayForwardable{9, {AcceptedConnectionRequest{5, "ab", id}}}}},
      {{6}, {GatewayForwardable{9, {RejectedConnectionRequest{5, "", id, "busy"}}}}},
      {{7}, {GatewayForwardable{9, {PeerSignalingInformation{id, SignalingType::Candidate,
                                                              "candidate:1 1 udp 2122260223 abc.local 5000 typ host"}}}}},
  };
}

}  // namespace cases
