// WebSocket protocol engine, client role (RFC 6455). The response of the
// opening handshake and the URL go through http-parser; frames are decoded by
// a byte-driven step counter, so input may arrive split anywhere.
#include "ws/wic.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "log.h"

namespace tovrin::ws {

namespace {

// Speaks the client side of the WebSocket protocol without touching a socket: the owner feeds
// received bytes in, and results leave through callbacks. An instance goes from set-up through the
// handshake to a ready state, in which the response headers can be read, then to open and finally
// closed. Received bytes pass through the HTTP parser until the upgrade is accepted, and after
// that through a frame decoder whose position is kept in the instance. Header text and frame
// payload share one receive stream, so the headers are lost with the first frame. Outgoing data is
// built in a buffer borrowed from the owner. The engine takes no lock, so calls on one instance
// must not overlap.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// These are the opcodes as they stand on the wire, so the values are fixed by RFC 6455.
enum : uint8_t {
  OP_CONTINUE = 0,
  OP_TEXT = 1,
  OP_BINARY = 2,
  OP_CLOSE = 8,
  OP_PING = 9,
  OP_PONG = 10,
};

// The kind of a message whose last frame is still to come; control frames may arrive in between
// and leave it unchanged.
enum { FRAG_NONE = 0, FRAG_TEXT = 1, FRAG_BINARY = 2 };

// ---- receive stream

void stream_clear(wic_inst *self) {
  self->stream.pos = 0;
  self->stream.overflow = false;
}

// Bytes beyond the buffer are dropped, so a response with too many headers ends in a cut entry,
// which wic_next_header does not return.
void stream_put(wic_inst *self, uint8_t byte) {
  if (self->stream.pos < self->stream.max)
    self->stream.buf[self->stream.pos++] = byte;
  else
    self->stream.overflow = true;
}

void stream_write(wic_inst *self, const char *data, size_t n) {
  for (size_t i = 0; i < n; i++) stream_put(self, static_cast<uint8_t>(data[i]));
}

// ---- bounded text writer for the opening request

struct Writer {
  char *buf;
  size_t max;
  size_t pos;
  bool overflow;
  void put(const char *s, size_t n) {
    // pos never passes max, so the subtraction cannot wrap. After one text that does not fit,
    // later ones are ignored too, and wic_start_client needs to test overflow just once, at the
    // end.
    if (overflow || max - pos < n) {
      overflow = true;
      return;
    }
    std::memcpy(buf + pos, s, n);
    pos += n;
  }
  void put(const char *s) { put(s, std::strlen(s)); }
};

bool parse_url(const char *url, http_parser_url *u) {
  http_parser_url_init(u);
  return http_parser_parse_url(url, std::strlen(url), 0, u) == 0;
}

bool url_has(const http_parser_url *u, int field) { return (u->field_set & (1u << field)) != 0; }

void put_field(Writer *w, const char *url, const http_parser_url *u, int field) {
  w->put(url + u->field_data[field].off, u->field_data[field].len);
}

// An empty text is valid; one that ends inside a character is not.
bool text_is_utf8(const uint8_t *data, size_t n) {
  uint32_t st = 0;
  for (size_t i = 0; i < n; i++)
    if (!wic_utf8_step(&st, data[i])) return false;
  return wic_utf8_complete(st);
}

// ---- opening handshake response

int on_header_field(http_parser *p, const char *at, size_t n) {
  auto *self = static_cast<wic_inst *>(p->data);
  // The parser may hand over a name or value in several pieces, so the NUL is written only on the
  // change from value to name. header_state is 1 in a name and 2 in a value. "Upgrade: websocket"
  // ends up as Upgrade, NUL, websocket, NUL.
  if (self->header_state == 2) stream_put(self, 0);
  self->header_state = 1;
  stream_write(self, at, n);
  return 0;
}

int on_header_value(http_parser *p, const char *at, size_t n) {
  auto *self = static_cast<wic_inst *>(p->data);
  if (self->header_state == 1) stream_put(self, 0);
  self->header_state = 2;
  stream_write(self, at, n);
  return 0;
}

bool response_upgrades(wic_inst *self) {
  if (self->http.status_code != 101) {
    TLOG(DEBUG, "unexpected status code");
    return false;
  }
  if (!self->http.upgrade) {
    TLOG(DEBUG, "connection has not been upgraded");
    return false;
  }
  const char *upgrade = wic_find_header(self, "upgrade");
  if (!upgrade) {
    TLOG(DEBUG, "expecting an upgrade field");
    return false;
  }
  if (strcasecmp(upgrade, "websocket") != 0) {
    TLOG(DEBUG, "unexpected upgrade field value");
    return false;
  }
  // Proves that the server has read this request: its value has to be the encoded digest that
  // wic_start_client computed from the key.
  const char *accept = wic_find_header(self, "Sec-WebSocket-Accept");
  if (!accept) {
    TLOG(DEBUG, "expecting Sec-WebSocket-Accept field");
    return false;
  }
  // The 20 bytes of a SHA-1 digest give 28 characters and a NUL.
  char expected[32];
  wic_base64(self->accept, sizeof(self->accept), expected);
  if (std::strcmp(accept, expected) != 0) {
    TLOG(DEBUG, "unexpected Sec-WebSocket-Accept field value");
    return false;
  }
  return true;
}

int on_message_complete(http_parser *p) {
  auto *self = static_cast<wic_inst *>(p->data);
  // Ends the last value, which no following name will do, before the checks read the headers.
  if (self->header_state == 2) stream_put(self, 0);
  self->header_state = 0;
  // Set before the checks, because wic_find_header works only in this state.
  self->state = WIC_STATE_READY;
  if (response_upgrades(self)) return 0;
  self->handshake_check_failed = true;
  // Makes the parser stop with an error, which leads feed_handshake to its failure branch.
  return 1;
}

const http_parser_settings kResponseSettings = [] {
  http_parser_settings s;
  http_parser_settings_init(&s);
  s.on_header_field = on_header_field;
  s.on_header_value = on_header_value;
  s.on_message_complete = on_message_complete;
  return s;
}();

size_t feed_handshake(wic_inst *self, const uint8_t *data, size_t size) {
  self->handshake_check_failed = false;
  size_t n = http_parser_execute(&self->http, &kResponseSettings, reinterpret_cast<const char *>(data), size);
  enum http_errno err = HTTP_PARSER_ERRNO(&self->http);
  if (err != HPE_OK) {
    TLOG(ERROR, "http parser reports error: (%u %s) %s", static_cast<unsigned>(err), http_errno_name(err),
         http_errno_description(err));
    bool upgrade = self->handshake_check_failed || err == HPE_CB_message_complete;
    // Closed before the callbacks run, so that a close from inside them does nothing and the
    // failure is reported once.
    self->state = WIC_STATE_CLOSED;
    self->on_close_transport(self);
    if (self->on_handshake_failure)
      self->on_handshake_failure(self, upgrade ? WIC_HANDSHAKE_FAILURE_UPGRADE : WIC_HANDSHAKE_FAILURE_PROTOCOL);
    return size;
  }
  // The response is not complete yet, and the parser has kept what it needs from these bytes.
  if (self->state != WIC_STATE_READY) return size;
  // The response headers can be read only during this call; from the first frame on the stream
  // holds payload.
  if (self->on_open) self->on_open(self);
  // The owner may have sent from its open callback, which also opens.
  if (self->state == WIC_STATE_READY) self->state = WIC_STATE_OPEN;
  // On an upgrade the parser stops behind the headers, so n can be less than size; wic_feed passes
  // the rest to the frame decoder.
  return n;
}

// ---- frames

void protocol_close(wic_inst *self, uint16_t code) { wic_close_with_code(self, code, nullptr, 0, WIC_BUFFER_CLOSE); }

// The kind of the current frame, a continuation counting as its message's.
uint8_t frame_kind(const wic_inst *self) {
  // A continuation carries no kind of its own. first_byte has refused it when no message was open,
  // so frag names one here.
  if (self->rx.opcode != OP_CONTINUE) return self->rx.opcode;
  return self->rx.frag == FRAG_TEXT ? OP_TEXT : OP_BINARY;
}

// on_message takes a 16-bit size, so a part is bounded by WIC_MAX_PART as well as by the buffer.
size_t part_limit(const wic_inst *self) {
  return self->stream.max < WIC_MAX_PART ? self->stream.max : WIC_MAX_PART;
}

// Empties the stream after the call, so the data is valid only inside the callback. A false result
// ends the current feed, which then reports fewer bytes as used.
bool deliver(wic_inst *self, int encoding, bool final) {
  bool go_on = self->on_message(self, encoding, final, self->stream.buf, static_cast<uint16_t>(self->stream.pos));
  self->stream.pos = 0;
  if (!go_on) self->stop = true;
  return go_on;
}

// The payload has at least 2 bytes here, because second_byte deals with lengths 0 and 1. The bytes
// 0x03 0xE8 give code 1000, and up to 123 bytes of reason follow. Codes 1000 to 1003 and 1007 to
// 1011 are echoed, 3000 to 4999 are answered with the normal code, and others, such as 1005, count
// as a protocol error.
void answer_close(wic_inst *self) {
  const uint8_t *b = self->stream.buf;
  uint16_t code = static_cast<uint16_t>(b[0] << 8 | b[1]);
  const char *reason = reinterpret_cast<const char *>(b + 2);
  uint16_t reason_size = static_cast<uint16_t>(self->stream.pos - 2);
  if ((code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011)) {
    // Wrong bytes were refused while the payload came in; what can remain is a reason that ends
    // inside a character.
    if (!wic_utf8_complete(self->rx.utf8))
      wic_close_with_code(self, WIC_CLOSE_PROTOCOL_ERROR, nullptr, 0, WIC_BUFFER_CLOSE_RESPONSE);
    else
      wic_close_with_code(self, code, reason, reason_size, WIC_BUFFER_CLOSE_RESPONSE);
  } else if (code >= 3000 && code <= 4999) {
    wic_close_with_code(self, WIC_CLOSE_NORMAL, nullptr, 0, WIC_BUFFER_CLOSE_RESPONSE);
  } else {
    wic_close_with_code(self, WIC_CLOSE_PROTOCOL_ERROR, nullptr, 0, WIC_BUFFER_CLOSE_RESPONSE);
  }
}

void frame_end(wic_inst *self) {
  // Reset before the callbacks, so that the next byte starts a new frame whatever happens below.
  self->rx.step = 0;
  switch (frame_kind(self)) {
    case OP_TEXT:
      if (self->rx.fin) {
        if (!wic_utf8_complete(self->rx.utf8)) {
          protocol_close(self, WIC_CLOSE_INVALID_DATA);
          return;
        }
        self->rx.frag = FRAG_NONE;
        deliver(self, WIC_ENCODING_UTF8, true);
      } else {
        // A character may be split between frames: with E2 82 at the end of one and AC at the
        // start of the next, the state saved here lets the check go on. It needs its own field,
        // since a ping in between resets rx.utf8.
        self->rx.utf8_frag = self->rx.utf8;
        self->rx.frag = FRAG_TEXT;
        deliver(self, WIC_ENCODING_UTF8, false);
      }
      break;
    case OP_BINARY:
      // Updated before the delivery, as the frame is complete whatever the callback answers.
      self->rx.frag = self->rx.fin ? FRAG_NONE : FRAG_BINARY;
      deliver(self, WIC_ENCODING_BINARY, self->rx.fin);
      break;
    case OP_CLOSE:
      answer_close(self);
      break;
    case OP_PING: {
      wic_frame pong{};
      pong.fin = true;
      pong.opcode = OP_PONG;
      pong.masked = true;
      uint32_t key = self->rand();
      std::memcpy(pong.mask, &key, 4);
      // The pong returns the ping's payload. wic_write_frame masks it while copying, so the
      // receive stream stays unchanged.
      pong.payload = self->stream.buf;
      pong.size = static_cast<uint16_t>(self->stream.pos);
      if (wic_write_frame(self, &pong, WIC_BUFFER_PONG) == WIC_STATUS_BUFFER_NOT_READY) {
        self->stop = true;
        return;
      }
      if (self->on_ping) self->on_ping(self);
      break;
    }
    case OP_PONG:
      if (self->on_pong) self->on_pong(self);
      break;
    default:
      break;
  }
}

// The length is known: the key comes next, or the payload.
void after_length(wic_inst *self) {
  uint8_t op = self->rx.opcode;
  bool control = op == OP_CLOSE || op == OP_PING || op == OP_PONG;
  // Control frames are handled whole and never in parts, so they have to fit the stream.
  if (control && self->rx.size > self->stream.max) {
    protocol_close(self, WIC_CLOSE_TOO_LARGE);
    return;
  }
  // Step 12 reads the masking key first, even for an empty payload. Without a key an empty frame
  // must end right here: at step 16 with nothing due, payload would take no byte and the loop in
  // feed_frames would not end.
  if (self->rx.masked)
    self->rx.step = 12;
  else if (self->rx.size == 0)
    frame_end(self);
  else
    self->rx.step = 16;
}

// Splits the byte into the final flag, three reserved bits and the opcode: 0x81 is a text message
// in a single frame, 0x01 the start of one in several. Errors close the connection, and
// feed_frames then drops the remaining input.
void first_byte(wic_inst *self, uint8_t b) {
  stream_clear(self);
  self->rx.utf8 = 0;
  self->rx.pos = 0;
  self->rx.size = 0;
  self->rx.fin = (b & 0x80) != 0;
  self->rx.rsv = b & 0x70;
  self->rx.opcode = b & 0x0f;
  // The request offers no extension, so no meaning has been agreed for these bits.
  if (self->rx.rsv) {
    protocol_close(self, WIC_CLOSE_PROTOCOL_ERROR);
    return;
  }
  switch (self->rx.opcode) {
    case OP_CONTINUE:
      // A continuation needs an open message, and the case below refuses a new message while one
      // is open; together they keep frag true to the stream.
      if (self->rx.frag == FRAG_NONE) {
        protocol_close(self, WIC_CLOSE_PROTOCOL_ERROR);
        return;
      }
      if (self->rx.frag == FRAG_TEXT) self->rx.utf8 = self->rx.utf8_frag;
      break;
    case OP_TEXT:
    case OP_BINARY:
      if (self->rx.frag != FRAG_NONE) {
        protocol_close(self, WIC_CLOSE_PROTOCOL_ERROR);
        return;
      }
      break;
    case OP_CLOSE:
    case OP_PING:
    case OP_PONG:
      // Control frames must not be split, so one without the final flag is an error.
      if (!self->rx.fin) {
        protocol_close(self, WIC_CLOSE_PROTOCOL_ERROR);
        return;
      }
      break;
    default:
      protocol_close(self, WIC_CLOSE_PROTOCOL_ERROR);
      return;
  }
  self->rx.step = 1;
}

// Lengths up to 125 stand in the byte itself, 126 announces two more bytes and 127 eight more.
// With 126, the bytes 0x01 0x00 make 256. rx.size was cleared by first_byte, so the later steps
// can shift the bytes in.
void second_byte(wic_inst *self, uint8_t b) {
  self->rx.masked = (b & 0x80) != 0;
  uint8_t len = b & 0x7f;
  uint8_t op = self->rx.opcode;
  if (op == OP_CLOSE) {
    if (len == 1 || len > 125) {
      protocol_close(self, WIC_CLOSE_PROTOCOL_ERROR);
      return;
    }
    // A close without a code is answered at once, so answer_close can rely on finding two bytes.
    if (len == 0) {
      wic_close_with_code(self, WIC_CLOSE_NORMAL, nullptr, 0, WIC_BUFFER_CLOSE);
      return;
    }
  }
  if ((op == OP_PING || op == OP_PONG) && len > 125) {
    protocol_close(self, WIC_CLOSE_PROTOCOL_ERROR);
    return;
  }
  if (len == 126) {
    self->rx.step = 2;
  } else if (len == 127) {
    self->rx.step = 4;
  } else {
    self->rx.size = len;
    after_length(self);
  }
}

// Takes payload bytes from data; gives how many.
size_t payload(wic_inst *self, const uint8_t *data, size_t n) {
  uint8_t kind = frame_kind(self);
  bool data_frame = kind == OP_TEXT || kind == OP_BINARY;
  size_t limit = data_frame ? part_limit(self) : self->stream.max;
  size_t used = 0;
  // A callback may stop the feed or close the connection in mid-frame, so both are tested for each
  // byte.
  while (used < n && self->rx.size > 0 && self->state == WIC_STATE_OPEN && !self->stop) {
    uint8_t b = data[used++];
    // pos counts from the start of the frame, not of this call, so the key stays in step when a
    // payload arrives split or goes out in parts.
    if (self->rx.masked) b ^= self->rx.mask[self->rx.pos % 4];
    uint64_t index = self->rx.pos++;
    self->rx.size--;
    // The first two bytes of a close payload are its code and not text.
    if (kind == OP_TEXT || (kind == OP_CLOSE && index >= 2)) {
      if (!wic_utf8_step(&self->rx.utf8, b)) {
        protocol_close(self, WIC_CLOSE_INVALID_DATA);
        return used;
      }
    }
    if (self->stream.pos >= limit) self->stream.pos = 0;  // only control frames get here
    self->stream.buf[self->stream.pos++] = b;
    // Tested before the limit below, so a frame that exactly fills the stream goes out once, with
    // its own final flag, and no empty part follows.
    if (self->rx.size == 0) {
      frame_end(self);
      return used;
    }
    // A full stream in the middle of a message frame goes out as a part.
    if (data_frame && self->stream.pos == limit)
      deliver(self, kind == OP_TEXT ? WIC_ENCODING_UTF8 : WIC_ENCODING_BINARY, false);
  }
  return used;
}

size_t feed_frames(wic_inst *self, const uint8_t *data, size_t size) {
  size_t used = 0;
  // A stop holds only for the call in which it was raised; feeding the rest goes on from the saved
  // step.
  self->stop = false;
  while (used < size && !self->stop && self->state == WIC_STATE_OPEN) {
    // Step 0 is the first byte, 1 the second, 2 and 3 the short length, 4 to 11 the long length,
    // 12 to 15 the masking key and 16 the payload. The step is kept in the instance, so a frame
    // may be cut between any two bytes.
    int step = self->rx.step;
    if (step == 16) {
      used += payload(self, data + used, size - used);
      continue;
    }
    uint8_t b = data[used++];
    if (step == 0) {
      first_byte(self, b);
    } else if (step == 1) {
      second_byte(self, b);
    } else if (step <= 3) {
      self->rx.size = self->rx.size << 8 | b;
      if (step == 3)
        after_length(self);
      else
        self->rx.step++;
    } else if (step <= 11) {
      self->rx.size = self->rx.size << 8 | b;
      if (step == 11)
        after_length(self);
      else
        self->rx.step++;
    } else {
      self->rx.mask[step - 12] = b;
      if (step < 15)
        self->rx.step++;
      else if (self->rx.size == 0)
        frame_end(self);
      else
        self->rx.step = 16;
    }
  }
  // After a close the rest counts as used, so the caller does not offer it again.
  return self->state == WIC_STATE_OPEN ? used : size;
}

// Stands in when the owner gives no callback, since deliver calls on_message without testing it.
bool default_on_message(wic_inst *, int, bool, const uint8_t *, uint16_t) { return true; }

}  // namespace

// ---------------------------------------------------------------- helpers

size_t wic_base64(const uint8_t *in, size_t n, char *out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < n) v |= in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  out[o] = 0;
  return o;
}

// UTF-8 as RFC 3629 has it. The state is 0 between characters, else the
// count of continuation bytes still due (bits 16..) and the range the next
// one must fall in (low byte bits 8..15, high byte bits 0..7): the ranges
// after E0, ED, F0 and F4 keep out overlong forms, surrogates and code points
// above U+10FFFF.
bool wic_utf8_step(uint32_t *state, uint8_t b) {
  auto make = [](uint32_t need, uint32_t lo, uint32_t hi) { return need << 16 | lo << 8 | hi; };
  uint32_t st = *state;
  if (st == 0) {
    if (b < 0x80) return true;
    // C0, C1 and F5 upwards match no branch, as they cannot start a valid character, and neither
    // can a continuation byte.
    if (b >= 0xC2 && b <= 0xDF)
      st = make(1, 0x80, 0xBF);
    else if (b == 0xE0)
      st = make(2, 0xA0, 0xBF);
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
      st = make(2, 0x80, 0xBF);
    else if (b == 0xED)
      st = make(2, 0x80, 0x9F);
    else if (b == 0xF0)
      st = make(3, 0x90, 0xBF);
    else if (b >= 0xF1 && b <= 0xF3)
      st = make(3, 0x80, 0xBF);
    else if (b == 0xF4)
      st = make(3, 0x80, 0x8F);
    else
      return false;
    *state = st;
    return true;
  }
  // For E2 82 AC, the first byte sets two due in the range 80 to BF, 82 leaves one, and AC brings
  // the state back to 0. After ED the range ends at 9F, so A0 is refused.
  uint32_t need = st >> 16, lo = (st >> 8) & 0xff, hi = st & 0xff;
  if (b < lo || b > hi) return false;
  *state = need > 1 ? make(need - 1, 0x80, 0xBF) : 0;
  return true;
}

bool wic_next_header(const wic_inst *self, size_t *cursor, const char **name, const char **value) {
  const char *buf = reinterpret_cast<const char *>(self->stream.buf);
  size_t end = self->stream.pos;
  // The cursor is an offset into the stream, 0 for the first call, and moves only on success. The
  // returned strings point into the stream and are not copies.
  size_t pos = *cursor;
  if (pos >= end) return false;
  size_t n = strnlen(buf + pos, end - pos);
  if (pos + n >= end) return false;  // a name cut off, without its NUL
  size_t vpos = pos + n + 1;
  if (vpos >= end) return false;  // a name with no value after it
  size_t vn = strnlen(buf + vpos, end - vpos);
  if (vpos + vn >= end) return false;
  *name = buf + pos;
  *value = buf + vpos;
  *cursor = vpos + vn + 1;
  return true;
}

// ---------------------------------------------------------------- engine

bool wic_setup(wic_inst *self, const wic_init_args *args) {
  // All checks come before the first write to the instance, so a refused set-up leaves it as it
  // was.
  if (!args->on_send) {
    TLOG(ERROR, "on_send interface is mandatory");
    return false;
  }
  if (!args->on_buffer) {
    TLOG(ERROR, "on_buffer interface is mandatory");
    return false;
  }
  if (args->role == WIC_ROLE_CLIENT && !args->url) {
    TLOG(ERROR, "URL is required for client role");
    return false;
  }
  if (args->role != WIC_ROLE_CLIENT) {
    TLOG(ERROR, "only supporting client roles");
    return false;
  }
  http_parser_url u;
  if (!parse_url(args->url, &u) || !url_has(&u, UF_SCHEMA) || !url_has(&u, UF_HOST)) {
    TLOG(ERROR, "invalid URL");
    return false;
  }
  static const char *const kSchemas[] = {"http", "https", "ws", "wss"};
  // The parser gives offsets into the URL, not a terminated string, so length and bytes are
  // compared. The index found becomes the schema, so the table's order has to match the WIC_SCHEMA
  // constants.
  const char *schema = args->url + u.field_data[UF_SCHEMA].off;
  size_t schema_len = u.field_data[UF_SCHEMA].len;
  int found = -1;
  for (int i = 0; i < 4; i++)
    if (std::strlen(kSchemas[i]) == schema_len && std::memcmp(kSchemas[i], schema, schema_len) == 0) found = i;
  if (found < 0) {
    TLOG(ERROR, "unrecognised URL schema");
    return false;
  }
  size_t host_len = u.field_data[UF_HOST].len;
  if (host_len > sizeof(self->hostname) - 1) {
    TLOG(ERROR, "hostname is too long for buffer");
    return false;
  }
  wic_header *headers = self->headers;  // the owner's list outlives set-up
  std::memset(static_cast<void *>(self), 0, sizeof(*self));
  self->headers = headers;
  std::memcpy(self->hostname, args->url + u.field_data[UF_HOST].off, host_len);
  self->hostname[host_len] = 0;
  self->schema = found;
  if (url_has(&u, UF_PORT))
    self->port = u.port;
  else
    self->port = (found == WIC_SCHEMA_HTTPS || found == WIC_SCHEMA_WSS) ? 443 : 80;
  self->role = args->role;
  self->stream.buf = static_cast<uint8_t *>(args->rx);
  self->stream.max = args->rx_max;
  self->on_message = args->on_message ? args->on_message : default_on_message;
  self->on_open = args->on_open;
  self->on_close = args->on_close;
  self->on_close_transport = args->on_close_transport;
  self->on_handshake_failure = args->on_handshake_failure;
  self->on_ping = args->on_ping;
  self->on_pong = args->on_pong;
  self->rand = args->rand;
  self->on_send = args->on_send;
  self->on_buffer = args->on_buffer;
  self->app = args->app;
  // Only the pointer is kept: the text has to last until wic_start_client has parsed it again.
  self->url = args->url;
  self->state = WIC_STATE_INIT;
  http_parser_init(&self->http, HTTP_RESPONSE);
  // The way back from the parser's callbacks to the instance.
  self->http.data = self;
  return true;
}

// Builds the whole request in one borrowed buffer and leaves the state unchanged on failure, so
// nothing has been sent then.
int wic_start_client(wic_inst *self) {
  if (self->state != WIC_STATE_INIT) {
    TLOG(ERROR, "client wic_inst.state must be WIC_STATE_INIT to start");
    return WIC_STATUS_WRONG_STATE;
  }
  http_parser_url u;
  if (!parse_url(self->url, &u)) {
    TLOG(ERROR, "URL is invalid");
    return WIC_STATUS_BAD_INPUT;
  }
  size_t max = 0;
  char *buf = static_cast<char *>(self->on_buffer(self, 0, WIC_BUFFER_HTTP, &max));
  if (!buf) {
    TLOG(ERROR, "no buffer available");
    return WIC_STATUS_BUFFER_NOT_READY;
  }
  Writer w{buf, max, 0, false};
  w.put("GET ");
  if (url_has(&u, UF_PATH)) {
    put_field(&w, self->url, &u, UF_PATH);
    if (url_has(&u, UF_QUERY)) {
      w.put("?");
      put_field(&w, self->url, &u, UF_QUERY);
    }
    if (url_has(&u, UF_FRAGMENT)) {
      w.put("#");
      put_field(&w, self->url, &u, UF_FRAGMENT);
    }
  } else {
    w.put("/");
  }
  w.put(" HTTP/1.1\r\n");
  w.put("Host: ");
  // An IPv6 literal keeps its brackets in the Host field (RFC 7230).
  bool v6 = std::strchr(self->hostname, ':') != nullptr;
  if (v6) w.put("[");
  w.put(self->hostname);
  if (v6) w.put("]");
  // The port is repeated only if the URL names it; the default that wic_setup filled in is left
  // out.
  if (url_has(&u, UF_PORT)) {
    w.put(":");
    put_field(&w, self->url, &u, UF_PORT);
  }
  w.put("\r\n");
  w.put("Upgrade: websocket\r\n");
  w.put("Connection: upgrade\r\n");
  w.put("Sec-WebSocket-Version: 13\r\n");
  w.put("User-Agent: tovrin\r\n");

  // 16 random bytes from four calls become a key of 24 characters.
  uint8_t nonce[16];
  for (int i = 0; i < 4; i++) {
    uint32_t r = self->rand();
    std::memcpy(nonce + 4 * i, &r, 4);
  }
  char key[32];
  wic_base64(nonce, sizeof(nonce), key);
  w.put("Sec-WebSocket-Key: ");
  w.put(key);
  w.put("\r\n");
  for (const wic_header *h = self->headers; h; h = h->next) {
    w.put(h->key);
    w.put(": ");
    w.put(h->value);
    w.put("\r\n");
  }
  w.put("\r\n");

  char keyed[64];
  // 24 characters of key and 36 of the constant make 60, which fits with the NUL. The digest is
  // what the server has to send back, and response_upgrades compares it.
  int n = std::snprintf(keyed, sizeof(keyed), "%s%s", key, kGuid);
  unsigned int digest_len = 0;
  EVP_Digest(keyed, static_cast<size_t>(n), self->accept, &digest_len, EVP_sha1(), nullptr);

  if (w.overflow) {
    // Size 0 gives the borrowed buffer back without sending anything.
    self->on_send(self, buf, 0, WIC_BUFFER_HTTP);
    TLOG(ERROR, "handshake too large for buffer");
    return WIC_STATUS_TOO_LARGE;
  }
  // State and stream are prepared before the request leaves, so the answer finds them ready
  // however soon it is fed.
  self->state = WIC_STATE_HANDSHAKE;
  self->header_state = 0;
  stream_clear(self);
  self->on_send(self, buf, w.pos, WIC_BUFFER_HTTP);
  return WIC_STATUS_SUCCESS;
}

size_t wic_feed(wic_inst *self, const void *data, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  if (size == 0) return 0;
  switch (self->state) {
    case WIC_STATE_HANDSHAKE: {
      size_t used = feed_handshake(self, bytes, size);
      // Still in the handshake, or closed by it or by a callback: no frame can follow in this
      // data.
      if (self->state != WIC_STATE_OPEN) return size;
      return used + feed_frames(self, bytes + used, size - used);
    }
    case WIC_STATE_OPEN:
      return feed_frames(self, bytes, size);
    default:
      // Before the start and after the close, input is taken and ignored.
      return size;
  }
}

// Sends each message as one frame that is final and masked, as a client's frames must be. Text is
// checked before a buffer is taken, so a refused one has no effect.
int wic_send(wic_inst *self, int encoding, const void *data, uint16_t size) {
  // Lets the owner send from within on_open, where the engine is ready but feed_handshake has not
  // opened it yet.
  if (self->state == WIC_STATE_READY && self->role == WIC_ROLE_CLIENT) self->state = WIC_STATE_OPEN;
  if (self->state != WIC_STATE_OPEN) {
    TLOG(ERROR, "websocket is not open");
    return WIC_STATUS_NOT_OPEN;
  }
  const auto *bytes = static_cast<const uint8_t *>(data);
  if (encoding == WIC_ENCODING_UTF8 && !text_is_utf8(bytes, size)) {
    TLOG(ERROR, "payload is not UTF8");
    return WIC_STATUS_BAD_INPUT;
  }
  wic_frame f{};
  f.fin = true;
  f.opcode = encoding == WIC_ENCODING_UTF8 ? OP_TEXT : OP_BINARY;
  f.masked = true;
  uint32_t key = self->rand();
  std::memcpy(f.mask, &key, 4);
  f.payload = bytes;
  f.size = size;
  return wic_write_frame(self, &f, WIC_BUFFER_USER);
}

// What happens depends on how far the connection got: before the request it is only marked closed,
// during the handshake a failure is reported, and later a close frame goes out and on_close
// follows. Each path sets the closed state first, so calls from inside the callbacks, and repeated
// calls, do nothing.
void wic_close_with_code(wic_inst *self, uint16_t code, const char *reason, uint16_t size, int type) {
  switch (self->state) {
    case WIC_STATE_INIT:
      self->state = WIC_STATE_CLOSED;
      return;
    case WIC_STATE_HANDSHAKE: {
      self->state = WIC_STATE_CLOSED;
      self->on_close_transport(self);
      int why = code == WIC_CLOSE_NO_STATUS  ? WIC_HANDSHAKE_FAILURE_ABNORMAL_1
                : code == WIC_CLOSE_ABNORMAL ? WIC_HANDSHAKE_FAILURE_ABNORMAL_2
                : code == WIC_CLOSE_TLS      ? WIC_HANDSHAKE_FAILURE_TLS
                                             : WIC_HANDSHAKE_FAILURE_IRRELEVANT;
      if (self->on_handshake_failure) self->on_handshake_failure(self, why);
      return;
    }
    case WIC_STATE_READY:
    case WIC_STATE_OPEN: {
      self->state = WIC_STATE_CLOSED;
      if (!reason) size = 0;
      if (size && !text_is_utf8(reinterpret_cast<const uint8_t *>(reason), size)) {
        TLOG(ERROR, "reason string must be UTF8 (discarding)");
        reason = nullptr;
        size = 0;
      }
      // These three codes describe an end seen locally and must not appear in a frame, so only
      // on_close learns of them.
      if (code != WIC_CLOSE_NO_STATUS && code != WIC_CLOSE_ABNORMAL && code != WIC_CLOSE_TLS) {
        wic_frame f{};
        f.fin = true;
        f.opcode = OP_CLOSE;
        f.masked = true;
        uint32_t key = self->rand();
        std::memcpy(f.mask, &key, 4);
        f.payload = reinterpret_cast<const uint8_t *>(reason);
        f.size = size;
        f.has_code = true;
        f.code = code;
        wic_write_frame(self, &f, type);
      }
      // Has to follow the close frame, which still needs the transport.
      self->on_close_transport(self);
      if (self->on_close) self->on_close(self, code, reason, size);
      return;
    }
    default:
      return;
  }
}

const char *wic_find_header(wic_inst *self, const char *name) {
  // Before this state the header list is incomplete, and later frames overwrite it.
  if (self->state != WIC_STATE_READY) {
    TLOG(DEBUG, "headers not available in this state");
    return nullptr;
  }
  size_t cursor = 0;
  const char *n = nullptr, *v = nullptr;
  while (wic_next_header(self, &cursor, &n, &v))
    if (strcasecmp(n, name) == 0) return v;
  return nullptr;
}

// Lays out header, key, code and payload in a buffer from the owner and sends it in one piece. A
// masked text of 300 bytes takes 2 + 2 + 4 + 300 = 308 bytes and starts with 0x81 0xFE 0x01 0x2C.
int wic_write_frame(wic_inst *self, const wic_frame *frame, int type) {
  size_t payload_size = frame->size + (frame->has_code ? 2u : 0u);
  size_t total = payload_size + 2 + (payload_size > 125 ? 2 : 0) + (frame->masked ? 4 : 0);
  size_t max = 0;
  auto *buf = static_cast<uint8_t *>(self->on_buffer(self, total, type, &max));
  if (!buf) {
    TLOG(ERROR, "no buffer available");
    return WIC_STATUS_BUFFER_NOT_READY;
  }
  // The eight-byte length form is not written, so a payload, including a close code, ends at 65535
  // bytes.
  if (max < total || payload_size > 0xffff) {
    TLOG(ERROR, "message too large for buffer");
    return WIC_STATUS_TOO_LARGE;
  }
  size_t o = 0;
  buf[o++] = static_cast<uint8_t>((frame->fin ? 0x80 : 0) | (frame->rsv & 0x70) | (frame->opcode & 0x0f));
  uint8_t mask_bit = frame->masked ? 0x80 : 0;
  if (payload_size > 125) {
    buf[o++] = mask_bit | 126;
    buf[o++] = static_cast<uint8_t>(payload_size >> 8);
    buf[o++] = static_cast<uint8_t>(payload_size);
  } else {
    buf[o++] = static_cast<uint8_t>(mask_bit | payload_size);
  }
  if (frame->masked) {
    std::memcpy(buf + o, frame->mask, 4);
    o += 4;
  }
  size_t index = 0;
  // index runs on from the code into the payload, because the key covers both as one sequence.
  auto put = [&](uint8_t b) { buf[o++] = frame->masked ? b ^ frame->mask[index++ % 4] : b; };
  if (frame->has_code) {
    put(static_cast<uint8_t>(frame->code >> 8));
    put(static_cast<uint8_t>(frame->code));
  }
  for (size_t i = 0; i < frame->size; i++) put(frame->payload[i]);
  self->on_send(self, buf, o, type);
  return WIC_STATUS_SUCCESS;
}

}  // namespace tovrin::ws
