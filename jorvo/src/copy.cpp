#include "jorvo/copy.hpp"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define JORVO_COPY_AVX2 1
#endif

namespace jorvo {
namespace {

// Below this the library's copy uses vector moves itself.
constexpr std::size_t kLongRun = 2048;

#ifdef JORVO_COPY_AVX2
// Unaligned loads, stores aligned on the destination: the loads may straddle
// lines in any way at little cost. The first and last 32 bytes go unaligned
// and overlap the aligned stores.
[[gnu::target("avx2")]] void copy_avx2(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + n - 32));
  const std::size_t skip = 32 - (reinterpret_cast<std::uintptr_t>(to) & 31);
  std::uint8_t* d = to + skip;
  const std::uint8_t* s = from + skip;
  std::size_t left = n - skip;
  for (; left >= 128; left -= 128, s += 128, d += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64));
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96));
    _mm256_store_si256(reinterpret_cast<__m256i*>(d), a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(d + 32), b);
    _mm256_store_si256(reinterpret_cast<__m256i*>(d + 64), c);
    _mm256_store_si256(reinterpret_cast<__m256i*>(d + 96), e);
  }
  for (; left >= 32; left -= 32, s += 32, d += 32) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(d), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), first);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + n - 32), last);
}

// Read at start-up; a copy from another unit's start-up before then takes the
// library's copy.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
#ifdef JORVO_COPY_AVX2
  if (n >= kLongRun && kHasAvx2) {
    copy_avx2(to, from, n);
    return;
  }
#endif
  if (n != 0) std::memcpy(to, from, n);
}

}  // namespace jorvo
