// WebSocket protocol engine (RFC 6455), client role: writes the opening
// request, checks the server's response, decodes frames and encodes frames.
// It does no input or output: bytes come in through wic_feed and leave through
// the owner's on_send; it never allocates and has no lock of its own.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>

namespace tovrin::ws {

enum wic_state : int {
  WIC_STATE_INIT = 0,
  WIC_STATE_HANDSHAKE = 1,
  WIC_STATE_READY = 2,
  WIC_STATE_OPEN = 3,
  WIC_STATE_CLOSED = 4,
};

enum wic_role : int { WIC_ROLE_CLIENT = 0, WIC_ROLE_SERVER = 1 };

enum wic_schema : int { WIC_SCHEMA_HTTP = 0, WIC_SCHEMA_HTTPS = 1, WIC_SCHEMA_WS = 2, WIC_SCHEMA_WSS = 3 };

enum wic_encoding : int { WIC_ENCODING_UTF8 = 0, WIC_ENCODING_BINARY = 1 };

// What a buffer lent by on_buffer, and handed to on_send, carries.
enum wic_buffer : int {
  WIC_BUFFER_HTTP = 0,
  WIC_BUFFER_USER = 1,
  WIC_BUFFER_PONG = 3,
  WIC_BUFFER_CLOSE = 4,
  WIC_BUFFER_CLOSE_RESPONSE = 5,
};

enum wic_status : int {
  WIC_STATUS_SUCCESS = 0,
  WIC_STATUS_NOT_OPEN = 1,
  WIC_STATUS_TOO_LARGE = 2,
  WIC_STATUS_BUFFER_NOT_READY = 3,
  WIC_STATUS_WRONG_STATE = 4,
  WIC_STATUS_BAD_INPUT = 5,
};

// Why an opening handshake failed.
enum wic_handshake_failure : int {
  WIC_HANDSHAKE_FAILURE_ABNORMAL_1 = 0,    // stream closed with 1005
  WIC_HANDSHAKE_FAILURE_ABNORMAL_2 = 1,    // stream closed with 1006
  WIC_HANDSHAKE_FAILURE_TLS = 2,           // stream closed with 1015
  WIC_HANDSHAKE_FAILURE_IRRELEVANT = 3,    // any other close code
  WIC_HANDSHAKE_FAILURE_PROTOCOL = 4,      // not HTTP
  WIC_HANDSHAKE_FAILURE_UPGRADE = 5,       // did not upgrade
};

// Close codes the engine uses on its own account.
enum : uint16_t {
  WIC_CLOSE_NORMAL = 1000,
  WIC_CLOSE_PROTOCOL_ERROR = 1002,
  WIC_CLOSE_NO_STATUS = 1005,
  WIC_CLOSE_ABNORMAL = 1006,
  WIC_CLOSE_INVALID_DATA = 1007,
  WIC_CLOSE_TOO_LARGE = 1009,
  WIC_CLOSE_TLS = 1015,
};

// The largest part handed to on_message: its size travels in 16 bits.
constexpr size_t WIC_MAX_PART = 65535;

struct wic_inst;

using wic_on_message_fn = bool (*)(wic_inst *, int encoding, bool final, const uint8_t *data, uint16_t size);
using wic_on_open_fn = void (*)(wic_inst *);
using wic_on_close_fn = void (*)(wic_inst *, uint16_t code, const char *reason, uint16_t size);
using wic_on_close_transport_fn = void (*)(wic_inst *);
using wic_on_handshake_failure_fn = void (*)(wic_inst *, int reason);
using wic_on_ping_fn = void (*)(wic_inst *);
using wic_on_pong_fn = void (*)(wic_inst *);
using wic_rand_fn = uint32_t (*)();
using wic_on_send_fn = void (*)(wic_inst *, const void *data, size_t size, int type);
using wic_on_buffer_fn = void *(*)(wic_inst *, size_t min_size, int type, size_t *max_size);

// A request header the owner adds; the list lives with the owner's object.
struct wic_header {
  wic_header *next;
  char *key;
  char *value;
};

struct wic_init_args {
  void *rx;
  size_t rx_max;
  wic_on_message_fn on_message;
  wic_on_open_fn on_open;
  wic_on_close_fn on_close;
  wic_on_close_transport_fn on_close_transport;
  wic_on_handshake_failure_fn on_handshake_failure;
  wic_on_ping_fn on_ping;
  wic_on_pong_fn on_pong;
  wic_rand_fn rand;
  wic_on_send_fn on_send;
  wic_on_buffer_fn on_buffer;
  void *app;
  const char *url;
  int role;
};

struct wic_inst {
  int role;
  int state;

  // The frame being received.
  struct {
    bool fin;
    uint8_t rsv;  // the three reserved bits, in place
    uint8_t opcode;
    int frag;     // fragmented message in progress: 0 none, 1 text, 2 binary
    uint8_t mask[4];
    uint64_t size;  // payload bytes still to read
    uint64_t pos;   // payload bytes read so far (mask index)
    bool masked;
    int step;
    uint32_t utf8;       // validation state of this frame
    uint32_t utf8_frag;  // saved between the fragments of a text message
  } rx;

  struct {
    uint8_t *buf;
    size_t max;
    size_t pos;
    bool overflow;
  } stream;

  wic_on_message_fn on_message;
  wic_on_open_fn on_open;
  wic_on_close_fn on_close;
  wic_on_close_transport_fn on_close_transport;
  wic_on_handshake_failure_fn on_handshake_failure;
  wic_on_ping_fn on_ping;
  wic_on_pong_fn on_pong;
  wic_rand_fn rand;
  wic_on_send_fn on_send;
  wic_on_buffer_fn on_buffer;
  void *app;
  const char *url;
  int schema;
  uint16_t port;

  wic_header *headers;  // request headers, sent in list order

  http_parser http;
  int header_state;  // 0 none, 1 in a name, 2 in a value
  bool stop;         // on_message asked to stop the current feed
  bool handshake_check_failed;

  struct {
    int frag;
    uint32_t utf8;
  } tx;

  size_t header_cursor;
  uint8_t accept[20];
  char hostname[256];
};

bool wic_setup(wic_inst *self, const wic_init_args *args);
int wic_start_client(wic_inst *self);
size_t wic_feed(wic_inst *self, const void *data, size_t size);
int wic_send(wic_inst *self, int encoding, const void *data, uint16_t size);
void wic_close_with_code(wic_inst *self, uint16_t code, const char *reason, uint16_t size, int type);
const char *wic_find_header(wic_inst *self, const char *name);

// Walks the stored response headers: the first pair when *cursor is 0, then
// the next ones; false at the end (also at a name whose value was cut off).
bool wic_next_header(const wic_inst *self, size_t *cursor, const char **name, const char **value);

struct wic_frame {
  bool fin;
  uint8_t rsv;
  uint8_t opcode;
  bool masked;
  uint8_t mask[4];
  const uint8_t *payload;
  uint16_t size;
  bool has_code;  // a close frame's code goes before the payload
  uint16_t code;
};

// Encodes one frame into a buffer from on_buffer and hands it to on_send.
int wic_write_frame(wic_inst *self, const wic_frame *frame, int type);

// Helpers shared with the tests.
size_t wic_base64(const uint8_t *in, size_t n, char *out);  // writes a NUL too
bool wic_utf8_step(uint32_t *state, uint8_t byte);
inline bool wic_utf8_complete(uint32_t state) { return state == 0; }

}  // namespace tovrin::ws
