// The REST half's web root: files of one folder under /watch/ with their
// content types, and nothing outside it whatever the path says; and the
// SPKI hash Chromium is given for the server certificate.
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "rest.hpp"
#include "tls.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using zp::local_cloud::RestService;

void write(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A web root beside a file that must never be served, with a link out and a
// link that stays inside.
class WebRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::path(::testing::TempDir()) / ("zp-web-root-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "web";
    fs::create_directories(root_ / "sub");
    write(root_ / "index.html", "<!doctype html>");
    write(root_ / "main.js", "export {};");
    write(root_ / "cases.json", "{}");
    write(root_ / "sub" / "deep.js", "deep");
    write(root_ / "notes.bin", "bin");
    write(base_ / "secret.txt", "secret");
    write(base_ / "web-other.txt", "next door");
    fs::create_symlink(base_ / "secret.txt", root_ / "out-link");
    fs::create_symlink(base_, root_ / "up-link");
    fs::create_symlink(root_ / "main.js", root_ / "in-link.js");
    service_.set_web_root(root_.string());
  }
  void TearDown() override { fs::remove_all(base_); }

  http::response<http::string_body> get(const std::string &target, http::verb verb = http::verb::get) {
    http::request<http::string_body> request{verb, target, 11};
    auto outcome = service_.handle(request);
    EXPECT_FALSE(outcome.drop);
    return outcome.response;
  }

  fs::path base_, root_;
  RestService service_;
};

TEST_F(WebRoot, ServesTheFolderWithContentTypes) {
  struct Case {
    const char *target;
    const char *body;
    const char *type;
  };
  const Case cases[] = {
      {"/watch/", "<!doctype html>", "text/html; charset=utf-8"},
      {"/watch/?host=1&key=pk_secret", "<!doctype html>", "text/html; charset=utf-8"},
      {"/watch/index.html", "<!doctype html>", "text/html; charset=utf-8"},
      {"/watch/main.js", "export {};", "text/javascript; charset=utf-8"},
      {"/watch/cases.json", "{}", "application/json"},
      {"/watch/sub/deep.js", "deep", "text/javascript; charset=utf-8"},
      {"/watch/sub%2Fdeep.js", "deep", "text/javascript; charset=utf-8"},
      {"/watch/notes.bin", "bin", "application/octet-stream"},
      {"/watch/in-link.js", "export {};", "text/javascript; charset=utf-8"},
  };
  for (const auto &c : cases) {
    const auto r = get(c.target);
    EXPECT_EQ(r.result_int(), 200u) << c.target;
    EXPECT_EQ(r.body(), c.body) << c.target;
    EXPECT_EQ(r[http::field::content_type], c.type) << c.target;
    EXPECT_EQ(r[http::field::cache_control], "no-store") << c.target;
  }
  // The page's query carries the API key: the log has the path only.
  for (const auto &line : service_.log()) EXPECT_EQ(line.find("pk_secret"), std::string::npos) << line;
  EXPECT_EQ(service_.count("/watch/"), 2u);

  const auto moved = get("/watch?host=1");
  EXPECT_EQ(moved.result_int(), 301u);
  EXPECT_EQ(moved[http::field::location], "/watch/?host=1");
}

TEST_F(WebRoot, NothingOutsideTheFolder) {
  struct Case {
    const char *target;
    unsigned status;
  };
  const Case cases[] = {
      {"/watch/../secret.txt", 403},
      {"/watch/sub/../../secret.txt", 403},
      {"/watch/sub/../index.html", 403},  // no climbing, even back inside
      {"/watch/%2e%2e/secret.txt", 403},
      {"/watch/%2E%2E%2Fsecret.txt", 403},
      {"/watch/./index.html", 403},
      {"/watch//etc/passwd", 403},
      {"/watch/%2Fetc%2Fpasswd", 403},
      {"/watch/sub//deep.js", 403},
      {"/watch/..%5Csecret.txt", 403},
      {"/watch/../web-other.txt", 403},
      {"/watch/out-link", 403},           // a link that leads out
      {"/watch/up-link/secret.txt", 403},
      {"/watch/index.html%00.js", 400},
      {"/watch/%zz", 400},
      {"/watch/%2", 400},
      {"/watch/sub", 404},                // a folder is no file
      {"/watch/sub/", 403},
      {"/watch/missing.js", 404},
  };
  for (const auto &c : cases) {
    const auto r = get(c.target);
    EXPECT_EQ(r.result_int(), c.status) << c.target;
    EXPECT_EQ(r.body().find("secret"), std::string::npos) << c.target;
    EXPECT_EQ(r.body().find("next door"), std::string::npos) << c.target;
  }
  EXPECT_EQ(get("/watch/index.html", http::verb::post).result_int(), 405u);
}

// The same over a socket, with the target sent exactly as written (an
// HTTP client would tidy the dots away): the server reads what it is sent.
TEST_F(WebRoot, OverTheWireTheTargetIsTakenAsSent) {
  boost::asio::io_context io;
  zp::local_cloud::RestServer server(io, service_, nullptr);
  std::thread runner([&] { io.run(); });
  auto exchange = [&](const std::string &target) {
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    char chunk[4096];
    for (std::size_t n; (n = socket.read_some(boost::asio::buffer(chunk), ec)) > 0 || !ec;) answer.append(chunk, n);
    return answer;
  };
  const std::pair<const char *, const char *> cases[] = {
      {"/watch/main.js", "HTTP/1.1 200 "},          {"/watch/../secret.txt", "HTTP/1.1 403 "},
      {"/watch/%2e%2e/secret.txt", "HTTP/1.1 403 "}, {"/watch/up-link/secret.txt", "HTTP/1.1 403 "},
      {"/watch/out-link", "HTTP/1.1 403 "},
  };
  for (const auto &[target, status] : cases) {
    const std::string answer = exchange(target);
    EXPECT_EQ(answer.rfind(status, 0), 0u) << target << ": " << answer;
    EXPECT_EQ(answer.find("secret"), std::string::npos) << target;
  }
  boost::asio::post(io, [&] { server.close(); });
  runner.join();
}

TEST(WebRootSetting, OnlyAFolderAndNothingWithoutIt) {
  RestService service;
  http::request<http::string_body> request{http::verb::get, "/watch/", 11};
  EXPECT_EQ(service.handle(request).response.result_int(), 404u);
  EXPECT_THROW(service.set_web_root("/nonexistent/zp-web-root"), std::runtime_error);
  const auto file = fs::path(::testing::TempDir()) / ("zp-web-root-file-" + std::to_string(::getpid()));
  write(file, "x");
  EXPECT_THROW(service.set_web_root(file.string()), std::runtime_error);
  fs::remove(file);
  // The API paths are as before.
  request.target("/v1/brenk/next");
  EXPECT_EQ(service.handle(request).response.result_int(), 200u);
}

// Chromium hashes the certificate's SubjectPublicKeyInfo: the line printed
// from the server key must be that.
TEST(Spki, IsTheHashOfTheCertificatesPublicKeyInfo) {
  const auto pki = zp::local_cloud::make_test_pki({"localhost", "127.0.0.1"});
  BIO *bio = BIO_new_mem_buf(pki.leaf_cert_pem.data(), static_cast<int>(pki.leaf_cert_pem.size()));
  X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  unsigned char *der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  ASSERT_GT(n, 0);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(n), digest);
  OPENSSL_free(der);
  X509_free(cert);
  unsigned char text[64];
  const int length = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  EXPECT_EQ(zp::local_cloud::spki_sha256_base64(pki), std::string(reinterpret_cast<char *>(text), length));
  EXPECT_EQ(length, 44);
  // Another server, another key.
  EXPECT_NE(zp::local_cloud::spki_sha256_base64(zp::local_cloud::make_test_pki({"localhost"})),
            zp::local_cloud::spki_sha256_base64(pki));
}

}  // namespace
