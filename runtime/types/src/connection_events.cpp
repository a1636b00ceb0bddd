#include "zp/types/connection_events.hpp"

namespace zp {

void zp_debug(std::string& out, const PortRange& range) {
  out += std::to_string(range.start) + ".." + std::to_string(range.end);
}

}  // namespace zp
