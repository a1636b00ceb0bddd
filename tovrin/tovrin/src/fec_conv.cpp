// Convolutional code: table-driven encoder, Viterbi decoder with u16 path
// metrics, periodic renormalisation and a ring of decision columns that is
// traced back in groups.
//
// Trellis: a state is the last order - 1 input bits, the newest at bit 0.
// Successor s = 2i + b (input bit b) has the predecessors i ("low", dropped
// bit 0) and i + half ("high", dropped bit 1); the branch from predecessor p
// emits table[(p << 1) | b]. The decision of s is its dropped bit, which is
// also the input bit order - 1 steps back, so tracing back yields the
// message bits.
//
// Decision columns hold bit s for state s, in every kernel: the traceback
// then needs one shift per column on its dependency chain.
#include "fec_conv.h"

#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FEC_CONV_X86 1
#else
#define FEC_CONV_X86 0
#endif

struct fec_conv_t {
  int rate;     // n
  int order;    // K
  int states;   // 2^(K - 1)
  int half;     // states / 2
  int interval;       // renormalisation interval: 65535 / (n x 255) steps
  int min_traceback;  // newest columns never written out: 5 K
  int traceback;      // columns written per traceback: 15 K
  int capacity;       // ring columns: 20 K
  int column_words;   // u64 words per decision column
  uint8_t *table;     // 2^K entries: output bit i = parity(register AND polynomial i)
  // Vector kernels only (half >= 16): for branch kind k (0 low even, 1 high
  // even, 2 low odd, 3 high odd) and output bit j, lane i holds 0xFF when
  // that branch's output has bit j set: masks[(k n + j) half + i].
  uint16_t *masks;
  // 64 states and rate <= 3 (the library's shape): for branch kind k and
  // lane i, the byte pair (2 o, 2 o + 1) that picks output o's distance out
  // of a 16-byte table: shuffle[k half + i].
  uint16_t *shuffle;
  // Every output flips all its bits with the register's oldest bit and with
  // its newest (both ends of every polynomial set, as in the library's code):
  // then the four branches of a state pair cost d, D - d, D - d and d, with D
  // the distance between an output and its complement.
  bool complementary;
};

namespace {

constexpr int kMinVectorHalf = 16;

bool decision(const uint64_t *column, int s) { return (column[s / 64] >> (s % 64)) & 1; }

void set_decision(uint64_t *column, int s) { column[s / 64] |= uint64_t{1} << (s % 64); }

// Branch distances of one step for all 2^n outputs: sum over the step's
// values of |v - full x bit|, full being 255 for soft values and 1 for hard
// bits; with v in 0 .. full that is v XOR (bit ? full : 0).
void distances(const fec_conv_t &c, const uint8_t *v, uint8_t full, uint16_t *dist) {
  for (int o = 0; o < (1 << c.rate); o++) {
    unsigned d = 0;
    for (int j = 0; j < c.rate; j++) d += v[j] ^ ((o >> j) & 1 ? full : 0);
    dist[o] = static_cast<uint16_t>(d);
  }
}

struct Pass {
  const uint8_t *values;  // n per step
  uint8_t full;           // 255 soft, 1 hard
  bool hard;
};

// Main steps: every state takes the cheaper of its two branches, the low
// predecessor on equal sums (u16 arithmetic wraps like the metrics do).
// Runs `steps` steps from step `first`, writing one decision column each;
// returns the array that holds the metrics afterwards.
using MainKernel = uint16_t *(*)(const fec_conv_t &c, const Pass &p, int first, int steps, uint16_t *cur,
                                 uint16_t *nxt, uint64_t *columns);

uint16_t *main_scalar(const fec_conv_t &c, const Pass &p, int first, int steps, uint16_t *cur, uint16_t *nxt,
                      uint64_t *columns) {
  uint16_t dist[256];
  for (int step = 0; step < steps; step++) {
    distances(c, p.values + static_cast<size_t>(first + step) * c.rate, p.full, dist);
    uint64_t *column = columns + static_cast<size_t>(step) * c.column_words;
    std::memset(column, 0, sizeof(uint64_t) * c.column_words);
    for (int i = 0; i < c.half; i++) {
      for (int b = 0; b < 2; b++) {
        const int s = 2 * i + b;
        const auto lo = static_cast<uint16_t>(cur[i] + dist[c.table[s]]);
        const auto hi = static_cast<uint16_t>(cur[i + c.half] + dist[c.table[s + c.states]]);
        if (lo <= hi) {
          nxt[s] = lo;
        } else {
          nxt[s] = hi;
          set_decision(column, s);
        }
      }
    }
    uint16_t *t = cur;
    cur = nxt;
    nxt = t;
  }
  return cur;
}

#if FEC_CONV_X86
// The 32 decision bits of group g (states 32 g .. 32 g + 31); an even group
// writes its whole word, so a lone group leaves the upper half zero.
inline void store_group(uint64_t *column, int g, uint64_t bits) {
  if (g % 2 == 0)
    column[g / 2] = bits;
  else
    column[g / 2] |= bits << 32;
}

// SSE2 has only signed 16-bit min and compare: the metrics are kept offset by
// 0x8000 for the batch, which maps unsigned order onto signed order and
// commutes with the wrapping additions.
uint16_t *main_sse2(const fec_conv_t &c, const Pass &p, int first, int steps, uint16_t *cur, uint16_t *nxt,
                    uint64_t *columns) {
  const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i hard_mask = _mm_set1_epi16(p.hard ? 1 : 0xFF);
  for (int s = 0; s < c.states; s += 8) {
    auto *q = reinterpret_cast<__m128i *>(cur + s);
    _mm_storeu_si128(q, _mm_xor_si128(_mm_loadu_si128(q), bias));
  }
  const int n = c.rate;
  const int half = c.half;
  for (int step = 0; step < steps; step++) {
    const uint8_t *v = p.values + static_cast<size_t>(first + step) * n;
    __m128i splat[8];
    for (int j = 0; j < n; j++) splat[j] = _mm_set1_epi16(v[j]);
    uint64_t *column = columns + static_cast<size_t>(step) * c.column_words;
    for (int g = 0; g < half / 16; g++) {
      for (int h = 0; h < 2; h++) {
        const int base = 16 * g + 8 * h;
        const __m128i mlo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + base));
        const __m128i mhi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + half + base));
        __m128i bm[4];
        for (int k = 0; k < 4; k++) {
          __m128i sum = _mm_setzero_si128();
          for (int j = 0; j < n; j++) {
            __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c.masks + (k * n + j) * half + base));
            if (p.hard) mask = _mm_and_si128(mask, hard_mask);
            sum = _mm_add_epi16(sum, _mm_xor_si128(splat[j], mask));
          }
          bm[k] = sum;
        }
        const __m128i a0 = _mm_add_epi16(mlo, bm[0]);
        const __m128i b0 = _mm_add_epi16(mhi, bm[1]);
        const __m128i a1 = _mm_add_epi16(mlo, bm[2]);
        const __m128i b1 = _mm_add_epi16(mhi, bm[3]);
        const __m128i even = _mm_min_epi16(a0, b0);
        const __m128i odd = _mm_min_epi16(a1, b1);
        // High predecessor strictly cheaper, interleaved like the metrics.
        const __m128i dec_even = _mm_cmpgt_epi16(a0, b0);
        const __m128i dec_odd = _mm_cmpgt_epi16(a1, b1);
        const auto bits = static_cast<uint64_t>(_mm_movemask_epi8(
            _mm_packs_epi16(_mm_unpacklo_epi16(dec_even, dec_odd), _mm_unpackhi_epi16(dec_even, dec_odd))));
        const int state = 2 * base;  // 16 states from here, a multiple of 16
        if (state % 64 == 0)
          column[state / 64] = bits;
        else
          column[state / 64] |= bits << (state % 64);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(nxt + 2 * base), _mm_unpacklo_epi16(even, odd));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(nxt + 2 * base + 8), _mm_unpackhi_epi16(even, odd));
      }
    }
    uint16_t *t = cur;
    cur = nxt;
    nxt = t;
  }
  for (int s = 0; s < c.states; s += 8) {
    auto *q = reinterpret_cast<__m128i *>(cur + s);
    _mm_storeu_si128(q, _mm_xor_si128(_mm_loadu_si128(q), bias));
  }
  return cur;
}

// 32 mask lanes (16 even, 16 odd successors of one group) as bits in state
// order. Packing to bytes puts even i and odd i eight bytes apart within each
// 128-bit lane; one in-lane byte shuffle interleaves them.
__attribute__((target("avx2"))) inline uint32_t decision_bits(__m256i even, __m256i odd) {
  const __m256i order = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3,
                                         11, 4, 12, 5, 13, 6, 14, 7, 15);
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(_mm256_packs_epi16(even, odd), order)));
}

template <bool Hard>
__attribute__((target("avx2"))) uint16_t *main_avx2_impl(const fec_conv_t &c, const Pass &p, int first, int steps,
                                                          uint16_t *cur, uint16_t *nxt, uint64_t *columns) {
  const int n = c.rate;
  const int half = c.half;
  const __m256i hard_mask = _mm256_set1_epi16(1);
  for (int step = 0; step < steps; step++) {
    const uint8_t *v = p.values + static_cast<size_t>(first + step) * n;
    __m256i splat[8];
    for (int j = 0; j < n; j++) splat[j] = _mm256_set1_epi16(v[j]);
    uint64_t *column = columns + static_cast<size_t>(step) * c.column_words;
    for (int g = 0; g < half / 16; g++) {
      const int base = 16 * g;
      const __m256i mlo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cur + base));
      const __m256i mhi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cur + half + base));
      __m256i bm[4];
      for (int k = 0; k < 4; k++) {
        __m256i sum = _mm256_setzero_si256();
        for (int j = 0; j < n; j++) {
          __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c.masks + (k * n + j) * half + base));
          if (Hard) mask = _mm256_and_si256(mask, hard_mask);
          sum = _mm256_add_epi16(sum, _mm256_xor_si256(splat[j], mask));
        }
        bm[k] = sum;
      }
      const __m256i a0 = _mm256_add_epi16(mlo, bm[0]);
      const __m256i b0 = _mm256_add_epi16(mhi, bm[1]);
      const __m256i a1 = _mm256_add_epi16(mlo, bm[2]);
      const __m256i b1 = _mm256_add_epi16(mhi, bm[3]);
      const __m256i even = _mm256_min_epu16(a0, b0);
      const __m256i odd = _mm256_min_epu16(a1, b1);
      // Lanes where the low predecessor won (its sum is the minimum).
      const __m256i low_even = _mm256_cmpeq_epi16(even, a0);
      const __m256i low_odd = _mm256_cmpeq_epi16(odd, a1);
      const __m256i lo = _mm256_unpacklo_epi16(even, odd);
      const __m256i hi = _mm256_unpackhi_epi16(even, odd);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(nxt + 2 * base), _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(nxt + 2 * base + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
      store_group(column, g, ~decision_bits(low_even, low_odd));
    }
    uint16_t *t = cur;
    cur = nxt;
    nxt = t;
  }
  return cur;
}

__attribute__((target("avx2"))) inline __m256i load(const uint16_t *q) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
}

// The library's shape: the 64 metrics stay in four registers across steps,
// and a step's branch distances come from one 16-byte table by byte shuffle
// (one shuffle per group for a complementary code, the others following by
// subtraction).
template <bool Complementary>
__attribute__((target("avx2"))) uint16_t *main_avx2_64(const fec_conv_t &c, const Pass &p, int first, int steps,
                                                        uint16_t *cur, uint16_t *, uint64_t *columns) {
  const int n = c.rate;
  // m[0..3]: states 0-15, 16-31, 32-47, 48-63.
  __m256i m0 = load(cur), m1 = load(cur + 16), m2 = load(cur + 32), m3 = load(cur + 48);
  // Index vectors by kind (low even, high even, low odd, high odd) and group.
  const __m256i k0g0 = load(c.shuffle), k0g1 = load(c.shuffle + 16);
  const __m256i k1g0 = load(c.shuffle + 32), k1g1 = load(c.shuffle + 48);
  const __m256i k2g0 = load(c.shuffle + 64), k2g1 = load(c.shuffle + 80);
  const __m256i k3g0 = load(c.shuffle + 96), k3g1 = load(c.shuffle + 112);
  // Lane o of flip[j] is `full` when output o has bit j set: the distance
  // table is then the sum over j of (value j XOR flip[j]), built in registers.
  __m256i flip[3];
  for (int j = 0; j < 3; j++) {
    alignas(32) uint16_t lanes[16];
    for (int o = 0; o < 16; o++) lanes[o] = (o % 8 >> j) & 1 ? p.full : 0;
    flip[j] = _mm256_load_si256(reinterpret_cast<const __m256i *>(lanes));
  }
  const __m256i complement = _mm256_set1_epi16(static_cast<short>(n * p.full));
  for (int step = 0; step < steps; step++) {
    const uint8_t *v = p.values + static_cast<size_t>(first + step) * n;
    __m256i dist = _mm256_add_epi16(_mm256_xor_si256(_mm256_set1_epi16(v[0]), flip[0]),
                                    _mm256_xor_si256(_mm256_set1_epi16(v[1]), flip[1]));
    if (n == 3) dist = _mm256_add_epi16(dist, _mm256_xor_si256(_mm256_set1_epi16(v[2]), flip[2]));
    uint32_t low_chosen[2];
    __m256i out[4];
    const __m256i mlo[2] = {m0, m1}, mhi[2] = {m2, m3};
    const __m256i kk[4][2] = {{k0g0, k0g1}, {k1g0, k1g1}, {k2g0, k2g1}, {k3g0, k3g1}};
    for (int g = 0; g < 2; g++) {
      __m256i bm[4];
      bm[0] = _mm256_shuffle_epi8(dist, kk[0][g]);
      if (Complementary) {
        bm[1] = bm[2] = _mm256_sub_epi16(complement, bm[0]);
        bm[3] = bm[0];
      } else {
        bm[1] = _mm256_shuffle_epi8(dist, kk[1][g]);
        bm[2] = _mm256_shuffle_epi8(dist, kk[2][g]);
        bm[3] = _mm256_shuffle_epi8(dist, kk[3][g]);
      }
      const __m256i a0 = _mm256_add_epi16(mlo[g], bm[0]);
      const __m256i b0 = _mm256_add_epi16(mhi[g], bm[1]);
      const __m256i a1 = _mm256_add_epi16(mlo[g], bm[2]);
      const __m256i b1 = _mm256_add_epi16(mhi[g], bm[3]);
      const __m256i even = _mm256_min_epu16(a0, b0);
      const __m256i odd = _mm256_min_epu16(a1, b1);
      const __m256i lo = _mm256_unpacklo_epi16(even, odd);
      const __m256i hi = _mm256_unpackhi_epi16(even, odd);
      out[2 * g] = _mm256_permute2x128_si256(lo, hi, 0x20);
      out[2 * g + 1] = _mm256_permute2x128_si256(lo, hi, 0x31);
      low_chosen[g] = decision_bits(_mm256_cmpeq_epi16(even, a0), _mm256_cmpeq_epi16(odd, a1));
    }
    m0 = out[0];
    m1 = out[1];
    m2 = out[2];
    m3 = out[3];
    columns[step] = ~(static_cast<uint64_t>(low_chosen[0]) | static_cast<uint64_t>(low_chosen[1]) << 32);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(cur), m0);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(cur + 16), m1);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(cur + 32), m2);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(cur + 48), m3);
  return cur;
}

uint16_t *main_avx2(const fec_conv_t &c, const Pass &p, int first, int steps, uint16_t *cur, uint16_t *nxt,
                    uint64_t *columns) {
  if (c.shuffle)
    return c.complementary ? main_avx2_64<true>(c, p, first, steps, cur, nxt, columns)
                           : main_avx2_64<false>(c, p, first, steps, cur, nxt, columns);
  return p.hard ? main_avx2_impl<true>(c, p, first, steps, cur, nxt, columns)
                : main_avx2_impl<false>(c, p, first, steps, cur, nxt, columns);
}
#endif

bool cpu_has_avx2() {
#if FEC_CONV_X86
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

MainKernel pick_kernel(const fec_conv_t &c, fec_conv_kernel kernel) {
  if (c.half < kMinVectorHalf || kernel == FEC_CONV_KERNEL_SCALAR) return main_scalar;
#if FEC_CONV_X86
  if (kernel == FEC_CONV_KERNEL_AVX2 || kernel == FEC_CONV_KERNEL_AUTO) {
    if (cpu_has_avx2()) return main_avx2;
    if (kernel == FEC_CONV_KERNEL_AVX2) return nullptr;
  }
  return main_sse2;
#else
  return kernel == FEC_CONV_KERNEL_AUTO ? main_scalar : nullptr;
#endif
}

// Most significant bit first; the last partial byte is completed with zeros.
struct BitWriter {
  uint8_t *out;
  size_t bytes = 0;
  uint64_t acc = 0;  // `used` (< 8) pending bits, in its low bits
  int used = 0;

  void put(unsigned bit) {
    acc = (acc << 1) | (bit & 1);
    if (++used == 8) {
      out[bytes++] = static_cast<uint8_t>(acc);
      acc = 0;
      used = 0;
    }
  }
  // The top `count` bits of v, highest first.
  void put_bits(uint64_t v, int count) {
    while (count > 0) {
      const int take = count < 32 ? count : 32;
      acc = (acc << take) | (v >> (64 - take));
      v <<= take;
      count -= take;
      used += take;
      while (used >= 8) {
        used -= 8;
        out[bytes++] = static_cast<uint8_t>(acc >> used);
      }
      acc &= (uint64_t{1} << used) - 1;
    }
  }
  void flush() {
    if (used) out[bytes] = static_cast<uint8_t>(acc << (8 - used));
  }
};

struct Decoder {
  const fec_conv_t &c;
  BitWriter &writer;
  uint64_t *ring;
  int head = 0;  // oldest column
  int len = 0;
  int since_renormalised = 0;

  uint64_t *column(int index) { return ring + static_cast<size_t>(index) * c.column_words; }
  int next_index() const { return (head + len) % c.capacity; }

  // Smallest metric among the states a step may be in (every stride-th), the
  // lowest state on ties.
  int best_state(const uint16_t *metrics, int stride) const {
    if (stride == 1) {
      // The minimum first (a reduction the compiler vectorises), then its
      // first state.
      uint16_t low = metrics[0];
      for (int s = 1; s < c.states; s++) low = metrics[s] < low ? metrics[s] : low;
      int s = 0;
      while (metrics[s] != low) s++;
      return s;
    }
    int best = 0;
    for (int s = stride; s < c.states; s += stride)
      if (metrics[s] < metrics[best]) best = s;
    return best;
  }

  // Walk back from `state` at the newest column over all held columns and
  // write the bits of all but the `skip` newest, oldest first.
  void trace_back(int state, int skip, int write) {
    int index = (head + len - 1) % c.capacity;
    const unsigned top = static_cast<unsigned>(c.order - 2);
    auto st = static_cast<unsigned>(state);
    const bool one_word = c.column_words == 1;
    // One word a column: rotated left by `top` beforehand (off the chain), a
    // rotation right by the state brings the state's decision where the state
    // update wants it, so the chain is a rotation, a mask and an OR.
    auto step = [&]() {
      unsigned dec;
      if (one_word) {
        const uint64_t rotated = std::rotl(ring[index], static_cast<int>(top));
        const auto moved = static_cast<unsigned>(std::rotr(rotated, static_cast<int>(st))) & (1u << top);
        st = (st >> 1) | moved;
        dec = moved >> top;
      } else {
        dec = decision(column(index), static_cast<int>(st));
        st = (st >> 1) | (dec << top);
      }
      index = index ? index - 1 : c.capacity - 1;
      return dec;
    };
    for (int d = 0; d < skip; d++) step();
    // The written bits come newest first: each goes in at the top of a word,
    // so a word read from the top is in time order; full words stack up.
    uint64_t words[20 * 16 / 64];
    int full = 0;
    uint64_t acc = 0;
    int in_acc = 0;
    for (int d = 0; d < write; d++) {
      acc = (acc >> 1) | static_cast<uint64_t>(step()) << 63;
      if (++in_acc == 64) {
        words[full++] = acc;
        acc = 0;
        in_acc = 0;
      }
    }
    writer.put_bits(acc, in_acc);
    while (full > 0) writer.put_bits(words[--full], 64);
  }

  // After a recorded column whose metrics are `metrics`.
  void after_column(uint16_t *metrics, int stride) {
    len++;
    int best = -1;
    if (++since_renormalised == c.interval) {
      since_renormalised = 0;
      best = best_state(metrics, stride);
      const uint16_t low = metrics[best];
      for (int s = 0; s < c.states; s++) metrics[s] = static_cast<uint16_t>(metrics[s] - low);
    }
    if (len == c.capacity) {
      if (best < 0) best = best_state(metrics, stride);
      trace_back(best, c.min_traceback, c.traceback);
      head = (head + c.traceback) % c.capacity;
      len -= c.traceback;
    }
  }
};

int decode(const fec_conv_t &c, const uint8_t *input, size_t count, bool hard, uint8_t *out, fec_conv_kernel kernel) {
  if (count % static_cast<size_t>(c.rate)) return -1;
  const size_t total_steps = count / static_cast<size_t>(c.rate);
  if (total_steps > INT32_MAX) return -1;
  const int steps = static_cast<int>(total_steps);
  const MainKernel main_kernel = pick_kernel(c, kernel);
  if (!main_kernel) return -1;

  const int k = c.order;
  const size_t metrics_size = 2 * sizeof(uint16_t) * static_cast<size_t>(c.states);
  const size_t ring_size = sizeof(uint64_t) * static_cast<size_t>(c.capacity) * c.column_words;
  const size_t values_size = hard ? count : 0;
  auto *work = static_cast<uint8_t *>(std::malloc(ring_size + metrics_size + values_size + 1));
  if (!work) return -1;
  auto *ring = reinterpret_cast<uint64_t *>(work);
  auto *cur = reinterpret_cast<uint16_t *>(work + ring_size);
  uint16_t *nxt = cur + c.states;
  std::memset(cur, 0, metrics_size);

  Pass pass{input, 255, hard};
  if (hard) {
    // One value per bit, so both decoders share the step code.
    uint8_t *values = work + ring_size + metrics_size;
    for (size_t i = 0; i < count; i++) values[i] = (input[i / 8] >> (7 - i % 8)) & 1;
    pass.values = values;
    pass.full = 1;
  }

  BitWriter writer{out};
  Decoder d{c, writer, ring};
  uint16_t dist[256];

  // Warm-up: the encoder starts from the zero register, so step t only
  // reaches the states below 2^(t + 1), each from the single predecessor s / 2.
  const int warm = steps < k - 1 ? steps : k - 1;
  for (int t = 0; t < warm; t++) {
    distances(c, pass.values + static_cast<size_t>(t) * c.rate, pass.full, dist);
    for (int s = 0; s < (2 << t); s++) nxt[s] = static_cast<uint16_t>(cur[s >> 1] + dist[c.table[s]]);
    uint16_t *tmp = cur;
    cur = nxt;
    nxt = tmp;
  }

  // Main steps k - 1 .. steps - k, in batches that end where the history
  // needs attention (renormalisation, a full ring, or the ring's end).
  int t = k - 1;
  const int main_end = steps - k;  // inclusive
  while (t <= main_end) {
    int batch = main_end - t + 1;
    const int to_renormalise = c.interval - d.since_renormalised;
    const int to_full = c.capacity - d.len;
    const int to_ring_end = c.capacity - d.next_index();
    if (batch > to_renormalise) batch = to_renormalise;
    if (batch > to_full) batch = to_full;
    if (batch > to_ring_end) batch = to_ring_end;
    uint16_t *result = main_kernel(c, pass, t, batch, cur, nxt, d.column(d.next_index()));
    if (result != cur) {
      nxt = cur;
      cur = result;
    }
    d.len += batch - 1;
    d.since_renormalised += batch - 1;
    d.after_column(cur, 1);
    t += batch;
  }

  // Tail: the encoder shifted in zeros, so tail step j (from 0) only keeps
  // the input-0 branches into states whose low j + 1 bits are zero; steps the
  // warm-up already took (a message shorter than the register) are not taken
  // again.
  const int tail_start = steps - k + 1;
  for (t = tail_start > k - 1 ? tail_start : k - 1; t < steps; t++) {
    const int stride = 2 << (t - tail_start);
    distances(c, pass.values + static_cast<size_t>(t) * c.rate, pass.full, dist);
    uint64_t *column = d.column(d.next_index());
    std::memset(column, 0, sizeof(uint64_t) * c.column_words);
    for (int s = 0; s < c.states; s += stride) {
      const int i = s >> 1;
      const auto lo = static_cast<uint16_t>(cur[i] + dist[c.table[s]]);
      const auto hi = static_cast<uint16_t>(cur[i + c.half] + dist[c.table[s + c.states]]);
      if (lo <= hi) {
        nxt[s] = lo;
      } else {
        nxt[s] = hi;
        set_decision(column, s);
      }
    }
    uint16_t *tmp = cur;
    cur = nxt;
    nxt = tmp;
    d.after_column(cur, stride);
  }

  // The encoder ends in the zero state: every remaining column is written.
  d.trace_back(0, 0, d.len);
  writer.flush();
  std::free(work);
  return static_cast<int>(writer.bytes);
}

}  // namespace

fec_conv_t *fec_conv_create(int rate, int order, const uint16_t *polynomials) {
  if (rate < 2 || rate > 8 || order < 2 || order > 16 || !polynomials) return nullptr;
  const int states = 1 << (order - 1);
  const int half = states / 2;
  const size_t table_size = size_t{1} << order;
  const size_t mask_count = half >= kMinVectorHalf ? 4 * static_cast<size_t>(rate) * half : 0;
  const size_t shuffle_count = states == 64 && rate <= 3 ? 4 * static_cast<size_t>(half) : 0;
  auto *block = static_cast<uint8_t *>(
      std::malloc(sizeof(fec_conv_t) + sizeof(uint16_t) * (mask_count + shuffle_count) + table_size));
  if (!block) return nullptr;
  auto *c = ::new (block) fec_conv_t();
  c->rate = rate;
  c->order = order;
  c->states = states;
  c->half = half;
  c->interval = 65535 / (rate * 255);
  c->min_traceback = 5 * order;
  c->traceback = 15 * order;
  c->capacity = c->min_traceback + c->traceback;
  c->column_words = (states + 63) / 64;
  c->masks = mask_count ? reinterpret_cast<uint16_t *>(block + sizeof(fec_conv_t)) : nullptr;
  c->shuffle = shuffle_count ? reinterpret_cast<uint16_t *>(block + sizeof(fec_conv_t)) + mask_count : nullptr;
  c->table = block + sizeof(fec_conv_t) + sizeof(uint16_t) * (mask_count + shuffle_count);
  for (size_t v = 0; v < table_size; v++) {
    unsigned out = 0;
    for (int i = 0; i < rate; i++) out |= static_cast<unsigned>(__builtin_parity(static_cast<unsigned>(v) & polynomials[i])) << i;
    c->table[v] = static_cast<uint8_t>(out);
  }
  if (c->masks) {
    for (int k = 0; k < 4; k++) {
      for (int j = 0; j < rate; j++) {
        for (int i = 0; i < half; i++) {
          // kinds: successor 2i (+1 for odd) from predecessor i (+ half for high)
          const int reg = 2 * i + (k >= 2 ? 1 : 0) + (k % 2 ? states : 0);
          c->masks[(k * rate + j) * half + i] = (c->table[reg] >> j) & 1 ? 0xFF : 0;
        }
      }
    }
  }
  const unsigned all = (1u << rate) - 1;
  c->complementary = true;
  for (size_t v = 0; v < table_size; v++)
    if (c->table[v ^ 1] != (c->table[v] ^ all) || c->table[v ^ (table_size / 2)] != (c->table[v] ^ all))
      c->complementary = false;
  if (c->shuffle) {
    for (int k = 0; k < 4; k++) {
      for (int i = 0; i < half; i++) {
        const int reg = 2 * i + (k >= 2 ? 1 : 0) + (k % 2 ? states : 0);
        const unsigned o = c->table[reg];
        c->shuffle[k * half + i] = static_cast<uint16_t>((2 * o) | (2 * o + 1) << 8);
      }
    }
  }
  return c;
}

void fec_conv_destroy(fec_conv_t *code) {
  if (!code) return;
  code->~fec_conv_t();
  std::free(code);
}

size_t fec_conv_encode_len(const fec_conv_t *code, size_t length) {
  const auto n = static_cast<size_t>(code->rate);
  const auto tail = static_cast<size_t>(code->order) + 1;
  if (length > (SIZE_MAX / n - tail) / 8) return 0;
  return n * (8 * length + tail);
}

size_t fec_conv_encode(const fec_conv_t *code, const uint8_t *message, size_t length, uint8_t *out) {
  const size_t bits = fec_conv_encode_len(code, length);
  if (bits == 0) return 0;
  const unsigned mask = (1u << code->order) - 1;
  BitWriter writer{out};
  unsigned reg = 0;
  auto step = [&](unsigned bit) {
    reg = ((reg << 1) | bit) & mask;
    const unsigned value = code->table[reg];
    for (int j = 0; j < code->rate; j++) writer.put(value >> j);
  };
  for (size_t i = 0; i < length; i++)
    for (int b = 7; b >= 0; b--) step((message[i] >> b) & 1);
  for (int i = 0; i <= code->order; i++) step(0);
  writer.flush();
  return bits;
}

int fec_conv_decode(const fec_conv_t *code, const uint8_t *encoded, size_t count, uint8_t *out) {
  return decode(*code, encoded, count, true, out, FEC_CONV_KERNEL_AUTO);
}

int fec_conv_decode_soft(const fec_conv_t *code, const uint8_t *soft, size_t count, uint8_t *out) {
  return decode(*code, soft, count, false, out, FEC_CONV_KERNEL_AUTO);
}

bool fec_conv_kernel_available(fec_conv_kernel kernel) {
  switch (kernel) {
    case FEC_CONV_KERNEL_AUTO:
    case FEC_CONV_KERNEL_SCALAR:
      return true;
    case FEC_CONV_KERNEL_SSE2:
      return FEC_CONV_X86;
    case FEC_CONV_KERNEL_AVX2:
      return cpu_has_avx2();
  }
  return false;
}

int fec_conv_decode_soft_with(const fec_conv_t *code, const uint8_t *soft, size_t count, uint8_t *out,
                              fec_conv_kernel kernel) {
  return decode(*code, soft, count, false, out, kernel);
}

int fec_conv_decode_with(const fec_conv_t *code, const uint8_t *encoded, size_t count, uint8_t *out,
                         fec_conv_kernel kernel) {
  return decode(*code, encoded, count, true, out, kernel);
}
