// libFuzzer target: soft-decision Viterbi decoding of what arrives off the
// network. The input is the soft values; the output buffer has exactly the
// documented size (count / 16 + 1), so AddressSanitizer sees any overrun.
// Every add-compare-select kernel the CPU runs must give the same bytes,
// soft and hard (the input read as packed bits).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fec_conv.h"

namespace {

const fec_conv_t *code() {
  static const uint16_t polys[] = {0x71, 0x57};
  static fec_conv_t *const c = fec_conv_create(2, 7, polys);
  return c;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void decode_all(const uint8_t *data, size_t count, bool hard) {
  const size_t size = count / 16 + 1;
  const fec_conv_kernel kernels[] = {FEC_CONV_KERNEL_AUTO, FEC_CONV_KERNEL_SSE2, FEC_CONV_KERNEL_AVX2};
  auto *reference = static_cast<uint8_t *>(std::calloc(size, 1));
  auto *out = static_cast<uint8_t *>(std::malloc(size));
  const int rc = hard ? fec_conv_decode_with(code(), data, count, reference, FEC_CONV_KERNEL_SCALAR)
                      : fec_conv_decode_soft_with(code(), data, count, reference, FEC_CONV_KERNEL_SCALAR);
  if (count % 2) {
    check(rc == -1);
  } else {
    const long steps = static_cast<long>(count / 2);
    check(rc == (steps > 6 ? (steps - 6) / 8 : 0));
  }
  for (fec_conv_kernel kernel : kernels) {
    if (!fec_conv_kernel_available(kernel)) continue;
    std::memset(out, 0, size);
    const int r = hard ? fec_conv_decode_with(code(), data, count, out, kernel)
                       : fec_conv_decode_soft_with(code(), data, count, out, kernel);
    check(r == rc);
    check(std::memcmp(out, reference, size) == 0);
  }
  std::free(out);
  std::free(reference);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  decode_all(data, size, false);
  // The first bytes again as packed hard bits (8 values a byte).
  decode_all(data, (size < 512 ? size : 512) * 8, true);
  return 0;
}
