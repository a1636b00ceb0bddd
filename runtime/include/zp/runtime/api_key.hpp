#pragma once
// The host's public API key, as the C interface accepts it.
#include <string>
#include <string_view>

#include "zp/result.hpp"

namespace zp {

class ApiKey {
 public:
  // Accepted when longer than two bytes and starting with the public-key
  // prefix (settings::public_key_prefix()). Nothing else is checked here:
  // the service validates the key when a connection starts.
  static Result<ApiKey> try_from(std::string_view key);

  const std::string &str() const { return key_; }

 private:
  explicit ApiKey(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace zp
