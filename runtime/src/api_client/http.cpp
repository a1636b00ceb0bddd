/*
 * Performs one blocking GET and hands back status, content type and body. http_get first passes
 * the URL through check_origin, which also makes sure libcurl is initialised, then builds the
 * header list, sets the options and runs the transfer. During the transfer curl calls back into
 * write_body, which fills a Sink and stops an oversized answer, and into add_extra_ca when the
 * settings name a CA file. The curl objects are held by unique_ptr with matching deleters, so an
 * early return frees them.
 */
#include "api_client/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <optional>

#include "zp/runtime/settings.hpp"

namespace zp::api {

namespace {

struct CurlGlobal {
  CURLcode code;
  CurlGlobal() : code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
};

// The static is initialised once even when threads arrive together, and its result code is kept,
// so a failed initialisation stays failed for the process.
bool curl_ready() {
  static CurlGlobal global;  // never cleaned up: other threads may still use curl at exit
  return global.code == CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};

struct Sink {
  std::string body;
  bool too_large = false;
};

size_t write_body(char *data, size_t size, size_t count, void *user) {
  auto *sink = static_cast<Sink *>(user);
  const size_t n = size * count;
  // Checked before the append, so the buffer does not grow past the limit; a body of exactly
  // 1048576 bytes still passes.
  if (sink->body.size() + n > kMaxBodyBytes) {
    sink->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

// Adds the extra CA to the store curl has already filled from the system.
CURLcode add_extra_ca(CURL *, void *ssl_ctx, void *user) {
  const auto *path = static_cast<const std::string *>(user);
  X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, path->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

std::optional<std::string> url_part(CURLU *url, CURLUPart part) {
  char *value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  // The text from curl has to be given back with curl_free, hence the copy.
  std::string copy(value);
  curl_free(value);
  return copy;
}

bool is_loopback_host(std::string host) {
  if (host == "localhost") return true;
  // curl hands out IPv6 hosts in brackets, which inet_pton does not accept: [::1] becomes ::1.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Error curl_error(CURLcode code, const char *detail) {
  std::string message = "HTTP request failed: ";
  message += (detail != nullptr && detail[0] != '\0') ? detail : curl_easy_strerror(code);
  return Error(ErrorKind::Failure, std::move(message), static_cast<std::int64_t>(code));
}

}  // namespace

Result<void> check_origin(std::string_view origin) {
  if (!curl_ready()) return Error(ErrorKind::Failure, "libcurl could not be initialised");
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  const std::string text(origin);
  // Without flags curl does not guess a scheme, so a bare host name is malformed.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return Error(ErrorKind::InvalidInput, "Malformed request URL: " + text);
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (scheme == "https") return {};
  if (scheme == "http" && host && is_loopback_host(*host)) return {};
  return Error(ErrorKind::InvalidInput, "Requests must use https (http only to a loopback host): " + text);
}

Result<HttpResponse> http_get(const std::string &url, const std::vector<HttpHeader> &headers) {
  if (auto allowed = check_origin(url); !allowed) return std::move(allowed).error();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error(ErrorKind::Failure, "libcurl handle could not be made");

  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto &h : headers) {
    const std::string line = h.name + ": " + h.value;
    curl_slist *grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return Error(ErrorKind::Failure, "Out of memory for request headers");
    // curl_slist_append returns the head, which is the same pointer once the list exists. Without
    // the release, reset would free the list and keep a dangling pointer. On failure above, the
    // old list is still owned and freed.
    list.release();
    list.reset(grown);
  }

  Sink sink;
  char detail[CURL_ERROR_SIZE] = {};
  const std::optional<std::string> extra_ca = settings::extra_ca_file();
  CURL *h = easy.get();
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  // A redirect could carry the request to an address that check_origin has not seen.
  ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail) == CURLE_OK;
  if (extra_ca) {
    // A cached store would be shared and would not see the extra CA.
    ok = ok && curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*extra_ca) == CURLE_OK;
  }
  if (!ok) return Error(ErrorKind::Failure, "libcurl refused a request option");

  const CURLcode code = curl_easy_perform(h);
  // Has to come before the code check: curl reports the stop made by write_body only as a write
  // error.
  if (sink.too_large) return Error(ErrorKind::InvalidInput, "HTTP response body larger than 1 MiB");
  if (code != CURLE_OK) return curl_error(code, detail);

  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char *type = nullptr;
  // The string belongs to the handle and goes away with it, so it is copied into the response.
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) response.content_type = type;
  response.body = std::move(sink.body);
  return response;
}

}  // namespace zp::api
