/*
 * Defines the gateway's enums from lists of name and value pairs. Each list macro is passed to
 * ZP_ENUM with std::uint32_t as the underlying type, then undefined so it does not leak into
 * including files. The numbers are what travels on the wire, so existing ones must stay fixed.
 */
#pragma once

#include <array>
#include <cstdint>

#include "jorvo/traits.hpp"

namespace models::gateway {

// Reserved is listed like the others, so 3 is a named Transport value.
#define GW_TRANSPORT(X) X(Invalid, 0) X(Sctp, 1) X(Gudp, 2) X(Reserved, 3)
ZP_ENUM(Transport, std::uint32_t, GW_TRANSPORT)
#undef GW_TRANSPORT

#define GW_SIGNALING_TYPE(X) X(Invalid, 0) X(Offer, 1) X(Answer, 2) X(Candidate, 3)
ZP_ENUM(SignalingType, std::uint32_t, GW_SIGNALING_TYPE)
#undef GW_SIGNALING_TYPE

#define GW_ALERT_LEVEL(X) X(Unknown, 0) X(Warning, 1) X(Fatal, 2)
ZP_ENUM(AlertLevel, std::uint32_t, GW_ALERT_LEVEL)
#undef GW_ALERT_LEVEL

#define GW_ALERT_DESCRIPTION(X)                                                                        \
  X(CloseNotify, 0) X(UnexpectedMessage, 10) X(RecordOverflow, 20) X(TicketValidationError, 30)        \
  X(AccessDenied, 49) X(DecodeError, 50) X(DecryptError, 51) X(ProtocolVersion, 70) X(InternalError, 80) \
  X(PeerGoneAway, 90) X(CommitFailure, 100) X(ResourceExpired, 200)
ZP_ENUM(AlertDescription, std::uint32_t, GW_ALERT_DESCRIPTION)
#undef GW_ALERT_DESCRIPTION

}  // namespace models::gateway
