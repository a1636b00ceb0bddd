#include "zp/types/peer_events.hpp"

namespace zp {

std::uint32_t MessageContext::sync_key() const {
  if (const auto* r = std::get_if<Request>(&value)) return r->sync_key;
  if (const auto* r = std::get_if<Response>(&value)) return r->sync_key;
  return 0;
}

std::optional<MessageContext> MessageContext::from_kind(std::uint32_t kind, std::uint32_t sync_key) {
  switch (kind) {
    case 1: return MessageContext{Standalone{}};
    case 2: return MessageContext{Request{sync_key}};
    case 3: return MessageContext{Response{sync_key}};
    default: return std::nullopt;
  }
}

}  // namespace zp
