// The WebSocket client against an independent server (npm package ws) in
// namespace B, over TCP and over TLS with a throwaway CA trusted through
// SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netns_support.h"
#include "test_support.h"
#include "tovrin.h"
#include "ws/transport.h"
#include "ws/wic.h"

namespace {

// Upper bound for the waits in this file. They return as soon as their condition holds, so a
// passing test does not spend this time; a time-out in the library that a test waits for must be
// shorter than this.
constexpr auto kSafetyNet = std::chrono::seconds(20);

// Log lines, with a wait for one that contains a text.
class LogWaiter {
 public:
  // The pointer is set before the handler is installed, so a line logged straight away already
  // finds its object. There is a single pointer for the process, hence one LogWaiter at a time.
  LogWaiter() {
    self() = this;
    tovrinSetLogHandler(&LogWaiter::handler);
  }
  ~LogWaiter() {
    tovrinSetLogHandler(nullptr);
    self() = nullptr;
  }
  // Lines logged before the call count too, because the predicate is tested before the first sleep
  // and lines are kept for the object's whole life. A test can therefore start something first and
  // wait afterwards without missing the line.
  bool wait_for(const std::string &text) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, kSafetyNet, [&] { return has(text); });
  }
  bool contains(const std::string &text) {
    std::lock_guard l(m_);
    return has(text);
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  size_t count(const std::string &text) {
    std::lock_guard l(m_);
    size_t n = 0;
    for (const std::string &line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  // The caller must hold m_. The wait predicate runs with it held as well, which is why this does
  // not lock for itself.
  bool has(const std::string &text) {
    for (const std::string &line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  static LogWaiter *&self() {
    static LogWaiter *p = nullptr;
    return p;
  }
  static void handler(int, const char *line) {
    LogWaiter *w = self();
    if (!w) return;
    std::lock_guard l(w->m_);
    w->lines_.emplace_back(line);
    w->cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A client object with every callback recorded as a line of text.
class Client {
 public:
  // The user pointer is set before the callbacks, since each of them finds its Client through it.
  // The lambdas capture nothing, as they must convert to plain function pointers. Nothing is
  // connected yet, so a test can still set request headers on ws.
  Client() {
    ws = tovrinCreateWebsocket();
    tovrinWebsocketSetUserPointer(ws, this);
    tovrinWebsocketOpenedCallback(ws, [](tovrin_websocket_t *w) { of(w)->add("open"); });
    tovrinWebsocketClosedCallback(ws, [](tovrin_websocket_t *w, const char *reason, uint16_t code) {
      // An empty reason leaves a trailing blank, as in "closed 1000 ". The tests compare against
      // exactly that.
      of(w)->add("closed " + std::to_string(code) + " " + reason);
    });
    tovrinWebsocketMessageCallback(ws, [](tovrin_websocket_t *w, int is_text, const void *data, uint16_t size) {
      Client *c = of(w);
      // The size is recorded before the event. Once wait_events has seen a message, sizes() is
      // sure to include it.
      c->sizes_add(size);
      std::string body(static_cast<const char *>(data), size);
      // Up to 64 bytes the body itself is recorded, beyond that its length, so a 65535-byte text
      // part reads "text 65535".
      c->add(std::string(is_text ? "text " : "binary ") + (size <= 64 ? body : std::to_string(size)));
    });
    tovrinWebsocketErrorCallback(ws, [](tovrin_websocket_t *w, const char *text) { of(w)->add(std::string("error ") + text); });
  }
  ~Client() { close(); }
  // May be called more than once: the pointer is cleared, and the destructor then finds nothing to
  // do. The destructor calls it from its body, while the mutex and the event list still exist for
  // callbacks raised by the close.
  void close() {
    if (ws) tovrinCloseWebsocket(ws);
    ws = nullptr;
  }

  // Waits until `count` events arrived; the events so far.
  std::vector<std::string> wait_events(size_t count) {
    // The count runs from the client's creation, not from this call, so after "open" the first
    // message is event 2. After a time-out fewer events come back, and callers that index into the
    // result have to check its size.
    std::unique_lock l(m_);
    cv_.wait_for(l, kSafetyNet, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<std::string> events() {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<size_t> sizes() {
    std::lock_guard l(m_);
    return sizes_;
  }
  tovrin_websocket_t *ws;

 private:
  static Client *of(tovrin_websocket_t *w) { return static_cast<Client *>(tovrinWebsocketGetUserPointer(w)); }
  void add(const std::string &e) {
    std::lock_guard l(m_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Wakes nobody, because the add() that follows in the message callback does.
  void sizes_add(size_t n) {
    std::lock_guard l(m_);
    sizes_.push_back(n);
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<size_t> sizes_;
};

bool have_ws_server() {
  return access("/usr/bin/node", X_OK) == 0 && access(ZEPHANE_NODE_MODULES "/ws", R_OK) == 0;
}

// The ws server in namespace B (or in A, for loopback); its port once bound.
class Server {
 public:
  Server(const std::string &host, const std::vector<std::string> &tls = {}, bool in_b = true)
      : process_(argv(host, tls, in_b), netns::Process::CaptureStdout) {
    std::string line;
    // From a line such as "listening 4711" the number after the first blank is taken. Without such
    // a line the port stays 0, which is why the tests assert that it is above 0 before they
    // connect.
    if (process_.wait_for_line("listening ", &line)) port = std::atoi(line.c_str() + line.find(' ') + 1);
  }
  // The next output line containing text.
  std::string line(const std::string &text) {
    std::string l;
    process_.wait_for_line(text, &l);
    return l;
  }
  int port = 0;

 private:
  // Static because it runs in the initialiser list, before process_ exists. In namespace B the
  // command is wrapped in "ip netns exec"; otherwise it starts at "env". The host follows the
  // script, then the certificate and key paths if there are any.
  static std::vector<std::string> argv(const std::string &host, const std::vector<std::string> &tls, bool in_b) {
    std::vector<std::string> a;
    if (in_b) a = {"ip", "netns", "exec", netns::env("NETNS_B")};
    a.insert(a.end(), {"env", "NODE_PATH=" ZEPHANE_NODE_MODULES, "node", ZEPHANE_NODE_PEERS "/ws-server.js", host});
    a.insert(a.end(), tls.begin(), tls.end());
    return a;
  }
  netns::Process process_;
};

int run(const std::vector<std::string> &argv) {
  netns::Process p(argv);
  return p.wait();
}

// A throwaway CA and two server certificates: one naming B's address and
// localhost, one naming another host only.
struct TestPki {
  std::string dir;
  bool ok = false;
  TestPki() {
    // A writable array, because mkdtemp replaces the six X characters in place. On failure dir
    // stays empty, and the destructor then removes nothing.
    char tmpl[] = "/tmp/zp-ws-pki-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    const std::string ec = "ec", curve = "ec_paramgen_curve:P-256";
    // The CA needs CA:TRUE and keyCertSign to be accepted as an issuer when the client verifies a
    // chain. -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
    ok = run({"openssl", "req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", dir + "/ca.key", "-out",
              dir + "/ca.pem", "-days", "1", "-subj", "/CN=zephane test CA", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) == 0;
    // Each step runs only if the one before it succeeded, since issuing needs the CA's files. ok
    // ends up true when all three openssl runs returned 0.
    ok = ok && issue("good", "subjectAltName=IP:" + netns::b_ipv4() + ",DNS:localhost");
    ok = ok && issue("other", "subjectAltName=DNS:other.example");
  }
  // Both server certificates come from the same CA, so they differ in the name they are valid for
  // and not in whether their issuer is trusted.
  bool issue(const std::string &name, const std::string &san) {
    return run({"openssl", "req", "-x509", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-newkey", "ec",
                "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/" + name + ".key", "-out",
                dir + "/" + name + ".pem", "-days", "1", "-subj", "/CN=" + name, "-addext", san}) == 0;
  }
  // Certificate first, then key: the order in which Server passes them on to the script.
  std::vector<std::string> server(const std::string &name) const {
    return {dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  }
  ~TestPki() {
    if (!dir.empty()) run({"rm", "-rf", dir});
  }
};

// The library in the namespaces, with its log lines.
struct WebsocketLoopback : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  }
  // Declared first, destroyed last: the library's threads are gone by then.
  LogWaiter log;
  Library lib;
};

struct WebsocketClient : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
    if (!have_ws_server()) {
      // On CI a missing server is a failure, so that a broken setup cannot pass as a row of
      // skipped tests. Elsewhere the test is skipped.
      if (std::string(netns::env("CI")) == "true") FAIL() << "node with ws (build target netns_node_peers) is missing";
      GTEST_SKIP() << "node with ws (build target netns_node_peers) is missing";
    }
  }
  std::string url(const char *schema, int port, const std::string &path) {
    return std::string(schema) + "://" + netns::b_ipv4() + ":" + std::to_string(port) + path;
  }
  // Declared first, destroyed last: the library's threads are gone by then.
  LogWaiter log;
  Library lib;
};

// Connects and waits for the open callback.
void open(Client &c, const std::string &url) {
  // A return of 1 does not mean connected; the outcome arrives later through a callback. The
  // assertions here return from this helper alone, and the calling test carries on after a
  // failure.
  ASSERT_EQ(tovrinWebsocketConnect(c.ws, url.c_str()), 1);
  std::vector<std::string> e = c.wait_events(1);
  ASSERT_FALSE(e.empty()) << url;
  ASSERT_EQ(e[0], "open") << url;
}

// Text and binary echo, and what an open connection shows of its handshake.
void echo_round(Client &c) {
  const std::string text = "h\xC3\xA9llo";
  ASSERT_EQ(tovrinWebsocketSend(c.ws, 1, text.data(), static_cast<uint16_t>(text.size())), 0);
  const uint8_t bin[] = {0, 1, 2, 0xff};
  ASSERT_EQ(tovrinWebsocketSend(c.ws, 2, bin, sizeof(bin)), 0);
  std::vector<std::string> e = c.wait_events(3);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1], "text " + text);
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(e[2], "binary " + std::string("\0\1\2\xff", 4));
  // 0xC3 opens a two-byte UTF-8 sequence that does not continue, so as text it is refused with an
  // error code of its own.
  EXPECT_EQ(tovrinWebsocketSend(c.ws, 1, "\xC3", 1), 5);
}

}  // namespace

TEST_F(WebsocketClient, EchoOverTcpWithResponseHeaders) {
  Server server(netns::b_ipv4());
  ASSERT_GT(server.port, 0);
  Client c;
  EXPECT_EQ(tovrinWebsocketSend(c.ws, 1, "x", 1), 1) << "not open yet";
  open(c, url("ws", server.port, "/echo"));
  // Connecting again while running also returns 1, so the log line is what shows that no second
  // connection was started.
  EXPECT_EQ(tovrinWebsocketConnect(c.ws, url("ws", server.port, "/echo").c_str()), 1);
  EXPECT_TRUE(log.contains("websocket already running"));
  echo_round(c);

  // Names compare exactly; a 70-character name is kept under its first 63
  // characters and found by its full name, each time with the warning.
  EXPECT_STREQ(tovrinWebsocketGetHeaderValue(c.ws, "Upgrade"), "websocket");
  EXPECT_EQ(tovrinWebsocketGetHeaderValue(c.ws, "upgrade"), nullptr);
  std::string long_name = "X-" + std::string(68, 'L');
  const std::string warning = "header key which is too long (>64 chars), truncating";
  size_t warnings = log.count(warning);
  EXPECT_EQ(warnings, 1u) << "when the response was stored";
  EXPECT_STREQ(tovrinWebsocketGetHeaderValue(c.ws, long_name.c_str()), "long-name");
  EXPECT_STREQ(tovrinWebsocketGetHeaderValue(c.ws, long_name.substr(0, 63).c_str()), "long-name");
  // The long name warned once when the response was stored and once when it was looked up. The
  // 63-character lookup fits and adds nothing.
  EXPECT_EQ(log.count(warning), warnings + 1) << "once more for the long name asked for";

  // Close sends 1000 and reports it.
  c.close();
  EXPECT_EQ(server.line("closed "), "closed 1000 ");
}

TEST_F(WebsocketClient, EchoOverTlsWithTheServerVerified) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  // Must be set before the client connects and stay set while the clients run. It belongs to the
  // whole process, so the test takes it back at the end, when the directory it points into is
  // about to be deleted.
  setenv("SSL_CERT_FILE", (pki.dir + "/ca.pem").c_str(), 1);
  {
    Server server(netns::b_ipv4(), pki.server("good"));
    ASSERT_GT(server.port, 0);
    Client c;
    open(c, url("wss", server.port, "/echo"));
    EXPECT_EQ(server.line("sni "), "sni none") << "no server name for an address";
    echo_round(c);
  }
  {
    // A host name gets its server name indication; the server listens on
    // loopback in namespace A, on both address families.
    Server server("::", pki.server("good"), false);
    ASSERT_GT(server.port, 0);
    Client c;
    open(c, "wss://localhost:" + std::to_string(server.port) + "/echo");
    EXPECT_EQ(server.line("sni "), "sni localhost");
  }
  unsetenv("SSL_CERT_FILE");
}

TEST_F(WebsocketClient, CertificateForAnotherHostIsRefused) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  setenv("SSL_CERT_FILE", (pki.dir + "/ca.pem").c_str(), 1);
  Server server(netns::b_ipv4(), pki.server("other"));
  ASSERT_GT(server.port, 0);
  Client c;
  ASSERT_EQ(tovrinWebsocketConnect(c.ws, url("wss", server.port, "/echo").c_str()), 1);
  // Waiting for the thread's end makes the check for no events meaningful, as no callback can
  // follow from it. Connect itself still returned 1, since the handshake fails later, on that
  // thread.
  ASSERT_TRUE(log.wait_for("Websocket thread shutting down"));
  EXPECT_TRUE(log.contains("SSL/TLS handshake for websocket transport failed"));
  EXPECT_TRUE(log.contains("Websocket client transport failed to connect!"));
  EXPECT_TRUE(c.events().empty()) << "a transport that does not connect makes no callback";
  unsetenv("SSL_CERT_FILE");
}

TEST_F(WebsocketClient, FragmentsLongFramesAndPing) {
  Server server(netns::b_ipv4());
  ASSERT_GT(server.port, 0);
  {
    Client c;
    open(c, url("ws", server.port, "/fragments"));
    // Each fragment is its own event, passed on as it came: the two bytes of one character, C3 and
    // A9, land in different parts. The last literal is split because "\xA9d" would be read as a
    // single hex escape.
    EXPECT_EQ(c.wait_events(4), (std::vector<std::string>{"open", "text ab", "text c\xC3", "text \xA9" "d"}));
  }
  {
    // Parts carry at most 65,535 bytes, so no size is lost to 16 bits.
    Client c;
    open(c, url("ws", server.port, "/big"));
    c.wait_events(3);
    // 65535 + 4465 = 70000 bytes in all. The wait is for three events: the open and the two parts.
    EXPECT_EQ(c.sizes(), (std::vector<size_t>{65535, 4465}));
  }
  {
    Client c;
    open(c, url("ws", server.port, "/ping"));
    // The ping raises no event here; what arrives is the server's text about the pong, which shows
    // that its payload was returned unchanged.
    EXPECT_EQ(c.wait_events(2), (std::vector<std::string>{"open", "text pong:payload-123"}));
  }
}

TEST_F(WebsocketClient, CloseCodesTheServerSendsAndTheAnswers) {
  Server server(netns::b_ipv4());
  ASSERT_GT(server.port, 0);
  // answer is checked at both ends: it is what the client's closed callback reports and what the
  // server receives back. 4000 turns into 1000 without its reason, 1005 and 999 into 1002, while
  // 1001 keeps both code and reason.
  struct Case {
    const char *query;
    const char *answer;
  } cases[] = {
      {"code=4000&reason=app", "1000 "},
      {"code=1005", "1002 "},
      {"code=999", "1002 "},
      {"code=1001&reason=bye", "1001 bye"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.query);
    Client c;
    open(c, url("ws", server.port, std::string("/close?") + k.query));
    EXPECT_EQ(c.wait_events(2), (std::vector<std::string>{"open", std::string("closed ") + k.answer}));
    EXPECT_EQ(server.line("closed "), std::string("closed ") + k.answer);
  }
}

TEST_F(WebsocketClient, ServerDroppingBeforeTheAnswerAndRequestHeaders) {
  Server server(netns::b_ipv4());
  ASSERT_GT(server.port, 0);
  Client c;
  // Headers go into the handshake request, so they have to be set before Connect.
  tovrinWebsocketSetHeaderValue(c.ws, "X-First", "a");
  tovrinWebsocketSetHeaderValue(c.ws, "X-Second", "b");
  ASSERT_EQ(tovrinWebsocketConnect(c.ws, url("ws", server.port, "/drop").c_str()), 1);
  // Here the TCP connection stood and was then dropped, which does raise an error event, unlike a
  // transport that fails to connect.
  EXPECT_EQ(c.wait_events(1), std::vector<std::string>{"error socket closed for reason WIC_CLOSE_ABNORMAL_2 (1)"});
  std::string headers = server.line("headers ");
  size_t second = headers.find("\"X-Second\",\"b\""), first = headers.find("\"X-First\",\"a\"");
  ASSERT_NE(second, std::string::npos) << headers;
  ASSERT_NE(first, std::string::npos) << headers;
  EXPECT_LT(second, first) << "set A then B, sent B then A";
  // The same client connects again once its thread has ended: until then
  // Connect answers "already running" (the thread is on its last steps).
  auto deadline = std::chrono::steady_clock::now() + kSafetyNet;
  size_t started = log.count("connecting websocket to");
  // Connect returns 1 whether it starts or is still running, so a new "connecting" line in the log
  // is the sign that an attempt was accepted. The deadline ends the loop if that line does not
  // appear.
  while (log.count("connecting websocket to") == started && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(tovrinWebsocketConnect(c.ws, url("ws", server.port, "/echo").c_str()), 1);
    std::this_thread::yield();
  }
  // The events are cumulative: the earlier error is the first, this open the second.
  EXPECT_EQ(c.wait_events(2).back(), "open");
}

TEST_F(WebsocketLoopback, ConnectRefusesWhatItCannotStart) {
  Client c;
  EXPECT_EQ(tovrinWebsocketConnect(nullptr, "ws://x/"), -1);
  EXPECT_EQ(tovrinWebsocketConnect(c.ws, nullptr), -1);
  // The path alone is 65536 characters, one more than 16 bits can count.
  std::string long_url = "ws://" + netns::b_ipv4() + "/" + std::string(65536, 'a');
  EXPECT_EQ(tovrinWebsocketConnect(c.ws, long_url.c_str()), -1) << "nothing was started";
  EXPECT_EQ(tovrinCloseWebsocket(nullptr), -1);
  EXPECT_EQ(tovrinWebsocketSend(nullptr, 1, "x", 1), -1);
  EXPECT_EQ(tovrinWebsocketGetHeaderValue(c.ws, "Upgrade"), nullptr);
  // An unknown schema ends the thread after the engine's complaint, with no callback.
  ASSERT_EQ(tovrinWebsocketConnect(c.ws, "WS://198.51.100.2/"), 1);
  ASSERT_TRUE(log.wait_for("Websocket thread shutting down"));
  EXPECT_TRUE(log.contains("unrecognised URL schema"));
  EXPECT_TRUE(c.events().empty());
}

TEST_F(WebsocketLoopback, TlsHandshakeWaitsOnTheSocketAndGivesUp) {
  // A listener that never answers: the kernel completes the TCP handshake,
  // the TLS handshake then waits for a reply that never comes.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof(sa);
  // The port was bound as 0, so the kernel picked a free one; this reads it back for the URL.
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  Client c;
  ASSERT_EQ(tovrinWebsocketConnect(c.ws, ("wss://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/").c_str()), 1);
  // The library has to give up by itself within kSafetyNet. The listener stays open until the
  // checks are done, because closing it earlier could end the handshake for another reason than
  // the time-out.
  ASSERT_TRUE(log.wait_for("Websocket thread shutting down"));
  EXPECT_TRUE(log.contains("SSL/TLS handshake for websocket transport failed (timed out)"));
  EXPECT_TRUE(c.events().empty());
  close(fd);
}

// Needs neither the library's threads nor the namespaces, so it uses no fixture and runs
// everywhere. Closing one end of the socket pair makes a write to the other fail with EPIPE, which
// by default also raises SIGPIPE.
TEST(WebsocketTransport, WritingToAClosedPeerRaisesNoSignal) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  tovrin::ws::wic_transport t{tovrin::ws::WIC_SCHEMA_WS, nullptr, nullptr, sv[0]};
  // SIGPIPE would end the test process here.
  tovrin::ws::transport_send(&t, "x", 1);
  // The transport owns sv[0] from its construction on: this call closes it and sets fd to -1, so
  // the test does not close it a second time.
  tovrin::ws::transport_close(&t);
  EXPECT_EQ(t.fd, -1);
}
