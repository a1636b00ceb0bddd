#pragma once
// One blocking GET over libcurl, made with a fresh handle per call: proxies
// from the environment, the system's trust store (plus settings'
// extra CA), certificate and host-name checks always on, no redirects, no
// time-out of its own. Nothing here logs: a request may carry a secret.
#include <string>
#include <string_view>
#include <vector>

#include "zp/result.hpp"

namespace zp::api {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;  // as sent, empty when none
  std::string body;
};

// A response body above this is refused: the answers are a few bytes.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// `url` must pass check_origin; the status is reported, not judged.
Result<HttpResponse> http_get(const std::string &url, const std::vector<HttpHeader> &headers);

// Where requests may go: https, or http naming a loopback host (localhost,
// 127.0.0.0/8, ::1), which only a test or demo override uses.
Result<void> check_origin(std::string_view origin);

}  // namespace zp::api
