/*
 * Admits a public API key only when it is longer than two characters and starts with the prefix
 * read from the settings.
 */
#include "zp/runtime/api_key.hpp"

#include "zp/runtime/settings.hpp"

namespace zp {

Result<ApiKey> ApiKey::try_from(std::string_view key) {
  const std::string prefix = settings::public_key_prefix();
  if (key.size() > 2 && key.starts_with(prefix)) return ApiKey(std::string(key));
  return Error(ErrorKind::InvalidInput,
               "Invalid Zephane SDK public API key. (A valid public API key starts with \"" + prefix + "\".)");
}

}  // namespace zp
