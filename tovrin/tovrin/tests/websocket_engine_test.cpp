// The WebSocket protocol engine without a network: RFC 6455 vectors, the
// opening request, frame decoding fed whole and a byte at a time, close codes
// and protocol violations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ws/wic.h"

using namespace tovrin::ws;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One call of on_send: type is the WIC_BUFFER_ tag the engine passed, and data is a copy of the
// bytes, so it stays valid when the engine fills its buffer again.
struct Sent {
  int type;
  Bytes data;
};

// One engine with recording callbacks; rand_fn replays `rand_values`, then 0.
struct Engine {
  // The callbacks are lambdas without captures, so they find their recorder through this pointer.
  // It names the engine constructed last, and destroying any engine clears it. A test with two
  // engines must therefore finish with the first before it makes the second.
  static Engine *current;
  wic_inst inst{};
  std::vector<uint8_t> rx = std::vector<uint8_t>(65536);
  std::vector<uint8_t> tx = std::vector<uint8_t>(65536);
  std::string url;
  std::vector<uint32_t> rand_values;
  size_t rand_next = 0;

  // Both lists grow in call order. open() empties them, so after it sent[0] and events[0] belong
  // to what the test itself did.
  std::vector<Sent> sent;
  std::vector<std::string> events;  // in order, as text
  std::vector<size_t> part_sizes;
  std::vector<int> failures;
  int transport_closes = 0;

  explicit Engine(std::string u = "ws://example.com/") : url(std::move(u)) { current = this; }
  ~Engine() { current = nullptr; }

  // The arguments point into this object (rx, url), so neither may be resized or reassigned while
  // inst is in use.
  wic_init_args args() {
    wic_init_args a{};
    a.rx = rx.data();
    a.rx_max = rx.size();
    // The length is a uint16_t, so one call can report at most 65535 bytes; longer frames show up
    // as several events.
    a.on_message = [](wic_inst *, int enc, bool fin, const uint8_t *d, uint16_t n) {
      current->part_sizes.push_back(n);
      // Short text shows its content; binary and long text their size.
      bool text = enc == WIC_ENCODING_UTF8;
      // Five bytes of final text give "text final Hello", five bytes of final binary give "binary
      // final 5", and a first part of 65535 text bytes gives "text part 65535".
      current->events.push_back(std::string(text ? "text" : "binary") + (fin ? " final " : " part ") +
                                (text && n <= 64 ? std::string(reinterpret_cast<const char *>(d), n) : std::to_string(n)));
      return true;
    };
    a.on_open = [](wic_inst *) { current->events.push_back("open"); };
    a.on_close = [](wic_inst *, uint16_t code, const char *reason, uint16_t n) {
      // A null reason is swapped for "" because std::string must not be built from a null pointer.
      // With an empty reason the event keeps its trailing space, as in "close 1000 ", and expected
      // values must have it too.
      current->events.push_back("close " + std::to_string(code) + " " + std::string(reason ? reason : "", n));
    };
    a.on_close_transport = [](wic_inst *) { current->transport_closes++; };
    a.on_handshake_failure = [](wic_inst *, int reason) {
      current->failures.push_back(reason);
      current->events.push_back("failed " + std::to_string(reason));
    };
    a.on_ping = [](wic_inst *) { current->events.push_back("ping"); };
    a.on_pong = [](wic_inst *) { current->events.push_back("pong"); };
    a.rand = [] {
      Engine *e = current;
      // rand_next moves only when a listed value is handed out. Draws made while the list is empty
      // don't count, so a list assigned after open() is still replayed from its first value.
      return e->rand_next < e->rand_values.size() ? e->rand_values[e->rand_next++] : 0u;
    };
    a.on_send = [](wic_inst *, const void *d, size_t n, int type) {
      auto *p = static_cast<const uint8_t *>(d);
      current->sent.push_back({type, Bytes(p, p + n)});
    };
    // Every outgoing frame is built in the same tx storage. That works because on_send copies the
    // bytes out before the next one is built. Its 65536 bytes are also the limit that the "too
    // large" tests run into.
    a.on_buffer = [](wic_inst *, size_t, int, size_t *max) -> void * {
      *max = current->tx.size();
      return current->tx.data();
    };
    a.url = url.c_str();
    a.role = WIC_ROLE_CLIENT;
    return a;
  }

  bool setup() {
    wic_init_args a = args();
    return wic_setup(&inst, &a);
  }

  // Holds the opening request only until open() clears sent; after that, sent[0] is a frame.
  std::string request() const { return sent.empty() ? "" : std::string(sent[0].data.begin(), sent[0].data.end()); }

  std::string key() const {
    std::string r = request();
    size_t at = r.find("Sec-WebSocket-Key: ");
    // 19 is the length of "Sec-WebSocket-Key: ", and 24 is the base64 length of the 16-byte nonce
    // (six groups of four characters).
    return at == std::string::npos ? "" : r.substr(at + 19, 24);
  }

  // The Sec-WebSocket-Accept value that matches the key of the request.
  std::string accept() const {
    // The engine keeps the digest it expects; base64 it as the server would.
    char out[32];
    // The digest depends on the key in the request, so call this after wic_start_client. A 20-byte
    // SHA-1 digest encodes to 28 characters, which leaves room in out for the terminator that the
    // conversion to std::string relies on.
    wic_base64(inst.accept, sizeof(inst.accept), out);
    return out;
  }

  // One byte at a time makes the engine stop and resume at each possible boundary: inside a header
  // line, a length field, a mask key or a character.
  void feed(const Bytes &b, bool one_at_a_time) {
    if (one_at_a_time) {
      for (uint8_t c : b) feed_all(&c, 1);
    } else {
      feed_all(b.data(), b.size());
    }
  }
  // wic_feed may take less than it was offered, so the rest is offered again. A return of 0 would
  // loop forever, hence the assertion. ASSERT_ macros only leave the current function and need it
  // to return void; the caller carries on after a failure.
  void feed_all(const uint8_t *p, size_t n) {
    while (n) {
      size_t took = wic_feed(&inst, p, n);
      ASSERT_GT(took, 0u);
      p += took;
      n -= took;
    }
  }

  // Starts the client and feeds the server's 101 answer.
  void open(bool one_at_a_time = false) {
    ASSERT_TRUE(setup());
    ASSERT_EQ(wic_start_client(&inst), WIC_STATUS_SUCCESS);
    std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           accept() + "\r\n\r\n";
    feed(bytes(response), one_at_a_time);
    ASSERT_EQ(inst.state, WIC_STATE_OPEN);
    events.clear();
    sent.clear();
  }
};
Engine *Engine::current = nullptr;

// Unmasks a frame the client sent: {opcode, payload}.
std::pair<int, Bytes> decode_sent(const Bytes &f) {
  EXPECT_GE(f.size(), 6u);
  EXPECT_TRUE(f[1] & 0x80) << "client frames are masked";
  size_t len = f[1] & 0x7f, o = 2;
  if (len == 126) {
    len = static_cast<size_t>(f[2]) << 8 | f[3];
    o = 4;
  }
  const uint8_t *key = &f[o];
  o += 4;
  Bytes p;
  for (size_t i = 0; i < len; i++) p.push_back(f[o + i] ^ key[i % 4]);
  return {f[0] & 0x0f, p};
}

// Builds an unmasked frame, as a server sends it. b0 carries the FIN bit and the opcode: 0x81 is a
// whole text message, 0x01 its first fragment, 0x00 a middle one, 0x80 the last, 0x89 a ping and
// 0x88 a close. Nothing is checked, so tests can also build frames that break the protocol.
Bytes frame(uint8_t b0, const Bytes &payload) {
  Bytes f{b0};
  // The shortest length form is chosen: 125 is one byte, 256 becomes 126 01 00, and 65536 becomes
  // 127 followed by 00 00 00 00 00 01 00 00.
  if (payload.size() <= 125) {
    f.push_back(static_cast<uint8_t>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(126);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    f.push_back(127);
    // The size is widened to 64 bits first, since shifting a 32-bit size_t by 56 would be
    // undefined.
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(static_cast<uint64_t>(payload.size()) >> s));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The code goes first in network byte order, so 1000 becomes 03 E8, and the reason follows without
// a terminator.
Bytes close_payload(uint16_t code, const std::string &reason) {
  Bytes p(2 + reason.size());
  p[0] = static_cast<uint8_t>(code >> 8);
  p[1] = static_cast<uint8_t>(code);
  std::copy(reason.begin(), reason.end(), p.begin() + 2);
  return p;
}

// The first argument is taken by value, so it can be extended and returned while the caller's
// bytes stay as they were; calls can be nested.
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// ---------------------------------------------------------------- handshake

TEST(WebsocketEngine, AcceptDigestOfTheRfcSampleNonce) {
  Engine e;
  // "the sample nonce" as four values in memory order gives the RFC's key.
  const char nonce[] = "the sample nonce";
  // Copies the 16 characters without the terminator. memcpy keeps the host's byte order, so the
  // nonce bytes come out the same on little- and big-endian machines.
  for (int i = 0; i < 4; i++) {
    uint32_t v;
    std::memcpy(&v, nonce + 4 * i, 4);
    e.rand_values.push_back(v);
  }
  ASSERT_TRUE(e.setup());
  ASSERT_EQ(wic_start_client(&e.inst), WIC_STATUS_SUCCESS);
  EXPECT_EQ(e.key(), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(e.accept(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455, section 1.3
  // The spelling "WebSocket" and the unknown X-Extra header check that the upgrade token is
  // compared without regard to case and that other headers are tolerated.
  e.feed(bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nX-Extra: 1\r\n\r\n"),
         false);
  EXPECT_EQ(e.inst.state, WIC_STATE_OPEN);
  EXPECT_EQ(e.events, std::vector<std::string>{"open"});
}

TEST(WebsocketEngine, OpeningRequestFromTheUrl) {
  // Without a port in the URL, the scheme decides (80 or 443) and the Host line omits it. A
  // fragment is expected to stay in the request target, and an IPv6 host keeps its brackets.
  struct Case {
    const char *url;
    const char *request_line;
    const char *host_line;
    uint16_t port;
  } cases[] = {
      {"ws://example.com:9000/a?b=1", "GET /a?b=1 HTTP/1.1", "Host: example.com:9000", 9000},
      {"ws://example.com", "GET / HTTP/1.1", "Host: example.com", 80},
      {"wss://example.com/x#frag", "GET /x#frag HTTP/1.1", "Host: example.com", 443},
      {"http://198.51.100.2:8080/", "GET / HTTP/1.1", "Host: 198.51.100.2:8080", 8080},
      {"ws://[2001:db8::2]:81/p", "GET /p HTTP/1.1", "Host: [2001:db8::2]:81", 81},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    Engine e(c.url);
    ASSERT_TRUE(e.setup());
    EXPECT_EQ(e.inst.port, c.port);
    ASSERT_EQ(wic_start_client(&e.inst), WIC_STATUS_SUCCESS);
    std::string r = e.request();
    EXPECT_EQ(r.substr(0, r.find("\r\n")), c.request_line);
    // The surrounding line breaks force a whole-line match, so "Host: example.com" would not be
    // satisfied by "Host: example.com:80".
    EXPECT_NE(r.find(std::string("\r\n") + c.host_line + "\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
    EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
    EXPECT_EQ(e.sent[0].type, WIC_BUFFER_HTTP);
    // Starting twice is refused.
    EXPECT_EQ(wic_start_client(&e.inst), WIC_STATUS_WRONG_STATE);
  }
}

TEST(WebsocketEngine, RefusedUrls) {
  // Together with the last check of this test, this pins the host limit: 255 characters are
  // accepted, 256 are refused. The upper-case schemes show that the scheme is matched by exact
  // case.
  std::string long_host = "ws://" + std::string(256, 'h') + "/";
  for (const std::string &url : {std::string("WS://example.com/"), std::string("Wss://example.com/"),
                                 std::string("ftp://example.com/"), std::string("not a url"), long_host}) {
    SCOPED_TRACE(url);
    Engine e(url);
    EXPECT_FALSE(e.setup());
  }
  Engine ok("ws://" + std::string(255, 'h') + "/");
  EXPECT_TRUE(ok.setup());
}

TEST(WebsocketEngine, RequestHeadersInListOrderAndARequestTooLarge) {
  Engine e;
  wic_header a{nullptr, const_cast<char *>("X-A"), const_cast<char *>("1")};
  wic_header b{&a, const_cast<char *>("X-B"), const_cast<char *>("2")};
  // The list is set on the instance before setup(), so the test also requires wic_setup to keep
  // it. The head is b, whose next is a, hence X-B is written first.
  e.inst.headers = &b;  // set A, then B at the front
  ASSERT_TRUE(e.setup());
  ASSERT_EQ(wic_start_client(&e.inst), WIC_STATUS_SUCCESS);
  std::string r = e.request();
  EXPECT_LT(r.find("X-B: 2\r\n"), r.find("X-A: 1\r\n"));

  // Larger than the 65536-byte tx buffer, so the request can't fit whatever else it contains.
  std::string big(70000, 'v');
  Engine f;
  wic_header h{nullptr, const_cast<char *>("X-Big"), big.data()};
  f.inst.headers = &h;
  ASSERT_TRUE(f.setup());
  EXPECT_EQ(wic_start_client(&f.inst), WIC_STATUS_TOO_LARGE);
  // on_send is still called once for the buffer that was obtained, but with no bytes, so no
  // partial request goes out.
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_TRUE(f.sent[0].data.empty());
}

TEST(WebsocketEngine, FailedHandshakes) {
  struct Case {
    std::string response;  // "{accept}" is replaced by the right value
    int reason;
  } cases[] = {
      {"\x16\x03\x01 not http at all\r\n\r\n", WIC_HANDSHAKE_FAILURE_PROTOCOL},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", WIC_HANDSHAKE_FAILURE_UPGRADE},
      {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", WIC_HANDSHAKE_FAILURE_UPGRADE},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: {accept}\r\n\r\n", WIC_HANDSHAKE_FAILURE_UPGRADE},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       WIC_HANDSHAKE_FAILURE_UPGRADE},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       WIC_HANDSHAKE_FAILURE_UPGRADE},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: {wrong}\r\n\r\n",
       WIC_HANDSHAKE_FAILURE_UPGRADE},
  };
  for (const Case &c : cases) {
    for (bool one : {false, true}) {
      SCOPED_TRACE(c.response + (one ? " (bytewise)" : ""));
      Engine e;
      ASSERT_TRUE(e.setup());
      ASSERT_EQ(wic_start_client(&e.inst), WIC_STATUS_SUCCESS);
      std::string r = c.response;
      std::string accept = e.accept();
      std::string wrong = accept;
      // Changes one character to a different base64 letter, so the value keeps its length and form
      // and only the comparison with the expected digest can reject it.
      wrong[3] = wrong[3] == 'A' ? 'B' : 'A';
      if (size_t at = r.find("{accept}"); at != std::string::npos) r.replace(at, 8, accept);
      if (size_t at = r.find("{wrong}"); at != std::string::npos) r.replace(at, 7, wrong);
      e.feed(bytes(r), one);
      // Exactly one failure is expected, even where a body such as "hello" follows the headers.
      EXPECT_EQ(e.failures, std::vector<int>{c.reason});
      EXPECT_EQ(e.transport_closes, 1);
      EXPECT_EQ(e.inst.state, WIC_STATE_CLOSED);
      // Whatever follows is taken and ignored.
      e.feed(bytes("more"), false);
      EXPECT_EQ(e.failures.size(), 1u);
    }
  }
}

TEST(WebsocketEngine, StreamClosedDuringTheHandshakeGivesItsReason) {
  // The close code selects the failure reason: 1005, 1006 and 1015 have their own, and 1000 stands
  // for other codes. As the handshake isn't done, the close is reported as a failure and no close
  // frame is sent.
  for (auto [code, reason] : {std::pair<uint16_t, int>{1005, 0}, {1006, 1}, {1015, 2}, {1000, 3}}) {
    Engine e;
    ASSERT_TRUE(e.setup());
    ASSERT_EQ(wic_start_client(&e.inst), WIC_STATUS_SUCCESS);
    wic_close_with_code(&e.inst, code, nullptr, 0, WIC_BUFFER_CLOSE);
    EXPECT_EQ(e.failures, std::vector<int>{reason});
    EXPECT_EQ(e.sent.size(), 1u) << "nothing but the request went out";
  }
}

// ---------------------------------------------------------------- frames

TEST(WebsocketEngine, FramesGiveTheSameEventsWholeAndByteByByte) {
  Bytes hello = bytes("Hello");
  Bytes b256(256), b65536(65536);
  for (size_t i = 0; i < b256.size(); i++) b256[i] = static_cast<uint8_t>(i);
  // The pattern isn't compared: binary events record only the size, so these cases check lengths
  // and parts.
  for (size_t i = 0; i < b65536.size(); i++) b65536[i] = static_cast<uint8_t>(i * 7);
  // "é" (C3 A9) split between the second and third fragment.
  Bytes frag = cat(cat(frame(0x01, bytes("ab")), frame(0x00, {'c', 0xC3})), frame(0x80, {0xA9, 'd'}));
  struct Case {
    const char *name;
    Bytes input;
    // In the split-character case the expected literal is written as two strings, since a hex
    // escape would swallow the following "d" as another digit.
    std::vector<std::string> events;
  } cases[] = {
      {"unmasked Hello", {0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}, {"text final Hello"}},
      {"masked Hello", {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}, {"text final Hello"}},
      {"fragmented Hello", {0x01, 0x03, 0x48, 0x65, 0x6c, 0x80, 0x02, 0x6c, 0x6f}, {"text part Hel", "text final lo"}},
      {"three fragments, a character split", frag, {"text part ab", "text part c\xC3", "text final \xA9" "d"}},
      {"256 bytes binary, 16-bit length", frame(0x82, b256), {"binary final 256"}},
      {"65536 bytes binary, 64-bit length", frame(0x82, b65536), {"binary part 65535", "binary final 1"}},
      {"empty text", {0x81, 0x00}, {"text final "}},
      {"ping between fragments", cat(cat(frame(0x02, hello), frame(0x89, hello)), frame(0x80, hello)),
       {"binary part 5", "ping", "binary final 5"}},
      {"pong", {0x8a, 0x00}, {"pong"}},
  };
  for (const Case &c : cases) {
    for (bool one : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (one ? " (bytewise)" : ""));
      Engine e;
      e.open(one);
      e.feed(c.input, one);
      EXPECT_EQ(e.events, c.events);
      EXPECT_EQ(e.inst.state, WIC_STATE_OPEN);
    }
  }
}

// The handshake is done by hand because open() would feed the response by itself and clear the
// events. The bytes after the blank line must go on to the frame decoder within the same feed.
TEST(WebsocketEngine, FramesRightAfterTheResponseInTheSameRead) {
  Engine e;
  ASSERT_TRUE(e.setup());
  ASSERT_EQ(wic_start_client(&e.inst), WIC_STATUS_SUCCESS);
  std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         e.accept() + "\r\n\r\n";
  e.feed(cat(bytes(response), {0x81, 0x02, 'h', 'i'}), false);
  EXPECT_EQ(e.events, (std::vector<std::string>{"open", "text final hi"}));
}

TEST(WebsocketEngine, PingIsAnsweredByAMaskedPongWithItsPayload) {
  Engine e;
  e.open();
  // 125 bytes is the longest payload a control frame may have, so the pong has to carry the
  // maximum.
  Bytes payload(125);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i + 1);
  e.rand_values = {0x3d21fa37};
  e.feed(frame(0x89, payload), true);
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(e.sent[0].type, WIC_BUFFER_PONG);
  auto [op, got] = decode_sent(e.sent[0].data);
  EXPECT_EQ(op, 0x0a);
  EXPECT_EQ(got, payload);
  EXPECT_EQ(e.events, std::vector<std::string>{"ping"});
}

TEST(WebsocketEngine, ALongFrameArrivesInPartsOfAtMost65535Bytes) {
  Engine e;
  e.open();
  Bytes text(70000, 'x');
  e.feed(frame(0x81, text), false);
  // 70000 - 65535 = 4465. Only the last part is marked final, although it all came in one frame.
  EXPECT_EQ(e.part_sizes, (std::vector<size_t>{65535, 4465}));
  EXPECT_EQ(e.events[0], "text part 65535");
  EXPECT_EQ(e.events[1], "text final 4465");
}

TEST(WebsocketEngine, CloseCodesAndTheirAnswers) {
  // 1000, 1001 and 1011 are echoed with their reason. Codes 3000 and 4000 are answered with 1000
  // and no reason. Codes that may not appear in a frame get 1002. An empty close is answered as
  // 1000 but tagged WIC_BUFFER_CLOSE instead of the response type.
  struct Case {
    Bytes payload;
    uint16_t answer;
    std::string reason;
    int type;
  } cases[] = {
      {close_payload(4000, "app"), 1000, "", WIC_BUFFER_CLOSE_RESPONSE},
      {close_payload(3000, ""), 1000, "", WIC_BUFFER_CLOSE_RESPONSE},
      {close_payload(1005, ""), 1002, "", WIC_BUFFER_CLOSE_RESPONSE},
      {close_payload(999, ""), 1002, "", WIC_BUFFER_CLOSE_RESPONSE},
      {close_payload(1004, ""), 1002, "", WIC_BUFFER_CLOSE_RESPONSE},
      {close_payload(5000, ""), 1002, "", WIC_BUFFER_CLOSE_RESPONSE},
      {close_payload(1001, "going away"), 1001, "going away", WIC_BUFFER_CLOSE_RESPONSE},
      {close_payload(1000, ""), 1000, "", WIC_BUFFER_CLOSE_RESPONSE},
      {close_payload(1011, "\xC3\xA9"), 1011, "\xC3\xA9", WIC_BUFFER_CLOSE_RESPONSE},
      {cat(close_payload(1001, "x"), {0xC3}), 1002, "", WIC_BUFFER_CLOSE_RESPONSE},  // reason cut mid-character
      {{}, 1000, "", WIC_BUFFER_CLOSE},                                              // empty close
  };
  for (const Case &c : cases) {
    for (bool one : {false, true}) {
      // The trace shows the code received, for example 0F A0 as 4000, or 0 for the empty payload,
      // which has no bytes to index.
      SCOPED_TRACE(std::to_string(c.payload.size() >= 2 ? c.payload[0] << 8 | c.payload[1] : 0) +
                   (one ? " (bytewise)" : ""));
      Engine e;
      e.open(one);
      e.feed(frame(0x88, c.payload), one);
      ASSERT_EQ(e.sent.size(), 1u);
      EXPECT_EQ(e.sent[0].type, c.type);
      auto [op, got] = decode_sent(e.sent[0].data);
      EXPECT_EQ(op, 8);
      EXPECT_EQ(got, close_payload(c.answer, c.reason));
      // on_close reports the code that was answered, not the one received: a close with 4000 "app"
      // gives "close 1000 ".
      EXPECT_EQ(e.events, std::vector<std::string>{"close " + std::to_string(c.answer) + " " + c.reason});
      EXPECT_EQ(e.transport_closes, 1);
      EXPECT_EQ(e.inst.state, WIC_STATE_CLOSED);
    }
  }
}

TEST(WebsocketEngine, ProtocolViolationsCloseWithTheirCodes) {
  std::vector<uint8_t> bad_utf8 = {0xC0, 0x80};  // overlong
  std::vector<uint8_t> surrogate = {0xED, 0xA0, 0x80};
  std::vector<uint8_t> too_high = {0xF4, 0x90, 0x80, 0x80};
  // Broken framing closes with 1002 and text that isn't UTF-8 with 1007. The overlong ping is
  // refused from its header, as none of its 126 payload bytes are supplied. A close reason with
  // the impossible byte FF gives 1007, while one merely cut short gives 1002 in the test above.
  struct Case {
    const char *name;
    Bytes input;
    uint16_t code;
  } cases[] = {
      {"reserved bit", {0xC1, 0x00}, 1002},
      {"unknown opcode", {0x83, 0x00}, 1002},
      {"unknown control opcode", {0x8B, 0x00}, 1002},
      {"fragmented ping", {0x09, 0x00}, 1002},
      {"continuation without a message", {0x80, 0x00}, 1002},
      {"text inside a fragmented message", cat(frame(0x01, bytes("a")), frame(0x81, bytes("b"))), 1002},
      {"close of one byte", {0x88, 0x01, 0x03}, 1002},
      {"ping longer than 125", {0x89, 0x7E, 0x00, 0x7E}, 1002},
      {"overlong UTF-8", frame(0x81, bad_utf8), 1007},
      {"surrogate", frame(0x81, surrogate), 1007},
      {"above U+10FFFF", frame(0x81, too_high), 1007},
      {"unfinished character at the end", frame(0x81, {'a', 0xE2, 0x82}), 1007},
      {"invalid close reason", frame(0x88, cat(close_payload(1000, ""), {0xFF})), 1007},
  };
  for (const Case &c : cases) {
    for (bool one : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (one ? " (bytewise)" : ""));
      Engine e;
      e.open(one);
      e.feed(c.input, one);
      ASSERT_EQ(e.sent.size(), 1u);
      auto [op, got] = decode_sent(e.sent[0].data);
      EXPECT_EQ(op, 8);
      EXPECT_EQ(got, close_payload(c.code, ""));
      EXPECT_EQ(e.inst.state, WIC_STATE_CLOSED);
      ASSERT_FALSE(e.events.empty());
      // Only the last event is compared, because a valid first fragment may already have been
      // delivered, such as "text part a".
      EXPECT_EQ(e.events.back(), "close " + std::to_string(c.code) + " ");
    }
  }
}

TEST(WebsocketEngine, ControlFramesLongerThanTheReceiveBufferClose1009) {
  Engine e;
  e.open();
  e.inst.stream.max = 16;  // the handshake needed more
  // 17 bytes is a legal ping but one more than the reduced buffer holds, so the size of the buffer
  // alone causes the close.
  e.feed(frame(0x89, Bytes(17, 'p')), false);
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(decode_sent(e.sent[0].data).second, close_payload(1009, ""));
}

// ---------------------------------------------------------------- sending

TEST(WebsocketEngine, SendEncodesMaskedFrames) {
  Engine e;
  e.open();
  e.rand_values = {0x3d21fa37};  // key bytes 37 fa 21 3d in memory order
  ASSERT_EQ(wic_send(&e.inst, WIC_ENCODING_UTF8, "Hello", 5), WIC_STATUS_SUCCESS);
  ASSERT_EQ(e.sent.size(), 1u);
  // Each byte is XORed with the key in turn: 48^37=7F, 65^FA=9F, 6C^21=4D, 6C^3D=51, and the fifth
  // starts the key again with 6F^37=58. The second byte, 0x85, is the mask bit plus length 5.
  EXPECT_EQ(e.sent[0].data, (Bytes{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  EXPECT_EQ(e.sent[0].type, WIC_BUFFER_USER);

  Bytes big(256, 0xAB);
  ASSERT_EQ(wic_send(&e.inst, WIC_ENCODING_BINARY, big.data(), 256), WIC_STATUS_SUCCESS);
  // This reference points into sent, so it must not be used after the next wic_send, which may
  // move the elements.
  const Bytes &f = e.sent[1].data;
  // 0xFE is the mask bit plus 126, which announces a 16-bit length; 01 00 is 256.
  EXPECT_EQ((Bytes{f[0], f[1], f[2], f[3]}), (Bytes{0x82, 0xFE, 0x01, 0x00}));
  EXPECT_EQ(decode_sent(f).second, big);

  // A frame of this size has 2 + 2 + 4 = 8 bytes of header, so 65528 bytes fill the 65536-byte tx
  // buffer exactly and 65529 no longer fit.
  Bytes max(65528, 1), over(65529, 1);
  EXPECT_EQ(wic_send(&e.inst, WIC_ENCODING_BINARY, max.data(), static_cast<uint16_t>(max.size())), WIC_STATUS_SUCCESS);
  EXPECT_EQ(wic_send(&e.inst, WIC_ENCODING_BINARY, over.data(), static_cast<uint16_t>(over.size())),
            WIC_STATUS_TOO_LARGE);
  // Text must be complete UTF-8 in a call to wic_send: C3 starts a two-byte character that never
  // ends here.
  EXPECT_EQ(wic_send(&e.inst, WIC_ENCODING_UTF8, "\xC3", 1), WIC_STATUS_BAD_INPUT);
}

TEST(WebsocketEngine, SendBeforeOpenAndAfterClose) {
  Engine e;
  ASSERT_TRUE(e.setup());
  EXPECT_EQ(wic_send(&e.inst, WIC_ENCODING_UTF8, "x", 1), WIC_STATUS_NOT_OPEN);
  // open() runs setup() again on the same instance, so this also needs wic_setup to accept one
  // that was set up but not started.
  e.open();
  wic_close_with_code(&e.inst, 1000, nullptr, 0, WIC_BUFFER_CLOSE);
  EXPECT_EQ(decode_sent(e.sent[0].data).second, close_payload(1000, ""));
  EXPECT_EQ(wic_send(&e.inst, WIC_ENCODING_UTF8, "x", 1), WIC_STATUS_NOT_OPEN);
  // A transport failure closes without a frame.
  Engine f;
  f.open();
  // 1006 is reserved for a lost connection and may not be sent in a frame, so the event is the
  // only trace.
  wic_close_with_code(&f.inst, 1006, nullptr, 0, WIC_BUFFER_CLOSE);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.events, std::vector<std::string>{"close 1006 "});
}

TEST(WebsocketEngine, Utf8AsRfc3629HasIt) {
  // Many cases sit on either side of a limit: C2 80 is the first two-byte character and C1 BF is
  // overlong, E0 A0 80 is valid and E0 9F BF is not, and F4 8F BF BF is U+10FFFF while F4 90 80 80
  // lies just above.
  struct Case {
    Bytes b;
    bool ok;
  } cases[] = {
      {{0x7F}, true},        {{0xC2, 0x80}, true},       {{0xDF, 0xBF}, true},       {{0xE0, 0xA0, 0x80}, true},
      {{0xEF, 0xBF, 0xBF}, true}, {{0xF0, 0x90, 0x80, 0x80}, true}, {{0xF4, 0x8F, 0xBF, 0xBF}, true},
      {{0x80}, false},       {{0xC1, 0xBF}, false},      {{0xE0, 0x9F, 0xBF}, false}, {{0xED, 0xA0, 0x80}, false},
      {{0xF0, 0x8F, 0xBF, 0xBF}, false}, {{0xF4, 0x90, 0x80, 0x80}, false}, {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0xFF}, false},
  };
  for (const Case &c : cases) {
    uint32_t st = 0;
    bool ok = true;
    // The && stops stepping after the first rejected byte, so a state left by a failure is never
    // fed again.
    for (uint8_t b : c.b) ok = ok && wic_utf8_step(&st, b);
    // Both conditions are needed: a sequence whose bytes are each accepted may still end in the
    // middle of a character.
    EXPECT_EQ(ok && wic_utf8_complete(st), c.ok) << std::hex << int(c.b[0]);
  }
}
