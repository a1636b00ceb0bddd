// Reed-Solomon code over GF(2^8): systematic encoding by polynomial division,
// decoding by Berlekamp-Massey (started from the erasure locator), Chien
// search and Forney's formula.
//
// Speed comes from tables built once per parameter set:
// - the division register is kept in 64-bit words, and one row per feedback
//   byte holds feedback x generator already laid out like the register, so a
//   step is a one-byte shift of the words and an XOR of the row;
// - the received word's syndromes are taken from its remainder modulo the
//   generator (the encoder's register plus the received parity), which has
//   `roots` coefficients instead of 255, with one multiplication table per
//   root;
// - the Chien search multiplies each locator term by a constant per step,
//   again through one multiplication table per term.
//
// The erasure-only decoder needs only as many syndromes as there are
// erasures; it takes them from the remainder modulo the product of the first
// 8w roots (w = ceil(erasures / 8)), whose division register is w words
// instead of the full one. When only a few message bytes are erased among
// many parity bytes, it solves for them directly from the remainder instead;
// the factors of that system are kept per thread while the erasure pattern
// repeats (the blocks of a message lose the same pieces), and the remainder
// bytes it needs are summed with byte shuffles where the processor has them.
#include "fec_rs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr int kN = FEC_RS_BLOCK;
constexpr int kMaxRoots = kN - 1;
constexpr int kMaxWords = (kMaxRoots + 7) / 8;
// Above 64 erasures the full division is used: the level tables grow with
// the square of their count.
constexpr int kMaxLevels = 8;

struct Tables {
  unsigned poly;
  unsigned first;
  unsigned gap;
  int roots;
  int words;  // 64-bit words of the division register: ceil(roots / 8)
  // alpha^i for i = 0 .. 511: doubled, so a sum of two logarithms needs no reduction.
  uint8_t exp[512];
  uint8_t log[256];  // log[0] is unused
  // The decoder's branch-free forms: logz[0] = 511 and expz zero from 511
  // on, so a product with 0 comes out 0 without a test.
  uint16_t logz[256];
  uint8_t expz[1024];
  // Register rows: row f holds f x g(x) without its leading term, register byte
  // t (the coefficient of x^(roots - 1 - t)) at bits 8 (t mod 8) of word t / 8.
  uint64_t *rows;
  // level_rows[w - 1]: the same rows for the product of the first 8w roots,
  // w words each, for w = 1 .. levels (below words, at most kMaxLevels).
  int levels;
  uint64_t *level_rows[kMaxLevels];
  uint8_t *syndrome_mul;  // roots x 256: v x root_i
  uint8_t *chien_mul;     // roots x 256: v x gamma^-(j + 1), gamma = alpha^gap
  // (255 - roots) x roots: x^c mod g(x) for c = roots .. 254, in register
  // byte order; what one message byte adds to the remainder. Followed by 16
  // spare bytes, so a 16-byte load at any byte of a row stays inside.
  uint8_t *unit_rem;
  // 256 x 32: for v, v x n for the low nibbles n = 0 .. 15, then v x (n << 4):
  // the split tables through which a byte shuffle multiplies 16 bytes by v.
  uint8_t *nibble_mul;
};

uint8_t gf_mul(const Tables &t, uint8_t a, uint8_t b) { return a && b ? t.exp[t.log[a] + t.log[b]] : 0; }
uint8_t mul(const Tables &t, uint8_t a, uint8_t b) { return t.expz[t.logz[a] + t.logz[b]]; }
// a / b for b != 0.
uint8_t div(const Tables &t, uint8_t a, uint8_t b) { return t.expz[t.logz[a] + 255 - t.logz[b]]; }

// alpha^e for any non-negative e.
uint8_t gf_pow(const Tables &t, unsigned e) { return t.exp[e % 255]; }

// Builds the field, the generator and the derived tables in one block of the
// C heap; NULL when the parameters do not make a code or memory runs out.
Tables *build_tables(unsigned poly, unsigned first, unsigned gap, int roots) {
  if (poly < 0x100 || poly > 0x1FF || first > 255 || gap == 0 || gap > 255 || roots < 1 || roots > kMaxRoots)
    return nullptr;
  if (gap % 3 == 0 || gap % 5 == 0 || gap % 17 == 0) return nullptr;  // 255 = 3 x 5 x 17
  const int words = (roots + 7) / 8;
  const size_t rows_size = sizeof(uint64_t) * 256 * static_cast<size_t>(words);
  // Levels 1 .. levels: 256 x w words each.
  const int levels = words - 1 < kMaxLevels ? words - 1 : kMaxLevels;
  const size_t level_size = sizeof(uint64_t) * 256 * static_cast<size_t>(levels * (levels + 1) / 2);
  const size_t mul_size = 256 * static_cast<size_t>(roots);
  const size_t unit_size = static_cast<size_t>(kN - roots) * static_cast<size_t>(roots);
  auto *block =
      static_cast<uint8_t *>(std::malloc(sizeof(Tables) + rows_size + level_size + 2 * mul_size + unit_size + 16 + 256 * 32));
  if (!block) return nullptr;
  auto *t = ::new (block) Tables();
  t->poly = poly;
  t->first = first;
  t->gap = gap;
  t->roots = roots;
  t->words = words;
  t->rows = reinterpret_cast<uint64_t *>(block + sizeof(Tables));
  {
    auto *level = reinterpret_cast<uint64_t *>(block + sizeof(Tables) + rows_size);
    t->levels = levels;
    for (int w = 1; w <= levels; w++) {
      t->level_rows[w - 1] = level;
      level += 256 * static_cast<size_t>(w);
    }
  }
  t->syndrome_mul = block + sizeof(Tables) + rows_size + level_size;
  t->chien_mul = t->syndrome_mul + mul_size;
  t->unit_rem = t->chien_mul + mul_size;
  t->nibble_mul = t->unit_rem + unit_size + 16;
  std::memset(t->unit_rem + unit_size, 0, 16);

  // The polynomial is primitive when alpha = 2 runs through all 255 non-zero
  // elements before it returns to 1.
  bool seen[256] = {};
  unsigned x = 1;
  for (int i = 0; i < 255; i++) {
    if (x == 0 || seen[x]) {
      std::free(block);
      return nullptr;
    }
    seen[x] = true;
    t->exp[i] = static_cast<uint8_t>(x);
    t->log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= poly;
  }
  for (int i = 255; i < 512; i++) t->exp[i] = t->exp[i - 255];
  for (int i = 0; i < 1024; i++) t->expz[i] = i < 511 ? t->exp[i % 255] : 0;
  for (int v = 0; v < 256; v++) t->logz[v] = v ? t->log[v] : 511;

  // g(x) = product of (x - root_i), lowest degree first; g[roots] = 1.
  uint8_t g[kMaxRoots + 1] = {1};
  uint8_t root[kMaxRoots];
  for (int i = 0; i < roots; i++) {
    root[i] = gf_pow(*t, gap * ((first + static_cast<unsigned>(i)) % 255));
    for (int j = i + 1; j > 0; j--) g[j] = static_cast<uint8_t>(g[j - 1] ^ gf_mul(*t, g[j], root[i]));
    g[0] = gf_mul(*t, g[0], root[i]);
    const int have = i + 1;
    if (have % 8 == 0 && have / 8 <= levels) {
      const int w = have / 8;
      for (int f = 0; f < 256; f++) {
        uint64_t *row = t->level_rows[w - 1] + static_cast<size_t>(f) * w;
        for (int x = 0; x < w; x++) row[x] = 0;
        for (int b = 0; b < have; b++)
          row[b / 8] |= static_cast<uint64_t>(gf_mul(*t, static_cast<uint8_t>(f), g[have - 1 - b])) << (8 * (b % 8));
      }
    }
  }

  for (int f = 0; f < 256; f++) {
    uint64_t *row = t->rows + static_cast<size_t>(f) * words;
    for (int w = 0; w < words; w++) row[w] = 0;
    for (int b = 0; b < roots; b++)
      row[b / 8] |= static_cast<uint64_t>(gf_mul(*t, static_cast<uint8_t>(f), g[roots - 1 - b])) << (8 * (b % 8));
  }
  // x^roots mod g is the row of feedback 1; each further power is one
  // division step with a zero byte.
  {
    uint64_t reg[kMaxWords];
    for (int w = 0; w < words; w++) reg[w] = t->rows[words + w];
    for (int c = roots; c < kN; c++) {
      uint8_t *unit = t->unit_rem + static_cast<size_t>(c - roots) * roots;
      for (int b = 0; b < roots; b++) unit[b] = static_cast<uint8_t>(reg[b / 8] >> (8 * (b % 8)));
      const uint64_t *row = t->rows + static_cast<size_t>(reg[0] & 0xFF) * words;
      for (int w = 0; w < words - 1; w++) reg[w] = ((reg[w] >> 8) | (reg[w + 1] << 56)) ^ row[w];
      reg[words - 1] = (reg[words - 1] >> 8) ^ row[words - 1];
    }
  }
  for (int v = 0; v < 256; v++)
    for (int n = 0; n < 16; n++) {
      t->nibble_mul[v * 32 + n] = gf_mul(*t, static_cast<uint8_t>(v), static_cast<uint8_t>(n));
      t->nibble_mul[v * 32 + 16 + n] = gf_mul(*t, static_cast<uint8_t>(v), static_cast<uint8_t>(n << 4));
    }
  // gamma^-(j + 1) = alpha^(255 - gap (j + 1) mod 255)
  for (int i = 0; i < roots; i++) {
    const uint8_t step = gf_pow(*t, 255 - gap * static_cast<unsigned>(i + 1) % 255);
    for (int v = 0; v < 256; v++) {
      t->syndrome_mul[i * 256 + v] = gf_mul(*t, static_cast<uint8_t>(v), root[i]);
      t->chien_mul[i * 256 + v] = gf_mul(*t, static_cast<uint8_t>(v), step);
    }
  }
  return t;
}

void free_tables(Tables *t) {
  t->~Tables();
  std::free(t);
}

// The library's code: RS(255, 195) with roots alpha^1 .. alpha^60, built on
// first use (thread-safe static initialisation) and then only read.
const Tables *shared_tables() {
  static const Tables *const tables = build_tables(0x11D, 1, 1, 60);
  return tables;
}

// The remainder of data(x) x^roots modulo g(x), for `length` bytes of data,
// first byte highest. One-byte shift of the register, then the row of the
// feedback byte.
template <int W>
void divide_fixed(const uint64_t *rows, const uint8_t *data, int length, uint64_t *reg) {
  uint64_t r[W] = {};
  for (int i = 0; i < length; i++) {
    const uint64_t *row = rows + static_cast<size_t>(data[i] ^ (r[0] & 0xFF)) * W;
    for (int w = 0; w < W - 1; w++) r[w] = ((r[w] >> 8) | (r[w + 1] << 56)) ^ row[w];
    r[W - 1] = (r[W - 1] >> 8) ^ row[W - 1];
  }
  for (int w = 0; w < W; w++) reg[w] = r[w];
}

void divide_any(const Tables &t, const uint8_t *data, int length, uint64_t *reg) {
  const int words = t.words;
  for (int w = 0; w < words; w++) reg[w] = 0;
  for (int i = 0; i < length; i++) {
    const uint64_t *row = t.rows + static_cast<size_t>(data[i] ^ (reg[0] & 0xFF)) * words;
    for (int w = 0; w < words - 1; w++) reg[w] = ((reg[w] >> 8) | (reg[w + 1] << 56)) ^ row[w];
    reg[words - 1] = (reg[words - 1] >> 8) ^ row[words - 1];
  }
}

void divide(const Tables &t, const uint8_t *data, int length, uint64_t *reg) {
  if (t.words == 8)
    divide_fixed<8>(t.rows, data, length, reg);
  else
    divide_any(t, data, length, reg);
}

// The division by the product of the first 8w roots, w = 1 .. t.levels.
void divide_level(const Tables &t, int w, const uint8_t *data, int length, uint64_t *reg) {
  const uint64_t *rows = t.level_rows[w - 1];
  switch (w) {
    case 1: return divide_fixed<1>(rows, data, length, reg);
    case 2: return divide_fixed<2>(rows, data, length, reg);
    case 3: return divide_fixed<3>(rows, data, length, reg);
    case 4: return divide_fixed<4>(rows, data, length, reg);
    case 5: return divide_fixed<5>(rows, data, length, reg);
    case 6: return divide_fixed<6>(rows, data, length, reg);
    case 7: return divide_fixed<7>(rows, data, length, reg);
    default: return divide_fixed<8>(rows, data, length, reg);
  }
}

// Forney's error value at the location Z = alpha^zlog: Z^(1 - first)
// Omega(Z^-1) / Lambda'(Z^-1), with Omega (deg terms) and the locator Lambda
// (degree deg) as logs (logz). The polynomials are evaluated term by term in
// the log domain, so the terms do not wait for each other as Horner's steps
// would; only the odd terms of the formal derivative survive in
// characteristic 2. -1 when the derivative vanishes there.
int forney(const Tables &t, unsigned zlog, const uint16_t *omega_log, const uint16_t *lambda_log, int deg) {
  const unsigned xlog = (255 - zlog) % 255;  // log of Z^-1
  uint8_t num = 0;
  unsigned power = 0;  // j xlog mod 255
  for (int j = 0; j < deg; j++) {
    num ^= t.expz[omega_log[j] + power];
    power += xlog;
    if (power >= 255) power -= 255;
  }
  uint8_t den = 0;
  const unsigned x2log = 2 * xlog % 255;
  power = 0;
  for (int j = 1; j <= deg; j += 2) {
    den ^= t.expz[lambda_log[j] + power];
    power += x2log;
    if (power >= 255) power -= 255;
  }
  if (den == 0) return -1;
  if (num == 0) return 0;
  const unsigned scale = zlog * ((256 - t.first % 255) % 255) % 255;  // Z^(1 - first)
  return t.exp[(t.log[num] + 255 - t.log[den] + scale) % 255];
}

uint8_t register_byte(const uint64_t *reg, int b) { return static_cast<uint8_t>(reg[b / 8] >> (8 * (b % 8))); }

}  // namespace

struct fec_rs_t {
  const Tables *tables;
  bool owns_tables;
};

fec_rs_t *fec_rs_create(unsigned primitive_poly, unsigned first_root, unsigned root_gap, int roots) {
  const Tables *tables = nullptr;
  bool owns = false;
  if (primitive_poly == 0x11D && first_root == 1 && root_gap == 1 && roots == 60) tables = shared_tables();
  if (!tables) {
    tables = build_tables(primitive_poly, first_root, root_gap, roots);
    owns = true;
  }
  if (!tables) return nullptr;
  auto *code = static_cast<fec_rs_t *>(std::malloc(sizeof(fec_rs_t)));
  if (!code) {
    if (owns) free_tables(const_cast<Tables *>(tables));
    return nullptr;
  }
  code->tables = tables;
  code->owns_tables = owns;
  return code;
}

void fec_rs_destroy(fec_rs_t *code) {
  if (!code) return;
  if (code->owns_tables) free_tables(const_cast<Tables *>(code->tables));
  std::free(code);
}

int fec_rs_encode(const fec_rs_t *code, const uint8_t *message, int length, uint8_t *out) {
  const Tables &t = *code->tables;
  if (length < 0 || length > kN - t.roots) return -1;
  uint64_t reg[kMaxWords];
  divide(t, message, length, reg);
  if (length > 0 && out != message) std::memmove(out, message, static_cast<size_t>(length));
  for (int b = 0; b < t.roots; b++) out[length + b] = register_byte(reg, b);
  return kN;
}

namespace {

// divide_fixed for S words of one length at once: the S feedback chains are
// independent, so their loads and shifts overlap.
template <int W, int S>
void divide_side_by_side(const uint64_t *rows, const uint8_t *const *data, int length, uint64_t (*reg)[W]) {
  uint64_t r[S][W] = {};
  for (int i = 0; i < length; i++) {
    const uint64_t *row[S];
    for (int k = 0; k < S; k++) row[k] = rows + static_cast<size_t>(data[k][i] ^ (r[k][0] & 0xFF)) * W;
    for (int k = 0; k < S; k++) {
      for (int w = 0; w < W - 1; w++) r[k][w] = ((r[k][w] >> 8) | (r[k][w + 1] << 56)) ^ row[k][w];
      r[k][W - 1] = (r[k][W - 1] >> 8) ^ row[k][W - 1];
    }
  }
  for (int k = 0; k < S; k++)
    for (int w = 0; w < W; w++) reg[k][w] = r[k][w];
}

#if defined(__SSE2__)
// The same division for a 64-byte register (eight words) held in four SSE2
// registers: the one-byte shift is two byte shifts and an OR per 16 bytes,
// half the operations of the word-wise shift. Same bytes as divide_fixed.
template <int S>
void divide_side_by_side_sse2(const uint64_t *rows, const uint8_t *const *data, int length, uint64_t (*reg)[8]) {
  __m128i r[S][4];
  for (int k = 0; k < S; k++)
    for (int j = 0; j < 4; j++) r[k][j] = _mm_setzero_si128();
  for (int i = 0; i < length; i++) {
    const __m128i *row[S];
    for (int k = 0; k < S; k++) {
      const unsigned f = (data[k][i] ^ static_cast<unsigned>(_mm_cvtsi128_si32(r[k][0]))) & 0xFF;
      row[k] = reinterpret_cast<const __m128i *>(rows + static_cast<size_t>(f) * 8);
    }
    for (int k = 0; k < S; k++) {
      for (int j = 0; j < 3; j++)
        r[k][j] = _mm_xor_si128(_mm_or_si128(_mm_srli_si128(r[k][j], 1), _mm_slli_si128(r[k][j + 1], 15)),
                                _mm_loadu_si128(row[k] + j));
      r[k][3] = _mm_xor_si128(_mm_srli_si128(r[k][3], 1), _mm_loadu_si128(row[k] + 3));
    }
  }
  for (int k = 0; k < S; k++)
    for (int j = 0; j < 4; j++) _mm_storeu_si128(reinterpret_cast<__m128i *>(reg[k] + 2 * j), r[k][j]);
}
#endif

// S blocks side by side into their code words: data[s] holds k bytes, the
// block's n[s] bytes at its end after zeros (leading zeros leave the division
// register at zero, so a short block shares the others' length).
template <int S>
void encode_side_by_side(const Tables &t, const uint8_t *const *data, const size_t *n, uint8_t *const *words,
                         size_t k) {
  uint64_t reg[S][8];
#if defined(__SSE2__)
  divide_side_by_side_sse2<S>(t.rows, data, static_cast<int>(k), reg);
#else
  divide_side_by_side<8, S>(t.rows, data, static_cast<int>(k), reg);
#endif
  for (int s = 0; s < S; s++) {
    uint8_t *word = words[s];
    std::memmove(word, data[s] + (k - n[s]), n[s]);
    for (int i = 0; i < t.roots; i++) word[n[s] + static_cast<size_t>(i)] = register_byte(reg[s], i);
    const size_t used = n[s] + static_cast<size_t>(t.roots);
    std::memset(word + used, 0, static_cast<size_t>(kN) - used);
  }
}

}  // namespace

long fec_rs_encode_blocks(const fec_rs_t *code, const uint8_t *message, size_t length, uint8_t *out) {
  if (length > 0 && (!code || !message || !out)) return -1;
  if (length == 0) return 0;
  const Tables &t = *code->tables;
  const size_t k = static_cast<size_t>(kN - t.roots);
  const size_t blocks = (length + k - 1) / k;
  size_t b = 0;
  if (t.words == 8) {
    // The short last block, zeros first, goes side by side with the others.
    uint8_t padded[kN];
    const uint8_t *data[4];
    size_t n[4];
    uint8_t *words[4];
    while (blocks - b >= 2) {
      const size_t group = std::min<size_t>(4, blocks - b);
      for (size_t s = 0; s < group; s++, b++) {
        n[s] = std::min(k, length - b * k);
        words[s] = out + b * kN;
        if (n[s] == k) {
          data[s] = message + b * k;
        } else {
          std::memset(padded, 0, k - n[s]);
          std::memcpy(padded + (k - n[s]), message + b * k, n[s]);
          data[s] = padded;
        }
      }
      if (group == 4) encode_side_by_side<4>(t, data, n, words, k);
      else if (group == 3) encode_side_by_side<3>(t, data, n, words, k);
      else encode_side_by_side<2>(t, data, n, words, k);
    }
  }
  for (; b < blocks; b++) {
    const size_t n = std::min(k, length - b * k);
    uint8_t *word = out + b * kN;
    fec_rs_encode(code, message + b * k, static_cast<int>(n), word);
    std::memset(word + n + static_cast<size_t>(t.roots), 0, static_cast<size_t>(kN) - n - static_cast<size_t>(t.roots));
  }
  return static_cast<long>(blocks);
}

int fec_rs_decode(const fec_rs_t *code, const uint8_t *received, int length, uint8_t *out) {
  return fec_rs_decode_with_erasures(code, received, length, nullptr, 0, out);
}

int fec_rs_decode_with_erasures(const fec_rs_t *code, const uint8_t *received, int length, const int *erasures,
                                int erasure_count, uint8_t *out) {
  const Tables &t = *code->tables;
  const int r = t.roots;
  const int m = length;
  const int e = erasure_count;
  if (m > kN || m < r || e < 0 || e > r || (e > 0 && !erasures)) return -1;
  for (int i = 0; i < e; i++)
    if (erasures[i] < 0 || erasures[i] >= m) return -1;
  const int k = m - r;

  // Remainder of R(x) modulo g(x): the encoder's parity of the received
  // message part plus the received parity. Zero means a code word.
  uint64_t reg[kMaxWords];
  divide(t, received, k, reg);
  uint8_t rem[kMaxRoots];
  uint8_t any = 0;
  for (int b = 0; b < r; b++) {
    rem[b] = static_cast<uint8_t>(register_byte(reg, b) ^ received[k + b]);
    any |= rem[b];
  }
  if (!any) {
    if (k > 0) std::memmove(out, received, static_cast<size_t>(k));
    return k;
  }

  // Syndromes S_i = rem(root_i), g(root_i) being 0; Horner over the
  // remainder's coefficients, highest first.
  uint8_t s[kMaxRoots] = {};
  for (int b = 0; b < r; b++)
    for (int i = 0; i < r; i++) s[i] = static_cast<uint8_t>(t.syndrome_mul[i * 256 + s[i]] ^ rem[b]);

  // An erasure listed twice would be a double root of the locator, which the
  // root search below can never match with the locator's degree.
  uint64_t listed[4] = {};
  for (int i = 0; i < e; i++) {
    const int p = erasures[i];
    if (listed[p / 64] >> (p % 64) & 1) return -1;
    listed[p / 64] |= uint64_t{1} << (p % 64);
  }

  // Erasure locator Gamma: product of (1 - Z x), Z = gamma^c for the erased
  // coefficient c = m - 1 - position.
  uint8_t gamma_poly[kMaxRoots + 1] = {1};
  int loc[kMaxRoots];  // errata coefficients: the erasures, then the errors found
  for (int i = 0; i < e; i++) {
    loc[i] = m - 1 - erasures[i];
    const uint8_t z = gf_pow(t, t.gap * static_cast<unsigned>(loc[i]));
    for (int j = i + 1; j > 0; j--) gamma_poly[j] ^= mul(t, z, gamma_poly[j - 1]);
  }

  // Modified syndromes: coefficients e .. r - 1 of Gamma x S, the syndromes
  // of the unknown errors alone.
  const int n_mod = r - e;
  uint8_t u[kMaxRoots];
  for (int n = 0; n < n_mod; n++) {
    uint8_t v = 0;
    for (int l = 0; l <= e; l++) v ^= mul(t, gamma_poly[l], s[e + n - l]);
    u[n] = v;
  }

  // Berlekamp-Massey on them: sigma, the shortest LFSR (length len) that
  // generates u, is the error locator.
  uint8_t sigma[2 * kMaxRoots + 2] = {1};
  uint8_t prev[2 * kMaxRoots + 2] = {1};
  int len = 0, sigma_deg = 0, prev_deg = 0, shift = 1;
  uint8_t prev_discr = 1;
  for (int n = 0; n < n_mod; n++) {
    uint8_t d = u[n];
    for (int i = 1; i <= sigma_deg && i <= n; i++) d ^= mul(t, sigma[i], u[n - i]);
    if (d == 0) {
      shift++;
      continue;
    }
    const uint8_t coef = div(t, d, prev_discr);
    uint8_t saved[2 * kMaxRoots + 2];
    const int saved_deg = sigma_deg;
    const bool lengthen = 2 * len <= n;
    if (lengthen) std::memcpy(saved, sigma, static_cast<size_t>(sigma_deg) + 1);
    for (int i = 0; i <= prev_deg; i++) sigma[i + shift] ^= mul(t, coef, prev[i]);
    if (prev_deg + shift > sigma_deg) sigma_deg = prev_deg + shift;
    while (sigma_deg > 0 && sigma[sigma_deg] == 0) sigma_deg--;
    if (lengthen) {
      len = n + 1 - len;
      std::memcpy(prev, saved, static_cast<size_t>(saved_deg) + 1);
      prev_deg = saved_deg;
      prev_discr = d;
      shift = 1;
    } else {
      shift++;
    }
  }
  // sigma generates u from index len on. With a degree below len the steps
  // in between are unchecked, and only if they hold too are the syndromes
  // those of the errors it locates (otherwise Forney's values would not make
  // a code word).
  for (int n = sigma_deg; n < len; n++) {
    uint8_t v = u[n];
    for (int i = 1; i <= sigma_deg; i++) v ^= mul(t, sigma[i], u[n - i]);
    if (v) return -1;
  }

  if (sigma_deg + e > r) return -1;  // not reached: BM keeps the degree within its length

  // Chien search for the roots of sigma, over the word's own coefficients
  // only: a root in the shortened block's leading zeros is no correctable
  // error, and a root on an erasure would be a double root of the whole
  // locator. Either leaves the count short of the degree.
  int errors = 0;
  if (sigma_deg > 0) {
    uint8_t terms[kMaxRoots + 1];
    std::memcpy(terms, sigma, static_cast<size_t>(sigma_deg) + 1);
    for (int c = 0; c < m && errors < sigma_deg; c++) {
      uint8_t q = 1;
      for (int j = 1; j <= sigma_deg; j++) q ^= terms[j];
      if (q == 0) {
        const int p = m - 1 - c;
        if (listed[p / 64] >> (p % 64) & 1) return -1;
        loc[e + errors++] = c;
      }
      for (int j = 1; j <= sigma_deg; j++) terms[j] = t.chien_mul[(j - 1) * 256 + terms[j]];
    }
  }
  if (errors != sigma_deg) return -1;

  // Errata locator Lambda = sigma x Gamma and evaluator Omega = S x Lambda
  // mod x^deg (its higher coefficients vanish, see above).
  const int deg = sigma_deg + e;
  uint8_t lambda[kMaxRoots + 1] = {};
  for (int i = 0; i <= sigma_deg; i++)
    for (int j = 0; j <= e; j++) lambda[i + j] ^= mul(t, sigma[i], gamma_poly[j]);
  uint8_t omega[kMaxRoots];
  for (int i = 0; i < deg; i++) {
    uint8_t v = 0;
    for (int j = 0; j <= i; j++) v ^= mul(t, lambda[j], s[i - j]);
    omega[i] = v;
  }

  // Forney: Y = Z^(1 - first) Omega(Z^-1) / Lambda'(Z^-1), applied only to
  // the message bytes (the parity is not handed out). The polynomials are
  // evaluated term by term in the log domain: the terms do not wait for each
  // other as Horner's steps would.
  uint16_t omega_log[kMaxRoots];
  uint16_t lambda_log[kMaxRoots + 1];
  for (int j = 0; j < deg; j++) omega_log[j] = t.logz[omega[j]];
  for (int j = 0; j <= deg; j++) lambda_log[j] = t.logz[lambda[j]];
  uint8_t value[kMaxRoots];
  int position[kMaxRoots];
  int fixes = 0;
  for (int i = 0; i < deg; i++) {
    const int p = m - 1 - loc[i];
    if (p >= k) continue;
    const int y = forney(t, t.gap * static_cast<unsigned>(loc[i]) % 255, omega_log, lambda_log, deg);
    if (y < 0) return -1;  // not reached with distinct roots; kept as a guard
    if (y == 0) continue;
    position[fixes] = p;
    value[fixes++] = static_cast<uint8_t>(y);
  }
  if (k > 0) std::memmove(out, received, static_cast<size_t>(k));
  for (int i = 0; i < fixes; i++) out[position[i]] ^= value[i];
  return k;
}


namespace {

constexpr int kMaxSolve = 32;

// The erased message bytes of a word from its remainder alone, when they are
// few: the remainder at the parity bytes that came is the sum of the unknown
// error values times their x^c mod g. Any square part of that matrix is
// regular (the code is MDS), so elimination needs no row exchange. False
// (nothing written) on a zero pivot, which only a broken table could give.
bool solve_from_remainder(const Tables &t, const uint8_t *received, int m, const int *erasures, int e,
                          const uint64_t *listed, uint8_t *out) {
  const int r = t.roots;
  const int k = m - r;
  uint64_t reg[kMaxWords];
  divide(t, received, k, reg);
  int column[kMaxSolve];  // the unknowns: erased message positions
  int a = 0;
  for (int i = 0; i < e; i++)
    if (erasures[i] < k) column[a++] = erasures[i];
  // a x (a + 1): one equation per parity byte that came, the remainder last.
  uint8_t mat[kMaxSolve][kMaxSolve + 1];
  for (int b = 0, j = 0; j < a; b++) {
    const int p = k + b;
    if (listed[p / 64] >> (p % 64) & 1) continue;
    for (int i = 0; i < a; i++)
      mat[j][i] = t.unit_rem[static_cast<size_t>(m - 1 - column[i] - r) * r + static_cast<size_t>(b)];
    mat[j][a] = static_cast<uint8_t>(register_byte(reg, b) ^ received[p]);
    j++;
  }
  uint16_t row_log[kMaxSolve + 1];
  for (int p = 0; p < a; p++) {
    if (mat[p][p] == 0) return false;
    const unsigned pivot_log = t.log[mat[p][p]];
    for (int c = p + 1; c <= a; c++) row_log[c] = t.logz[mat[p][c]];
    for (int j = p + 1; j < a; j++) {
      if (mat[j][p] == 0) continue;
      unsigned f = t.log[mat[j][p]] + 255 - pivot_log;
      if (f >= 255) f -= 255;
      for (int c = p + 1; c <= a; c++) mat[j][c] ^= t.expz[f + row_log[c]];
    }
  }
  uint8_t value[kMaxSolve];
  for (int p = a - 1; p >= 0; p--) {
    uint8_t v = mat[p][a];
    for (int c = p + 1; c < a; c++) v ^= mul(t, mat[p][c], value[c]);
    value[p] = div(t, v, mat[p][p]);
  }
  if (k > 0) std::memmove(out, received, static_cast<size_t>(k));
  for (int i = 0; i < a; i++) out[column[i]] ^= value[i];
  return true;
}

// The blocks of one message lose the same pieces (a lost datagram carries
// one piece of each block), so their erasure patterns repeat: the inverse of
// a pattern's matrix (see solve_from_remainder) is kept per thread, built
// when a pattern comes a second time in a row, and each further block is
// solved by one product with it.
struct Pattern {
  const Tables *t = nullptr;
  int m = 0;
  uint64_t listed[4] = {};
  bool factored = false;
  int a = 0;
  int column[kMaxSolve];  // erased message positions, ascending
  int row[kMaxSolve];     // the parity bytes that came used as equations
  int order[kMaxSolve];   // equation j of the factored system is row order[j]
  // Below the diagonal the elimination's multipliers, on and above it the
  // reduced matrix; logarithms (logz).
  uint16_t factor_log[kMaxSolve][kMaxSolve];
  // The same factors by column as bytes, for the vector substitution:
  // lower[p][j] the multiplier of row j > p, upper[p][j] the reduced entry of
  // row j < p, zero elsewhere; inverse_log[p] the logarithm of 1 / pivot p.
  alignas(16) uint8_t lower[kMaxSolve][kMaxSolve];
  alignas(16) uint8_t upper[kMaxSolve][kMaxSolve];
  uint16_t inverse_log[kMaxSolve];
  int first_chunk = 0, last_chunk = 0;  // 16-byte chunks of the remainder they lie in
};

thread_local Pattern t_pattern;

#if defined(__x86_64__) || defined(__i386__)
bool have_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

bool g_vector_code = true;

// Bytes [16 first, 16 (last + 1)) of the remainder of received[0 .. k) x^r
// modulo g, summed column by column (each message byte times its x^c mod g)
// with byte shuffles, 16 remainder bytes at a time: no feedback chain as in
// the division.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) void remainder_chunks_ssse3(const Tables &t, const uint8_t *received, int k, int m,
                                                              int first, int last, uint8_t *rem) {
  const int r = t.roots;
  const __m128i low = _mm_set1_epi8(0x0F);
  __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (int j = 0; j < k; j++) {
    const uint8_t *tab = t.nibble_mul + 32 * static_cast<size_t>(received[j]);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tab));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tab + 16));
    const uint8_t *col = t.unit_rem + static_cast<size_t>(m - 1 - j - r) * static_cast<size_t>(r);
    for (int c = first; c <= last; c++) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(col + 16 * c));
      const __m128i pl = _mm_shuffle_epi8(lo, _mm_and_si128(x, low));
      const __m128i ph = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(x, 4), low));
      acc[c] = _mm_xor_si128(acc[c], _mm_xor_si128(pl, ph));
    }
  }
  for (int c = first; c <= last; c++) _mm_storeu_si128(reinterpret_cast<__m128i *>(rem + 16 * c), acc[c]);
}
#endif

// The remainder bytes the pattern's equations read, into rem (one per root).
void pattern_remainder(const Tables &t, const Pattern &pat, const uint8_t *received, int k, uint8_t *rem) {
#if defined(__x86_64__) || defined(__i386__)
  // Four chunks of accumulators: the library's 60 roots (other codes' later rows go the plain way).
  if (g_vector_code && pat.last_chunk < 4 && have_ssse3()) {
    remainder_chunks_ssse3(t, received, k, pat.m, pat.first_chunk, pat.last_chunk, rem);
    return;
  }
#endif
  uint64_t reg[kMaxWords];
  divide(t, received, k, reg);
  for (int b = 0; b < t.roots; b++) rem[b] = register_byte(reg, b);
}

#if defined(__x86_64__) || defined(__i386__)
// rows[from 16 .. (to + 1) 16) ^= v x column there.
__attribute__((target("ssse3"))) void take_out_ssse3(const Tables &t, uint8_t v, const uint8_t *column, int from,
                                                      int to, uint8_t *rows) {
  const __m128i low = _mm_set1_epi8(0x0F);
  const uint8_t *tab = t.nibble_mul + 32 * static_cast<size_t>(v);
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tab));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tab + 16));
  for (int c = from; c <= to; c++) {
    const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i *>(column + 16 * c));
    const __m128i product = _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(x, low)),
                                          _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(x, 4), low)));
    auto *row = reinterpret_cast<__m128i *>(rows + 16 * c);
    _mm_store_si128(row, _mm_xor_si128(_mm_load_si128(row), product));
  }
}
#endif

// Factors the pattern's a x a matrix (rows exchanged as the pivots need,
// then the elimination's multipliers below the diagonal and the reduced
// rows above it, all as logarithms): each block then costs a^2 steps in
// place of a^3 / 3. False on a singular matrix, which a regular code never
// gives; kept as a guard.
bool factor_pattern(const Tables &t, Pattern &pat) {
  const int a = pat.a;
  const int r = t.roots;
  alignas(16) uint8_t mat[kMaxSolve][kMaxSolve] = {};
  for (int j = 0; j < a; j++)
    for (int i = 0; i < a; i++)
      mat[j][i] = t.unit_rem[static_cast<size_t>(pat.m - 1 - pat.column[i] - r) * r + static_cast<size_t>(pat.row[j])];
#if defined(__x86_64__) || defined(__i386__)
  const bool vector = g_vector_code && have_ssse3();
#endif
  for (int j = 0; j < a; j++) pat.order[j] = j;
  for (int p = 0; p < a; p++) {
    int pivot = p;
    while (pivot < a && mat[pivot][p] == 0) pivot++;
    if (pivot == a) return false;
    if (pivot != p) {
      std::swap(mat[p], mat[pivot]);
      std::swap(pat.order[p], pat.order[pivot]);
    }
    const unsigned pivot_log = t.log[mat[p][p]];
#if defined(__x86_64__) || defined(__i386__)
    if (vector) {
      // The pivot row right of the diagonal alone: the row's multipliers
      // on its left must not reach the rows below.
      alignas(16) uint8_t reduced[kMaxSolve] = {};
      std::memcpy(reduced + p + 1, mat[p] + p + 1, static_cast<size_t>(a - p - 1));
      for (int j = p + 1; j < a; j++) {
        if (mat[j][p] == 0) continue;
        unsigned f = t.log[mat[j][p]] + 255 - pivot_log;
        if (f >= 255) f -= 255;
        mat[j][p] = t.exp[f];
        take_out_ssse3(t, mat[j][p], reduced, (p + 1) / 16, (a - 1) / 16, mat[j]);
      }
      continue;
    }
#endif
    uint16_t row_log[kMaxSolve];
    for (int c = p + 1; c < a; c++) row_log[c] = t.logz[mat[p][c]];
    for (int j = p + 1; j < a; j++) {
      if (mat[j][p] == 0) continue;
      unsigned f = t.log[mat[j][p]] + 255 - pivot_log;
      if (f >= 255) f -= 255;
      mat[j][p] = t.exp[f];  // the multiplier, kept where the eliminated entry was
      for (int c = p + 1; c < a; c++) mat[j][c] ^= t.expz[f + row_log[c]];
    }
  }
  for (int j = 0; j < a; j++)
    for (int i = 0; i < a; i++) pat.factor_log[j][i] = t.logz[mat[j][i]];
  std::memset(pat.lower, 0, sizeof(pat.lower));
  std::memset(pat.upper, 0, sizeof(pat.upper));
  for (int p = 0; p < a; p++) {
    for (int j = 0; j < a; j++) (j > p ? pat.lower : pat.upper)[p][j] = j == p ? 0 : mat[j][p];
    pat.inverse_log[p] = static_cast<uint16_t>((255 - t.log[mat[p][p]]) % 255);
  }
  return true;
}

// The factored pattern of this word: kept from the last word when it is the
// same, factored now when it repeats the last one or when `now` (solving is
// the cheaper way even for one word); NULL otherwise, after noting it as
// the last.
const Pattern *pattern_for(const Tables &t, int m, const uint64_t *listed, int a, bool now) {
  Pattern &pat = t_pattern;
  if (pat.t != &t || pat.m != m || std::memcmp(pat.listed, listed, sizeof(pat.listed)) != 0) {
    pat.t = &t;
    pat.m = m;
    std::memcpy(pat.listed, listed, sizeof(pat.listed));
    pat.factored = false;
    pat.a = -1;
    if (!now) return nullptr;
  }
  if (pat.factored) return &pat;
  if (pat.a == 0) return nullptr;  // tried and failed
  const int k = m - t.roots;
  pat.a = 0;
  for (int p = 0; p < k; p++)
    if (listed[p / 64] >> (p % 64) & 1) pat.column[pat.a++] = p;
  if (pat.a != a) return nullptr;
  for (int b = 0, j = 0; j < a; b++) {
    if (listed[(k + b) / 64] >> ((k + b) % 64) & 1) continue;
    pat.row[j++] = b;
  }
  pat.first_chunk = pat.row[0] / 16;
  pat.last_chunk = pat.row[a - 1] / 16;
  if (!factor_pattern(t, pat)) {
    pat.a = 0;
    return nullptr;
  }
  pat.factored = true;
  return &pat;
}

// Forward and back substitution column by column: each known unknown is
// taken out of the rows still open as one vector product with its column
// (16 rows a shuffle pair), where the row-by-row sums cost a table lookup a
// term. Same values as the scalar way.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) void substitute_ssse3(const Tables &t, const Pattern &pat, const uint8_t *rhs,
                                                        uint8_t *value) {
  const int a = pat.a;
  alignas(16) uint8_t r[kMaxSolve] = {};
  std::memcpy(r, rhs, static_cast<size_t>(a));
  const int last = (a - 1) / 16;
  for (int p = 0; p + 1 < a; p++)
    if (r[p] != 0) take_out_ssse3(t, r[p], pat.lower[p], (p + 1) / 16, last, r);
  for (int p = a - 1; p >= 0; p--) {
    const uint8_t v = t.expz[t.logz[r[p]] + pat.inverse_log[p]];
    value[p] = v;
    if (v != 0 && p > 0) take_out_ssse3(t, v, pat.upper[p], 0, (p - 1) / 16, r);
  }
}
#endif

void solve_with_pattern(const Tables &t, const Pattern &pat, const uint8_t *received, int m, uint8_t *out) {
  const int k = m - t.roots;
  const int a = pat.a;
  alignas(16) uint8_t rem[kMaxRoots + 16];
  pattern_remainder(t, pat, received, k, rem);
  uint8_t rhs[kMaxSolve];
  for (int j = 0; j < a; j++) {
    const int b = pat.row[pat.order[j]];
    rhs[j] = static_cast<uint8_t>(rem[b] ^ received[k + b]);
  }
  uint8_t value[kMaxSolve];
#if defined(__x86_64__) || defined(__i386__)
  if (g_vector_code && have_ssse3()) {
    substitute_ssse3(t, pat, rhs, value);
    if (k > 0) std::memmove(out, received, static_cast<size_t>(k));
    for (int i = 0; i < a; i++) out[pat.column[i]] ^= value[i];
    return;
  }
#endif
  // Forward through the multipliers, then back through the reduced rows.
  for (int p = 0; p < a; p++) {
    if (rhs[p] == 0) continue;
    const unsigned v = t.log[rhs[p]];
    for (int j = p + 1; j < a; j++) rhs[j] ^= t.expz[pat.factor_log[j][p] + v];
  }
  for (int p = a - 1; p >= 0; p--) {
    uint8_t v = rhs[p];
    for (int c = p + 1; c < a; c++) v ^= t.expz[pat.factor_log[p][c] + t.logz[value[c]]];
    value[p] = v ? t.exp[(t.log[v] + 255 - pat.factor_log[p][p]) % 255] : 0;
  }
  if (k > 0) std::memmove(out, received, static_cast<size_t>(k));
  for (int i = 0; i < a; i++) out[pat.column[i]] ^= value[i];
}

}  // namespace

void fec_rs_set_vector_code(bool on) { g_vector_code = on; }

int fec_rs_decode_erasures_only(const fec_rs_t *code, const uint8_t *received, int length, const int *erasures,
                                int erasure_count, uint8_t *out) {
  const Tables &t = *code->tables;
  const int r = t.roots;
  const int m = length;
  const int e = erasure_count;
  if (m > kN || m < r || e < 0 || e > r || (e > 0 && !erasures)) return -1;
  const int k = m - r;
  // Distinct positions inside the word; any of them in the message part?
  uint64_t listed[4] = {};
  int a = 0;  // erased message bytes
  for (int i = 0; i < e; i++) {
    const int p = erasures[i];
    if (p < 0 || p >= m || (listed[p / 64] >> (p % 64) & 1)) return -1;
    listed[p / 64] |= uint64_t{1} << (p % 64);
    a += p < k;
  }
  if (a == 0) {
    if (k > 0) std::memmove(out, received, static_cast<size_t>(k));
    return k;
  }
  // Elimination costs about a^3 / 3 steps; Forney's way below about e^2 for
  // its polynomials plus a e for the values. Few erased message bytes among
  // many erased parity bytes (a lost data piece before the last parity
  // pieces came) are cheaper solved directly, and so is a pattern that
  // repeats (its factors are kept: a^2 steps a word). A pattern nearly
  // always repeats (a lost datagram takes a piece of every block), so it is
  // factored at once when the elimination costs at most half as much again
  // as Forney's way.
  if (a <= kMaxSolve) {
    const bool cheaper = a * a * a <= 3 * (e * e + 2 * a * e);
    const bool factor_now = 2 * a * a * a <= 9 * (e * e + 2 * a * e);
    if (const Pattern *pat = pattern_for(t, m, listed, a, factor_now)) {
      solve_with_pattern(t, *pat, received, m, out);
      return k;
    }
    if (cheaper && solve_from_remainder(t, received, m, erasures, e, listed, out)) return k;
  }

  // S_1 .. S_e from the remainder modulo the product of the first nr roots
  // (nr >= e), which vanishes at each of them.
  const int w = (e + 7) / 8;
  const bool level = w <= t.levels;
  const int nr = level ? 8 * w : r;
  uint64_t reg[kMaxWords];
  if (level)
    divide_level(t, w, received, m - nr, reg);
  else
    divide(t, received, m - nr, reg);
  uint8_t s[kMaxRoots] = {};
  for (int b = 0; b < nr; b++) {
    const uint8_t rem = static_cast<uint8_t>(register_byte(reg, b) ^ received[m - nr + b]);
    for (int i = 0; i < e; i++) s[i] = static_cast<uint8_t>(t.syndrome_mul[i * 256 + s[i]] ^ rem);
  }

  // Erasure locator Gamma = product of (1 - Z x), Z = gamma^c for the erased
  // coefficient c = m - 1 - position; with no unknown errors it is the whole
  // errata locator.
  // Products in the log domain: log Z below 255 plus logz at most 511 stays
  // inside expz.
  uint8_t gamma_poly[kMaxRoots + 1] = {1};
  for (int i = 0; i < e; i++) {
    const unsigned zlog = t.gap * static_cast<unsigned>(m - 1 - erasures[i]) % 255;
    for (int j = i + 1; j > 0; j--) gamma_poly[j] ^= t.expz[zlog + t.logz[gamma_poly[j - 1]]];
  }
  // Evaluator Omega = S x Gamma mod x^e, kept as logarithms for Forney.
  uint16_t gamma_log[kMaxRoots + 1];
  uint16_t s_log[kMaxRoots];
  for (int j = 0; j <= e; j++) gamma_log[j] = t.logz[gamma_poly[j]];
  for (int i = 0; i < e; i++) s_log[i] = t.logz[s[i]];
  uint16_t omega_log[kMaxRoots];
  for (int i = 0; i < e; i++) {
    uint8_t v = 0;
    for (int j = 0; j <= i; j++) v ^= t.expz[gamma_log[j] + s_log[i - j]];
    omega_log[i] = t.logz[v];
  }

  // Forney for the erased message bytes: Y = Z^(1 - first) Omega(Z^-1) /
  // Gamma'(Z^-1), the terms summed independently (see the full decoder).
  uint8_t value[kMaxRoots];
  int position[kMaxRoots];
  int fixes = 0;
  for (int i = 0; i < e; i++) {
    const int p = erasures[i];
    if (p >= k) continue;
    const int y = forney(t, t.gap * static_cast<unsigned>(m - 1 - p) % 255, omega_log, gamma_log, e);
    if (y < 0) return -1;  // not reached with distinct positions; kept as a guard
    if (y == 0) continue;
    position[fixes] = p;
    value[fixes++] = static_cast<uint8_t>(y);
  }
  if (k > 0) std::memmove(out, received, static_cast<size_t>(k));
  for (int i = 0; i < fixes; i++) out[position[i]] ^= value[i];
  return k;
}
