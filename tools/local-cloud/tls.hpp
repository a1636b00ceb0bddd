#pragma once
// A throwaway certificate authority for tests: made in memory at start-up,
// never stored beyond the CA file a test hands to the host, never reused.
#include <boost/asio/ssl/context.hpp>

#include <string>
#include <vector>

namespace zp::local_cloud {

struct TestPki {
  std::string ca_cert_pem;    // what the host is told to trust
  std::string leaf_cert_pem;  // the server's certificate, signed by the CA
  std::string leaf_key_pem;
};

// A CA and one server certificate for `names` (DNS names or IP addresses,
// for example "localhost", "127.0.0.1"). Throws std::runtime_error when
// OpenSSL fails.
TestPki make_test_pki(const std::vector<std::string> &names);

// Base64 of the SHA-256 of the leaf key's SubjectPublicKeyInfo: what
// Chromium's --ignore-certificate-errors-spki-list takes to trust this
// server without the CA. Throws std::runtime_error when OpenSSL fails.
std::string spki_sha256_base64(const TestPki &pki);

// A TLS server context presenting the leaf certificate.
boost::asio::ssl::context server_context(const TestPki &pki);

// Writes `text` to `path` (replacing it); throws std::runtime_error.
void write_file(const std::string &path, const std::string &text);

}  // namespace zp::local_cloud
