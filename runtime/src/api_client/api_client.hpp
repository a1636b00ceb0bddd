#pragma once
// The service's REST API and the host's identity: key validation, peer-id
// allocation, and the per-user registry cache of the peer id.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "system/registry.hpp"
#include "zp/result.hpp"
#include "zp/runtime/connection_config.hpp"
#include "zp/types/peer_id.hpp"

namespace zp::api {

// What the validation call answers.
struct ValidationResponse {
  bool is_valid = false;
  std::uint8_t universe = 0;
  std::string org_id;  // decimal text, parsed afterwards
};

struct Validation {
  std::uint8_t universe = 0;
  std::int64_t org_id = 0;
};

class ApiClient {
 public:
  // Requests go to `origin` followed by the path.
  explicit ApiClient(std::string origin);
  // The origin of the settings (ZP_REST_ORIGIN or the built-in one).
  static ApiClient from_settings();

  // GET /v1/keys/validate with the key as bearer token.
  boost::asio::awaitable<Result<Validation>> validate(const ConnectionConfig &config) const;
  // GET /v1/brenk/next; sends nothing of the configuration.
  boost::asio::awaitable<Result<PeerId>> next_peer_id() const;

 private:
  std::string origin_;
};

// The body of the validation call: an object with the three members in any
// order (others ignored; a missing or repeated one, or one of the wrong type,
// refused), or an array of exactly the three values in order.
Result<ValidationResponse> parse_validation_response(std::string_view body);

// Signed 64-bit decimal: an optional sign and one or more ASCII digits,
// nothing else.
Result<std::int64_t> parse_i64(std::string_view text);

// A text body decoded as its content type's charset declares (UTF-8 when it
// declares none or one we do not know); a byte-order mark chooses the
// encoding and is dropped. Ill-formed input becomes U+FFFD.
std::string decode_text_body(std::string_view body, std::string_view content_type);

// "SOFTWARE\Zephane" joined with `tail` ("<universe>/<org id>"), with every
// "/" or "\" of the result a key separator. Per user.
system::RegistryKey peer_id_registry_key(std::string_view tail);

Result<PeerId> read_cached_peer_id(std::int64_t org_id, std::uint8_t universe);

// Refuses texts that go into HTTP headers and hold control characters: a
// line break would end the header or inject another. The REST calls and the
// gateway link both send the key and the user agent, so both check here.
// The texts stay out of the message: the key is a credential.
Result<void> check_header_texts(std::string_view api_key, std::string_view user_agent);
inline Result<void> check_header_texts(const ConnectionConfig &config) {
  return check_header_texts(config.api_key, config.user_agent);
}

// The host's peer id for a new connection: validates the key, then takes the
// cached id unless config.fresh_peer_id, else fetches a new one and stores it
// (a failed store fails). No log line: the key must never reach one.
boost::asio::awaitable<Result<PeerId>> resolve_host_identity(const ConnectionConfig &config,
                                                            const ApiClient &client);

}  // namespace zp::api
