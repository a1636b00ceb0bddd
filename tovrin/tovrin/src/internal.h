// Internals shared by every source of the transport library: logging, the
// allocator pair, the clock, the thread layer and the connection and channel
// records. Nothing here leaves the library (everything is hidden).
#pragma once

#include "tovrin.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

// ---------------------------------------------------------------- logging

enum {
  TOVRIN_LOG_TRACE = 0,
  TOVRIN_LOG_DEBUG = 1,
  TOVRIN_LOG_INFO = 2,
  TOVRIN_LOG_WARN = 3,
  TOVRIN_LOG_ERROR = 4,
  TOVRIN_LOG_CRITICAL = 5,
  TOVRIN_LOG_NONE = 6,
};

void tovrin_log(int level, const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

#define TLOG(level, ...) tovrin_log(TOVRIN_LOG_##level, __FILE__, __LINE__, __VA_ARGS__)

// The text of the last socket error (errno), trailing newline removed; static buffer.
const char *tovrin_socket_error_text(int code);

// Always-on assertion: these guard programming errors whose only safe answer
// is to stop, also in release builds.
[[noreturn]] void tovrin_assert_fail(const char *expr, const char *file, int line);
#define TOVRIN_ASSERT(expr) ((expr) ? (void)0 : tovrin_assert_fail(#expr, __FILE__, __LINE__))

// ---------------------------------------------------------------- allocation

// Zero-filled allocation through the replaceable pair; running out of memory
// stops the process, as does releasing NULL.
void *tovrin_alloc(size_t size);
void tovrin_free(void *ptr);
// Standard heap pair, used before tovrinInit and after tovrinDebugMemory(NULL, ..).
void tovrin_reset_allocator();

template <class T>
T *tovrin_new() {
  void *mem = tovrin_alloc(sizeof(T));
  return ::new (mem) T();
}

template <class T>
void tovrin_delete(T *obj) {
  if (!obj) return;
  obj->~T();
  tovrin_free(obj);
}

// ---------------------------------------------------------------- clock

// Monotonic process clock in milliseconds. Tests may replace it.
double tovrin_now_ms();
using tovrin_clock_fn = double (*)();
void tovrin_set_clock(tovrin_clock_fn fn);  // NULL restores the monotonic clock

// ---------------------------------------------------------------- thread layer

namespace tovrin {

enum { THRD_ERROR = 0, THRD_SUCCESS = 1, THRD_TIMEDOUT = 2, THRD_NOMEM = 4 };

struct Thread;
using thrd_t = Thread *;
using thrd_start_t = int (*)(void *);

int thrd_create(thrd_t *out, thrd_start_t fn, void *arg);
// Waits for the thread, stores its exit code and releases the handle. 1 or 0.
int thrd_join(thrd_t thread, int *exit_code);
void thrd_sleep(unsigned ms);

// A mutex of the kind its owner chooses: recursive or plain.
class Mutex {
 public:
  explicit Mutex(bool recursive = false) : recursive_(recursive) {}
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  void lock() {
    if (recursive_)
      rec_.lock();
    else
      plain_.lock();
  }
  void unlock() {
    if (recursive_)
      rec_.unlock();
    else
      plain_.unlock();
  }
  bool recursive() const { return recursive_; }

 private:
  bool recursive_;
  std::mutex plain_;
  std::recursive_mutex rec_;
};

// Condition with a waiter count: a signal with no waiter is dropped, so every
// wait tests a flag of its own (see cnd_wait_for).
class Cond {
 public:
  std::condition_variable cv;
  std::mutex count_lock;
  int waiters = 0;
};

int cnd_signal(Cond *c);
int cnd_broadcast(Cond *c);
// 1 signalled, 2 timed out, 0 failure; the mutex is held again on return.
int cnd_timedwait(Cond *c, Mutex *m, unsigned ms);

// Waits (mutex held) until pred() holds or ms pass; true when pred() held.
template <class Pred>
bool cnd_wait_for(Cond *c, Mutex *m, unsigned ms, Pred pred) {
  double deadline = tovrin_now_ms() + ms;
  while (!pred()) {
    double left = deadline - tovrin_now_ms();
    if (left <= 0) return pred();
    if (cnd_timedwait(c, m, static_cast<unsigned>(left) + 1) == 0) return pred();
  }
  return true;
}

}  // namespace tovrin

// ---------------------------------------------------------------- container helpers

// Map values follow their keys unaligned: read and write them by copy.
template <class T>
T tovrin_map_value(const void *p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Calls fn with each value of a map whose values are of type V.
template <class V, class Fn>
void tovrin_map_each_value(tovrin_hashmap_t *map, Fn fn) {
  tovrin_hashmap_iterator_t it;
  for (hashmapIteratorStart(&it, map); !hashmapIteratorEnd(&it); hashmapIteratorNext(&it, &it)) {
    tovrin_hashmap_pair_t pair;
    hashmapIteratorGet(&pair, &it);
    if (pair.value) fn(tovrin_map_value<V>(pair.value));
  }
}

// The allocator pair as container functions (they follow a replaced pair).
void *tovrin_container_alloc(size_t size);
void tovrin_container_free(void *ptr);

#include "address.h"

// ---------------------------------------------------------------- packets

struct tovrin_packet_t {
  uint8_t *data;
  uint64_t length;
  uint64_t capacity;
  tovrin_address_t remote;
};

tovrin_packet_t *tovrin_packet_new(uint64_t capacity);
void tovrin_packet_free(tovrin_packet_t *packet);
// CRC-32 (IEEE 802.3, the one zlib and STUN's FINGERPRINT use).
uint32_t tovrin_crc32(const void *data, size_t length);
// Piecewise CRC-32: start with 0xFFFFFFFF, end by XOR with 0xFFFFFFFF.
uint32_t tovrin_crc32_update(uint32_t state, const void *data, size_t length);

// ---------------------------------------------------------------- sockets

struct tovrin_socket_t {
  int fd = -1;
  void *sctp_socket = nullptr;
  tovrin_address_t local{};
  tovrin_address_t remote{};
  uint32_t transport = 0;
  int family = 0;  // the library's code of the socket: 2 or 3
};

struct tovrin_socket_thread_t {
  tovrin_connection_t *connection = nullptr;
  tovrin_socket_t *socket = nullptr;
  tovrin_linkedlist_t queue{};  // of tovrin_packet_t*, oldest first
  tovrin::Mutex *queue_lock = nullptr;
  tovrin::thrd_t thread = nullptr;
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> stop{0};
  std::atomic<uint8_t> started{0};  // set by the thread before its start signal
};

int tovrin_open_socket(tovrin_socket_t *sock, uint16_t min_port, uint16_t max_port, int family, uint32_t transport);
int tovrin_configure_socket(tovrin_socket_t *sock);
void tovrin_close_socket(tovrin_socket_t *sock);
int tovrin_socket_thread(void *record);
int tovrin_socket_thread_stop(tovrin_socket_thread_t *st);
// Starts the socket thread of a WebRTC connection and waits for its start
// signal (10,000 ms). Call with the state lock held. 0 started, 1 failed.
int tovrin_socket_thread_start(tovrin_socket_thread_t *st);
uint64_t tovrin_socket_queue_pop(tovrin_linkedlist_t *queue, uint8_t *buffer, tovrin_address_t *from);
int _tovrinSendInternal(tovrin_connection_t *connection, tovrin_packet_t *packet);
int64_t _tovrinRecvFrom(tovrin_connection_t *connection, uint8_t *buffer, size_t size, tovrin_address_t *from);

#include "agent.h"

// ---------------------------------------------------------------- connection

struct tovrin_connection_t {
  tovrin_socket_t socket;
  tovrin_hashmap_t peers{};     // tovrin_address_t -> tovrin_peer_t*
  tovrin_hashmap_t channels{};  // u16 -> tovrin_channel_t*
  tovrin::Mutex channel_lock{true};
  uint16_t next_channel_id = 0;
  uint32_t state = TOVRIN_CONNECTION_NEW;
  tovrin_connection_callbacks_t callbacks{};
  tovrin_session_stats_t stats{};
  void *crypto = nullptr;  // own-protocol crypto context
  tovrin::Cond cond;
  tovrin::Mutex state_lock{true};
  tovrin::Mutex event_lock{true};
  tovrin::thrd_t thread = nullptr;
  tovrin_linkedlist_t events{};  // of tovrin_event_t
  tovrin_socket_thread_t socket_thread;
  tovrin_agent_t agent;
  void *dtls = nullptr;
  void *sctp = nullptr;
  uint8_t direct = 0;
  uint8_t host_driven = 0;
  uint8_t thread_running = 0;
  std::atomic<uint8_t> stop{0};
  uint32_t transport = 0;
  int family = 0;
  void *user = nullptr;
};

void tovrin_set_connection_state(tovrin_connection_t *connection, uint32_t state);
// Connecting or connected, and no stop requested.
bool tovrin_connection_active(tovrin_connection_t *connection);
// One step of a connection that the host drives through tovrinPollConnection;
// called under the state lock.
void tovrin_host_driven_step(tovrin_connection_t *connection);
int tovrin_start_connection_thread(tovrin_connection_t *connection);

// ---------------------------------------------------------------- channel

struct tovrin_channel_option_key_t {
  char key[32];
};

struct tovrin_channel_t {
  tovrin_connection_t *connection = nullptr;
  uint16_t id = 0;
  char name[128]{};
  tovrin_hashmap_t options{};   // 32-byte key -> u8
  uint32_t state = TOVRIN_CHANNEL_OPENING;
  tovrin_hashmap_t held_back{};  // u64 -> tovrin_packet_t*
  tovrin_channel_callbacks_t callbacks{};
  tovrin_linkedlist_t events{};  // of tovrin_event_t
  double closing_since = 0;
  void *user = nullptr;
  tovrin::Mutex state_lock{true};
  tovrin::Mutex event_lock{true};
};

constexpr uint16_t TOVRIN_CHANNEL_INTERNAL_RELIABLE = 0xFFFF;
constexpr uint16_t TOVRIN_CHANNEL_INTERNAL_UNRELIABLE = 0xFFFE;
constexpr double TOVRIN_CHANNEL_CLOSE_TIMEOUT_MS = 15000.0;

tovrin_channel_t *tovrin_create_channel_internal(tovrin_connection_t *connection, const char *name,
                                                 const tovrin_channel_option_t *options, int count);
uint8_t *tovrin_channel_setting(tovrin_channel_t *channel, const char *key);
uint16_t tovrin_close_channel_internal(tovrin_channel_t *channel);
void tovrin_channel_set_state(tovrin_channel_t *channel, uint32_t state);
void tovrin_free_channel(tovrin_channel_t *channel);
int tovrin_send_message(tovrin_channel_t *channel, const void *data, uint64_t length);

// ---------------------------------------------------------------- events

static_assert(sizeof(tovrin_event_t) == 1040, "event record is 1040 bytes");

void tovrin_dispatch_connection_event(tovrin_connection_t *connection, tovrin_event_t *event);
void tovrin_dispatch_channel_event(tovrin_channel_t *channel, tovrin_event_t *event);
// Frees the payloads of every queued event and the queue itself.
void tovrin_free_event_queue(tovrin_linkedlist_t *queue);
// Convenience raisers.
void tovrin_raise_connection_u32(tovrin_connection_t *connection, uint32_t type, uint32_t value);
void tovrin_raise_connection_text(tovrin_connection_t *connection, uint32_t type, const char *text);
void tovrin_raise_channel_simple(tovrin_channel_t *channel, uint32_t type);

// ---------------------------------------------------------------- process-wide state

struct tovrin_global_t {
  int initialised = 0;
  tovrin::Mutex *lock = nullptr;  // plain
  std::atomic<int> log_level{TOVRIN_LOG_DEBUG};
  std::atomic<tovrin_log_handler_t> log_handler{nullptr};
  tovrin_packet_t *receive_packet = nullptr;
  tovrin_hashmap_t packet_handlers{};
  bool packet_handlers_made = false;
  int ssl_ex_index = -1;
  std::atomic<int> drop_percent{0};
};

tovrin_global_t &tovrin_global();
