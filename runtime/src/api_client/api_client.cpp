/*
 * Turns an API key into the host's peer id. resolve_host_identity sets the order: it checks the
 * header texts and the key's prefix before any request, has ApiClient::validate find the universe
 * and organization, and uses those two to name a registry key. The id comes from that key or,
 * failing that, from next_peer_id, and a new one is written back first. HTTP and registry calls
 * are wrapped in jobs for task::spawn_blocking and awaited. The parsing helpers keep no state, and
 * failures travel as Result values, so the JSON parser's exceptions are turned into errors where
 * they arise.
 */
#include "api_client/api_client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "api_client/http.hpp"
#include "zp/runtime/settings.hpp"
#include "zp/task/spawn.hpp"
#include "zp/text.hpp"

namespace zp::api {

namespace {

using text::append_utf8;

using nlohmann::json;

constexpr char kValuePeerId[] = "peer_id";
constexpr std::array<const char *, 3> kMembers = {"is_valid", "universe", "org_id"};

Error parse_failure(const std::string &detail) {
  return Error(ErrorKind::InvalidInput, "Failed to parse validation response: " + detail);
}

// The three values, from an object's members or the array's elements.
Result<ValidationResponse> from_values(const json &is_valid, const json &universe, const json &org_id) {
  ValidationResponse out;
  if (!is_valid.is_boolean()) return parse_failure("invalid type for `is_valid`, expected a boolean");
  out.is_valid = is_valid.get<bool>();
  if (!universe.is_number_integer()) return parse_failure("invalid type for `universe`, expected u8");
  // The JSON library keeps parsed non-negative integers as unsigned and negative ones as signed,
  // so each is compared in its own type before the narrowing cast. 255 passes, 256 and -1 are
  // refused, and 3.0 has already failed above as a floating-point number.
  const bool in_range = universe.is_number_unsigned()
                            ? universe.get<std::uint64_t>() <= 255
                            : universe.get<std::int64_t>() >= 0 && universe.get<std::int64_t>() <= 255;
  if (!in_range) return parse_failure("invalid value for `universe`, expected u8");
  out.universe = static_cast<std::uint8_t>(universe.get<std::int64_t>());
  if (!org_id.is_string()) return parse_failure("invalid type for `org_id`, expected a string");
  out.org_id = org_id.get<std::string>();
  return out;
}

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  // Bounds of the second byte. They are narrowed for some lead bytes to refuse overlong forms and
  // values past U+10FFFF: E0 80 80 would spell U+0000 in three bytes, and F4 90 would start above
  // the last code point.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms; 80 to BF are continuation
  // bytes and cannot lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Has to come before the reads below, which would otherwise run past the end of a sequence cut
  // short.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      // Only one byte is skipped, so decoding picks up again at the next possible lead byte. A
      // body ending in the cut-off pair E2 82 gives two replacement characters.
      append_utf8(out, kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string utf16_lossy(std::string_view s, bool big_endian) {
  std::string out;
  std::size_t i = 0;
  const auto unit = [&](std::size_t k) -> char16_t {
    const auto a = static_cast<unsigned char>(s[k]), b = static_cast<unsigned char>(s[k + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  while (i + 1 < s.size()) {
    const char16_t u = unit(i);
    i += 2;
    // i already points past the high surrogate, so unit(i) is its partner. D83D followed by DE00
    // gives 0x10000 + 0xF400 + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i) - 0xDC00));
      i += 2;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < s.size()) append_utf8(out, kReplacement);  // an odd byte left over
  return out;
}

std::string single_byte(std::string_view s) {
  std::string out;
  for (const char c : s) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

// The charset parameter of a content type, lower case; empty when none.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  // The media type before the first semicolon is skipped and each later part is taken as one
  // parameter. text/plain; Charset="UTF-8" yields utf-8: name and value are trimmed, quotes are
  // dropped and letter case does not matter.
  while (pos != std::string_view::npos) {
    const std::size_t next = content_type.find(';', pos + 1);
    const std::string param =
        trim(content_type.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
    const std::size_t eq = param.find('=');
    if (eq != std::string::npos && lower(trim(std::string_view(param).substr(0, eq))) == "charset") {
      std::string value = trim(std::string_view(param).substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return lower(value);
    }
    pos = next;
  }
  return {};
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    // Bytes from 80 up must not look negative here, or UTF-8 text would be taken for control
    // characters. Tab is refused along with the line breaks.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

ApiClient::ApiClient(std::string origin) : origin_(std::move(origin)) {}

ApiClient ApiClient::from_settings() { return ApiClient(settings::rest_origin()); }

Result<ValidationResponse> parse_validation_response(std::string_view body) {
  // The parser would skip a byte-order mark; the service never sends one and
  // a strict JSON reader refuses it.
  if (body.starts_with("\xEF\xBB\xBF")) return parse_failure("byte-order mark before the JSON value");
  std::optional<std::string> repeated;
  std::vector<std::string> seen;
  // The parser keeps the last of repeated members; the callback sees each key
  // of the top-level object (depth 1) and catches a repeat of ours.
  const json::parser_callback_t on_event = [&](int depth, json::parse_event_t event, json &parsed) {
    // Keys of nested objects have a greater depth and may repeat freely. The first repeat found is
    // the one reported.
    if (event == json::parse_event_t::key && depth == 1 && !repeated) {
      const auto &key = parsed.get_ref<const std::string &>();
      for (const char *member : kMembers) {
        if (key != member) continue;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) repeated = key;
        seen.push_back(key);
      }
    }
    return true;
  };
  json value;
  try {
    value = json::parse(body.begin(), body.end(), on_event);
  } catch (const json::exception &e) {
    return parse_failure(e.what());
  }
  if (repeated) return parse_failure("duplicate field `" + *repeated + "`");
  if (value.is_array()) {
    if (value.size() != 3) return parse_failure("invalid length " + std::to_string(value.size()) + ", expected 3 values");
    return from_values(value[0], value[1], value[2]);
  }
  if (!value.is_object()) return parse_failure("invalid type, expected an object or an array");
  for (const char *member : kMembers) {
    // Makes the at() calls below unable to throw, as they stand outside the try block.
    if (!value.contains(member)) return parse_failure(std::string("missing field `") + member + "`");
  }
  return from_values(value.at("is_valid"), value.at("universe"), value.at("org_id"));
}

Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return Error(ErrorKind::InvalidInput, "cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A sign with nothing behind it ends up here, where the loop would otherwise return 0 for it.
  if (digits.empty()) return Error(ErrorKind::InvalidInput, "invalid digit found in string");
  // Accumulate towards the sign so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : digits) {
    if (c < '0' || c > '9') return Error(ErrorKind::InvalidInput, "invalid digit found in string");
    const int d = c - '0';
    if (negative) {
      // Tested before the multiplication, since signed overflow is undefined. With value at
      // -922337203685477580 the digit 8 is accepted and gives the smallest 64-bit number; for 9
      // the bound becomes -922337203685477579 and the text is refused.
      if (value < (kMin + d) / 10) return Error(ErrorKind::InvalidInput, "number too small to fit in target type");
      value = value * 10 - d;
    } else {
      if (value > (kMax - d) / 10) return Error(ErrorKind::InvalidInput, "number too large to fit in target type");
      value = value * 10 + d;
    }
  }
  return value;
}

std::string decode_text_body(std::string_view body, std::string_view content_type) {
  // A byte-order mark wins over the declared charset, so these tests come first; substr leaves the
  // mark out of the text.
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return utf16_lossy(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return utf16_lossy(body.substr(2), true);
  const std::string charset = charset_of(content_type);
  if (charset == "utf-16le" || charset == "utf-16") return utf16_lossy(body, false);
  if (charset == "utf-16be") return utf16_lossy(body, true);
  for (const char *label : {"iso-8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252", "cp1252"}) {
    if (charset == label) return single_byte(body);
  }
  return utf8_lossy(body);
}

system::RegistryKey peer_id_registry_key(std::string_view tail) {
  // The tail 3/42 gives SOFTWARE\Zephane\3\42. Both kinds of slash split the text and the pieces
  // are joined again with backslashes, so callers can write plain slashes.
  const std::string joined = "SOFTWARE\\Zephane/" + std::string(tail);
  std::string path;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const std::size_t end = joined.find_first_of("/\\", start);
    const std::size_t stop = end == std::string::npos ? joined.size() : end;
    if (stop > start) {  // empty components vanish, as in a path
      if (!path.empty()) path += '\\';
      path.append(joined, start, stop - start);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return system::RegistryKey{std::move(path), false};
}

Result<PeerId> read_cached_peer_id(std::int64_t org_id, std::uint8_t universe) {
  const auto key = peer_id_registry_key(std::to_string(universe) + "/" + std::to_string(org_id));
  auto text = key.read_string(kValuePeerId);
  if (!text) return std::move(text).error();
  auto id = parse_i64(*text);
  if (!id) return std::move(id).error();
  // Ids are stored as signed text, so one above the signed maximum appears with a minus sign; the
  // cast brings back the same 64 bits. The text -1 stands for 18446744073709551615.
  return PeerId{static_cast<std::uint64_t>(*id)};
}

Result<void> check_header_texts(std::string_view api_key, std::string_view user_agent) {
  if (has_control_character(api_key)) {
    return Error(ErrorKind::InvalidInput, "API key contains control characters");
  }
  if (has_control_character(user_agent)) {
    return Error(ErrorKind::InvalidInput, "User agent contains control characters");
  }
  return {};
}

// Every job handed to spawn_blocking is a named local, never a temporary in
// the co_await expression: GCC 12 destroys such a temporary twice.
boost::asio::awaitable<Result<Validation>> ApiClient::validate(const ConnectionConfig &config) const {
  // The job owns copies of the URL and the key, so it does not reach back into this object or
  // config while it runs.
  auto job = [url = origin_ + "/v1/keys/validate", key = config.api_key] {
    const std::vector<HttpHeader> headers = {{"Authorization", "Bearer " + key}, {"Accept", "application/json"}};
    return http_get(url, headers);
  };
  auto response = co_await task::spawn_blocking(std::move(job));
  if (!response) co_return std::move(response).error();
  auto parsed = parse_validation_response(response->body);
  if (!parsed) co_return std::move(parsed).error();
  // Comes before the organization id is parsed, so a rejected key is reported as such even when
  // org_id holds no number.
  if (!parsed->is_valid) co_return Error(ErrorKind::InvalidInput, "Invalid API key");
  auto org = parse_i64(parsed->org_id);
  if (!org) co_return Error(ErrorKind::InvalidInput, "While parsing organization id").caused_by(std::move(org).error());
  co_return Validation{parsed->universe, *org};
}

boost::asio::awaitable<Result<PeerId>> ApiClient::next_peer_id() const {
  auto job = [url = origin_ + "/v1/brenk/next"] {
    const std::vector<HttpHeader> headers = {{"Accept", "application/json"}};
    return http_get(url, headers);
  };
  auto response = co_await task::spawn_blocking(std::move(job));
  if (!response) co_return std::move(response).error();
  auto id = parse_i64(decode_text_body(response->body, response->content_type));
  if (!id) co_return Error(ErrorKind::InvalidInput, "Invalid peer id from the service").caused_by(std::move(id).error());
  co_return PeerId{static_cast<std::uint64_t>(*id)};
}

// config and client are used again after suspension points, so the caller must keep both alive
// until the coroutine finishes.
boost::asio::awaitable<Result<PeerId>> resolve_host_identity(const ConnectionConfig &config,
                                                            const ApiClient &client) {
  // Both texts go into HTTP headers (here and on the gateway's upgrade).
  if (auto checked = check_header_texts(config); !checked) co_return std::move(checked).error();
  const std::string secret = settings::secret_key_prefix();
  // Refused before validate runs, so a secret key is not sent to the service from here.
  if (config.api_key.size() >= 2 && config.api_key.starts_with(secret)) {
    co_return Error(ErrorKind::InvalidInput, "Do not use secret keys");
  }

  auto validation = co_await client.validate(config);
  if (!validation) co_return std::move(validation).error();
  const std::uint8_t universe = validation->universe;
  const std::int64_t org_id = validation->org_id;
  // read_cached_peer_id builds the same universe/organization path by itself; a change to one must
  // be made to the other, or a stored id will not be found.
  const auto key = peer_id_registry_key(std::to_string(universe) + "/" + std::to_string(org_id));

  if (config.fresh_peer_id == 0) {
    // Any failure here only means: fetch a new one.
    auto read = [=] { return read_cached_peer_id(org_id, universe); };
    auto cached = co_await task::spawn_blocking(std::move(read));
    if (cached) co_return *cached;
  }

  // Reached when a fresh id was asked for or the cache gave none, including when its text was not
  // a number.
  auto fresh = co_await client.next_peer_id();
  if (!fresh) co_return std::move(fresh).error();
  const PeerId id = *fresh;
  // The id is used only once it is stored.
  auto store = [key, id] { return key.write_string(kValuePeerId, std::to_string(static_cast<std::int64_t>(id.value))); };
  auto stored = co_await task::spawn_blocking(std::move(store));
  if (!stored) co_return std::move(stored).error();
  co_return id;
}

}  // namespace zp::api
