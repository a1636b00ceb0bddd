#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fec_rs.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Params {
  unsigned poly, first, gap;
  int roots;
};
constexpr Params kLibrary{0x11D, 1, 1, 60};

// Field arithmetic by shift-and-add, independent of the code's tables.
uint8_t slow_mul(unsigned a, unsigned b, unsigned poly) {
  unsigned r = 0;
  for (; b; b >>= 1) {
    if (b & 1) r ^= a;
    a <<= 1;
    if (a & 0x100) a ^= poly;
  }
  return static_cast<uint8_t>(r);
}

uint8_t slow_pow2(unsigned e, unsigned poly) {
  uint8_t r = 1;
  for (unsigned i = 0; i < e % 255; i++) r = slow_mul(r, 2, poly);
  return r;
}

// The oracle: a word is a code word when its polynomial (first byte highest)
// vanishes at every root alpha^(gap (first + i)).
bool vanishes_at_roots(const Bytes &word, const Params &p) {
  for (int i = 0; i < p.roots; i++) {
    const uint8_t root = slow_pow2(p.gap * (p.first + static_cast<unsigned>(i)), p.poly);
    uint8_t v = 0;
    for (uint8_t byte : word) v = static_cast<uint8_t>(slow_mul(v, root, p.poly) ^ byte);
    if (v) return false;
  }
  return true;
}

struct Code {
  fec_rs_t *code;
  Params p;
  explicit Code(const Params &params = kLibrary)
      : code(fec_rs_create(params.poly, params.first, params.gap, params.roots)), p(params) {}
  ~Code() { fec_rs_destroy(code); }
  Code(const Code &) = delete;
  Code &operator=(const Code &) = delete;

  Bytes encode(const Bytes &message) const {
    Bytes out(message.size() + static_cast<size_t>(p.roots));
    EXPECT_EQ(fec_rs_encode(code, message.data(), static_cast<int>(message.size()), out.data()), 255);
    return out;
  }
  // The decoded message, or an empty optional-like marker: result in `rc`.
  Bytes decode(const Bytes &word, const std::vector<int> &erasures, int *rc) const {
    Bytes out(word.size() > static_cast<size_t>(p.roots) ? word.size() - static_cast<size_t>(p.roots) : 0, 0xEE);
    *rc = fec_rs_decode_with_erasures(code, word.data(), static_cast<int>(word.size()), erasures.data(),
                                      static_cast<int>(erasures.size()), out.data());
    return out;
  }
};

Bytes random_bytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// e erased positions (overwritten with random bytes, which may happen to be
// right) and t further positions with a byte that is surely wrong.
void damage(std::mt19937 &rng, Bytes &word, int e, int t, std::vector<int> *erasures) {
  std::vector<int> pos(word.size());
  std::iota(pos.begin(), pos.end(), 0);
  std::shuffle(pos.begin(), pos.end(), rng);
  erasures->assign(pos.begin(), pos.begin() + e);
  for (int i = 0; i < e; i++) word[static_cast<size_t>(pos[static_cast<size_t>(i)])] = static_cast<uint8_t>(rng());
  for (int i = e; i < e + t; i++) word[static_cast<size_t>(pos[static_cast<size_t>(i)])] ^= static_cast<uint8_t>(1 + rng() % 255);
}

}  // namespace

TEST(ReedSolomon, CodeWordsVanishAtTheRootsAndDecodeBack) {
  const Params sets[] = {kLibrary, {0x11D, 0, 1, 32}, {0x187, 112, 11, 32}, {0x11D, 1, 1, 254}, {0x12B, 200, 254, 7}};
  std::mt19937 rng(1);
  for (const Params &p : sets) {
    SCOPED_TRACE(testing::Message() << "poly " << p.poly << " first " << p.first << " gap " << p.gap << " roots "
                                    << p.roots);
    Code c(p);
    ASSERT_NE(c.code, nullptr);
    const int k = 255 - p.roots;
    for (int length : {0, 1, 10, k / 2, k}) {
      if (length > k) continue;
      const Bytes message = random_bytes(rng, static_cast<size_t>(length));
      const Bytes word = c.encode(message);
      EXPECT_TRUE(std::equal(message.begin(), message.end(), word.begin()));
      EXPECT_TRUE(vanishes_at_roots(word, p)) << "length " << length;
      int rc;
      EXPECT_EQ(c.decode(word, {}, &rc), message);
      EXPECT_EQ(rc, length);
    }
  }
}

TEST(ReedSolomon, FullAndShortenedBlocks) {
  Code c;
  std::mt19937 rng(2);
  const Bytes full = random_bytes(rng, 195);
  const Bytes word = c.encode(full);
  ASSERT_EQ(word.size(), 255u);
  int rc;
  EXPECT_EQ(c.decode(word, {}, &rc), full);
  EXPECT_EQ(rc, 195);

  // A short block is sent as its code bytes followed by zeros: that is itself
  // a code word of the full code and decodes as a 255-byte word.
  const Bytes ten = random_bytes(rng, 10);
  const Bytes short_word = c.encode(ten);
  ASSERT_EQ(short_word.size(), 70u);
  Bytes padded = short_word;
  padded.resize(255, 0);
  EXPECT_TRUE(vanishes_at_roots(padded, kLibrary));
  Bytes expected = short_word;
  expected.resize(195, 0);
  EXPECT_EQ(c.decode(padded, {}, &rc), expected);
  EXPECT_EQ(rc, 195);
  EXPECT_EQ(c.decode(short_word, {}, &rc), ten);
  EXPECT_EQ(rc, 10);

  // Erasures in the padded form, as missing 15-byte pieces arrive: two pieces.
  std::vector<int> erasures;
  for (int p = 0; p < 30; p++) erasures.push_back(15 + p);  // pieces 1 and 2
  for (int pos : erasures) padded[static_cast<size_t>(pos)] = 0;
  EXPECT_EQ(c.decode(padded, erasures, &rc), expected);
  EXPECT_EQ(rc, 195);
}

// The message encoder that runs several blocks' divisions side by side gives
// byte for byte what encoding block by block gives (and what the send path
// puts on the wire), for every block count a message can have (1 to 15
// blocks: 17 to 255 pieces), lengths on and off the block boundary, and a
// code with other tables (which takes the block-by-block path).
TEST(ReedSolomon, EncodingAMessageSideBySideMatchesBlockByBlock) {
  std::mt19937 rng(51);
  for (const Params &p : {kLibrary, Params{0x11D, 1, 1, 32}}) {
    SCOPED_TRACE(p.roots);
    Code c(p);
    ASSERT_NE(c.code, nullptr);
    const size_t k = 255 - static_cast<size_t>(p.roots);
    for (size_t blocks = 1; blocks <= 15; blocks++) {
      for (size_t length : {blocks * k, blocks * k - 1, (blocks - 1) * k + 1, (blocks - 1) * k + 1 + rng() % k}) {
        SCOPED_TRACE(length);
        const Bytes message = random_bytes(rng, length);
        Bytes expected(blocks * 255, 0);
        for (size_t b = 0; b < blocks; b++) {
          const size_t n = std::min(k, length - b * k);
          ASSERT_EQ(fec_rs_encode(c.code, message.data() + b * k, static_cast<int>(n), expected.data() + b * 255), 255);
        }
        Bytes got(blocks * 255, 0xA5);  // the padding must be written, not left
        ASSERT_EQ(fec_rs_encode_blocks(c.code, message.data(), message.size(), got.data()), static_cast<long>(blocks));
        ASSERT_EQ(got, expected);
        for (size_t b = 0; b < blocks; b++) {
          const auto word = got.begin() + static_cast<long>(b * 255);
          EXPECT_TRUE(vanishes_at_roots(Bytes(word, word + 255), p));
        }
      }
    }
  }
  Code c;
  EXPECT_EQ(fec_rs_encode_blocks(c.code, nullptr, 0, nullptr), 0);
  EXPECT_EQ(fec_rs_encode_blocks(c.code, nullptr, 10, nullptr), -1);
}

TEST(ReedSolomon, RefusesWhatItCannotTake) {
  Code c;
  std::mt19937 rng(3);
  const Bytes word = c.encode(random_bytes(rng, 195));
  Bytes out(300, 0xEE);
  const Bytes untouched = out;

  const Bytes long_message(196, 1);
  EXPECT_EQ(fec_rs_encode(c.code, long_message.data(), 196, out.data()), -1);
  EXPECT_EQ(fec_rs_encode(c.code, long_message.data(), -1, out.data()), -1);
  EXPECT_EQ(out, untouched);

  Bytes too_long = word;
  too_long.push_back(0);
  EXPECT_EQ(fec_rs_decode(c.code, too_long.data(), 256, out.data()), -1);
  EXPECT_EQ(fec_rs_decode(c.code, word.data(), 59, out.data()), -1);  // shorter than its parity
  EXPECT_EQ(fec_rs_decode(c.code, word.data(), -5, out.data()), -1);

  // 61 erasures are refused before decoding, even on an intact word that any
  // decoding would accept.
  std::vector<int> many(61);
  std::iota(many.begin(), many.end(), 0);
  EXPECT_EQ(fec_rs_decode_with_erasures(c.code, word.data(), 255, many.data(), 61, out.data()), -1);
  EXPECT_EQ(fec_rs_decode_with_erasures(c.code, word.data(), 255, many.data(), -1, out.data()), -1);
  EXPECT_EQ(fec_rs_decode_with_erasures(c.code, word.data(), 255, nullptr, 3, out.data()), -1);
  for (int bad : {-1, 255, 1 << 30}) {
    const int list[] = {3, bad};
    EXPECT_EQ(fec_rs_decode_with_erasures(c.code, word.data(), 255, list, 2, out.data()), -1) << bad;
  }
  // Position 70 lies outside a 70-byte word.
  const Bytes short_word = c.encode(Bytes(10, 7));
  const int beyond[] = {70};
  EXPECT_EQ(fec_rs_decode_with_erasures(c.code, short_word.data(), 70, beyond, 1, out.data()), -1);

  // A position listed twice: harmless on an intact word, refused when the
  // word needs correcting.
  const int twice[] = {5, 5};
  EXPECT_EQ(fec_rs_decode_with_erasures(c.code, word.data(), 255, twice, 2, out.data()), 195);
  Bytes damaged = word;
  damaged[5] ^= 1;
  out = untouched;
  EXPECT_EQ(fec_rs_decode_with_erasures(c.code, damaged.data(), 255, twice, 2, out.data()), -1);
  EXPECT_EQ(out, untouched);
}

TEST(ReedSolomon, CorrectsUpToTwiceErrorsPlusErasuresEqualRoots) {
  Code c;
  std::mt19937 rng(4);
  // Full blocks and a shortened word (40 message bytes).
  for (size_t length : {195u, 40u}) {
    for (int e = 0; e <= 60; e++) {
      for (int t = 0; 2 * t + e <= 60; t++) {
        const Bytes message = random_bytes(rng, length);
        Bytes word = c.encode(message);
        std::vector<int> erasures;
        damage(rng, word, e, t, &erasures);
        int rc;
        const Bytes decoded = c.decode(word, erasures, &rc);
        ASSERT_EQ(rc, static_cast<int>(length)) << "e " << e << " t " << t;
        ASSERT_EQ(decoded, message) << "e " << e << " t " << t;
      }
    }
  }
}

TEST(ReedSolomon, BeyondTheLimitFailsOrGivesAnotherWordNeverACrash) {
  Code c;
  std::mt19937 rng(5);
  int refused = 0;
  // Unknown errors alone: a decoder may miscorrect, but beyond 30 errors it
  // cannot find the original. Mixes beyond 2t + e = 60 only must not crash:
  // with erasures BM may still land on the original.
  const std::pair<int, int> cases[] = {{0, 31}, {0, 45}, {0, 60}, {1, 30}, {59, 1}, {20, 21}};
  for (auto [e, t] : cases) {
    for (int trial = 0; trial < 40; trial++) {
      const Bytes message = random_bytes(rng, 195);
      Bytes word = c.encode(message);
      std::vector<int> erasures;
      damage(rng, word, e, t, &erasures);
      int rc;
      const Bytes decoded = c.decode(word, erasures, &rc);
      if (rc == -1) {
        refused++;
        continue;
      }
      ASSERT_EQ(rc, 195);
      if (e == 0) {
        EXPECT_NE(decoded, message) << "t " << t;
      }
    }
  }
  EXPECT_GT(refused, 0);
}

// The root search stays inside the word: an error that only a correction in
// the shortened block's leading zeros would explain is not a correctable word.
TEST(ReedSolomon, ErrorsOutsideAShortenedWordAreNotCorrected) {
  Code c;
  Bytes message(195, 0);
  message[0] = 0x5A;  // the full code word's only non-zero message byte
  const Bytes full = c.encode(message);
  const Bytes tail(full.end() - 70, full.end());  // a 70-byte word missing that byte
  ASSERT_FALSE(vanishes_at_roots(tail, kLibrary));
  int rc;
  c.decode(tail, {}, &rc);
  EXPECT_EQ(rc, -1);
}

// A word beyond the limit (58 erasures, 3 errors) whose error locator comes
// out of Berlekamp-Massey with a degree below its register length, and with
// as many roots as its degree: checking only the count of roots, Forney's
// values turn it into a word that is no code word and report it decoded.
TEST(ReedSolomon, NeverReportsAWordThatIsNoCodeWordAsDecoded) {
  const char *hex =
      "9963ebc1316e2dfc9c08a7b8cbf9eaecad881f5a68d06699da17989ee1f1595b30b3926df7ec15bb5bef65335a9eedaff228"
      "fa973580914690d806079012c5ff59988b5a977b149fd7c8ad8e3cd43acaa3f0deccf944551a2c5585bd74e461656165c767"
      "fc785513f463bdfa6649298345a44078af6c7e604ee5ddca3c94a187b9822fc84dd3bef4797841617daa4434b52a941fe285"
      "ae44bdf4e9a616e53f05b254f6bbe8807c96de01df253c9c0a3f978ddb077040b1cb77a75df62d4c0df93502b659d0f62d59"
      "c51f0cb14ccabe5350ca46e232652ac09427b9158a2984a96b9d660fb59f8f7126889303595e4ea28cb2ccb14f12e17867a8"
      "d6010065d8";
  Bytes word;
  for (const char *h = hex; *h; h += 2) word.push_back(static_cast<uint8_t>(std::stoi(std::string(h, 2), nullptr, 16)));
  ASSERT_EQ(word.size(), 255u);
  const std::vector<int> erasures{
      254, 155, 49, 5, 234, 193, 157, 188, 160, 132, 251, 223, 174, 9, 28, 2, 50, 116, 211, 146, 196, 36, 107,
      216, 1, 240, 173, 118, 90, 91, 121, 76, 37, 96, 170, 80, 68, 213, 228, 78, 30, 65, 145, 29, 161, 182,
      149, 178, 199, 148, 136, 233, 230, 210, 198, 129, 4, 180};
  ASSERT_EQ(erasures.size(), 58u);
  Code c;
  int rc;
  c.decode(word, erasures, &rc);
  EXPECT_EQ(rc, -1);
}

// The erasure-only decoder against the encoder's message and the full
// decoder: erasure counts across the division sizes it picks (up to 8, 16,
// 24 ... roots, then all of them) and across its two ways (Forney's formula;
// elimination for few erased message bytes among erased parity), on full and
// shortened words, and on codes other than the library's.
TEST(ReedSolomon, ErasureOnlyDecodingMatchesTheFullDecoder) {
  enum Layout { kFromStart, kDataThenParity, kScattered };
  struct Case {
    Params p;
    size_t length;  // message bytes
    int count;
    Layout layout;  // kDataThenParity: bytes 15 .. 29, then the word's last bytes
  };
  const Case cases[] = {
      {kLibrary, 195, 1, kFromStart},          {kLibrary, 195, 15, kFromStart},
      {kLibrary, 195, 30, kFromStart},         {kLibrary, 195, 45, kFromStart},
      {kLibrary, 195, 60, kFromStart},         {kLibrary, 195, 30, kDataThenParity},
      {kLibrary, 195, 45, kDataThenParity},    {kLibrary, 195, 60, kDataThenParity},
      {kLibrary, 195, 1, kScattered},          {kLibrary, 195, 15, kScattered},
      {kLibrary, 195, 30, kScattered},         {kLibrary, 195, 45, kScattered},
      {kLibrary, 195, 56, kScattered},         {kLibrary, 195, 57, kScattered},
      {kLibrary, 195, 60, kScattered},         {kLibrary, 40, 15, kFromStart},
      {kLibrary, 40, 60, kFromStart},          {kLibrary, 40, 60, kDataThenParity},
      {kLibrary, 40, 30, kScattered},          {kLibrary, 1, 60, kScattered},
      {{0x187, 112, 11, 32}, 223, 17, kScattered}, {{0x187, 112, 11, 32}, 223, 32, kDataThenParity},
      {{0x11D, 0, 1, 32}, 100, 32, kScattered},    {{0x11D, 1, 1, 254}, 1, 254, kScattered},
      {{0x11D, 1, 1, 254}, 1, 100, kScattered},    {{0x11D, 1, 1, 254}, 1, 60, kScattered},
  };
  std::mt19937 rng(6);
  for (const Case &tc : cases) {
    SCOPED_TRACE(testing::Message() << "roots " << tc.p.roots << " length " << tc.length << " count " << tc.count
                                    << " layout " << tc.layout);
    Code c(tc.p);
    for (int trial = 0; trial < 10; trial++) {
      const Bytes message = random_bytes(rng, tc.length);
      Bytes word = c.encode(message);
      std::vector<int> erasures;
      if (tc.layout == kScattered) {
        damage(rng, word, tc.count, 0, &erasures);
      } else {
        for (int i = 0; i < tc.count; i++) {
          const int in_data = tc.layout == kFromStart ? tc.count : 15;
          erasures.push_back(i < in_data ? (tc.layout == kFromStart ? i : 15 + i)
                                         : static_cast<int>(word.size()) - (tc.count - i));
        }
        for (int pos : erasures) word[static_cast<size_t>(pos)] = 0;
      }
      int rc;
      const Bytes full = c.decode(word, erasures, &rc);
      ASSERT_EQ(rc, static_cast<int>(tc.length));
      ASSERT_EQ(full, message);
      Bytes out(tc.length, 0xEE);
      ASSERT_EQ(fec_rs_decode_erasures_only(c.code, word.data(), static_cast<int>(word.size()), erasures.data(),
                                            tc.count, out.data()),
                static_cast<int>(tc.length));
      ASSERT_EQ(out, message);
    }
  }
}

// The blocks of a message lose the same pieces, and the decoder keeps what a
// repeated pattern costs to solve: block after block under one pattern (in
// the order the erasures come, which varies), with the vector code and
// without it, each decodes to its own message; a pattern of another code or
// word length in between is not mistaken for it.
TEST(ReedSolomon, RepeatedErasurePatternsDecodeEachBlock) {
  struct Case {
    Params p;
    size_t length;  // message bytes
    int count;
  };
  const Case cases[] = {
      {kLibrary, 195, 1},  {kLibrary, 195, 15}, {kLibrary, 195, 30}, {kLibrary, 195, 32},
      {kLibrary, 195, 45}, {kLibrary, 195, 60}, {kLibrary, 100, 15}, {kLibrary, 10, 60},
      {{0x187, 112, 11, 32}, 223, 17},          {{0x11D, 1, 1, 254}, 1, 100},
      {{0x11D, 0, 1, 8}, 247, 8},
  };
  std::mt19937 rng(51);
  Code other;
  for (bool vector : {true, false}) {
    fec_rs_set_vector_code(vector);
    for (const Case &tc : cases) {
      SCOPED_TRACE(testing::Message() << "vector " << vector << " roots " << tc.p.roots << " length " << tc.length
                                      << " count " << tc.count);
      Code c(tc.p);
      // A pattern of pieces, as the library loses them: a data run, then
      // whatever the count leaves in the parity; also scattered bytes.
      for (int layout = 0; layout < 3; layout++) {
        const size_t n = tc.length + static_cast<size_t>(tc.p.roots);
        std::vector<int> pattern;
        if (layout == 0) {
          for (int i = 0; i < tc.count; i++) pattern.push_back(i < 15 ? i : static_cast<int>(n) - (tc.count - i));
        } else if (layout == 1) {
          for (int i = 0; i < tc.count; i++) pattern.push_back(static_cast<int>(n) - 1 - i);
        } else {
          std::vector<int> pos(n);
          std::iota(pos.begin(), pos.end(), 0);
          std::shuffle(pos.begin(), pos.end(), rng);
          pattern.assign(pos.begin(), pos.begin() + tc.count);
        }
        for (int block = 0; block < 6; block++) {
          const Bytes message = random_bytes(rng, tc.length);
          Bytes word = c.encode(message);
          std::vector<int> erasures = pattern;
          std::shuffle(erasures.begin(), erasures.end(), rng);
          for (int pos : erasures) word[static_cast<size_t>(pos)] = static_cast<uint8_t>(rng());
          Bytes out(tc.length, 0xEE);
          ASSERT_EQ(fec_rs_decode_erasures_only(c.code, word.data(), static_cast<int>(word.size()), erasures.data(),
                                                tc.count, out.data()),
                    static_cast<int>(tc.length))
              << "layout " << layout << " block " << block;
          ASSERT_EQ(out, message) << "layout " << layout << " block " << block;
          if (block == 3) {
            // Another code's word with the same positions, between two of this pattern's.
            const Bytes m2 = random_bytes(rng, 195);
            Bytes w2 = other.encode(m2);
            std::vector<int> in_range;
            for (int pos : pattern)
              if (pos < 255 && in_range.size() < 60) in_range.push_back(pos);
            for (int pos : in_range) w2[static_cast<size_t>(pos)] = 0;
            Bytes o2(195, 0xEE);
            ASSERT_EQ(fec_rs_decode_erasures_only(other.code, w2.data(), 255, in_range.data(),
                                                  static_cast<int>(in_range.size()), o2.data()),
                      195);
            ASSERT_EQ(o2, m2);
          }
        }
      }
    }
  }
  fec_rs_set_vector_code(true);
}

// Erasures in the parity alone leave the message as it came; the decoder
// writes in place when out is the received word.
TEST(ReedSolomon, ErasureOnlyDecodingOfParityAndInPlace) {
  Code c;
  std::mt19937 rng(7);
  const Bytes message = random_bytes(rng, 195);
  Bytes word = c.encode(message);
  std::vector<int> parity(60);
  std::iota(parity.begin(), parity.end(), 195);
  for (int pos : parity) word[static_cast<size_t>(pos)] = 0;
  Bytes out(195, 0xEE);
  EXPECT_EQ(fec_rs_decode_erasures_only(c.code, word.data(), 255, parity.data(), 60, out.data()), 195);
  EXPECT_EQ(out, message);

  word = c.encode(message);
  const std::vector<int> erasures = {0, 77, 194, 200};
  for (int pos : erasures) word[static_cast<size_t>(pos)] ^= 0x5A;
  EXPECT_EQ(fec_rs_decode_erasures_only(c.code, word.data(), 255, erasures.data(), 4, word.data()), 195);
  EXPECT_TRUE(std::equal(message.begin(), message.end(), word.begin()));
}

TEST(ReedSolomon, ErasureOnlyDecodingRefusesBadArguments) {
  Code c;
  std::mt19937 rng(8);
  Bytes word = c.encode(random_bytes(rng, 195));
  word[3] = 0;
  Bytes out(300, 0xEE);
  const Bytes untouched = out;
  std::vector<int> many(61);
  std::iota(many.begin(), many.end(), 0);
  const int three[] = {3};
  const int twice[] = {3, 3};
  struct Bad {
    int length;
    const int *erasures;
    int count;
  };
  const Bad bad[] = {
      {256, three, 1},       {59, three, 1},     {-5, three, 1},   {255, many.data(), 61},
      {255, many.data(), -1}, {255, nullptr, 3}, {255, twice, 2},
  };
  for (const Bad &b : bad) {
    EXPECT_EQ(fec_rs_decode_erasures_only(c.code, word.data(), b.length, b.erasures, b.count, out.data()), -1)
        << b.length << " " << b.count;
  }
  for (int position : {-1, 255, 1 << 30}) {
    const int list[] = {3, position};
    EXPECT_EQ(fec_rs_decode_erasures_only(c.code, word.data(), 255, list, 2, out.data()), -1) << position;
  }
  const int beyond[] = {70};  // outside a 70-byte word
  EXPECT_EQ(fec_rs_decode_erasures_only(c.code, word.data(), 70, beyond, 1, out.data()), -1);
  EXPECT_EQ(out, untouched);
}

TEST(ReedSolomon, CreationRefusesParametersThatMakeNoCode) {
  const Params bad[] = {
      {0x11C, 1, 1, 60},  // reducible (x divides it)
      {0x11B, 1, 1, 60},  // irreducible but 2 is not primitive
      {0xFF, 1, 1, 60},   // degree 7
      {0x21D, 1, 1, 60},  // degree 9
      {0x11D, 1, 3, 60},  // gap shares a factor with 255
      {0x11D, 1, 0, 60},
      {0x11D, 256, 1, 60},
      {0x11D, 1, 1, 0},
      {0x11D, 1, 1, 255},
  };
  for (const Params &p : bad) {
    fec_rs_t *code = fec_rs_create(p.poly, p.first, p.gap, p.roots);
    EXPECT_EQ(code, nullptr) << p.poly << " " << p.first << " " << p.gap << " " << p.roots;
    fec_rs_destroy(code);
  }
}

// Codes made and used on several threads at once share their tables; the
// first use builds them (the ThreadSanitizer pass watches that).
TEST(ReedSolomon, ThreadsShareTheTables) {
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([i, &ok] {
      std::mt19937 rng(static_cast<unsigned>(100 + i));
      for (int round = 0; round < 20; round++) {
        Code c;
        const Bytes message = random_bytes(rng, 195);
        Bytes word = c.encode(message);
        std::vector<int> erasures;
        damage(rng, word, 30, 15, &erasures);
        int rc;
        if (c.decode(word, erasures, &rc) == message && rc == 195) ok[static_cast<size_t>(i)]++;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 20));
}
