// libFuzzer target: the WebSocket engine as a server's bytes reach it. The
// first byte chooses where the input starts: bit 0 clear, at the handshake
// response; set, at the frames after an accepted response. Every input is fed
// twice, whole and a byte at a time, and both runs must report the same.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ws/wic.h"

using namespace tovrin::ws;

namespace {

struct Run {
  static Run *current;
  wic_inst inst{};
  std::vector<uint8_t> rx = std::vector<uint8_t>(4096);  // small: parts and overflow come sooner
  std::vector<uint8_t> tx = std::vector<uint8_t>(65536);
  std::string log;

  Run() { current = this; }
  ~Run() { current = nullptr; }

  void note(const std::string &s) { log += s + "\n"; }

  bool setup() {
    wic_init_args a{};
    a.rx = rx.data();
    a.rx_max = rx.size();
    a.on_message = [](wic_inst *, int enc, bool fin, const uint8_t *d, uint16_t n) {
      current->note("msg " + std::to_string(enc) + " " + std::to_string(fin) + " " +
                    std::string(reinterpret_cast<const char *>(d), n));
      return true;
    };
    a.on_open = [](wic_inst *i) {
      size_t cursor = 0;
      const char *n, *v;
      while (wic_next_header(i, &cursor, &n, &v)) current->note(std::string("header ") + n + ": " + v);
      current->note("open");
    };
    a.on_close = [](wic_inst *, uint16_t code, const char *r, uint16_t n) {
      current->note("close " + std::to_string(code) + " " + std::string(r ? r : "", r ? n : 0));
    };
    a.on_close_transport = [](wic_inst *) { current->note("transport closed"); };
    a.on_handshake_failure = [](wic_inst *, int reason) { current->note("failed " + std::to_string(reason)); };
    a.on_ping = [](wic_inst *) { current->note("ping"); };
    a.on_pong = [](wic_inst *) { current->note("pong"); };
    a.rand = [] { return 0x5a5a5a5au; };
    a.on_send = [](wic_inst *, const void *d, size_t n, int type) {
      current->note("sent " + std::to_string(type) + " " + std::string(static_cast<const char *>(d), n));
    };
    a.on_buffer = [](wic_inst *, size_t, int, size_t *max) -> void * {
      *max = current->tx.size();
      return current->tx.data();
    };
    a.url = "ws://fuzz.example:8080/path?q=1";
    a.role = WIC_ROLE_CLIENT;
    return wic_setup(&inst, &a) && wic_start_client(&inst) == WIC_STATUS_SUCCESS;
  }

  void feed(const uint8_t *p, size_t n, bool bytewise) {
    size_t step = bytewise ? 1 : n;
    while (n) {
      size_t chunk = n < step ? n : step;
      size_t took = wic_feed(&inst, p, chunk);
      if (took == 0 || took > chunk) __builtin_trap();
      p += took;
      n -= took;
    }
  }
};
Run *Run::current = nullptr;

std::string run(const uint8_t *data, size_t size, bool bytewise) {
  Run r;
  if (!r.setup()) __builtin_trap();
  if (data[0] & 1) {
    char accept[32];
    wic_base64(r.inst.accept, sizeof(r.inst.accept), accept);
    std::string response = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
    r.feed(reinterpret_cast<const uint8_t *>(response.data()), response.size(), false);
    if (r.inst.state != WIC_STATE_OPEN) __builtin_trap();
  }
  r.feed(data + 1, size - 1, bytewise);
  // Sending and closing work in whatever state the input left.
  wic_send(&r.inst, WIC_ENCODING_UTF8, "ok", 2);
  wic_close_with_code(&r.inst, WIC_CLOSE_NORMAL, nullptr, 0, WIC_BUFFER_CLOSE);
  return r.log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (run(data, size, false) != run(data, size, true)) __builtin_trap();
  return 0;
}
