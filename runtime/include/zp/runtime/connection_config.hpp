#pragma once
// What the host asked for when it created a gateway connection; built by the
// C interface, read by the connection's start-up.
#include <cstdint>
#include <string>

namespace zp {

struct ConnectionConfig {
  std::string api_key;      // passed ApiKey::try_from
  std::string external_id;  // the host's own label, passed to the gateway
  std::string user_agent;   // the configuration string given at initialisation; may be empty
  std::uint8_t fresh_peer_id = 0;  // non-zero: ignore the cached peer id, fetch and store a new one
};

}  // namespace zp
