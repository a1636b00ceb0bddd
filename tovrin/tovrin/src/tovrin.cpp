// Process-wide set-up of the transport library: initialisation and
// termination, the allocator pair, logging and random values.
#include "internal.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

#include "mdns.h"

namespace {

tovrin_global_t g_state;

std::atomic<tovrin_alloc_fn> g_alloc{&std::malloc};
std::atomic<tovrin_free_fn> g_free{&std::free};

const char *const kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "NONE"};

// ---- Subsystems started by tovrinInit. Each one's body lives with its
// ---- subsystem; until that subsystem exists its hook succeeds doing nothing.

// Chooses the own protocol's cipher mode; false when no mode works.
bool init_crypto_engine() { return true; }

// The DTLS BIO method and the SSL extra-data index; false when the method
// cannot be made.
bool init_dtls_globals(tovrin_global_t &g) {
  if (g.ssl_ex_index < 0) g.ssl_ex_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return true;
}

void init_sctp_stack() {}
void term_sctp_stack() {}
void init_websockets() {}
void term_websockets() {}
// Registers the handler of each own-protocol packet type in the map.
void register_packet_handlers(tovrin_hashmap_t *) {}

}  // namespace

tovrin_global_t &tovrin_global() { return g_state; }

// ---------------------------------------------------------------- allocation

void *tovrin_alloc(size_t size) {
  void *result = g_alloc.load()(size ? size : 1);
  TOVRIN_ASSERT(result);
  std::memset(result, 0, size);
  return result;
}

void tovrin_free(void *ptr) {
  TOVRIN_ASSERT(ptr);
  g_free.load()(ptr);
}

void tovrin_reset_allocator() {
  g_alloc = &std::malloc;
  g_free = &std::free;
}

void *tovrin_container_alloc(size_t size) { return tovrin_alloc(size); }
void tovrin_container_free(void *ptr) { tovrin_free(ptr); }

// ---------------------------------------------------------------- logging

void tovrin_log(int level, const char *file, int line, const char *fmt, ...) {
  if (level < g_state.log_level.load(std::memory_order_relaxed)) return;
  const char *base = file ? file : "";
  if (const char *slash = std::strrchr(base, '/'))
    base = slash + 1;
  else if (const char *bslash = std::strrchr(base, '\\'))
    base = bslash + 1;
  char buffer[4096];
  int n = line < 0 ? std::snprintf(buffer, sizeof(buffer), "%s: ", base)
                   : std::snprintf(buffer, sizeof(buffer), "%s:%d: ", base, line);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(buffer)) {
    va_list args;
    va_start(args, fmt);
    int m = std::vsnprintf(buffer + n, sizeof(buffer) - static_cast<size_t>(n), fmt, args);
    va_end(args);
    if (m < 0) return;
  }
  buffer[sizeof(buffer) - 1] = 0;
  if (tovrin_log_handler_t handler = g_state.log_handler.load(std::memory_order_acquire)) handler(level, buffer);
}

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
  term_sctp_stack();
  TLOG(TRACE, "terminate websockets subsystem");
  term_websockets();
  delete g.lock;
  g.lock = nullptr;
  g.initialised = 0;
}

void tovrinDebugMemory(tovrin_alloc_fn alloc, tovrin_free_fn free_fn) {
  g_alloc = alloc ? alloc : &std::malloc;
  g_free = free_fn ? free_fn : &std::free;
}

void tovrinSetLogLevel(int level) {
  tovrin::Mutex *lock = g_state.lock;
  if (lock) lock->lock();
  g_state.log_level = level;
  if (lock) lock->unlock();
}

void tovrinSetLogHandler(tovrin_log_handler_t handler) {
  tovrin::Mutex *lock = g_state.lock;
  if (lock) lock->lock();
  g_state.log_handler = handler;
  if (lock) lock->unlock();
}

const char *tovrinGetLogLevelName(int level) {
  if (level < 0) level = 0;
  if (level > 6) level = 6;
  return kLevelNames[level];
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
