// Process-wide set-up of the transport library: initialisation and
// termination, and random values.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "alloc.h"
#include "crypto.h"
#include "dtls.h"
#include "global.h"
#include "log.h"
#include "mdns.h"
#include "own.h"
#include "packet.h"
#include "sctp.h"
#include "tovrin.h"
#include "websocket.h"

namespace {

tovrin_global_t g_state;

// ---- Subsystems started by tovrinInit. Each one's body lives with its
// ---- subsystem; until that subsystem exists its hook succeeds doing nothing.

// Chooses the own protocol's cipher mode; false when no mode works.
bool init_crypto_engine() { return tovrin_crypto_init() == 0; }

// The DTLS BIO method and the SSL extra-data index; false when the method
// cannot be made.
bool init_dtls_globals(tovrin_global_t &) { return dtls_init_globals(); }

void init_sctp_stack() { sctp_init_stack(); }
void term_sctp_stack() { sctp_term_stack(); }
void init_websockets() { websocket_subsystem_init(); }
void term_websockets() { websocket_subsystem_term(); }
// Registers the handler of each own-protocol packet type in the map.
void register_packet_handlers(tovrin_hashmap_t *map) { tovrin_register_packet_handlers(map); }

}  // namespace

tovrin_global_t &tovrin_global() { return g_state; }

// ---------------------------------------------------------------- exported

extern "C" {

int tovrinInit(void) {
  tovrin_global_t &g = g_state;
  if (g.initialised) {
    TLOG(ERROR, "Called tovrinInit() more than once");
    return 1;
  }
  // The global lock outlives a failed initialisation: log settings use it.
  if (!g.lock) g.lock = new tovrin::Mutex(false);
  // Linux sockets need no start-up; code 2 stays reserved for that failure.
  tovrin_reset_allocator();
  if (!init_crypto_engine()) {
    TLOG(ERROR, "Failed to initialize crypto engine");
    return 3;
  }
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  if (!init_dtls_globals(g)) TLOG(CRITICAL, "Failed to create BIO methods for DTLS");
  mdns_start();
  init_sctp_stack();
  init_websockets();
  if (!g.receive_packet) g.receive_packet = tovrin_packet_new(65535);
  if (!g.packet_handlers_made) {
    hashmapNew(&g.packet_handlers, tovrin_container_alloc, tovrin_container_free, 1, sizeof(void *), nullptr);
    g.packet_handlers_made = true;
    register_packet_handlers(&g.packet_handlers);
  }
  g.initialised = 1;
  return 0;
}

void tovrinTerm(void) {
  tovrin_global_t &g = g_state;
  if (!g.initialised) return;
  if (g.packet_handlers_made) {
    hashmapDelete(&g.packet_handlers);
    g.packet_handlers_made = false;
  }
  if (g.receive_packet) {
    tovrin_packet_free(g.receive_packet);
    g.receive_packet = nullptr;
  }
  int service = mdns_stop_service();
  int query = mdns_stop_query();
  if (service == 0 && query == 0) mdns_free();
  TLOG(TRACE, "term crypto subsystem");
  tovrin_crypto_term();
  term_sctp_stack();
  TLOG(TRACE, "terminate websockets subsystem");
  term_websockets();
  delete g.lock;
  g.lock = nullptr;
  g.initialised = 0;
}

void *tovrinRand(void *buffer, int length) {
  if (!buffer || length < 0) return nullptr;
  if (RAND_bytes(static_cast<unsigned char *>(buffer), length) != 1) return nullptr;
  return buffer;
}

void tovrinRandomString(const char *alphabet, uint8_t alphabet_length, char *out, size_t size) {
  if (!alphabet || !out || size == 0 || alphabet_length == 0) return;
  for (size_t i = 0; i + 1 < size; i++) {
    unsigned char byte = 0;
    RAND_bytes(&byte, 1);
    out[i] = alphabet[byte % alphabet_length];
  }
  out[size - 1] = 0;
}

uint32_t tovrinRand32(void) {
  uint32_t v = 0;
  return tovrinRand(&v, sizeof(v)) ? v : 0;
}

uint64_t tovrinRand64(void) {
  uint64_t v = 0;
  return tovrinRand(&v, sizeof(v)) ? v : 0;
}

}  // extern "C"
