// DNS message wire format: reading names, questions and records of received
// messages, and writing queries and responses with name compression.
#include "dns.h"

#include <cstdio>
#include <cstring>

namespace {

// DNS fields are big-endian: bytes 0x01 0x02 give 258. Nothing is checked here, so callers first
// make sure that two bytes are there.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }

// Appends to a message buffer; the first write that does not fit fails and
// marks the message failed.
class Writer {
 public:
  Writer(uint8_t *buf, size_t capacity) : buf_(buf), cap_(capacity) {}
  bool u8(uint8_t v) {
    if (len_ + 1 > cap_) return fail();
    buf_[len_++] = v;
    return true;
  }
  bool u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)) && u8(static_cast<uint8_t>(v)); }
  bool u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)) && u16(static_cast<uint16_t>(v)); }
  bool bytes(const void *p, size_t n) {
    if (len_ + n > cap_) return fail();
    std::memcpy(buf_ + len_, p, n);
    len_ += n;
    return true;
  }
  // A name as labels; a tail written before in this message becomes a pointer.
  bool name(const char *text) {
    const char *p = text;
    // Stops at the end of the text or at a lone dot, so "" and "." both write just the zero byte
    // of the root name.
    while (*p && !(p[0] == '.' && p[1] == 0)) {
      for (int i = 0; i < seen_count_; i++) {
        // A pointer ends the name, so no zero byte follows it. For a suffix written at offset 12
        // the two bytes are 0xC0 0x0C. The text must match exactly, so a different case or a
        // missing trailing dot writes the labels again.
        if (std::strcmp(seen_[i].suffix, p) == 0) return u16(static_cast<uint16_t>(0xC000 | seen_[i].offset));
      }
      // Must come before the label is written, while the length still is the offset of its length
      // byte. With "a.local" at offset 12, "a.local" is kept as 12 and "local" as 14.
      remember(p);
      const char *dot = std::strchr(p, '.');
      size_t n = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
      // A label length has only six bits; the top two mark a pointer.
      if (n == 0 || n > 63) return fail();
      if (!u8(static_cast<uint8_t>(n)) || !bytes(p, n)) return false;
      p += n;
      if (*p == '.') p++;
    }
    return u8(0);
  }
  size_t length() const { return len_; }
  bool ok() const { return ok_; }
  // Unchecked: meant for patching bytes that are already written.
  uint8_t *at(size_t offset) { return buf_ + offset; }

 private:
  struct Seen {
    char suffix[256];
    uint16_t offset;
  };
  void remember(const char *suffix) {
    if (len_ > 0x3FFF) return;  // beyond what a 14-bit pointer reaches
    Seen &s = seen_[seen_next_];
    std::snprintf(s.suffix, sizeof(s.suffix), "%s", suffix);
    s.offset = static_cast<uint16_t>(len_);
    seen_next_ = (seen_next_ + 1) % 16;  // the 16 latest positions, oldest overwritten first
    if (seen_count_ < 16) seen_count_++;
  }
  bool fail() {
    // Nothing sets this back to true. Callers can therefore chain writes and test ok() once at the
    // end, even if a shorter write after the failed one still fitted.
    ok_ = false;
    return false;
  }
  // Borrowed from the caller, who keeps it alive while the writer is used.
  uint8_t *buf_;
  size_t cap_;
  size_t len_ = 0;
  bool ok_ = true;
  // Left uninitialized; only the first seen_count_ entries are read.
  Seen seen_[16];
  int seen_count_ = 0;
  int seen_next_ = 0;
};

bool write_record(Writer &b, const dns_out_record_t &r, uint16_t rclass, uint32_t ttl) {
  if (!b.name(r.name) || !b.u16(r.type) || !b.u16(rclass) || !b.u32(ttl)) return false;
  // The data length is unknown until the target name has been compressed, so a zero holds its
  // place and is overwritten below. An AAAA record ends with 0x00 0x10 there.
  size_t length_at = b.length();
  if (!b.u16(0)) return false;
  size_t start = b.length();
  switch (r.type) {
    case DNS_TYPE_A:
      b.bytes(r.address, 4);
      break;
    case DNS_TYPE_AAAA:
      b.bytes(r.address, 16);
      break;
    case DNS_TYPE_PTR:
      b.name(r.target);
      break;
    case DNS_TYPE_SRV:
      b.u16(0) && b.u16(0) && b.u16(r.port) && b.name(r.target);
      break;
    default:
      // This leaves ok() true, so callers have to test the returned value as well.
      return false;
  }
  if (!b.ok()) return false;
  size_t rdlength = b.length() - start;
  b.at(length_at)[0] = static_cast<uint8_t>(rdlength >> 8);
  b.at(length_at)[1] = static_cast<uint8_t>(rdlength);
  return true;
}

// A name inside a record's data, skip bytes into it; empty when malformed.
bool data_name(const dns_record_t &r, size_t skip, char *out, size_t size) {
  size_t offset = r.data_offset + skip;
  // The end of the record's data is passed as the message size. Labels cannot run into the next
  // record, while a pointer can still reach names earlier in the message.
  if (skip > r.length || !dns_read_name(r.message, r.data_offset + r.length, &offset, out, size)) {
    out[0] = 0;
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- reading

bool dns_read_header(const uint8_t *msg, size_t size, dns_header_t *out) {
  if (size < DNS_HEADER) return false;
  out->id = get16(msg);
  out->flags = get16(msg + 2);
  out->questions = get16(msg + 4);
  out->answers = get16(msg + 6);
  out->authorities = get16(msg + 8);
  out->additionals = get16(msg + 10);
  return true;
}

// Walks the labels with a local position and stores it in *offset only on success, so a failed
// read leaves the caller's offset as it was. The text in out may then be partial.
bool dns_read_name(const uint8_t *msg, size_t size, size_t *offset, char *out, size_t out_size) {
  size_t pos = *offset;
  size_t end_after = 0;  // where the name ends in the message, once a pointer was taken
  bool jumped = false;
  int jumps = 0, labels = 0;
  size_t written = 0;
  if (out_size) out[0] = 0;
  for (;;) {
    if (pos >= size) return false;
    uint8_t len = msg[pos];
    if (len >= 0xC0) {
      // Pointers may lead forward or back to themselves; the jump limit is what ends such a loop.
      if (pos + 1 >= size || ++jumps > 16) return false;
      size_t target = static_cast<size_t>(len & 0x3F) << 8 | msg[pos + 1];
      // Only the first pointer decides where the name ends for the caller: two bytes after that
      // pointer's start, wherever the labels it leads to lie.
      if (!jumped) end_after = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (len >= 0x40) return false;  // reserved label types
    if (len == 0) {
      pos++;
      break;
    }
    if (++labels > 64 || pos + 1 + len > size) return false;
    for (size_t i = 0; i < len + 1u; i++) {
      char c = i < len ? static_cast<char>(msg[pos + 1 + i]) : '.';
      // Text that does not fit is dropped, but the walk goes on, so *offset still ends up right
      // for a cut name.
      if (written + 1 < out_size) out[written++] = c;
    }
    pos += 1 + len;
  }
  if (out_size) out[written < out_size ? written : out_size - 1] = 0;
  *offset = jumped ? end_after : pos;
  return true;
}

bool dns_skip_name(const uint8_t *msg, size_t size, size_t *offset) {
  // Room for the terminator only: the name is checked and passed over, and its text is dropped.
  char ignored[1];
  return dns_read_name(msg, size, offset, ignored, sizeof(ignored));
}

bool dns_read_question(const uint8_t *msg, size_t size, size_t *offset, char *name, size_t name_size, uint16_t *type,
                       uint16_t *qclass) {
  size_t pos = *offset;
  // Type and class take the four bytes after the name. The outputs other than name are set only
  // once both checks pass.
  if (!dns_read_name(msg, size, &pos, name, name_size) || pos + 4 > size) return false;
  *type = get16(msg + pos);
  *qclass = get16(msg + pos + 2);
  *offset = pos + 4;
  return true;
}

// Records are handed to fn as they are read, so fn may already have run for earlier records when
// the result is false. The record lives only for the call, and its pointers lead into msg.
bool dns_parse_records(const uint8_t *msg, size_t size,
                       void (*fn)(void *ctx, const char *section, const dns_record_t &record), void *ctx) {
  dns_header_t h;
  if (!dns_read_header(msg, size, &h)) return false;
  size_t pos = DNS_HEADER;
  for (int i = 0; i < h.questions; i++) {
    if (!dns_skip_name(msg, size, &pos) || pos + 4 > size) return false;
    pos += 4;
  }
  static const char *const sections[3] = {"answer", "authority", "additional"};
  const uint16_t counts[3] = {h.answers, h.authorities, h.additionals};
  for (int s = 0; s < 3; s++) {
    for (int i = 0; i < counts[s]; i++) {
      dns_record_t r{};
      // Ten fixed bytes follow the name: type 2, class 2, time to live 4 and data length 2.
      if (!dns_read_name(msg, size, &pos, r.name, sizeof(r.name)) || pos + 10 > size) return false;
      r.type = get16(msg + pos);
      r.rclass = get16(msg + pos + 2);
      r.ttl = get32(msg + pos + 4);
      r.length = get16(msg + pos + 8);
      pos += 10;
      if (r.length > size - pos) return false;  // data must end inside the message
      r.data = msg + pos;
      r.data_offset = pos;
      r.message = msg;
      r.message_size = size;
      fn(ctx, sections[s], r);
      // Moves by the stated length, whatever fn made of the data, so records of unknown types are
      // passed over.
      pos += r.length;
    }
  }
  return true;
}

bool dns_read_ptr(const dns_record_t &record, char *out, size_t out_size) {
  return data_name(record, 0, out, out_size);
}

bool dns_read_srv(const dns_record_t &record, dns_srv_t *out) {
  if (record.length < 6) return false;
  out->priority = get16(record.data);
  out->weight = get16(record.data + 2);
  out->port = get16(record.data + 4);
  // The result is ignored on purpose: a malformed target leaves empty text, and the three numbers
  // still count.
  data_name(record, 6, out->target, sizeof(out->target));
  return true;
}

bool dns_next_txt(const dns_record_t &record, size_t *pos, const char **text, size_t *length) {
  if (*pos >= record.length) return false;
  size_t n = record.data[*pos];
  // The check above keeps this subtraction from wrapping. With 5 bytes of data and *pos 0, a
  // string of 4 just fits and *pos becomes 5, which ends the next call. The text returned has no
  // terminator.
  if (n > record.length - *pos - 1) return false;
  *text = reinterpret_cast<const char *>(record.data + *pos + 1);
  *length = n;
  *pos += 1 + n;
  return true;
}

// ---------------------------------------------------------------- writing

int dns_build_query(uint8_t *buf, size_t capacity, const char *name, uint16_t type, uint16_t qclass) {
  if (std::strlen(name) + 17 > 65536) return -1;  // header, name and question fields in one datagram
  Writer b(buf, capacity);
  // The chain stops at the first write that fails, and ok() reports it. A query for "local." takes
  // 12 + 7 + 4 = 23 bytes.
  b.u16(0) && b.u16(0) && b.u16(1) && b.u16(0) && b.u16(0) && b.u16(0) && b.name(name) && b.u16(type) && b.u16(qclass);
  return b.ok() ? static_cast<int>(b.length()) : -1;
}

int dns_build_response(uint8_t *buf, size_t capacity, uint16_t id, const dns_out_question_t *question,
                       const dns_out_record_t &answer, const dns_out_record_t *additional, int additional_count,
                       uint16_t rclass, uint32_t ttl) {
  Writer b(buf, capacity);
  b.u16(id) && b.u16(DNS_FLAGS_AUTHORITATIVE_RESPONSE) && b.u16(question ? 1 : 0) && b.u16(1) && b.u16(0) &&
      b.u16(static_cast<uint16_t>(additional_count));
  // Written before the records, so an answer with the same name text shrinks to a two-byte pointer
  // to offset 12.
  if (question) b.name(question->name) && b.u16(question->type) && b.u16(question->qclass);
  if (!b.ok() || !write_record(b, answer, rclass, ttl)) return -1;
  // The same writer serves each record, so these names can point at suffixes from the question and
  // the answer.
  for (int i = 0; i < additional_count; i++)
    if (!write_record(b, additional[i], rclass, ttl)) return -1;
  return static_cast<int>(b.length());
}
