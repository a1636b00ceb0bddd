/*
 * Appends a port range to diagnostic text, such as 5000..5010.
 */
#include "types/connection_events.hpp"

namespace zp {

void jorvo_debug(std::string& out, const PortRange& range) {
  out += std::to_string(range.start) + ".." + std::to_string(range.end);
}

}  // namespace zp
