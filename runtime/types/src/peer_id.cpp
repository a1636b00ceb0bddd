#include "zp/types/peer_id.hpp"

#include "zp/debug.hpp"

namespace zp {

std::string to_string(PeerId id) { return std::to_string(id.value); }

void zp_debug(std::string& out, PeerId id) {
  out += "PeerId(" + std::to_string(static_cast<std::int64_t>(id.value)) + ")";
}

void zp_debug(std::string& out, const ExternalId& id) { zp::debug_tuple(out, "ExternalId", id.value); }

std::string to_string(const ConnectionRequestId& id) { return jorvo::to_string(id.guid); }

void zp_debug(std::string& out, const ConnectionRequestId& id) { out += "CRID(" + to_string(id) + ")"; }

}  // namespace zp
