// STUN codec: RFC 5389/8489 messages with the ICE attributes of RFC 8445 and
// the network-information attribute 0xC057 that browsers send.
#include "stun.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include "crc32.h"
#include "log.h"

namespace {

// Converts STUN messages between wire bytes and tovrin_stun_message_t. stun_write puts down the
// header, then appends attributes through stun_write_attribute, leaving the integrity MAC and the
// fingerprint to the end because each covers the bytes before it. stun_read checks the header and
// hands each attribute to stun_read_attribute, which verifies the fingerprint but only notes that
// an integrity attribute is present. A caller that needs the MAC verified must call
// stun_check_integrity afterwards with the key. Both checksums expect the header's length field to
// count up to the end of their own attribute. The keyed HMAC context is held per thread, so
// hashing takes no lock.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t get64(const uint8_t *p) { return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4); }
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
void put64(uint8_t *p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}

// Rounds up to a multiple of 4, the alignment of STUN attributes: 5 becomes 8, and 8 stays 8.
size_t padded(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// HMAC-SHA1 set up once: HMAC() fetches the algorithm and the digest by name
// on every call, which costs several times the MAC of a STUN message. The
// process-wide template is made once; each thread keys its own copy of it.
const EVP_MAC_CTX *hmac_sha1_template() {
  // A function-local static is initialised once even when threads race here. A failure is
  // remembered too: the null result stays for the life of the process.
  static EVP_MAC_CTX *const made = [] {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return static_cast<EVP_MAC_CTX *>(nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA1";
    // A size of 0 makes OpenSSL take the length of the digest name from its terminator.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // Initialised with an empty key: only an initialised context can be copied.
    static const unsigned char no_key[1] = {0};
    if (ctx && EVP_MAC_init(ctx, no_key, 0, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  return made;
}

// A thread's keyed copy of the template. The ICE agent checks every request
// with the same password, so the copy stays keyed with the last key and only
// a new key is set up again (key setup hashes two blocks).
struct ThreadHmac {
  EVP_MAC_CTX *ctx = nullptr;
  // The key that ctx was last set up with, zero-terminated; meaningful only while keyed is true.
  char key[STUN_MAX_PASSWORD + 1] = {0};
  bool keyed = false;
  // Runs at thread exit. The key is a password, so it is wiped with a call the compiler may not
  // drop as a dead store.
  ~ThreadHmac() {
    OPENSSL_cleanse(key, sizeof(key));
    EVP_MAC_CTX_free(ctx);
  }
};

// False when the crypto library fails; out is then unusable.
bool hmac_sha1(const char *key, const uint8_t *data, size_t length, uint8_t out[20]) {
  thread_local ThreadHmac local;
  // The first call on a thread makes its copy. If that fails, ctx stays null and the next call
  // tries again.
  if (!local.ctx) {
    const EVP_MAC_CTX *tmpl = hmac_sha1_template();
    local.ctx = tmpl ? EVP_MAC_CTX_dup(tmpl) : nullptr;
    if (!local.ctx) {
      TLOG(ERROR, "HMAC-SHA1 is not available");
      return false;
    }
  }
  size_t key_length = std::strlen(key);
  bool same_key = local.keyed && key_length <= STUN_MAX_PASSWORD && std::strcmp(local.key, key) == 0;
  // A null key restarts the MAC with the key already in the context; null params keep the SHA1
  // digest chosen in the template.
  int init = same_key ? EVP_MAC_init(local.ctx, nullptr, 0, nullptr)
                      : EVP_MAC_init(local.ctx, reinterpret_cast<const unsigned char *>(key), key_length, nullptr);
  // A key too long to remember is set up on every call.
  local.keyed = init == 1 && key_length <= STUN_MAX_PASSWORD;
  // The terminator is copied as well, so strcmp can compare on the next call. It fits, since keyed
  // is true only for keys of at most STUN_MAX_PASSWORD characters.
  if (local.keyed && !same_key) std::memcpy(local.key, key, key_length + 1);
  size_t out_len = 0;
  return init == 1 && EVP_MAC_update(local.ctx, data, length) == 1 &&
         EVP_MAC_final(local.ctx, out, &out_len, 20) == 1 && out_len == 20;
}

// FINGERPRINT over the message up to its attribute, with the header's length
// field read as header_length (the message itself is left untouched).
uint32_t fingerprint_of(const uint8_t *message, size_t length, uint16_t header_length) {
  // The type bytes come from the message and the length bytes from the argument, so a received
  // const message can be checked without patching it. The length must be at least 4, or length - 4
  // below would wrap; stun_write and stun_read work with at least STUN_HEADER.
  uint8_t head[4] = {message[0], message[1], static_cast<uint8_t>(header_length >> 8),
                     static_cast<uint8_t>(header_length)};
  uint32_t state = tovrin_crc32_update(0xFFFFFFFFu, head, 4);
  state = tovrin_crc32_update(state, message + 4, length - 4);
  return state ^ 0xFFFFFFFFu ^ STUN_FINGERPRINT_XOR;
}

}  // namespace

// Hands back the previous length so that a caller can restore it, as stun_check_integrity does.
uint16_t stun_update_header_length(uint8_t *message, uint16_t length) {
  uint16_t old = get16(message + 2);
  put16(message + 2, length);
  return old;
}

// Returns the bytes written including padding, or -1 without touching the buffer when they do not
// fit. The length field holds the unpadded size: a 5-byte value is stored with length 5, followed
// by three zero bytes, and 12 is returned.
int stun_write_attribute(uint8_t *pos, size_t left, uint16_t type, const void *value, size_t length) {
  if (left < 4 + length) return -1;
  TLOG(TRACE, "Writing STUN attribute type %X, length=%zu", type, length);
  size_t total = 4 + padded(length);
  if (left < total) return -1;
  put16(pos, type);
  put16(pos + 2, static_cast<uint16_t>(length));
  // Flag attributes such as USE-CANDIDATE pass a null value with length 0, which must not reach
  // memcpy.
  if (length) std::memcpy(pos + 4, value, length);
  std::memset(pos + 4 + length, 0, total - 4 - length);
  return static_cast<int>(total);
}

// The buffer must hold STUN_MAX_MESSAGE bytes, since space is checked against that constant and
// not a passed size. Returns the message length, or -1 with the buffer partly written. Numeric
// fields that are zero count as absent and produce no attribute.
int stun_write(uint8_t *buffer, const tovrin_stun_message_t *msg) {
  TLOG(TRACE, "Writing STUN message, class=%X, method=%X", msg->msg_class, msg->msg_method);
  std::memset(buffer, 0, STUN_HEADER);
  // Class and method occupy different bits of the type field, so OR joins them: success 0x100 with
  // binding 0x001 gives 0x0101.
  put16(buffer, static_cast<uint16_t>(msg->msg_class | msg->msg_method));
  put32(buffer + 4, STUN_MAGIC);
  std::memcpy(buffer + 8, msg->transaction_id, 12);
  size_t pos = STUN_HEADER;
  // Appends at pos and moves pos past the padded attribute; on failure pos stays where it was.
  auto add = [&](uint16_t type, const void *value, size_t length) {
    int n = stun_write_attribute(buffer + pos, STUN_MAX_MESSAGE - pos, type, value, length);
    if (n < 0) {
      TLOG(ERROR, "Not enough space in buffer for STUN message, size=%zu", STUN_MAX_MESSAGE);
      return false;
    }
    pos += static_cast<size_t>(n);
    return true;
  };

  if (msg->error_code) {
    // The code is split into hundreds and remainder: 487 is stored as 4 and 87.
    uint8_t v[4] = {0, 0, static_cast<uint8_t>((msg->error_code / 100) & 0x07),
                    static_cast<uint8_t>(msg->error_code % 100)};
    if (!add(STUN_ATTR_ERROR_CODE, v, 4)) return -1;
  }
  if (msg->mapped.family != TOVRIN_AF_NONE) {
    TLOG(TRACE, "Writing XOR mapped address");
    uint8_t v[20] = {0};
    uint8_t mask[16];
    // The mask is the magic number followed by the transaction id, 16 bytes in all. IPv4 uses only
    // the first four, so just IPv6 addresses depend on the transaction.
    put32(mask, STUN_MAGIC);
    std::memcpy(mask + 4, msg->transaction_id, 12);
    // The port is XORed with the upper half of the magic number: 3478 (0x0D96) ^ 0x2112 gives
    // 0x2C84.
    put16(v + 2, static_cast<uint16_t>(msg->mapped.port ^ (STUN_MAGIC >> 16)));
    if (msg->mapped.family == TOVRIN_AF_IPV4) {
      TLOG(TRACE, "Writing IPv4 address");
      v[1] = 1;
      for (int i = 0; i < 4; i++) v[4 + i] = msg->mapped.address[i] ^ mask[i];
      if (!add(STUN_ATTR_XOR_MAPPED_ADDRESS, v, 8)) return -1;
    } else if (msg->mapped.family == TOVRIN_AF_IPV6) {
      TLOG(TRACE, "Writing IPv6 address");
      v[1] = 2;
      for (int i = 0; i < 16; i++) v[4 + i] = msg->mapped.address[i] ^ mask[i];
      if (!add(STUN_ATTR_XOR_MAPPED_ADDRESS, v, 20)) return -1;
    } else {
      // An unknown family drops the attribute but does not fail the write.
      TLOG(DEBUG, "Unknown address family %u", msg->mapped.family);
    }
  }
  if (msg->priority) {
    uint8_t v[4];
    put32(v, msg->priority);
    if (!add(STUN_ATTR_PRIORITY, v, 4)) return -1;
  }
  if (msg->use_candidate && !add(STUN_ATTR_USE_CANDIDATE, nullptr, 0)) return -1;
  if (msg->ice_controlling) {
    uint8_t v[8];
    put64(v, msg->ice_controlling);
    if (!add(STUN_ATTR_ICE_CONTROLLING, v, 8)) return -1;
  }
  if (msg->ice_controlled) {
    uint8_t v[8];
    put64(v, msg->ice_controlled);
    if (!add(STUN_ATTR_ICE_CONTROLLED, v, 8)) return -1;
  }
  if (msg->network_info) {
    // Browsers send the network-id first, then the network-cost, each big-endian.
    uint8_t v[4];
    // For example, cost 0x0032 with id 0x0001 is held as 0x00320001 and sent as 00 01 00 32.
    put16(v, static_cast<uint16_t>(msg->network_info & 0xFFFF));
    put16(v + 2, static_cast<uint16_t>(msg->network_info >> 16));
    if (!add(STUN_ATTR_NETWORK_INFO, v, 4)) return -1;
  }
  // The bounded length keeps the read inside the array even if the username has no terminator.
  size_t ulen = strnlen(msg->username, sizeof(msg->username));
  if (ulen && !add(STUN_ATTR_USERNAME, msg->username, ulen)) return -1;
  if (msg->password[0]) {
    // 24 is the 4-byte attribute header plus the 20-byte MAC. Checking first also keeps the length
    // written below in step with what is appended.
    if (STUN_MAX_MESSAGE - pos < 24) {
      TLOG(ERROR, "Not enough space in buffer for STUN message, size=%zu", STUN_MAX_MESSAGE);
      return -1;
    }
    // The length must count the integrity attribute before the MAC is taken, because the receiver
    // hashes the header in that form. With pos at 60 the field becomes 60 - 20 + 24 = 64.
    stun_update_header_length(buffer, static_cast<uint16_t>(pos - STUN_HEADER + 24));
    uint8_t mac[20];
    if (!hmac_sha1(msg->password, buffer, pos, mac) || !add(STUN_ATTR_MESSAGE_INTEGRITY, mac, 20)) return -1;
  }
  if (STUN_MAX_MESSAGE - pos < 8) {
    TLOG(ERROR, "Not enough space in buffer for STUN message, size=%zu", STUN_MAX_MESSAGE);
    return -1;
  }
  // Adds the 8 bytes of the fingerprint attribute. As it is the last attribute, this is also the
  // final length of the message.
  stun_update_header_length(buffer, static_cast<uint16_t>(pos - STUN_HEADER + 8));
  uint8_t fp[4];
  put32(fp, fingerprint_of(buffer, pos, static_cast<uint16_t>(pos - STUN_HEADER + 8)));
  if (!add(STUN_ATTR_FINGERPRINT, fp, 4)) return -1;
  if (pos % 4 != 0) {
    TLOG(ERROR, "Written STUN message length is not multiple of 4, length=%zu", pos);
    return -1;
  }
  return static_cast<int>(pos);
}

// XORs port and address with the mask; a mask of zeroes reads a plain MAPPED-ADDRESS. Returns the
// bytes used or -1 when the value is too short. The mask must have 4 bytes for IPv4 and 16 for
// IPv6.
int stun_read_address(const uint8_t *value, size_t length, tovrin_stun_message_t *msg, const uint8_t *mask) {
  if (length < 4) {
    TLOG(TRACE, "STUN mapped address value too short, size=%zu", length);
    return -1;
  }
  uint8_t family = value[1];
  uint16_t port = static_cast<uint16_t>(get16(value + 2) ^ get16(mask));
  if (family == 1) {
    if (length < 8) {
      TLOG(DEBUG, "IPv4 mapped address value too short, size=%zu", length);
      return -1;
    }
    TLOG(TRACE, "Reading IPv4 address");
    // Clears the whole address first, so no bytes of an earlier, longer one remain.
    std::memset(&msg->mapped, 0, sizeof(msg->mapped));
    msg->mapped.family = TOVRIN_AF_IPV4;
    msg->mapped.port = port;
    for (int i = 0; i < 4; i++) msg->mapped.address[i] = value[4 + i] ^ mask[i];
    return 8;
  }
  if (family == 2) {
    if (length < 20) {
      TLOG(DEBUG, "IPv6 mapped address value too short, size=%zu", length);
      return -1;
    }
    TLOG(TRACE, "Reading IPv6 address");
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    // The port was decoded to host order, while a sockaddr holds it in network order.
    sin6.sin6_port = htons(port);
    for (int i = 0; i < 16; i++) sin6.sin6_addr.s6_addr[i] = value[4 + i] ^ mask[i];
    tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&sin6), &msg->mapped);
    return 20;
  }
  TLOG(DEBUG, "Unknown STUN address family %X", family);
  // An unknown family is not an error: mapped keeps its earlier content and the caller goes on to
  // the next attribute.
  return static_cast<int>(length);
}

// Reads one attribute into msg and returns how far to advance, or -1 to reject the message. The
// has_integrity and has_fingerprint flags set by earlier calls decide what may still follow, so
// attributes must be passed in message order with the same msg. attr must point into message,
// whose start gives the transaction id and the fingerprint's range.
int stun_read_attribute(const uint8_t *attr, size_t left, tovrin_stun_message_t *msg, const uint8_t *message,
                        const uint8_t *attributes) {
  (void)attributes;
  if (msg->has_fingerprint) {
    TLOG(DEBUG, "Invalid STUN attribute after fingerprint");
    return -1;
  }
  if (left < 4) {
    TLOG(TRACE, "STUN attribute too short");
    return -1;
  }
  uint16_t type = get16(attr);
  size_t length = get16(attr + 2);
  TLOG(TRACE, "Reading attribute %X, length=%zu", type, length);
  // left is at least 4 here, so the subtraction cannot wrap.
  if (length > left - 4) {
    TLOG(DEBUG, "STUN attribute length invalid, length=%zu, available=%zu", length, left - 4);
    return -1;
  }
  const uint8_t *value = attr + 4;
  // The padding of the last attribute may be missing; never read past the message.
  size_t consumed = std::min(4 + padded(length), left);
  // The MAC does not cover what comes after it, so such attributes must not change msg. The
  // fingerprint is the exception, as it is placed last.
  if (msg->has_integrity && type != STUN_ATTR_FINGERPRINT) {
    TLOG(DEBUG, "Ignoring STUN attribute %X after message integrity", type);
    return static_cast<int>(consumed);
  }
  switch (type) {
    case STUN_ATTR_MAPPED_ADDRESS: {
      TLOG(TRACE, "Reading mapped address");
      static const uint8_t zero[16] = {0};
      if (stun_read_address(value, length, msg, zero) < 0) return -1;
      break;
    }
    case STUN_ATTR_USERNAME:
      TLOG(TRACE, "Reading username");
      // The username array has one byte more than this limit, for the terminator.
      if (length > STUN_MAX_USERNAME) {
        TLOG(WARN, "STUN username attribute value too long, length=%zu", length);
        return -1;
      }
      std::memcpy(msg->username, value, length);
      msg->username[length] = 0;
      TLOG(TRACE, "Got username: %s", msg->username);
      break;
    case STUN_ATTR_MESSAGE_INTEGRITY:
      TLOG(TRACE, "Reading message integrity");
      if (length != 20) {
        TLOG(DEBUG, "STUN message integrity length invalid, length=%zu", length);
        return -1;
      }
      msg->has_integrity = 1;
      break;
    case STUN_ATTR_ERROR_CODE:
      TLOG(TRACE, "Reading error code");
      if (length < 4) {
        TLOG(DEBUG, "STUN error code value too short, length=%zu", length);
        return -1;
      }
      msg->error_code = (value[2] & 0x07) * 100u + value[3];
      TLOG(DEBUG, "Got STUN error code %u", msg->error_code);
      break;
    case STUN_ATTR_XOR_MAPPED_ADDRESS: {
      TLOG(TRACE, "Reading XOR mapped address");
      uint8_t mask[16];
      put32(mask, STUN_MAGIC);
      std::memcpy(mask + 4, message + 8, 12);
      if (stun_read_address(value, length, msg, mask) < 0) return -1;
      break;
    }
    case STUN_ATTR_PRIORITY:
      TLOG(TRACE, "Reading priority");
      if (length != 4) {
        TLOG(DEBUG, "STUN priority length invalid, length=%zu", length);
        return -1;
      }
      msg->priority = get32(value);
      TLOG(TRACE, "Got priority: %lu", static_cast<unsigned long>(msg->priority));
      break;
    case STUN_ATTR_USE_CANDIDATE:
      TLOG(TRACE, "Found use candidate flag");
      msg->use_candidate = 1;
      break;
    case STUN_ATTR_FINGERPRINT: {
      TLOG(TRACE, "Reading fingerprint");
      if (length != 4) {
        TLOG(DEBUG, "STUN fingerprint length invalid, length=%zu", length);
        return -1;
      }
      // The checksum covers everything before this attribute, with a length that includes its 8
      // bytes: at offset 84 the length used is 84 - 20 + 8 = 72.
      size_t offset = static_cast<size_t>(attr - message);
      uint32_t expected = fingerprint_of(message, offset, static_cast<uint16_t>(offset - STUN_HEADER + 8));
      uint32_t actual = get32(value);
      if (expected != actual) {
        TLOG(ERROR, "STUN fingerprint check failed, expected=%lX, actual=%lX", static_cast<unsigned long>(expected),
             static_cast<unsigned long>(actual));
        return -1;
      }
      TLOG(TRACE, "STUN fingerprint check succeeded");
      msg->has_fingerprint = 1;
      break;
    }
    case STUN_ATTR_ICE_CONTROLLED:
    case STUN_ATTR_ICE_CONTROLLING: {
      bool controlled = type == STUN_ATTR_ICE_CONTROLLED;
      TLOG(TRACE, "%s", controlled ? "Found ICE controlled attribute" : "Found ICE controlling attribute");
      if (length != 8) {
        if (controlled)
          TLOG(DEBUG, "STUN ICE controlled attribute length invalid, length=%zu", length);
        else
          TLOG(DEBUG, "STUN ICE controlling attribute length invalid, length=%zu", length);
        return -1;
      }
      (controlled ? msg->ice_controlled : msg->ice_controlling) = get64(value);
      break;
    }
    case STUN_ATTR_NETWORK_INFO:
      TLOG(TRACE, "Found network info attribute");
      if (length != 4) {
        TLOG(DEBUG, "STUN network info attribute length invalid, length=%zu", length);
        return -1;
      }
      // Network-id first, then network-cost (the order browsers send).
      msg->network_info = static_cast<uint32_t>(get16(value + 2)) << 16 | get16(value);
      break;
    default:
      TLOG(DEBUG, "Ignoring unknown STUN attribute type %X", type);
      break;
  }
  return static_cast<int>(consumed);
}

// Returns 0 when the data is not STUN, -1 when the header is valid but an attribute is not, and
// otherwise the size. msg is cleared in every case; after -1 it may hold the attributes read
// before the bad one.
int stun_read(const uint8_t *data, size_t size, tovrin_stun_message_t *msg) {
  std::memset(msg, 0, sizeof(*msg));
  if (size == 0 || data[0] >= 64) {
    TLOG(TRACE, "Not a STUN message: first 2 bits are not zeroes");
    return 0;
  }
  if (size < STUN_HEADER) {
    TLOG(TRACE, "Not a STUN message: message too short, size=%zu", size);
    return 0;
  }
  if (get32(data + 4) != STUN_MAGIC) {
    TLOG(TRACE, "Not a STUN message: magic number invalid");
    return 0;
  }
  size_t length = get16(data + 2);
  if (length % 4 != 0) {
    TLOG(TRACE, "Not a STUN message: invalid length %zu not multiple of 4", length);
    return 0;
  }
  // The datagram must hold exactly one message, with nothing missing and nothing after it.
  if (size != length + STUN_HEADER) {
    TLOG(TRACE, "Not a STUN message: invalid length %zu while expecting %zu", size, length + STUN_HEADER);
    return 0;
  }
  uint16_t type = get16(data);
  // The two masks are complements within 16 bits: 0x0101 splits into class 0x100 and method 0x001.
  msg->msg_class = type & 0x0110;
  msg->msg_method = type & 0xFEEF;
  std::memcpy(msg->transaction_id, data + 8, 12);
  TLOG(TRACE, "Reading STUN message, class=%X, method=%X", msg->msg_class, msg->msg_method);
  size_t pos = STUN_HEADER;
  // Each successful call returns at least 4, so the loop ends; it returns at most the bytes left,
  // so pos never passes size.
  while (pos < size) {
    int n = stun_read_attribute(data + pos, size - pos, msg, data, data + STUN_HEADER);
    if (n < 0) {
      TLOG(DEBUG, "Reading STUN attribute failed");
      return -1;
    }
    pos += static_cast<size_t>(n);
  }
  TLOG(TRACE, "Finished reading STUN attributes");
  return static_cast<int>(size);
}

// Expects the msg that stun_read filled from these same bytes. The message must be writable and
// not in use by another thread, as its length field changes for the time of the hash.
bool stun_check_integrity(uint8_t *message, size_t size, const tovrin_stun_message_t *msg, const char *key) {
  if (size < STUN_HEADER + 24 || !msg->has_integrity) return false;
  // Counts back over the integrity attribute and, if present, the fingerprint: a 100-byte message
  // with both gives 100 - 24 - 8 = 68. If an ignored attribute stands in between, the type test
  // below normally fails.
  size_t offset = size - 24 - (msg->has_fingerprint ? 8 : 0);
  // With a fingerprint, a size of 44 gives offset 12, which lies inside the header.
  if (offset < STUN_HEADER) return false;
  // The attribute found by counting back must really be MESSAGE-INTEGRITY.
  if (get16(message + offset) != STUN_ATTR_MESSAGE_INTEGRITY || get16(message + offset + 2) != 20) {
    TLOG(TRACE, "STUN message integrity check failed");
    return false;
  }
  // Recreates the length the sender hashed, which leaves out the fingerprint added later.
  uint16_t old = stun_update_header_length(message, static_cast<uint16_t>(offset - STUN_HEADER + 24));
  uint8_t mac[20];
  bool computed = hmac_sha1(key, message, offset, mac);
  // Restored before the result is looked at, so a failed hash leaves the message unchanged too.
  stun_update_header_length(message, old);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of the MAC matched.
  bool ok = computed && CRYPTO_memcmp(mac, message + offset + 4, 20) == 0;
  TLOG(TRACE, "%s", ok ? "STUN message integrity check succeeded" : "STUN message integrity check failed");
  return ok;
}
