// WebSocket client: the object with its buffers, its connection thread, the
// engine callbacks and the exported functions.
#include "websocket.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "alloc.h"
#include "log.h"
#include "threading.h"
#include "tovrin.h"
#include "ws/transport.h"
#include "ws/wic.h"

using namespace tovrin::ws;

namespace {

// Runs a WebSocket client for a host program. Connecting starts a thread that sets up the protocol
// engine, opens the transport, sends the opening request and then feeds received bytes to the
// engine until the connection ends. The engine calls back with just its own instance, so a
// process-wide registry leads from there to the client and the host's callbacks. One mutex per
// client keeps host sends apart from the thread's reading and closing, and host callbacks run on
// that thread with the mutex held. The registry has to exist before a connection starts, and
// closing joins the thread before it frees the client.
constexpr size_t kBufferSize = 65536;
constexpr size_t kKeySize = 64;     // header name: at most 63 characters and a NUL
constexpr size_t kValueSize = 256;  // header value: at most 255 characters and a NUL
// Also bounds how long a thread waiting for data takes to notice stop, which it checks after each
// wait.
constexpr int kReceiveWaitMs = 100;

}  // namespace

struct tovrin_websocket_t {
  // The engine keeps a pointer to this text and parses it again for the request, so it may change
  // only while no connection thread uses it.
  char url[kBufferSize];
  wic_init_args args;
  wic_inst inst;
  // Holds the response headers first; the frames' payload then overwrites them.
  uint8_t rx[kBufferSize];
  // The request and each frame are built here and written out before the mutex is released, so one
  // buffer is enough.
  uint8_t tx[kBufferSize];
  wic_transport transport;
  tovrin::thrd_t thread;
  // Has to be recursive: ws_on_open locks it on a thread that already holds it, and so does a host
  // callback that sends.
  tovrin::Mutex mutex{true};
  // Cleared in the thread's last locked section, so 0 means that the thread will not need the
  // mutex again.
  uint8_t running;
  uint8_t stop;
  tovrin_websocket_opened_cb on_opened;
  tovrin_websocket_closed_cb on_closed;
  tovrin_websocket_message_cb on_message;
  tovrin_websocket_error_cb on_error;
  // Fields of the server's response; those to be sent are in inst.headers.
  tovrin_hashmap_t headers;
  void *user;
};

namespace {

// ---- registry: engine instance -> client object

struct Registry {
  tovrin::Mutex *lock = nullptr;  // plain
  tovrin_hashmap_t map{};
  bool made = false;
};
Registry g_registry;

// Keys are addresses; the address itself is the hash.
uint64_t address_hash(const void *key, uint64_t) {
  uint64_t v;
  std::memcpy(&v, key, sizeof(v));
  return v;
}

void registry_put(wic_inst *inst, tovrin_websocket_t *ws) {
  if (!g_registry.made) return;
  g_registry.lock->lock();
  hashmapAdd(&g_registry.map, &inst, &ws);
  g_registry.lock->unlock();
}

void registry_remove(wic_inst *inst) {
  if (!g_registry.made) return;
  g_registry.lock->lock();
  hashmapRemove(&g_registry.map, &inst);
  g_registry.lock->unlock();
}

// Gives null once the instance is removed or the registry is gone. The pointer is copied out under
// the lock, because hashmapFind's result points into the map.
tovrin_websocket_t *registry_find(wic_inst *inst) {
  if (!g_registry.made) return nullptr;
  tovrin_websocket_t *ws = nullptr;
  g_registry.lock->lock();
  if (void *v = hashmapFind(&g_registry.map, &inst)) std::memcpy(&ws, v, sizeof(ws));
  g_registry.lock->unlock();
  return ws;
}

// Copies text into a zeroed fixed-size field, cut to size - 1 characters;
// true when it was cut.
bool copy_field(char *out, size_t size, const char *text) {
  // The header map is made for keys of kKeySize bytes, so equal names must agree in the unused
  // tail too. A name of 70 characters keeps its first 63 and a NUL.
  std::memset(out, 0, size);
  size_t n = std::strlen(text);
  bool cut = n > size - 1;
  std::memcpy(out, text, cut ? size - 1 : n);
  return cut;
}

// ---- engine callbacks

void ws_on_send(wic_inst *inst, const void *data, size_t size, int) {
  // wic_start_client hands back a request that did not fit with size 0; nothing may go out then.
  if (size) transport_send(static_cast<wic_transport *>(inst->app), data, size);
}

// Offers the whole of tx. With 8 bytes for a long masked frame's header, the largest payload that
// fits is 65536 - 8 = 65528 bytes.
void *ws_on_buffer(wic_inst *inst, size_t, int, size_t *max) {
  tovrin_websocket_t *ws = registry_find(inst);
  if (!ws) return nullptr;
  *max = sizeof(ws->tx);
  return ws->tx;
}

// Copies the response headers into the client's own map, since the engine's stream holds them only
// until the first frame arrives.
void ws_on_open(wic_inst *inst) {
  tovrin_websocket_t *ws = registry_find(inst);
  if (!ws) return;
  ws->mutex.lock();
  size_t cursor = 0;
  const char *name = nullptr, *value = nullptr;
  while (wic_next_header(inst, &cursor, &name, &value)) {
    char key[kKeySize], val[kValueSize];
    if (copy_field(key, sizeof(key), name))
      TLOG(WARN, "Received WebSocket header key which is too long (>%d chars), truncating", static_cast<int>(kKeySize));
    if (copy_field(val, sizeof(val), value))
      TLOG(WARN, "Received WebSocket header value which is too long (>%d chars), truncating",
           static_cast<int>(kValueSize));
    hashmapAdd(&ws->headers, key, val);
  }
  // The unlock below undoes only this function's lock. receive_step still holds the mutex, so the
  // callback may send, while other threads wait until it returns.
  tovrin_websocket_opened_cb cb = ws->on_opened;
  ws->mutex.unlock();
  if (cb) cb(ws);
}

// The data lies in rx and is valid only during the callback. The flag for the last part is not
// passed on, so a message delivered in parts reaches the host as several calls. True lets the
// engine go on.
bool ws_on_message(wic_inst *inst, int encoding, bool, const uint8_t *data, uint16_t size) {
  tovrin_websocket_t *ws = registry_find(inst);
  if (!ws || !ws->on_message) return true;
  int is_text = 0;
  if (encoding == WIC_ENCODING_UTF8)
    is_text = 1;
  else if (encoding != WIC_ENCODING_BINARY)
    TLOG(WARN, "unknown websocket message encoding type");
  ws->on_message(ws, is_text, data, size);
  return true;
}

void ws_on_close(wic_inst *inst, uint16_t code, const char *reason, uint16_t size) {
  // The reason comes without a NUL and has at most 65535 bytes, so this holds it with one added.
  char text[65536];
  std::memcpy(text, reason ? reason : "", reason ? size : 0);
  text[reason ? size : 0] = 0;
  if (text[0])
    TLOG(INFO, "WebSocket closed with code %d (\"%s\")", code, text);
  else
    TLOG(INFO, "WebSocket closed with code %d", code);
  tovrin_websocket_t *ws = registry_find(inst);
  if (ws && ws->on_closed) ws->on_closed(ws, text, code);
}

void ws_on_close_transport(wic_inst *inst) { transport_close(static_cast<wic_transport *>(inst->app)); }

void ws_on_handshake_failure(wic_inst *, int reason);

uint32_t ws_rand() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof(v));
  return v;
}

void ws_on_handshake_failure(wic_inst *inst, int reason) {
  static const char *const kTexts[] = {
      "socket closed for reason WIC_CLOSE_ABNORMAL_1 (%d)",
      "socket closed for reason WIC_CLOSE_ABNORMAL_2 (%d)",
      "socket closed for some TLS specific reason (%d)",
      "another socket close reason not relevant to this mode (%d)",
      "response was not HTTP as expected (%d)",
      "response did not upgrade to websocket (e.g. perhaps it was a redirect) (%d)",
  };
  // The reason is the index into kTexts, so the table's order has to match the values of the
  // WIC_HANDSHAKE_FAILURE constants.
  const char *format = reason >= 0 && reason <= 5 ? kTexts[reason] : "reason for handshake failure unknown (%d)";
  char text[256];
  std::snprintf(text, sizeof(text), format, reason);
  TLOG(ERROR, "websocket error: %s", text);
  tovrin_websocket_t *ws = registry_find(inst);
  if (ws && ws->on_error) ws->on_error(ws, text);
}

// ---- connection thread

// One receive step, entered and left with the object's mutex held; the mutex
// is free while the step waits for the socket, so host sends go on. False at
// the end of the connection.
bool receive_step(tovrin_websocket_t *ws) {
  // TLS can hold decrypted bytes while the socket has nothing to read; a poll would then wait with
  // data at hand.
  if (!transport_pending(&ws->transport)) {
    int fd = ws->transport.fd;
    ws->mutex.unlock();
    int ready = transport_wait_readable(fd, kReceiveWaitMs);
    // Saved first, because taking the mutex may change errno.
    int err = errno;
    ws->mutex.lock();
    if (ws->stop) return true;  // the loop looks at stop next
    if (ready == 0) return true;
    if (ready < 0) {
      TLOG(ERROR, "recv error code %d (\"%s\")", err, tovrin_socket_error_text(err));
      wic_close_with_code(&ws->inst, WIC_CLOSE_ABNORMAL, nullptr, 0, WIC_BUFFER_CLOSE);
      return false;
    }
  }
  uint8_t buf[1024];
  long n = transport_read(&ws->transport, buf, sizeof(buf));
  if (n == 0) return true;
  if (n < 0) {
    wic_close_with_code(&ws->inst, WIC_CLOSE_ABNORMAL, nullptr, 0, WIC_BUFFER_CLOSE);
    return false;
  }
  size_t used = 0;
  while (used < static_cast<size_t>(n)) {
    size_t took = wic_feed(&ws->inst, buf + used, static_cast<size_t>(n) - used);
    if (took == 0) break;
    used += took;
  }
  return ws->inst.state != WIC_STATE_CLOSED;
}

int connection_thread(void *arg) {
  auto *ws = static_cast<tovrin_websocket_t *>(arg);
  TLOG(DEBUG, "Websocket thread starting");
  bool set_up = wic_setup(&ws->inst, &ws->args);
  bool ok = set_up;
  if (set_up) {
    // Comes before wic_start_client, whose request for a buffer already looks up the client.
    registry_put(&ws->inst, ws);
    // Runs without the mutex, as connecting can take seconds. Sends are refused meanwhile, because
    // the engine is still in its initial state.
    ok = transport_open(&ws->transport, ws->inst.schema, ws->inst.hostname, ws->inst.port);
    if (ok)
      TLOG(INFO, "Websocket connected to server");
    else
      TLOG(ERROR, "Websocket client transport failed to connect!");
  }
  if (ok) {
    ws->mutex.lock();
    ok = wic_start_client(&ws->inst) == WIC_STATUS_SUCCESS;
    ws->mutex.unlock();
  }
  if (ok) {
    TLOG(DEBUG, "Websocket receive loop");
    ws->mutex.lock();
    while (!ws->stop && receive_step(ws)) {
      // Released between steps too: with TLS data pending, receive_step does not wait, and host
      // threads would get no turn.
      ws->mutex.unlock();
      tovrin::thrd_sleep(0);
      ws->mutex.lock();
    }
    ws->mutex.unlock();
  }
  TLOG(DEBUG, "Websocket thread shutting down");
  ws->mutex.lock();
  // Does nothing if the engine is closed already. When the host stopped an open connection, this
  // sends the close frame and leads to on_closed.
  if (set_up) wic_close_with_code(&ws->inst, WIC_CLOSE_NORMAL, nullptr, 0, WIC_BUFFER_CLOSE);
  // Needed when the request never went out: in its initial state the engine does not close the
  // transport.
  transport_close(&ws->transport);
  ws->mutex.unlock();
  // Has to follow the closing, whose callbacks still look up the client.
  if (set_up) registry_remove(&ws->inst);
  ws->mutex.lock();
  ws->running = 0;
  ws->stop = 1;
  ws->mutex.unlock();
  return 0;
}

// Joins a connection thread that has ended by itself (called with the mutex
// free or held once: the thread takes it only briefly on its way out).
void join_thread(tovrin_websocket_t *ws) {
  if (!ws->thread) return;
  int result = 0;
  if (tovrin::thrd_join(ws->thread, &result) == tovrin::THRD_SUCCESS)
    TLOG(INFO, "WebSocket thread closed with result %d", result);
  ws->thread = nullptr;
}

}  // namespace

// Repeated calls change nothing. made is set last, as the registry functions test it before they
// use the lock and the map.
void websocket_subsystem_init() {
  TLOG(TRACE, "initialize websockets subsystem");
  if (g_registry.made) return;
  g_registry.lock = new tovrin::Mutex(false);
  hashmapNew(&g_registry.map, tovrin_container_alloc, tovrin_container_free, sizeof(void *), sizeof(void *),
             address_hash);
  g_registry.made = true;
}

// Connection threads have to be finished before this, since they use the lock and the map freed
// here.
void websocket_subsystem_term() {
  if (!g_registry.made) return;
  g_registry.made = false;
  hashmapDelete(&g_registry.map);
  delete g_registry.lock;
  g_registry.lock = nullptr;
}

// ---------------------------------------------------------------- exported

extern "C" {

// The arguments point into the object itself, so it must stay at its address; they are filled once
// and serve each connect.
tovrin_websocket_t *tovrinCreateWebsocket(void) {
  TLOG(INFO, "creating websocket");
  auto *ws = tovrin_new<tovrin_websocket_t>();
  // 0 would be a valid descriptor, and the thread closes the transport even when set-up failed
  // before opening it.
  ws->transport.fd = -1;
  hashmapNew(&ws->headers, tovrin_container_alloc, tovrin_container_free, kKeySize, kValueSize, nullptr);
  wic_init_args &a = ws->args;
  a.rx = ws->rx;
  a.rx_max = sizeof(ws->rx);
  a.on_message = ws_on_message;
  a.on_open = ws_on_open;
  a.on_close = ws_on_close;
  a.on_close_transport = ws_on_close_transport;
  a.on_handshake_failure = ws_on_handshake_failure;
  a.rand = ws_rand;
  a.on_send = ws_on_send;
  a.on_buffer = ws_on_buffer;
  a.app = &ws->transport;
  a.url = ws->url;
  a.role = WIC_ROLE_CLIENT;
  return ws;
}

// Waits for the thread, up to 100 ms in a receive wait and longer during connecting, where stop is
// not looked at. Only then are the request headers, the map and the object freed.
int tovrinCloseWebsocket(tovrin_websocket_t *ws) {
  if (!ws) return -1;
  TLOG(INFO, "closing websocket");
  ws->mutex.lock();
  if (ws->running) ws->stop = 1;
  // Released before the join, because the thread needs the mutex to finish.
  ws->mutex.unlock();
  join_thread(ws);
  for (wic_header *h = ws->inst.headers; h;) {
    wic_header *next = h->next;
    tovrin_free(h->key);
    tovrin_free(h->value);
    tovrin_free(h);
    h = next;
  }
  hashmapDelete(&ws->headers);
  tovrin_delete(ws);
  return 0;
}

// Returns 1 when a thread is running, whether new or from before, and -1 when none was started.
// The connection is made later on that thread; on_opened reports it.
int tovrinWebsocketConnect(tovrin_websocket_t *ws, const char *url) {
  if (!ws || !url) return -1;
  ws->mutex.lock();
  if (ws->running) {
    TLOG(ERROR, "websocket already running");
    ws->mutex.unlock();
    return 1;
  }
  TLOG(INFO, "connecting websocket to '%s'", url);
  size_t n = std::strlen(url);
  if (n + 1 > sizeof(ws->url)) {
    TLOG(ERROR, "websocket URL is too long");
    ws->mutex.unlock();
    return -1;
  }
  // A thread of an earlier connection has ended; its handle goes first.
  join_thread(ws);
  std::memcpy(ws->url, url, n + 1);
  // The mutex is held until running is set. A thread that fails at once can therefore clear it
  // only afterwards, and the 0 is not overwritten.
  int started = tovrin::thrd_create(&ws->thread, connection_thread, ws);
  if (started != tovrin::THRD_SUCCESS) ws->thread = nullptr;
  bool running = started == tovrin::THRD_SUCCESS;
  ws->running = running;
  ws->stop = !running;
  ws->mutex.unlock();
  return running ? 1 : -1;
}

// Type 1 is sent as text and must be valid UTF-8; other types go as binary. Gives the engine's
// status, or -1 for bad arguments.
int tovrinWebsocketSend(tovrin_websocket_t *ws, int type, const void *data, uint16_t length) {
  TLOG(TRACE, "websocket send");
  if (!ws || (!data && length)) return -1;
  ws->mutex.lock();
  int rc = wic_send(&ws->inst, type == 1 ? WIC_ENCODING_UTF8 : WIC_ENCODING_BINARY, data ? data : "", length);
  ws->mutex.unlock();
  return rc;
}

// The connection thread reads the callback with the mutex held, so a change counts from the next
// event; null turns the call off.
void tovrinWebsocketOpenedCallback(tovrin_websocket_t *ws, tovrin_websocket_opened_cb cb) {
  TLOG(TRACE, "websocket set opened callback");
  if (!ws) return;
  ws->mutex.lock();
  ws->on_opened = cb;
  ws->mutex.unlock();
}

// Called for connections whose handshake succeeded. The text is a local buffer of ws_on_close, so
// the host has to copy what it keeps.
void tovrinWebsocketClosedCallback(tovrin_websocket_t *ws, tovrin_websocket_closed_cb cb) {
  TLOG(TRACE, "websocket set closed callback");
  if (!ws) return;
  ws->mutex.lock();
  ws->on_closed = cb;
  ws->mutex.unlock();
}

void tovrinWebsocketMessageCallback(tovrin_websocket_t *ws, tovrin_websocket_message_cb cb) {
  TLOG(TRACE, "websocket set message callback");
  if (!ws) return;
  ws->mutex.lock();
  ws->on_message = cb;
  ws->mutex.unlock();
}

// Reports handshake failures; later ends of a connection go to the closed callback.
void tovrinWebsocketErrorCallback(tovrin_websocket_t *ws, tovrin_websocket_error_cb cb) {
  TLOG(TRACE, "websocket set error callback");
  if (!ws) return;
  ws->mutex.lock();
  ws->on_error = cb;
  ws->mutex.unlock();
}

void tovrinWebsocketSetUserPointer(tovrin_websocket_t *ws, void *user) {
  TLOG(TRACE, "websocket set user pointer");
  if (!ws) return;
  ws->mutex.lock();
  ws->user = user;
  ws->mutex.unlock();
}

void *tovrinWebsocketGetUserPointer(tovrin_websocket_t *ws) {
  TLOG(TRACE, "websocket get user pointer");
  if (!ws) return nullptr;
  ws->mutex.lock();
  void *user = ws->user;
  ws->mutex.unlock();
  return user;
}

// Searches the response's fields, not those set for the request. Names are cut as in ws_on_open,
// so an overlong one still matches. The result points into the map: the host must not free it or
// use it after tovrinCloseWebsocket.
const char *tovrinWebsocketGetHeaderValue(tovrin_websocket_t *ws, const char *name) {
  TLOG(TRACE, "websocket get header");
  if (!ws || !name) return nullptr;
  char key[kKeySize];
  if (copy_field(key, sizeof(key), name))
    TLOG(WARN, "Received WebSocket header key which is too long (>%d chars), truncating", static_cast<int>(kKeySize));
  ws->mutex.lock();
  const char *value = static_cast<const char *>(hashmapFind(&ws->headers, key));
  ws->mutex.unlock();
  return value;
}

// The copies stay in the list until tovrinCloseWebsocket, so the field goes out with each later
// opening request. Setting a name twice sends it twice.
void tovrinWebsocketSetHeaderValue(tovrin_websocket_t *ws, const char *name, const char *value) {
  TLOG(TRACE, "websocket set header");
  if (!ws || !name || !value) return;
  auto copy = [](const char *text) {
    size_t n = std::strlen(text) + 1;
    auto *c = static_cast<char *>(tovrin_alloc(n));
    std::memcpy(c, text, n);
    return c;
  };
  auto *node = static_cast<wic_header *>(tovrin_alloc(sizeof(wic_header)));
  node->key = copy(name);
  node->value = copy(value);
  ws->mutex.lock();
  // New headers go to the front: they are sent in the reverse order of setting.
  node->next = ws->inst.headers;
  ws->inst.headers = node;
  ws->mutex.unlock();
}

}  // extern "C"
