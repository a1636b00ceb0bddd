/*
 * Supplies the service endpoints, key prefixes and extra CA file path from environment variables,
 * most with a built-in fallback. Nothing is cached: each call reads its variable again, so a
 * change shows at the next call.
 */
#include "zp/runtime/settings.hpp"

#include "os.hpp"

namespace zp::settings {

namespace {

// Production values. An override that is set but empty keeps the default:
// an empty origin or prefix would only turn into confusing failures later.
constexpr char kDefaultRestOrigin[] = "https://api.zephane.com";
constexpr char kDefaultGatewayUrl[] = "wss://gateway.zephane.com";
constexpr char kDefaultStunHost[] = "stun.zephane.com";
constexpr char kDefaultPublicKeyPrefix[] = "pk_";
constexpr char kDefaultSecretKeyPrefix[] = "sk";

std::string value_or(const char *variable, const char *fallback) {
  auto value = env_var(variable);
  if (!value || value->empty()) return fallback;
  return std::move(*value);
}

}  // namespace

std::string rest_origin() {
  // Trailing slashes are cut so that a path starting with one can be appended: "host//" becomes
  // "host". The size check keeps a lone "/" from shrinking to nothing.
  std::string origin = value_or(kRestOriginVar, kDefaultRestOrigin);
  while (origin.size() > 1 && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string default_gateway_url() { return value_or(kGatewayUrlVar, kDefaultGatewayUrl); }

std::string stun_host() { return value_or(kStunHostVar, kDefaultStunHost); }

// Only the host can be overridden; the port is fixed.
std::string stun_server() { return stun_host() + ":" + std::to_string(kStunPort); }

std::string public_key_prefix() { return value_or(kPublicKeyPrefixVar, kDefaultPublicKeyPrefix); }

std::string secret_key_prefix() { return value_or(kSecretKeyPrefixVar, kDefaultSecretKeyPrefix); }

std::optional<std::string> extra_ca_file() {
  auto value = env_var(kExtraCaFileVar);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace zp::settings
