// Reed-Solomon code over GF(2^8): a systematic encoder and an
// errors-and-erasures decoder, for the own protocol's "fec" = 1 channels.
//
// A code word of n = 255 bytes maps to a polynomial with the first byte as
// the coefficient of x^254; a shorter word is a code word shortened by
// leading zero bytes. The library uses fec_rs_create(0x11D, 1, 1, 60):
// RS(255, 195), generator roots alpha^1 .. alpha^60.
//
// Field and generator tables are built once per parameter set the library
// uses and then only read; the decoder keeps its work space on the caller's
// stack, so one code object may decode on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

struct fec_rs_t;

constexpr int FEC_RS_BLOCK = 255;

// NULL when the polynomial is not a primitive polynomial of degree 8, the
// root gap shares a factor with 255 (the roots would not be distinct), the
// number of roots is outside 1 .. 254, or memory runs out.
fec_rs_t *fec_rs_create(unsigned primitive_poly, unsigned first_root, unsigned root_gap, int roots);
void fec_rs_destroy(fec_rs_t *code);

// Writes the L message bytes followed by the parity (L + roots bytes) and
// returns the block length 255; -1 (nothing written) when L is negative or
// above 255 - roots.
int fec_rs_encode(const fec_rs_t *code, const uint8_t *message, int length, uint8_t *out);

// A whole message cut into blocks of 255 - roots bytes: block b's code word
// goes to out + 255 b, a short last block as fec_rs_encode writes it followed
// by zero bytes up to 255. The blocks' divisions run side by side (each one
// waits on its own feedback byte alone), with the output of fec_rs_encode
// block by block. Returns the number of blocks; -1 (nothing written) for a
// NULL argument with a non-zero length.
long fec_rs_encode_blocks(const fec_rs_t *code, const uint8_t *message, size_t length, uint8_t *out);

// Decodes a received word of m bytes (roots <= m <= 255) into its m - roots
// message bytes and returns m - roots; -1 when the word cannot be corrected
// or the arguments are out of range (m above 255 or below the number of
// roots, more erasures than roots, an erasure position outside the word, or
// the same position twice in a word that needs correcting). On -1 nothing is
// written to out. Erasure positions index the received bytes.
int fec_rs_decode(const fec_rs_t *code, const uint8_t *received, int length, uint8_t *out);
int fec_rs_decode_with_erasures(const fec_rs_t *code, const uint8_t *received, int length, const int *erasures,
                                int erasure_count, uint8_t *out);

// Decodes a word whose only damage is at the listed erasures, with the
// conventions of fec_rs_decode_with_erasures: m - roots message bytes to out,
// that count returned, -1 (nothing written) on arguments out of range or a
// position listed twice. Only as many syndromes as erasures are computed, so
// damage outside the erasures is NOT detected: the bytes written are then
// wrong, and the caller's own check (the message CRC) must catch it and fall
// back to fec_rs_decode_with_erasures.
int fec_rs_decode_erasures_only(const fec_rs_t *code, const uint8_t *received, int length, const int *erasures,
                                int erasure_count, uint8_t *out);

// Tests: whether the erasure-only decoder may use the processor's vector
// instructions (on by default where it has them); both ways give the same bytes.
void fec_rs_set_vector_code(bool on);
