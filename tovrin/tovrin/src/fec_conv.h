// Convolutional code of rate 1/n with a feed-forward encoder and a Viterbi
// decoder for packed hard bits or one soft value per bit, for the own
// protocol's "fec" = 2 channels. The library uses rate 1/2, order 7 and the
// polynomials 0x71 and 0x57 (0161 and 0127 octal), and only soft decoding.
//
// Bits are packed most significant bit first; a step's n output bits go out
// output bit 0 first. Soft values: 0 a certain 0, 255 a certain 1, 128
// unknown. The encoder ends with order + 1 zero steps, so a message of L
// bytes is n (8 L + order + 1) bits long, and decoding those bits gives the
// L bytes back.
//
// The code object is only read after creation; each decoding allocates its
// own work space from the C heap, so one object may decode on several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

struct fec_conv_t;

// NULL when the rate is outside 2 .. 8, the order outside 2 .. 16 (the
// polynomials have 16 bits; larger orders would only add register bits no
// output uses while the decoder doubles per bit), polynomials is NULL, or
// memory runs out.
fec_conv_t *fec_conv_create(int rate, int order, const uint16_t *polynomials);
void fec_conv_destroy(fec_conv_t *code);

// Encoded length in bits of a message of `length` bytes; 0 when that number
// would not fit a size_t.
size_t fec_conv_encode_len(const fec_conv_t *code, size_t length);
// Writes ceil(bits / 8) bytes (a final partial byte filled with 0 bits) and
// returns the number of bits, fec_conv_encode_len(length).
size_t fec_conv_encode(const fec_conv_t *code, const uint8_t *message, size_t length, uint8_t *out);

// Decode `count` encoded bits (packed) or soft values into out, which must
// hold count / (8 n) + 1 bytes; returns the number of whole message bytes
// written, or -1 when count is not a multiple of the rate, the work space
// cannot be allocated, or count / n exceeds INT32_MAX steps. The decoder
// always produces its most likely message; a check above it decides whether
// that message is right.
int fec_conv_decode(const fec_conv_t *code, const uint8_t *encoded, size_t count, uint8_t *out);
int fec_conv_decode_soft(const fec_conv_t *code, const uint8_t *soft, size_t count, uint8_t *out);

// The add-compare-select kernels. The decoders use the fastest one the CPU
// runs; every kernel gives bit-identical results, which the tests and the
// fuzzer check by naming one.
enum fec_conv_kernel {
  FEC_CONV_KERNEL_AUTO = 0,
  FEC_CONV_KERNEL_SCALAR = 1,
  FEC_CONV_KERNEL_SSE2 = 2,
  FEC_CONV_KERNEL_AVX2 = 3,
};
// Whether this build and CPU can run the kernel (AUTO and SCALAR always can;
// a code of order below 6 runs SCALAR whatever is named). Decoding with a
// kernel that is not available gives -1.
bool fec_conv_kernel_available(fec_conv_kernel kernel);
int fec_conv_decode_soft_with(const fec_conv_t *code, const uint8_t *soft, size_t count, uint8_t *out,
                              fec_conv_kernel kernel);
int fec_conv_decode_with(const fec_conv_t *code, const uint8_t *encoded, size_t count, uint8_t *out,
                         fec_conv_kernel kernel);
