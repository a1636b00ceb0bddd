// Packet encryption of the own protocol: finite-field Diffie-Hellman key
// agreement and the six cipher modes of the handshake's mode index.
#pragma once

#include <cstddef>
#include <cstdint>

struct tovrin_crypto_t;

constexpr int TOVRIN_CRYPTO_MODE_COUNT = 6;
constexpr size_t TOVRIN_CRYPTO_OVERHEAD = 28;  // 12-byte IV + 16-byte tag (block size 1)
constexpr size_t TOVRIN_CRYPTO_MAX_KEY = 256;  // public key bytes of the 2048-bit group

// Runs once in tovrinInit: chooses the fastest working mode; 0 ok.
int tovrin_crypto_init();
void tovrin_crypto_term();
int tovrin_crypto_preferred_mode();

tovrin_crypto_t *tovrin_crypto_new();
void tovrin_crypto_free(tovrin_crypto_t *ctx);
// The public key as a big-endian number without leading zero bytes; its length.
size_t tovrin_crypto_public_key(tovrin_crypto_t *ctx, uint8_t *out, size_t capacity);
// Stores the peer's key and computes the secret; the secret's length, 0 on failure.
size_t tovrin_crypto_set_remote_key(tovrin_crypto_t *ctx, const uint8_t *key, size_t length);
int tovrin_crypto_mode(const tovrin_crypto_t *ctx);
void tovrin_crypto_set_mode(tovrin_crypto_t *ctx, int mode);
bool tovrin_crypto_has_secret(const tovrin_crypto_t *ctx);
// Output length (length + 28), or 0 on failure.
size_t tovrin_encrypt(tovrin_crypto_t *ctx, const uint8_t *in, size_t length, uint8_t *out, size_t capacity);
// Plaintext length, or 0 on failure; *ok tells an empty plaintext from a failure.
size_t tovrin_decrypt(tovrin_crypto_t *ctx, const uint8_t *in, size_t length, uint8_t *out, size_t capacity,
                      bool *ok = nullptr);
