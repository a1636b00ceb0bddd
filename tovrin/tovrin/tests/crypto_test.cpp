// Packet encryption of the own protocol: key agreement between two contexts,
// the six cipher modes, the message layout and its refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto.h"
#include "test_support.h"

namespace {

// Two contexts that have swapped public keys in memory, ready to open each other's messages. The
// contexts are created by the member initialisers, before the constructor body uses them, and
// belong to this struct.
struct Pair {
  tovrin_crypto_t *a = tovrin_crypto_new();
  tovrin_crypto_t *b = tovrin_crypto_new();
  Pair() {
    uint8_t ka[TOVRIN_CRYPTO_MAX_KEY], kb[TOVRIN_CRYPTO_MAX_KEY];
    size_t la = tovrin_crypto_public_key(a, ka, sizeof(ka));
    size_t lb = tovrin_crypto_public_key(b, kb, sizeof(kb));
    // The keys cross over: a takes b's key and b takes a's. The result is the length of the shared
    // secret, or 0 when the key is refused.
    secret_a = tovrin_crypto_set_remote_key(a, kb, lb);
    secret_b = tovrin_crypto_set_remote_key(b, ka, la);
  }
  ~Pair() {
    tovrin_crypto_free(a);
    tovrin_crypto_free(b);
  }
  // Both ends have to use the same mode, so it is set on both together.
  void mode(int m) {
    tovrin_crypto_set_mode(a, m);
    tovrin_crypto_set_mode(b, m);
  }
  size_t secret_a = 0, secret_b = 0;
};

// The buffer is exactly text plus overhead, the smallest size that encryption accepts. A failure
// writes 0 bytes and so returns an empty vector.
std::vector<uint8_t> seal(tovrin_crypto_t *c, const std::string &text) {
  std::vector<uint8_t> out(text.size() + TOVRIN_CRYPTO_OVERHEAD);
  size_t n = tovrin_encrypt(c, reinterpret_cast<const uint8_t *>(text.data()), text.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

// Empty with ok false when it fails.
std::string open(tovrin_crypto_t *c, const std::vector<uint8_t> &sealed, bool *ok) {
  // The extra byte keeps the buffer from being empty. An empty message and a failure both give an
  // empty string; only ok tells them apart.
  std::vector<uint8_t> out(sealed.size() + 1);
  size_t n = tovrin_decrypt(c, sealed.data(), sealed.size(), out.data(), out.size(), ok);
  return std::string(reinterpret_cast<char *>(out.data()), n);
}

class CryptoModes : public ::testing::TestWithParam<int> {};

TEST_P(CryptoModes, BothEndsAgreeAndOpenEachOthersMessages) {
  Pair p;
  ASSERT_GT(p.secret_a, 200u);
  ASSERT_EQ(p.secret_a, p.secret_b);
  p.mode(GetParam());
  for (const std::string &text : {std::string(), std::string("x"), std::string(1000, 'q'), std::string(70000, 'z')}) {
    auto sealed = seal(p.a, text);
    // The 28 bytes are a 12-byte IV and 16 bytes for the tag. The length is the same in all modes,
    // CTR included.
    ASSERT_EQ(sealed.size(), text.size() + 28);
    bool ok = false;
    EXPECT_EQ(open(p.b, sealed, &ok), text);
    EXPECT_TRUE(ok);
  }
  // Each message draws its own IV.
  auto one = seal(p.b, "same"), two = seal(p.b, "same");
  EXPECT_NE(std::vector<uint8_t>(one.begin(), one.begin() + 12), std::vector<uint8_t>(two.begin(), two.begin() + 12));
  EXPECT_NE(one, two);
  // A changed ciphertext bit: the modes with a tag refuse it; CTR has no integrity.
  auto bad = seal(p.a, "some text to protect");
  // Byte 14 is the third byte after the IV. CTR only flips the same bit in the text, so the 'm' of
  // "some" opens as 'l' and ok stays true.
  bad[14] ^= 0x01;
  bool ok = false;
  std::string opened = open(p.b, bad, &ok);
  bool aead = GetParam() == 0 || GetParam() == 1 || GetParam() == 5;
  EXPECT_EQ(ok, !aead);
  if (!aead) {
    EXPECT_NE(opened, "some text to protect");
  }
}

// The upper end of Range is exclusive, so the last mode run is the count minus one.
INSTANTIATE_TEST_SUITE_P(AllSix, CryptoModes, ::testing::Range(0, TOVRIN_CRYPTO_MODE_COUNT));

TEST(Crypto, RefusesWithoutSecretShortBuffersAndBadKeys) {
  LogCapture log;
  tovrin_crypto_t *c = tovrin_crypto_new();
  ASSERT_NE(c, nullptr);
  uint8_t in[16] = {0}, out[64];
  EXPECT_EQ(tovrin_encrypt(c, in, sizeof(in), out, sizeof(out)), 0u);
  EXPECT_TRUE(log.contains("secret not set"));
  // Peer keys outside 2 .. p - 2, or too long, leave the secret unset.
  std::vector<uint8_t> p_minus_1(256, 0xFF);
  p_minus_1[255] = 0xFE;
  // 0 and 1 lie below the range, the 256-byte number tests its upper end, and 257 bytes are too
  // long.
  const std::vector<std::vector<uint8_t>> bad = {{0}, {1}, p_minus_1, std::vector<uint8_t>(257, 1)};
  for (const auto &key : bad) {
    EXPECT_EQ(tovrin_crypto_set_remote_key(c, key.data(), key.size()), 0u);
    EXPECT_FALSE(tovrin_crypto_has_secret(c));
  }
  tovrin_crypto_free(c);

  Pair p;
  // Dropped so that the next check can only match a message logged after this point.
  log.clear();
  // 16 bytes of input need 44 bytes of output: 43 are refused, 44 are just enough.
  EXPECT_EQ(tovrin_encrypt(p.a, in, sizeof(in), out, sizeof(in) + 27), 0u);
  EXPECT_TRUE(log.contains("output buffer too small to encrypt"));
  EXPECT_EQ(tovrin_encrypt(p.a, in, sizeof(in), out, sizeof(in) + 28), sizeof(in) + 28);
  // Starts as true so that the refusal has to write false itself.
  bool ok = true;
  EXPECT_EQ(tovrin_decrypt(p.b, out, 27, out, 64, &ok), 0u);  // shorter than IV and tag
  EXPECT_FALSE(ok);
}

TEST(Crypto, InitialisationChoosesAModeWithIntegrity) {
  ASSERT_EQ(tovrin_crypto_init(), 0);
  int mode = tovrin_crypto_preferred_mode();
  EXPECT_TRUE(mode == 0 || mode == 1 || mode == 5) << mode;
  tovrin_crypto_t *c = tovrin_crypto_new();
  // A new context takes the preferred mode without being told.
  EXPECT_EQ(tovrin_crypto_mode(c), mode);
  tovrin_crypto_free(c);
}

}  // namespace
