/*
 * Exercises a convolutional code through its C interface: a message is encoded, its packed bits
 * are spread to one byte per bit, some are damaged, and the decoded result is compared with the
 * original. Code owns the library handle, while decode() runs either input form on a chosen kernel
 * and returns the result code together with the raw output buffer. Soft values run from 0 (a sure
 * zero) to 255 (a sure one), with 128 for unknown. Random input comes from fixed seeds, so a
 * failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "fec_conv.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Code {
  fec_conv_t *code;
  int rate;
  // The vector lives only until the constructor returns, so fec_conv_create must be finished with
  // the pointer by then.
  Code(int rate_, int order, std::vector<uint16_t> polys) : code(fec_conv_create(rate_, order, polys.data())), rate(rate_) {}
  Code() : Code(2, 7, {0x71, 0x57}) {}
  ~Code() { fec_conv_destroy(code); }
  // A copy would hold the same handle, and both destructors would destroy it.
  Code(const Code &) = delete;
  Code &operator=(const Code &) = delete;

  Bytes encode(const Bytes &message, size_t *bits) const {
    // The length is in bits, so it is rounded up to whole bytes.
    Bytes out((fec_conv_encode_len(code, message.size()) + 7) / 8);
    *bits = fec_conv_encode(code, message.data(), message.size(), out.data());
    return out;
  }
  Bytes soft(const Bytes &message) const {
    size_t bits;
    const Bytes packed = encode(message, &bits);
    Bytes s(bits);
    // The first bit sent is the top bit of its byte: i = 10 takes packed[1] shifted right by 5.
    for (size_t i = 0; i < bits; i++) s[i] = (packed[i / 8] >> (7 - i % 8)) & 1 ? 255 : 0;
    return s;
  }
};

// Decodes into a heap buffer of exactly count / (8 n) + 1 bytes, so that
// AddressSanitizer reports any write past it.
struct Decoded {
  int rc;
  Bytes bytes;  // the whole buffer
};

// For soft input count is the number of bytes; for hard input it is the number of packed bits. 464
// values at rate 2 give a buffer of 464 / 16 + 1 = 30 bytes.
Decoded decode(const Code &c, const Bytes &input, size_t count, bool hard,
               fec_conv_kernel kernel = FEC_CONV_KERNEL_AUTO) {
  const size_t size = count / (8 * static_cast<size_t>(c.rate)) + 1;
  auto *out = static_cast<uint8_t *>(std::malloc(size));
  // The fixed fill gives bytes the decoder leaves alone a known value, so whole buffers can be
  // compared between runs.
  std::memset(out, 0xEE, size);
  const int rc = hard ? fec_conv_decode_with(c.code, input.data(), count, out, kernel)
                      : fec_conv_decode_soft_with(c.code, input.data(), count, out, kernel);
  Decoded d{rc, Bytes(out, out + size)};
  std::free(out);
  return d;
}

// A refusal becomes an empty message, which looks the same as a successful decode to zero bytes;
// tests where that matters check rc itself.
Bytes message_of(const Decoded &d) {
  return d.rc < 0 ? Bytes() : Bytes(d.bytes.begin(), d.bytes.begin() + d.rc);
}

Bytes random_bytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace

TEST(Convolutional, ShortestMessageRoundTripsWithUnknownValues) {
  Code c;
  ASSERT_NE(c.code, nullptr);
  std::mt19937 rng(1);
  const Bytes message = random_bytes(rng, 28);
  size_t bits;
  const Bytes packed = c.encode(message, &bits);
  // 28 bytes take 224 steps and the tail 8 more, at 2 bits a step: 232 * 2 = 464.
  EXPECT_EQ(bits, 464u);
  EXPECT_EQ(packed.size(), 58u);
  EXPECT_EQ(fec_conv_encode_len(c.code, 28), 464u);

  Bytes soft = c.soft(message);
  EXPECT_EQ(message_of(decode(c, soft, soft.size(), false)), message);
  EXPECT_EQ(message_of(decode(c, packed, bits, true)), message);

  for (size_t i = 0; i < soft.size(); i++) {
    Bytes one = soft;
    one[i] = 128;
    ASSERT_EQ(message_of(decode(c, one, one.size(), false)), message) << "unknown value " << i;
  }
  // Nothing known: still 28 bytes, of no meaning (a check above rejects them).
  const Bytes unknown(464, 128);
  EXPECT_EQ(decode(c, unknown, unknown.size(), false).rc, 28);
}

TEST(Convolutional, LengthsAndRefusals) {
  Code c;
  EXPECT_EQ(fec_conv_encode_len(c.code, 0), 16u);
  EXPECT_EQ(fec_conv_encode_len(c.code, 1000), 16016u);
  size_t bits;
  const Bytes tail_only = c.encode({}, &bits);
  EXPECT_EQ(bits, 16u);
  EXPECT_EQ(tail_only, Bytes({0, 0}));
  // 16 values are 8 steps; less the 6 of the code's memory, 2 bits remain, which is no whole byte
  // but still a success.
  EXPECT_EQ(decode(c, Bytes(16, 0), 16, false).rc, 0);

  // 463 is not a multiple of the rate, 2, so the last step is incomplete and both input forms are
  // refused.
  const Bytes soft(463, 0);
  EXPECT_EQ(decode(c, soft, 463, false).rc, -1);
  EXPECT_EQ(decode(c, soft, 463, true).rc, -1);

  const uint16_t polys[] = {0x71, 0x57, 0x6D};
  struct Bad {
    int rate, order;
    const uint16_t *polys;
  };
  // Each row has one unacceptable argument: an order of 33, 17 or 1, a rate of 1 or 9, or no
  // polynomials.
  const Bad bad[] = {{2, 33, polys}, {1, 7, polys}, {2, 17, polys}, {9, 7, polys}, {2, 1, polys}, {2, 7, nullptr}};
  for (const Bad &b : bad) {
    fec_conv_t *code = fec_conv_create(b.rate, b.order, b.polys);
    EXPECT_EQ(code, nullptr) << b.rate << " " << b.order;
    fec_conv_destroy(code);
  }
}

// Every count of values, with arbitrary values, against a buffer of exactly
// count / (8 n) + 1 bytes; the result is the whole bytes of the decoded bits.
TEST(Convolutional, OutputBufferIsNeverOverrun) {
  std::mt19937 rng(2);
  Code library;
  Code wide(3, 9, {0557, 0663, 0711});
  Code tiny(2, 2, {3, 1});
  for (const Code *c : {&library, &wide, &tiny}) {
    const int order = c == &library ? 7 : c == &wide ? 9 : 2;
    // Advancing by the rate keeps to whole steps, since a partial step would be refused with -1.
    for (size_t count = 0; count <= 700; count += static_cast<size_t>(c->rate)) {
      const Bytes soft = random_bytes(rng, count);
      const long steps = static_cast<long>(count) / c->rate;
      // Signed arithmetic matters for short input: count 0 gives -6 for order 7, hence 0. At count
      // 464 and rate 2, (232 - 6) / 8 = 28.
      const long expected = steps - (order - 1) > 0 ? (steps - (order - 1)) / 8 : 0;
      EXPECT_EQ(decode(*c, soft, count, false).rc, expected) << "count " << count;
      // The same bytes now serve as packed bits; count bytes are more than the count bits read.
      EXPECT_EQ(decode(*c, soft, count, true).rc, expected) << "count " << count;
    }
  }
}

// Other codes and errors the code can carry: scattered unknown values,
// scattered wrong values, and long frames across many renormalisations and
// tracebacks.
TEST(Convolutional, CorrectsScatteredDamage) {
  struct Case {
    int rate, order;
    std::vector<uint16_t> polys;
  };
  const Case cases[] = {{2, 7, {0x71, 0x57}}, {3, 9, {0557, 0663, 0711}}, {2, 2, {3, 1}}, {2, 6, {0x2F, 0x35}}};
  std::mt19937 rng(3);
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << k.rate << " order " << k.order);
    Code c(k.rate, k.order, k.polys);
    ASSERT_NE(c.code, nullptr);
    for (size_t length : {1u, 28u, 1000u}) {
      const Bytes message = random_bytes(rng, length);
      Bytes soft = c.soft(message);
      EXPECT_EQ(message_of(decode(c, soft, soft.size(), false)), message);
      if (k.order < 6) continue;  // too short a memory for the damage below
      // Every 10th value unknown, and a wrong value 40 steps apart.
      for (size_t i = 0; i < soft.size(); i += 10) soft[i] = 128;
      // These indexes all end in 5, so they miss the unknown values at multiples of 10. Each hit
      // therefore turns a sure 0 into 255 or the reverse; inverting a 128 would give a harmless
      // 127.
      for (size_t i = 5; i < soft.size(); i += 40 * static_cast<size_t>(k.rate)) soft[i] = 255 - soft[i];
      EXPECT_EQ(message_of(decode(c, soft, soft.size(), false)), message) << "length " << length;
    }
  }
}

// The vector kernels reproduce the scalar add-compare-select bit for bit,
// on clean, noisy and arbitrary input, soft and hard.
TEST(Convolutional, KernelsAgreeBitForBit) {
  struct Case {
    int rate, order;
    std::vector<uint16_t> polys;
  };
  // The library's code, 64-state codes with and without complementary
  // outputs, and other shapes for the general kernels.
  const Case cases[] = {{2, 7, {0x71, 0x57}}, {3, 7, {0x5B, 0x65, 0x7F}}, {2, 7, {0x6D, 0x4E}},
                        {3, 9, {0557, 0663, 0711}}, {2, 6, {0x2F, 0x35}}, {4, 8, {0xF1, 0x9B, 0xC5, 0xAF}}};
  std::mt19937 rng(4);
  std::vector<fec_conv_kernel> kernels{FEC_CONV_KERNEL_SSE2, FEC_CONV_KERNEL_AVX2, FEC_CONV_KERNEL_AUTO};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << k.rate << " order " << k.order);
    Code c(k.rate, k.order, k.polys);
    for (int trial = 0; trial < 12; trial++) {
      // Trials 0 and 6 use long frames; the others take 0 to 299 bytes, so an empty message is
      // possible.
      const size_t length = trial % 6 == 0 ? 1000 : rng() % 300;
      Bytes input;
      if (trial % 4 == 0) {
        input = random_bytes(rng, fec_conv_encode_len(c.code, length));  // arbitrary values
      } else {
        input = c.soft(random_bytes(rng, length));
        // Trials 1, 5 and 9 get moderate noise; those with remainder 2 or 3 get noise strong
        // enough to flip many values. Decoding need not recover the message here, only agree
        // between kernels.
        std::normal_distribution<double> noise(0, trial % 4 == 1 ? 60 : 140);
        // Clamping comes before the cast because converting an out-of-range double to uint8_t is
        // undefined.
        for (auto &v : input) v = static_cast<uint8_t>(std::clamp(v + noise(rng), 0.0, 255.0));
      }
      const Decoded scalar = decode(c, input, input.size(), false, FEC_CONV_KERNEL_SCALAR);
      Bytes hard((input.size() + 7) / 8, 0);
      // Packs top bit first, as the encoder does; an unknown 128 counts as a one.
      for (size_t i = 0; i < input.size(); i++) hard[i / 8] |= static_cast<uint8_t>((input[i] >= 128) << (7 - i % 8));
      const Decoded scalar_hard = decode(c, hard, input.size(), true, FEC_CONV_KERNEL_SCALAR);
      for (fec_conv_kernel kernel : kernels) {
        if (!fec_conv_kernel_available(kernel)) continue;
        const Decoded soft_out = decode(c, input, input.size(), false, kernel);
        EXPECT_EQ(soft_out.rc, scalar.rc);
        // Compares the whole buffer, so kernels must also agree on what lies beyond the decoded
        // message.
        EXPECT_EQ(soft_out.bytes, scalar.bytes) << "kernel " << kernel << " trial " << trial;
        const Decoded hard_out = decode(c, hard, input.size(), true, kernel);
        EXPECT_EQ(hard_out.rc, scalar_hard.rc);
        EXPECT_EQ(hard_out.bytes, scalar_hard.bytes) << "kernel " << kernel << " trial " << trial << " hard";
      }
    }
  }
}

// One code object decodes on several threads at once.
TEST(Convolutional, ThreadsShareOneCode) {
  Code c;
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; i++) {
    // i is captured by value because the loop changes it while threads run. Each thread writes
    // only its own element of ok, so no lock is needed.
    threads.emplace_back([i, &c, &ok] {
      std::mt19937 rng(static_cast<unsigned>(200 + i));
      for (int round = 0; round < 10; round++) {
        const Bytes message = random_bytes(rng, 300);
        Bytes soft = c.soft(message);
        for (size_t j = 0; j < soft.size(); j += 9) soft[j] = 128;
        if (message_of(decode(c, soft, soft.size(), false)) == message) ok[static_cast<size_t>(i)]++;
      }
    });
  }
  // Joining comes before ok is read and before c is destroyed.
  for (auto &t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 10));
}
