// Packet encryption of the own protocol. The key agreement is plain
// Diffie-Hellman over the RFC 3526 2048-bit group without authentication, and
// the key is the secret's first bytes used directly: that is what a peer of
// this protocol computes, so it stays. The CTR modes carry no integrity.
//
// Speed: each context keeps one keyed cipher context per direction and only
// sets a new IV per message, and IVs come from a random buffer filled in bulk.
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include "alloc.h"
#include "log.h"

namespace {

// RFC 3526 group 14 (a safe prime), generator 2.
const char kPrime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
// 512 hexadecimal digits of four bits each give the 2048-bit prime, and the extra 1 is the
// string's terminating zero. A digit lost in editing the literal stops the build here.
static_assert(sizeof(kPrime) == 512 + 1, "the prime is 512 hexadecimal characters");

struct Mode {
  const EVP_CIPHER *(*cipher)();
  size_t key_bytes;
  bool aead;
};
// A context's mode number is the row index here, and tovrin_crypto_init names rows 0, 1 and 5 by
// number as its AEAD candidates, so rows cannot be reordered without changing those too.
const Mode kModes[TOVRIN_CRYPTO_MODE_COUNT] = {
    {EVP_aes_256_gcm, 32, true}, {EVP_aes_128_gcm, 16, true}, {EVP_aes_256_ctr, 32, false},
    {EVP_aes_192_ctr, 24, false}, {EVP_aes_128_ctr, 16, false}, {EVP_chacha20_poly1305, 32, true},
};

// Row of kModes that new contexts start with. It stays 0 until tovrin_crypto_init has measured a
// winner.
int g_preferred = 0;
EVP_PKEY *g_group = nullptr;  // the domain parameters, checked once

// Room for 512 IVs of 12 bytes, 6144 bytes in all. As a multiple of 12, the pool is used up
// without a remainder.
constexpr size_t kIvPool = 12 * 512;

// BN_hex2bn returns the number of digits it parsed, so anything but 512 means a failed or partial
// parse. The caller owns the result.
BIGNUM *prime() {
  BIGNUM *p = nullptr;
  if (BN_hex2bn(&p, kPrime) != 512) {
    BN_free(p);
    return nullptr;
  }
  return p;
}

// The group as an EVP key of parameters; optionally with a public key.
EVP_PKEY *make_dh(const BIGNUM *pub, int selection) {
  BIGNUM *p = prime();
  BIGNUM *g = BN_new();
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM *params = nullptr;
  EVP_PKEY_CTX *ctx = nullptr;
  EVP_PKEY *key = nullptr;
  // The chain stops at the first failure and leaves the later pointers null, which the free
  // functions below accept, so one cleanup path serves every outcome. The builder only refers to
  // the pushed numbers until OSSL_PARAM_BLD_to_param copies them, so p, g and pub must live at
  // least that long.
  if (p && g && bld && BN_set_word(g, 2) && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) &&
      (!pub || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub)) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, selection, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(g);
  BN_free(p);
  return key;
}

// Builds and checks the group on first use and keeps it in g_group, so later contexts skip the
// costly primality check. A group that fails the check is never stored, and the next call tries
// again.
bool group_ready() {
  if (g_group) return true;
  EVP_PKEY *group = make_dh(nullptr, EVP_PKEY_KEY_PARAMETERS);
  if (!group) return false;
  EVP_PKEY_CTX *check = EVP_PKEY_CTX_new_from_pkey(nullptr, group, nullptr);
  bool ok = check && EVP_PKEY_param_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!ok) {
    EVP_PKEY_free(group);
    return false;
  }
  g_group = group;
  return true;
}

}  // namespace

// State of one key agreement and the traffic under it. The secret counts as present only while
// secret_length is nonzero, and keyed must be cleared whenever the secret or the mode changes,
// because enc and dec otherwise go on using the old key or cipher.
struct tovrin_crypto_t {
  EVP_PKEY *key = nullptr;
  EVP_PKEY *peer = nullptr;
  uint8_t secret[256]{};
  size_t secret_length = 0;
  int mode = 0;
  EVP_CIPHER_CTX *enc = nullptr;
  EVP_CIPHER_CTX *dec = nullptr;
  bool keyed = false;  // enc and dec hold mode's cipher and the secret's key
  uint8_t iv_pool[kIvPool]{};
  // Starting at the end marks the pool as empty, so the first draw_iv fills it.
  size_t iv_used = kIvPool;
};

namespace {

// Brings enc and dec in line with the current mode and secret, and does nothing while keyed holds.
// The order matters: the cipher first, then the IV length, which is a setting of that cipher, then
// the key. keyed is set only at the very end, so a failure halfway is retried from the start by
// the next call.
bool key_contexts(tovrin_crypto_t *c) {
  if (c->keyed) return true;
  const Mode &m = kModes[c->mode];
  if (!c->enc) c->enc = EVP_CIPHER_CTX_new();
  if (!c->dec) c->dec = EVP_CIPHER_CTX_new();
  if (!c->enc || !c->dec) return false;
  if (EVP_EncryptInit_ex(c->enc, m.cipher(), nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex(c->dec, m.cipher(), nullptr, nullptr, nullptr) != 1) {
    TLOG(ERROR, "failed to initialize encryption engine");
    return false;
  }
  if (m.aead && (EVP_CIPHER_CTX_ctrl(c->enc, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
                 EVP_CIPHER_CTX_ctrl(c->dec, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1)) {
    TLOG(ERROR, "failed to set IV length");
    return false;
  }
  // The null cipher keeps the one chosen above. OpenSSL reads as many bytes from the start of the
  // secret as that cipher's key length: 16 for AES-128, 32 for AES-256.
  if (EVP_EncryptInit_ex(c->enc, nullptr, nullptr, c->secret, nullptr) != 1 ||
      EVP_DecryptInit_ex(c->dec, nullptr, nullptr, c->secret, nullptr) != 1) {
    TLOG(ERROR, "failed to initialize encryption engine");
    return false;
  }
  c->keyed = true;
  return true;
}

// The cipher's IV: the 12 message bytes; the CTR modes' counter block ends in four zero bytes.
void full_iv(const uint8_t *iv12, uint8_t out[16]) {
  // The AEAD modes are set to a 12-byte IV and ignore the tail. The CTR modes read all 16 bytes,
  // so the block counter of each message starts at zero.
  std::memcpy(out, iv12, 12);
  std::memset(out + 12, 0, 4);
}

// Hands out each 12-byte slice of the pool once, since a repeated IV under the same key would
// break these ciphers. After 512 draws iv_used is 6144, and the next draw refills the pool. If the
// refill fails, iv_used stays put, so no old slice is given out again.
bool draw_iv(tovrin_crypto_t *c, uint8_t *out) {
  if (c->iv_used + 12 > kIvPool) {
    if (RAND_bytes(c->iv_pool, kIvPool) != 1) return false;
    c->iv_used = 0;
  }
  std::memcpy(out, c->iv_pool + c->iv_used, 12);
  c->iv_used += 12;
  return true;
}

}  // namespace

int tovrin_crypto_preferred_mode() { return g_preferred; }

// Returns a context with a fresh key pair but no secret; tovrin_crypto_set_remote_key must succeed
// before it can encrypt or decrypt. The caller releases it with tovrin_crypto_free, which also
// copes with the half-built context of a failed key generation.
tovrin_crypto_t *tovrin_crypto_new() {
  if (!group_ready()) {
    TLOG(CRITICAL, "DH_check failed");
    return nullptr;
  }
  auto *c = tovrin_new<tovrin_crypto_t>();
  EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_from_pkey(nullptr, g_group, nullptr);
  if (!gen || EVP_PKEY_keygen_init(gen) != 1 || EVP_PKEY_generate(gen, &c->key) != 1) {
    TLOG(CRITICAL, "failed to generate local keys");
    EVP_PKEY_CTX_free(gen);
    tovrin_crypto_free(c);
    return nullptr;
  }
  EVP_PKEY_CTX_free(gen);
  c->mode = g_preferred;
  return c;
}

void tovrin_crypto_free(tovrin_crypto_t *c) {
  if (!c) return;
  EVP_PKEY_free(c->key);
  EVP_PKEY_free(c->peer);
  EVP_CIPHER_CTX_free(c->enc);
  EVP_CIPHER_CTX_free(c->dec);
  OPENSSL_cleanse(c->secret, sizeof(c->secret));
  tovrin_delete(c);
}

// Writes the public key as big-endian bytes without leading zeros, so the length can fall below
// 256 and must travel with the key. Returns 0 on failure or when out is too small.
size_t tovrin_crypto_public_key(tovrin_crypto_t *c, uint8_t *out, size_t capacity) {
  BIGNUM *pub = nullptr;
  if (!c || EVP_PKEY_get_bn_param(c->key, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) return 0;
  size_t n = static_cast<size_t>(BN_num_bytes(pub));
  if (n > capacity) n = 0;
  else BN_bn2bin(pub, out);
  BN_free(pub);
  return n;
}

size_t tovrin_crypto_set_remote_key(tovrin_crypto_t *c, const uint8_t *key, size_t length) {
  // The old peer key and secret go first, so any failure below leaves a context that refuses to
  // encrypt rather than one still using the previous peer's key.
  EVP_PKEY_free(c->peer);
  c->peer = nullptr;
  OPENSSL_cleanse(c->secret, sizeof(c->secret));
  c->secret_length = 0;
  c->keyed = false;
  if (length == 0 || length > TOVRIN_CRYPTO_MAX_KEY) return 0;
  BIGNUM *pub = BN_bin2bn(key, static_cast<int>(length), nullptr);
  if (!pub) return 0;
  c->peer = make_dh(pub, EVP_PKEY_PUBLIC_KEY);
  BN_free(pub);
  if (!c->peer) return 0;
  EVP_PKEY_CTX *derive = EVP_PKEY_CTX_new_from_pkey(nullptr, c->key, nullptr);
  // Goes in as the buffer's size and comes out as the number of bytes derived.
  size_t n = sizeof(c->secret);
  // The peer key is checked (between 2 and p - 2) before use.
  bool ok = derive && EVP_PKEY_derive_init(derive) == 1 && EVP_PKEY_derive_set_peer_ex(derive, c->peer, 1) == 1 &&
            EVP_PKEY_derive(derive, c->secret, &n) == 1;
  EVP_PKEY_CTX_free(derive);
  if (!ok) {
    TLOG(ERROR, "failed to compute the shared secret");
    OPENSSL_cleanse(c->secret, sizeof(c->secret));
    return 0;
  }
  c->secret_length = n;
  return n;
}

int tovrin_crypto_mode(const tovrin_crypto_t *c) { return c ? c->mode : -1; }

void tovrin_crypto_set_mode(tovrin_crypto_t *c, int mode) {
  // Setting the current mode again returns early and so keeps the keyed contexts.
  if (!c || mode < 0 || mode >= TOVRIN_CRYPTO_MODE_COUNT || mode == c->mode) return;
  c->mode = mode;
  c->keyed = false;
}

bool tovrin_crypto_has_secret(const tovrin_crypto_t *c) { return c && c->secret_length != 0; }

// Writes the 12-byte IV, the ciphertext and a 16-byte tag. For 100 bytes of input, the IV takes
// bytes 0 to 11, the ciphertext 12 to 111 and the tag 112 to 127. Returns the total length, or 0
// on failure.
size_t tovrin_encrypt(tovrin_crypto_t *c, const uint8_t *in, size_t length, uint8_t *out, size_t capacity) {
  if (!tovrin_crypto_has_secret(c)) {
    TLOG(ERROR, "secret not set");
    return 0;
  }
  if (capacity < length + TOVRIN_CRYPTO_OVERHEAD) {
    TLOG(ERROR, "output buffer too small to encrypt");
    return 0;
  }
  // The EVP calls take lengths as int.
  if (length > 0x7FFFFFFF) return 0;
  if (!key_contexts(c)) return 0;
  // The IV is drawn straight into the head of the message, where tovrin_decrypt reads it back.
  if (!draw_iv(c, out)) {
    TLOG(ERROR, "failed to generate iv for encryption");
    return 0;
  }
  uint8_t iv[16];
  full_iv(out, iv);
  const Mode &m = kModes[c->mode];
  // Passing only an IV starts a new message under the key already loaded.
  if (EVP_EncryptInit_ex(c->enc, nullptr, nullptr, nullptr, iv) != 1) {
    TLOG(ERROR, "failed to initialize encryption engine");
    return 0;
  }
  int n = 0, fin = 0;
  if (EVP_EncryptUpdate(c->enc, out + 12, &n, in, static_cast<int>(length)) != 1) {
    TLOG(ERROR, "encryption failed step 1");
    return 0;
  }
  if (EVP_EncryptFinal_ex(c->enc, out + 12 + n, &fin) != 1) {
    TLOG(ERROR, "encryption failed step 2");
    return 0;
  }
  // These ciphers produce one output byte per input byte and the final call adds none, so the
  // tag's place follows from length alone.
  uint8_t *tag = out + 12 + length;
  if (m.aead) {
    if (EVP_CIPHER_CTX_ctrl(c->enc, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1) {
      TLOG(ERROR, "failed to get encryption tag");
      return 0;
    }
  } else {
    // A zero tag gives CTR messages the same layout; tovrin_decrypt does not look at it.
    std::memset(tag, 0, 16);
  }
  return length + TOVRIN_CRYPTO_OVERHEAD;
}

// Reverses tovrin_encrypt. An empty message decrypts to length 0, the same value as a failure, so
// only ok tells the two apart. Note that capacity must cover the whole sealed length, not just the
// plaintext.
size_t tovrin_decrypt(tovrin_crypto_t *c, const uint8_t *in, size_t length, uint8_t *out, size_t capacity, bool *ok) {
  if (ok) *ok = false;
  if (!tovrin_crypto_has_secret(c)) {
    TLOG(ERROR, "secret not set");
    return 0;
  }
  if (capacity < length) {
    TLOG(ERROR, "output buffer too small to decrypt");
    return 0;
  }
  if (length < TOVRIN_CRYPTO_OVERHEAD || length > 0x7FFFFFFF) return 0;
  if (!key_contexts(c)) return 0;
  uint8_t iv[16];
  full_iv(in, iv);
  const Mode &m = kModes[c->mode];
  if (EVP_DecryptInit_ex(c->dec, nullptr, nullptr, nullptr, iv) != 1) {
    TLOG(ERROR, "failed to initialize decryption engine");
    return 0;
  }
  size_t body = length - TOVRIN_CRYPTO_OVERHEAD;
  // The expected tag has to be in place before the final call, which does the comparison.
  if (m.aead && EVP_CIPHER_CTX_ctrl(c->dec, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t *>(in + 12 + body)) != 1) {
    TLOG(ERROR, "decryption failed to set tag");
    return 0;
  }
  int n = 0, fin = 0;
  // Plaintext reaches out before the tag has been checked, so callers must not use it unless ok
  // ends up true.
  if (EVP_DecryptUpdate(c->dec, out, &n, in + 12, static_cast<int>(body)) != 1) {
    TLOG(ERROR, "decryption failed step 1");
    return 0;
  }
  if (EVP_DecryptFinal_ex(c->dec, out + n, &fin) != 1) {
    TLOG(ERROR, "decryption failed step 2");
    return 0;
  }
  if (ok) *ok = true;
  return body;
}

// Picks the preferred mode by timing one 64 KiB round trip per candidate. The context is given its
// own public key as the peer's, which yields a secret without a second party. Returns 0 on success
// and 1 on failure, with g_preferred then unchanged.
int tovrin_crypto_init() {
  tovrin_crypto_t *c = tovrin_crypto_new();
  if (!c) return 1;
  uint8_t pub[TOVRIN_CRYPTO_MAX_KEY];
  size_t pub_length = tovrin_crypto_public_key(c, pub, sizeof(pub));
  if (tovrin_crypto_set_remote_key(c, pub, pub_length) == 0) {
    tovrin_crypto_free(c);
    return 1;
  }
  constexpr size_t kInput = 65536;
  auto *input = static_cast<uint8_t *>(tovrin_alloc(kInput));
  auto *sealed = static_cast<uint8_t *>(tovrin_alloc(kInput + 1024));
  auto *opened = static_cast<uint8_t *>(tovrin_alloc(kInput + 1024));
  TLOG(TRACE, "init crypto subsystem");
  // Only the modes with integrity compete; a peer asking for a CTR mode
  // still gets it by the handshake's higher-index rule.
  const int candidates[] = {0, 1, 5};
  int best = -1;
  long best_ns = 0;
  for (int mode : candidates) {
    RAND_bytes(input, kInput);
    tovrin_crypto_set_mode(c, mode);
    // Keys are loaded lazily, so each timing includes setting up the contexts for that mode.
    auto start = std::chrono::steady_clock::now();
    size_t n = tovrin_encrypt(c, input, kInput, sealed, kInput + 1024);
    bool ok = false;
    size_t m = n ? tovrin_decrypt(c, sealed, n, opened, kInput + 1024, &ok) : 0;
    long ns = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    TLOG(TRACE, "crypto mode %d = %ld ns", mode, ns);
    if (!ok || m != kInput || std::memcmp(input, opened, kInput) != 0) {
      TLOG(WARN, "crypto mode %d failed decode check", mode);
      continue;
    }
    // The first mode to pass is taken whatever its time, and a tie keeps the earlier one: 40000,
    // 30000 and 30000 ns for modes 0, 1 and 5 select mode 1.
    if (best < 0 || ns < best_ns) {
      best = mode;
      best_ns = ns;
    }
  }
  tovrin_free(input);
  tovrin_free(sealed);
  tovrin_free(opened);
  tovrin_crypto_free(c);
  if (best < 0) {
    TLOG(CRITICAL, "no suitable crypto modes available!");
    return 1;
  }
  g_preferred = best;
  TLOG(TRACE, "preferred crypto mode = %d", best);
  return 0;
}

void tovrin_crypto_term() {
  EVP_PKEY_free(g_group);
  // With the pointer cleared, a later tovrin_crypto_new builds the group anew instead of using the
  // freed one.
  g_group = nullptr;
}
