#pragma once
// A certificate authority made up on the spot, and one server certificate it
// signed: enough for a test's wss gateway that the client checks for real.
#include <string>
#include <vector>

namespace zp::local_cloud {

struct ThrowawayCa {
  std::string ca_pem;           // what the client adds to its trust store
  std::string server_cert_pem;  // signed by the CA, for `names`
  std::string server_key_pem;
};

// `names` go into the server certificate's subject alternative names as DNS
// names. Throws std::runtime_error when OpenSSL fails.
ThrowawayCa make_throwaway_ca(const std::vector<std::string> &names);

}  // namespace zp::local_cloud
