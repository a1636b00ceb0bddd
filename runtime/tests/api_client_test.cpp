// Host identity against the local cloud on loopback: validation, the cached
// peer id, allocation, and what the REST client refuses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_client/api_client.hpp"
#include "api_client/http.hpp"
#include "rest.hpp"
#include "sim/machine.h"
#include "tls.hpp"
#include "win/advapi32.h"
#include "zp/log.hpp"
#include "zp/runtime/settings.hpp"
#include "zp/task/executor.hpp"

namespace {

using namespace std::chrono_literals;
using zp::ConnectionConfig;
using zp::PeerId;
using zp::api::ApiClient;
using zp::local_cloud::Reply;
using zp::local_cloud::RestService;

constexpr char kKey[] = "pk_test-key-1";
// Universe 1 and organisation 42, the numbers the fixture registers kKey under.
constexpr char kCachePath[] = "SOFTWARE\\Zephane\\1\\42";

// Every record logged while the tests run, at every level.
class CapturingLogger : public zp::log::Logger {
 public:
  bool enabled(zp::log::Level) const override { return true; }
  void log(zp::log::Level, std::string_view target, std::string_view message) override {
    // Records can come from the runtime's threads while a test reads them, so both sides lock, and
    // lines() hands out a copy.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(target) + " " + std::string(message));
  }
  void flush() override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs the logger on the first call and returns the same object afterwards. It is never
// deleted, so the pointer given to set_logger stays valid until the process ends.
CapturingLogger &logger() {
  static auto *captured = [] {
    auto *l = new CapturingLogger;
    zp::log::set_logger(l);
    zp::log::set_max_level(5);
    return l;
  }();
  return *captured;
}

// The local cloud's REST half on its own thread, https with a fresh CA that
// the host is told to trust through ZP_EXTRA_CA_FILE.
class LocalCloud {
 public:
  // Without tls the context pointer stays null and the server speaks plain http. names are the
  // hosts the certificate is made for; a test passes another name to provoke a mismatch.
  explicit LocalCloud(bool tls, std::vector<std::string> names = {"localhost", "127.0.0.1"}) {
    if (tls) {
      const auto pki = zp::local_cloud::make_test_pki(names);
      // The process id keeps test processes that run side by side from writing the same file.
      ca_file_ = ::testing::TempDir() + "zp-api-client-ca-" + std::to_string(::getpid()) + ".pem";
      zp::local_cloud::write_file(ca_file_, pki.ca_cert_pem);
      tls_ = std::make_unique<boost::asio::ssl::context>(zp::local_cloud::server_context(pki));
    }
    // Built after the TLS context it points to and before the thread starts, since run() returns
    // at once on a context without work.
    server_ = std::make_unique<zp::local_cloud::RestServer>(io_, service_, tls_.get());
    thread_ = std::thread([this] { io_.run(); });
  }
  // The server is closed on the thread that runs it, so closing cannot overlap a handler. stop()
  // then ends run() even if work is pending, and the join has to come before the members are
  // destroyed.
  ~LocalCloud() {
    boost::asio::post(io_, [this] {
      server_->close();
      io_.stop();
    });
    thread_.join();
    if (!ca_file_.empty()) std::remove(ca_file_.c_str());
  }
  RestService &service() { return service_; }
  std::string origin() const { return server_->origin(); }
  const std::string &ca_file() const { return ca_file_; }

 private:
  // Members are destroyed in reverse order, so the server goes before the TLS context, the service
  // and the io_context it was given. Keep them declared in this order.
  boost::asio::io_context io_;
  RestService service_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<zp::local_cloud::RestServer> server_;
  std::string ca_file_;
  std::thread thread_;
};

// use_future needs a value it can default-construct; Result has none.
template <typename T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Blocks the calling thread while the coroutine runs on the shared runtime's io_context, on a
// strand of its own so that its steps never overlap. An exception thrown in the coroutine comes
// out of done.get().
template <typename T>
T run(boost::asio::awaitable<T> task) {
  auto *rt = zp::task::Runtime::get();
  auto done = boost::asio::co_spawn(boost::asio::make_strand(rt->io()), optional_of(std::move(task)),
                                    boost::asio::use_future);
  // A safety net only: every answer comes from loopback.
  if (done.wait_for(60s) != std::future_status::ready) throw std::runtime_error("identity resolution hung");
  // The optional is always filled here: optional_of either returns a value or throws, and get()
  // rethrows.
  return *done.get();
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    logger();
    sim::reset();
    setenv("no_proxy", "127.0.0.1,localhost,::1", 1);  // loopback never through a proxy
    cloud_ = std::make_unique<LocalCloud>(true);
    // The cloud has to exist by now, because its constructor writes the CA file named here.
    setenv(zp::settings::kExtraCaFileVar, cloud_->ca_file().c_str(), 1);
    // The sign is deliberate: the cached path must use the number 42, not the text "+42".
    cloud_->service().add_key(kKey, 1, "+42");
  }
  void TearDown() override {
    // Does nothing when a test has already destroyed the cloud itself.
    cloud_.reset();
    // Also clears whatever other path a test put into the variable.
    unsetenv(zp::settings::kExtraCaFileVar);
    sim::reset();
  }

  zp::Result<PeerId> start(ConnectionConfig config) {
    // run() waits for the coroutine, so the client and config in this frame outlast one that
    // finishes in time.
    const ApiClient client(cloud_->origin());
    return run(zp::api::resolve_host_identity(config, client));
  }
  zp::Result<PeerId> start(bool fresh = false) { return start(ConnectionConfig{kKey, "host", "agent", fresh}); }

  RestService &service() { return cloud_->service(); }
  // Gives nothing when no id is stored, and fails the test on a value that is not REG_SZ. The
  // bytes are returned exactly as stored, so a comparison with "-7" also shows that no terminating
  // zero was written.
  std::optional<std::string> cached(const char *path = kCachePath) {
    auto value = sim::registry_value(sim::RegistryRoot::CurrentUser, path, "peer_id");
    if (!value) return std::nullopt;
    EXPECT_EQ(value->type, REG_SZ);
    return std::string(value->data.begin(), value->data.end());
  }

  std::unique_ptr<LocalCloud> cloud_;
};

TEST_F(Identity, FirstStartStoresSecondOnlyValidatesFreshOverwrites) {
  service().set_next_peer_id(-7);
  auto first = start();
  ASSERT_TRUE(first.ok()) << first.error().display();
  // The id is a signed number carried in an unsigned field: -7 becomes 18446744073709551609 there,
  // while the cache holds the signed decimal text.
  EXPECT_EQ(first->value, static_cast<std::uint64_t>(-7));
  // org id "+42" names the key by its number.
  EXPECT_EQ(cached(), "-7");
  EXPECT_EQ(service().log(), (std::vector<std::string>{"GET /v1/keys/validate key=known", "GET /v1/brenk/next"}));

  auto second = start();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  // Two requests from the first start and one from this one: validation is repeated, allocation is
  // not.
  EXPECT_EQ(service().log().size(), 3u);
  EXPECT_EQ(service().log().back(), "GET /v1/keys/validate key=known");

  auto fresh = start(true);
  ASSERT_TRUE(fresh.ok());
  // The service counts upwards, so after -7 it hands out -6. That value also proves the cached -7
  // was not reused.
  EXPECT_EQ(fresh->value, static_cast<std::uint64_t>(-6));
  EXPECT_EQ(cached(), "-6");
  EXPECT_EQ(service().count(RestService::kNextPeerIdPath), 2u);
}

TEST_F(Identity, UnusableCacheIsReplacedAndOrganisationsStaySeparate) {
  // None of these is a plain decimal number that fits 64 bits: space before, line end after, no
  // digits, empty, and too large. Each must be replaced by a newly allocated id instead of failing
  // the start.
  for (const std::string stale : {" 5", "5\n", "x", "", "99999999999999999999"}) {
    sim::reset();
    sim::set_registry_value(sim::RegistryRoot::CurrentUser, kCachePath, "peer_id",
                            {REG_SZ, std::vector<BYTE>(stale.begin(), stale.end())});
    service().set_next_peer_id(500);
    auto id = start();
    ASSERT_TRUE(id.ok()) << stale;
    EXPECT_EQ(id->value, 500u) << stale;
    EXPECT_EQ(cached(), "500") << stale;
  }
  // The bytes spell a little-endian 5, a usable number in the wrong registry type; it too must
  // give way to a new id.
  sim::set_registry_value(sim::RegistryRoot::CurrentUser, kCachePath, "peer_id", {REG_DWORD, {5, 0, 0, 0}});
  service().set_next_peer_id(600);
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(cached(), "600");

  // The same digits with a minus sign make another organisation, with its own key path, and the
  // 600 stored for the first one must survive.
  service().add_key("pk_other", 2, "-42");
  service().set_next_peer_id(700);
  auto other = start(ConnectionConfig{"pk_other", "host", "", 0});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->value, 700u);
  EXPECT_EQ(cached("SOFTWARE\\Zephane\\2\\-42"), "700");
  EXPECT_EQ(cached(), "600");
}

TEST_F(Identity, FailedStoreFailsStartUp) {
  // Lets the key open and makes only the write of the value fail; 5 in the expected message is
  // ERROR_ACCESS_DENIED.
  sim::fail_call("RegSetValueExA", ERROR_ACCESS_DENIED);
  auto refused = start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Unable to write string: LSTATUS(5)");

  // A key the user may not open: reading fails quietly, storing does not.
  sim::restrict_registry_key(sim::RegistryRoot::CurrentUser, kCachePath, KEY_READ);
  auto denied = start();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().display(), "Unable to open key: LSTATUS(5)");
  // One allocation for each of the two starts: the id had been fetched before storing it failed,
  // and the start still reports the error rather than an id that was not cached.
  EXPECT_EQ(service().count(RestService::kNextPeerIdPath), 2u);
}

TEST_F(Identity, RefusedBeforeAnyRequest) {
  struct Case {
    ConnectionConfig config;
    const char *error;
  };
  // A bare "sk" is refused as well, so the test for secret keys does not depend on an underscore.
  // The control characters cover line breaks, which could otherwise add a header line to the
  // request, as well as tab and DEL (0x7F).
  const Case cases[] = {
      {{"sk_live_123", "h", "", 0}, "Do not use secret keys"},
      {{"sk", "h", "", 0}, "Do not use secret keys"},
      {{"pk_a\r\nX-Evil: 1", "h", "", 0}, "API key contains control characters"},
      {{"pk_a\x7F", "h", "", 0}, "API key contains control characters"},
      {{kKey, "h", "agent\nX-Evil: 1", 0}, "User agent contains control characters"},
      {{kKey, "h", "tab\tagent", 0}, "User agent contains control characters"},
  };
  for (const auto &c : cases) {
    auto id = start(c.config);
    ASSERT_FALSE(id.ok()) << c.error;
    EXPECT_EQ(id.error().display(), c.error);
  }
  // The refusals come from the host alone; not even a validation request was sent.
  EXPECT_TRUE(service().log().empty());
}

TEST_F(Identity, ValidationAnswers) {
  struct Case {
    const char *what;
    std::optional<Reply> reply;  // nothing: the service's own answer
    const char *key;
    const char *error;  // empty: succeeds with universe 1, org 42
  };
  // The body decides, not the HTTP status: a 503 with a valid body succeeds. The out-of-range
  // organisation is 9223372036854775808, one more than the largest signed 64-bit number.
  const Case cases[] = {
      {"error status with a valid body counts", Reply{503, "application/json", R"({"org_id":"42","universe":1,"is_valid":true})"},
       kKey, ""},
      {"unknown key: 401 with is_valid false", std::nullopt, "pk_unknown", "Invalid API key"},
      {"org id with a letter", Reply{200, "", R"({"is_valid":true,"universe":1,"org_id":"42a"})"}, kKey,
       "While parsing organization id: invalid digit found in string"},
      {"org id out of range", Reply{200, "", R"({"is_valid":true,"universe":1,"org_id":"9223372036854775808"})"},
       kKey, "While parsing organization id: number too large to fit in target type"},
      {"not JSON", Reply{502, "text/html", "<html>bad gateway</html>"}, kKey, "Failed to parse validation response"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the id an earlier case cached; otherwise the check that a successful case stores one
    // would prove nothing.
    sim::reset();
    // Removes the previous case's reply, so that a case without one gets the service's own answer.
    service().clear_faults();
    if (c.reply) service().set_reply(RestService::kValidatePath, *c.reply);
    // The service keeps counting across cases, so a refusal is measured against the count before
    // this start.
    const std::size_t fetches = service().count(RestService::kNextPeerIdPath);
    auto id = start(ConnectionConfig{c.key, "h", "", 0});
    if (c.error[0] == '\0') {
      ASSERT_TRUE(id.ok()) << id.error().display();
      EXPECT_TRUE(cached());
    } else {
      ASSERT_FALSE(id.ok());
      // Only the beginning is compared, which leaves room for detail after it, such as a parser's
      // message.
      EXPECT_TRUE(id.error().display().starts_with(c.error)) << id.error().display();
      EXPECT_EQ(service().count(RestService::kNextPeerIdPath), fetches);  // no allocation after a refusal
    }
  }
}

TEST_F(Identity, PeerIdBodies) {
  struct Case {
    const char *what;
    std::string body;
    const char *content_type;
    std::optional<std::int64_t> id;  // nothing: start-up fails
  };
  // The explicit length is needed because the strings contain zero bytes, and the literals are
  // split so that \0 does not absorb the digit after it as part of an octal escape. The bytes are
  // 34 00 32 00 and 00 34 00 32, both "42".
  const std::string utf16le("4\0" "2\0", 4), utf16be("\0" "4\0" "2", 4);
  // The body is decoded first and must then be a whole signed 64-bit decimal, with nothing before
  // or after it. A byte order mark outranks the charset in the header, and without either the text
  // is read as UTF-8. D9 A2 is U+0662, a digit in Unicode but not in ASCII.
  const Case cases[] = {
      {"minus sign kept", "-9223372036854775808", "text/plain", INT64_MIN},
      {"plus sign", "+42", "", 42},
      {"trailing line end", "42\n", "text/plain", std::nullopt},
      {"leading space", " 42", "text/plain", std::nullopt},
      {"empty", "", "text/plain", std::nullopt},
      {"sign alone", "-", "text/plain", std::nullopt},
      {"too large", "9223372036854775808", "text/plain", std::nullopt},
      {"JSON is not the form", "{\"id\":42}", "application/json", std::nullopt},
      {"UTF-8 BOM dropped", "\xEF\xBB\xBF" "42", "text/plain", 42},
      {"UTF-16LE by charset", utf16le, "text/plain; charset=UTF-16LE", 42},
      {"UTF-16BE by quoted charset", utf16be, "text/plain; charset=\"utf-16be\"", 42},
      {"UTF-16LE by BOM over a UTF-8 charset", "\xFF\xFE" + utf16le, "text/plain; charset=utf-8", 42},
      {"UTF-16 read as UTF-8", utf16le, "text/plain", std::nullopt},
      {"Latin-1", "42", "text/plain; charset=ISO-8859-1", 42},
      {"non-ASCII digit", "4\xD9\xA2", "text/plain", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    service().set_reply(RestService::kNextPeerIdPath, Reply{200, c.content_type, c.body});
    // A fresh start asks for a new id whatever the cache holds, so each body is really read.
    auto id = start(true);
    if (c.id) {
      ASSERT_TRUE(id.ok()) << id.error().display();
      // The smallest value, -9223372036854775808, becomes 2^63 in the unsigned field.
      EXPECT_EQ(id->value, static_cast<std::uint64_t>(*c.id));
      // The number is cached, not the text received: "+42" is stored as "42".
      EXPECT_EQ(cached(), std::to_string(*c.id));
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_TRUE(id.error().display().starts_with("Invalid peer id from the service: ")) << id.error().display();
      EXPECT_FALSE(cached());
    }
  }
}

TEST_F(Identity, TransportFailures) {
  service().set_drop(RestService::kValidatePath);
  auto dropped = start();
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().display().starts_with("HTTP request failed: ")) << dropped.error().display();
  service().clear_faults();

  service().set_drop(RestService::kNextPeerIdPath);
  // Validation succeeds here and the allocation is cut off, so nothing may reach the cache.
  EXPECT_FALSE(start().ok());
  EXPECT_FALSE(cached());
  service().clear_faults();

  // Copied first, because the cloud that knows its origin is destroyed on the next line.
  const std::string origin = cloud_->origin();
  cloud_.reset();  // nothing listens there any more
  auto refused = run(zp::api::resolve_host_identity(ConnectionConfig{kKey, "h", "", 0}, ApiClient(origin)));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().display().starts_with("HTTP request failed: "));
}

TEST_F(Identity, CertificateAndHostNameAreChecked) {
  const ConnectionConfig config{kKey, "h", "", 0};
  // The system store alone does not know the test CA.
  unsetenv(zp::settings::kExtraCaFileVar);
  auto untrusted = start(config);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().display().find("certificate"), std::string::npos) << untrusted.error().display();
  // An extra CA file that cannot be read fails the request; it never turns checks off.
  setenv(zp::settings::kExtraCaFileVar, "/nonexistent/zp-ca.pem", 1);
  EXPECT_FALSE(start(config).ok());
  // A CA we trust, for a certificate that names another host.
  LocalCloud elsewhere(true, {"other.invalid"});
  // With the key registered there too, the certificate's name is the only thing left to refuse.
  elsewhere.service().add_key(kKey, 1, "42");
  setenv(zp::settings::kExtraCaFileVar, elsewhere.ca_file().c_str(), 1);
  auto wrong_name = run(zp::api::resolve_host_identity(config, ApiClient(elsewhere.origin())));
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_NE(wrong_name.error().display().find("certificate"), std::string::npos) << wrong_name.error().display();
  // Both logs are empty because the handshake failed before any request, so the key was never sent
  // to either server.
  EXPECT_TRUE(service().log().empty());
  EXPECT_TRUE(elsewhere.service().log().empty());
}

TEST_F(Identity, PlainHttpOnlyToLoopback) {
  LocalCloud plain(false);
  plain.service().add_key(kKey, 1, "42");
  const ConnectionConfig config{kKey, "h", "", 0};
  auto id = run(zp::api::resolve_host_identity(config, ApiClient(plain.origin())));
  ASSERT_TRUE(id.ok()) << id.error().display();
  // Keeps the colon: an origin ending in :8080 gives ":8080", ready to append to another host
  // name.
  const std::string port = plain.origin().substr(plain.origin().rfind(':'));
  for (const std::string &origin : {"http://localhost" + port, std::string("http://[::1]:1")}) {
    // Only the form of the origin is checked, so nothing has to listen on [::1]:1.
    EXPECT_TRUE(zp::api::check_origin(origin).ok()) << origin;
  }
  // Plain http to an outside address, plain http to a name that is not loopback, a scheme other
  // than http or https even on loopback, and an origin without a scheme.
  for (const char *origin : {"http://192.0.2.1", "http://example.invalid", "ftp://127.0.0.1", "127.0.0.1:80"}) {
    auto refused = run(zp::api::resolve_host_identity(config, ApiClient(origin)));
    ASSERT_FALSE(refused.ok()) << origin;
    // InvalidInput tells a refusal of the origin itself from a failed connection.
    EXPECT_EQ(refused.error().kind(), zp::ErrorKind::InvalidInput) << origin << ": " << refused.error().display();
  }
}

TEST_F(Identity, NoLogLineHoldsTheKey) {
  const std::string secret = "pk_never-logged-7f3a";
  service().add_key(secret, 1, "42");
  // The three starts cover success, an unusable reply and a dropped connection, since error paths
  // are where a request is most likely to be logged.
  ASSERT_TRUE(start(ConnectionConfig{secret, "h", "", 1}).ok());
  service().set_reply(RestService::kValidatePath, Reply{500, "text/plain", "boom"});
  EXPECT_FALSE(start(ConnectionConfig{secret, "h", "", 1}).ok());
  service().set_drop(RestService::kValidatePath);
  EXPECT_FALSE(start(ConnectionConfig{secret, "h", "", 1}).ok());
  // The logger keeps records from earlier tests in this process too, so the two header words are
  // searched for in all of them.
  for (const auto &line : logger().lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
    EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
  }
  for (const auto &line : service().log()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// The validation body, parsed alone.
TEST(ValidationJson, Cases) {
  struct Case {
    const char *body;
    bool ok;
    // Left at the defaults for bodies that must be refused, where only ok is compared.
    unsigned universe = 0;
    const char *org = "";
  };
  // An object may list its members in any order, and unknown members are skipped, even with
  // duplicates inside; a repeated known member is refused. An array must hold exactly is_valid,
  // universe and org_id, in that order. universe is an integer from 0 to 255, so 256, -1 and 1.0
  // fail. org_id stays text here, sign included. White space may follow the value, but other text
  // may not, and a byte order mark or invalid UTF-8 (C3 28) fails.
  const Case cases[] = {
      {R"({"is_valid":true,"universe":3,"org_id":"7"})", true, 3, "7"},
      {R"({"org_id":"-7","extra":[1,{"a":1,"a":2}],"universe":255,"is_valid":false})", true, 255, "-7"},
      {R"([true,0,"+7"])", true, 0, "+7"},
      {"{\"is_valid\":true,\"universe\":1,\"org_id\":\"1\"}\n", true, 1, "1"},
      {R"({"is_valid":true,"universe":1,"universe":2,"org_id":"1"})", false},
      {R"({"is_valid":true,"universe":1,"org_id":"1","is_valid":true})", false},
      {R"({"is_valid":true,"universe":256,"org_id":"1"})", false},
      {R"({"is_valid":true,"universe":-1,"org_id":"1"})", false},
      {R"({"is_valid":true,"universe":1.0,"org_id":"1"})", false},
      {R"({"is_valid":true,"universe":"1","org_id":"1"})", false},
      {R"({"is_valid":true,"universe":1,"org_id":42})", false},
      {R"({"is_valid":1,"universe":1,"org_id":"1"})", false},
      {R"({"is_valid":true,"universe":1})", false},
      {R"([true,1])", false},
      {R"([true,1,"1",null])", false},
      {R"(["1",1,true])", false},
      {"\xEF\xBB\xBF{\"is_valid\":true,\"universe\":1,\"org_id\":\"1\"}", false},
      {R"({"is_valid":true,"universe":1,"org_id":"1"} x)", false},
      {"{\"is_valid\":true,\"universe\":1,\"org_id\":\"\xC3\x28\"}", false},
      {"", false},
      {"null", false},
  };
  for (const auto &c : cases) {
    auto parsed = zp::api::parse_validation_response(c.body);
    EXPECT_EQ(parsed.ok(), c.ok) << c.body;
    // A wrong outcome was reported just above; the fields are read only when there is a parsed
    // value to compare.
    if (parsed.ok() && c.ok) {
      EXPECT_EQ(parsed->universe, c.universe) << c.body;
      EXPECT_EQ(parsed->org_id, c.org) << c.body;
    }
  }
}

TEST(PeerIdKey, ComponentsFromEitherSeparator) {
  EXPECT_EQ(zp::api::peer_id_registry_key("1/42").path, "SOFTWARE\\Zephane\\1\\42");
  EXPECT_EQ(zp::api::peer_id_registry_key("0/-9").path, "SOFTWARE\\Zephane\\0\\-9");
  // Both separators split the name, and the resulting path is joined with backslashes alone.
  EXPECT_EQ(zp::api::peer_id_registry_key("a\\b/c").path, "SOFTWARE\\Zephane\\a\\b\\c");
  // The key is per user, matching the CurrentUser root that cached() reads.
  EXPECT_FALSE(zp::api::peer_id_registry_key("1/42").machine_wide);
}

}  // namespace
