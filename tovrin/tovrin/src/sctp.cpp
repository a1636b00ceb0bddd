// SCTP data channels over usrsctp's AF_CONN family: the stack settings, the
// per-connection socket, sending with our own buffer behind usrsctp's,
// receiving with reassembly of partial deliveries, notifications, DCEP and
// stream resets.
#include "sctp.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <usrsctp.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "alloc.h"
#include "channel.h"
#include "connection.h"
#include "containers.h"
#include "event.h"
#include "log.h"
#include "usrsctp_archive.h"

struct tovrin_sctp_buffered_t {
  tovrin_sctp_buffered_t *next;
  uint16_t stream;
  uint8_t unordered;
  uint8_t reliable;
  uint8_t rtx;
  uint8_t ahead;  // an OPEN or ACK: waits in front of others' data
  uint32_t ppid;
  size_t length;
  uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

namespace {

constexpr uint8_t kDcepAck = 2;
constexpr uint8_t kDcepOpen = 3;
constexpr uint8_t kDcepClose = 4;
constexpr size_t kOpenHeader = 12;
constexpr size_t kMaxOpenMessage = 4096;

// ---- Registry: usrsctp keeps our AF_CONN address and ulp_info and may call
// ---- back after we let go of the socket; both are a number looked up here.

// The map is read on every packet and callback by the threads of every
// connection, so lookups share it; busy drops without a lock and only its
// last release takes g_registry_lock, for the waiter in sctp_stop.
// The locks, the condition variable and the map are never destroyed: a
// connection may be closing on another thread (the host runtime's workers run
// on after main returns) while static destructors run at process exit, and
// so may the timer thread.
std::mutex &g_registry_lock = *new std::mutex;
std::condition_variable &g_registry_cond = *new std::condition_variable;
std::shared_mutex &g_records_lock = *new std::shared_mutex;
std::unordered_map<uintptr_t, tovrin_sctp_t *> &g_records = *new std::unordered_map<uintptr_t, tovrin_sctp_t *>;
uintptr_t g_next_id = 1;
bool g_stack_up = false;
std::mutex &g_stack_lock = *new std::mutex;

// Holds a record for the length of one callback.
class Ref {
 public:
  explicit Ref(void *key) {
    std::shared_lock g(g_records_lock);
    auto it = g_records.find(reinterpret_cast<uintptr_t>(key));
    if (it == g_records.end()) return;
    sctp_ = it->second;
    sctp_->busy.fetch_add(1, std::memory_order_acq_rel);
  }
  ~Ref() {
    if (!sctp_) return;
    if (sctp_->busy.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard g(g_registry_lock);
    g_registry_cond.notify_all();
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  tovrin_sctp_t *get() const { return sctp_; }

 private:
  tovrin_sctp_t *sctp_ = nullptr;
};

// ---- Entering usrsctp. Our threads go in one at a time per association,
// ---- and usrsctp's timers run on a thread of ours (the stack is started
// ---- without its timer thread) while no other thread is inside: its timer
// ---- code can drop a retransmission timer that one thread stops while
// ---- another runs it and a third starts it meanwhile, and an association
// ---- under load then keeps data outstanding that it never sends again,
// ---- while heartbeats keep it alive. Entries share g_timer_gate, which the
// ---- timer thread takes alone between ticks. The entry locks are the
// ---- association's: one process's associations (both ends of a local pair
// ---- among them) do not wait for each other. Calls for no association take
// ---- g_enter_lock.
//
// Callbacks never run inside usrsctp: they are queued and handled once the
// thread is out, without the entry lock. Handling takes our other locks and
// calls back into usrsctp, so handling it inside, or on the timer thread,
// could wait for ever.

// A shared lock whose exclusive taker goes first: the timer thread must get
// in between the entries of busy associations, whose shared holds overlap.
class TimerGate {
 public:
  TimerGate() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  TimerGate(const TimerGate &) = delete;
  TimerGate &operator=(const TimerGate &) = delete;
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Never destroyed, as the registry: the timer thread runs until the process
// ends.
TimerGate &g_timer_gate = *new TimerGate;

struct Upcall {
  uintptr_t key;
  bool send_space;  // the send-space callback; otherwise a delivery
  void *data;       // usrsctp's allocation, freed once handled
  size_t length;
  struct sctp_rcvinfo info;
  int flags;
};

std::mutex g_enter_lock;
thread_local bool t_inside = false;
thread_local std::vector<Upcall> t_upcalls;

void handle_upcall(Upcall &u);

// One thread for callbacks that came on the timer thread, or inside a
// call whose caller cannot handle them (it holds our locks).
class Dispatcher {
 public:
  ~Dispatcher() {
    {
      std::lock_guard g(lock_);
      stop_ = true;
    }
    cond_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (Upcall &u : queue_) tovrin_usrsctp_free(u.data);
  }
  void post(std::vector<Upcall> &&upcalls) {
    {
      std::lock_guard g(lock_);
      if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
      for (Upcall &u : upcalls) queue_.push_back(u);
    }
    cond_.notify_one();
  }

 private:
  void run() {
    std::unique_lock g(lock_);
    for (;;) {
      cond_.wait(g, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Upcall u = queue_.front();
      queue_.pop_front();
      g.unlock();
      handle_upcall(u);
      g.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable cond_;
  std::deque<Upcall> queue_;
  bool stop_ = false;
  std::thread thread_;
};

Dispatcher &dispatcher() {
  static Dispatcher d;
  return d;
}

// A callback: handled by the thread inside usrsctp once it is out (the timer
// thread's by the dispatcher), or by the dispatcher when it came outside
// any entry.
void queue_upcall(const Upcall &u) {
  if (t_inside) {
    t_upcalls.push_back(u);
    return;
  }
  std::vector<Upcall> one{u};
  dispatcher().post(std::move(one));
}

// Runs f inside usrsctp under an entry lock (the association's, or
// g_enter_lock), keeping the errno it left. The callbacks it made go to
// *made when given, else to the dispatcher.
template <class F>
auto enter(std::mutex &lock, F &&f, std::vector<Upcall> *made = nullptr) {
  if constexpr (std::is_void_v<decltype(f())>) {
    enter(
        lock,
        [&] {
          f();
          return 0;
        },
        made);
  } else {
    int e;
    std::optional<decltype(f())> r;
    std::vector<Upcall> upcalls;
    {
      std::shared_lock gate(g_timer_gate);
      std::lock_guard g(lock);
      t_inside = true;
      r.emplace(f());
      e = errno;
      t_inside = false;
      // Appended, not swapped: t_upcalls keeps its capacity, and a packet
      // in costs no allocation for its callbacks.
      if (made) {
        made->insert(made->end(), t_upcalls.begin(), t_upcalls.end());
        t_upcalls.clear();
      } else if (!t_upcalls.empty()) {
        upcalls.swap(t_upcalls);
      }
    }
    if (!upcalls.empty()) dispatcher().post(std::move(upcalls));
    errno = e;
    return *r;
  }
}

int sctp_on_write(void *address, void *buffer, size_t length, uint8_t, uint8_t) {
  TLOG(TRACE, "sctp_on_write!");
  Ref ref(address);
  tovrin_sctp_t *sctp = ref.get();
  if (!sctp) return 0;  // a packet of an association we already let go of
  // Ready for the peer's packets before our first one leaves: its answer
  // can come back before output returns, and one refused then is held until
  // another packet arrives (our INIT's resend, half a second later).
  {
    std::lock_guard g(sctp->wait_lock);
    if (!sctp->first_packet_written) {
      sctp->first_packet_written = 1;
      sctp->wait_cond.notify_all();
    }
  }
  if (sctp->output) {
    sctp->packets_out.fetch_add(1, std::memory_order_relaxed);
    if (sctp->output(sctp->output_context, static_cast<const uint8_t *>(buffer), length) != 0)
      sctp->packets_refused.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

const char *errno_text(int code) { return std::strerror(code); }

// ---- Sending

struct SendParams {
  uint16_t stream;
  uint8_t unordered;
  uint8_t reliable;
  uint8_t rtx;
};

// The channel's delivery as usrsctp needs it. "reliability_param" is the
// retransmission limit of an unreliable channel (0: sent once).
SendParams channel_params(tovrin_channel_t *channel) {
  SendParams p;
  p.stream = channel->id;
  p.unordered = *tovrin_channel_setting(channel, "ordered") == 0;
  p.reliable = *tovrin_channel_setting(channel, "reliable") != 0;
  p.rtx = *tovrin_channel_setting(channel, "reliability_param");
  return p;
}

// Control messages go reliably and in order whatever the channel says:
// data sent after an OPEN must not overtake it.
SendParams control_params(uint16_t stream) { return SendParams{stream, 0, 1, 0}; }

// One usrsctp_sendv: 0 sent whole, the count on a partial send, -2 would
// block, -1 error. Send lock held.
int sendv(tovrin_sctp_t *sctp, const SendParams &p, const uint8_t *data, size_t length, uint32_t ppid) {
  if (sctp->state.load() != TOVRIN_CONNECTION_CONNECTED || !sctp->socket) {
    TLOG(ERROR, "SCTP tried to send message when not connected");
    return -1;
  }
  struct sctp_sendv_spa spa;
  std::memset(&spa, 0, sizeof(spa));
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID | SCTP_SEND_PRINFO_VALID;
  spa.sendv_sndinfo.snd_sid = p.stream;
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (p.unordered ? SCTP_UNORDERED : 0);
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_prinfo.pr_policy = p.reliable ? SCTP_PR_SCTP_NONE : SCTP_PR_SCTP_RTX;
  spa.sendv_prinfo.pr_value = p.reliable ? 0 : p.rtx;
  ssize_t n = enter(sctp->enter_lock, [&] {
    return usrsctp_sendv(sctp->socket, data, length, nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
  });
  if (n >= 0 && static_cast<size_t>(n) == length) {
    TLOG(TRACE, "usrsctp_sendv() success: sent %d bytes", static_cast<int>(n));
    return 0;
  }
  if (n >= 0) {
    TLOG(WARN, "usrsctp_sendv() partial success: sent %d bytes", static_cast<int>(n));
    return static_cast<int>(n);
  }
  int e = errno;
  if (e == EWOULDBLOCK || e == EAGAIN) {
    TLOG(TRACE, "usrsctp_sendv() failed due to EWOULDBLOCK / EAGAIN (send buffer full)");
    return -2;
  }
  TLOG(ERROR, "usrsctp_sendv() failed: %d (\"%s\")", e, errno_text(e));
  return -1;
}

void push_outgoing(tovrin_sctp_t *sctp, const SendParams &p, const uint8_t *data, size_t length, uint32_t ppid,
                   bool ahead) {
  TLOG(TRACE, "buffering %d bytes of SCTP data", static_cast<int>(length));
  auto *m = static_cast<tovrin_sctp_buffered_t *>(tovrin_alloc(sizeof(tovrin_sctp_buffered_t) + length));
  m->next = nullptr;
  m->stream = p.stream;
  m->unordered = p.unordered;
  m->reliable = p.reliable;
  m->rtx = p.rtx;
  m->ahead = ahead ? 1 : 0;
  m->ppid = ppid;
  m->length = length;
  std::memcpy(m->data(), data, length);
  // After the other OPENs and ACKs already waiting, in front of the rest.
  tovrin_sctp_buffered_t **at = &sctp->head;
  if (ahead) {
    while (*at && (*at)->ahead) at = &(*at)->next;
  } else {
    at = sctp->tail ? &sctp->tail->next : &sctp->head;
  }
  m->next = *at;
  *at = m;
  if (!m->next) sctp->tail = m;
  sctp->buffered_bytes += length;
}

void pop_outgoing(tovrin_sctp_t *sctp) {
  tovrin_sctp_buffered_t *m = sctp->head;
  sctp->head = m->next;
  if (!sctp->head) sctp->tail = nullptr;
  sctp->buffered_bytes -= m->length;
  tovrin_free(m);
}

// Sends what is buffered, in order, until usrsctp would block. A message that
// fails or went out only in part is dropped from the buffer: it is never sent
// again from its start, and never holds up the ones behind it.
void flush_outgoing(tovrin_sctp_t *sctp) {
  std::lock_guard g(sctp->send_lock);
  TLOG(TRACE, "sctp_flush_outgoing");
  while (sctp->head) {
    tovrin_sctp_buffered_t *m = sctp->head;
    SendParams p{m->stream, m->unordered, m->reliable, m->rtx};
    int rc = sendv(sctp, p, m->data(), m->length, m->ppid);
    if (rc == -2) break;
    if (rc == -1) TLOG(ERROR, "dropping a buffered message of %zu bytes on stream %hu", m->length, m->stream);
    if (rc > 0) TLOG(ERROR, "a buffered message on stream %hu went out cut to %d bytes", m->stream, rc);
    pop_outgoing(sctp);
  }
}

enum class Queue { User, Control, Ahead };

// Sends or buffers one message. User messages are capped; control messages
// are not. OPEN and ACK (Ahead) go before buffered data: no data of their
// stream can be waiting, and a channel should not open only behind megabytes
// of others' data. 0 sent or buffered, the count on a partial send, 1 over
// the cap, -1 error.
int rtc_send(tovrin_sctp_t *sctp, const SendParams &p, const uint8_t *data, size_t length, uint32_t ppid,
             Queue queue) {
  std::unique_lock g(sctp->send_lock);
  bool cap = queue == Queue::User;
  if (!sctp->head || queue == Queue::Ahead) {
    int rc = sendv(sctp, p, data, length, ppid);
    if (rc != -2) {
      if (rc == 0 && cap) sctp->refusing = 0;
      // A partial send cannot be completed as the same message: reported, not resent.
      if (rc > 0) TLOG(ERROR, "message on stream %hu went out cut to %d bytes", p.stream, rc);
      return rc;
    }
  }
  if (cap && sctp->buffered_bytes + length > sctp->buffer_cap) {
    // Reported once until a send is taken again: a media sender refused
    // chunk by chunk would flood the log. And never under the send lock:
    // the log handler is the host's and may block (a full pipe), while the
    // DTLS thread's send-ready callback waits for that lock, and with it
    // every packet in and out.
    const bool first = !sctp->refusing;
    sctp->refusing = 1;
    const uint64_t buffered = sctp->buffered_bytes;
    g.unlock();
    if (first)
      TLOG(ERROR,
           "SCTP send buffer full (%llu bytes buffered); message of %zu bytes refused, and more until one is taken",
           static_cast<unsigned long long>(buffered), length);
    return 1;
  }
  if (cap) sctp->refusing = 0;
  push_outgoing(sctp, p, data, length, ppid, queue == Queue::Ahead);
  return 0;
}

// ---- Channels

bool is_internal(uint16_t id) {
  return id == TOVRIN_CHANNEL_INTERNAL_RELIABLE || id == TOVRIN_CHANNEL_INTERNAL_UNRELIABLE;
}

tovrin_channel_t *find_channel(tovrin_connection_t *c, uint16_t id) {
  auto *found = static_cast<tovrin_channel_t **>(hashmapFind(&c->channels, &id));
  return found ? tovrin_map_value<tovrin_channel_t *>(found) : nullptr;
}

// The channel of a stream; with create, a channel "_temp_<id>" for a stream
// the peer uses before (or without) an OPEN. Takes the channel-map lock.
tovrin_channel_t *new_stream(tovrin_sctp_t *sctp, uint16_t stream, bool create) {
  tovrin_connection_t *c = sctp->connection;
  std::lock_guard g(c->channel_lock);
  tovrin_channel_t *ch = find_channel(c, stream);
  if (ch || !create) return ch;
  TLOG(DEBUG, "received new sctp stream (%d) from remote end", stream);
  char name[32];
  std::snprintf(name, sizeof(name), "_temp_%d", stream);
  ch = tovrin_create_channel_internal(c, name, nullptr, 0);
  ch->id = stream;
  hashmapAdd(&c->channels, &stream, &ch);
  return ch;
}

uint8_t channel_state(tovrin_channel_t *ch) {
  return static_cast<uint8_t>(__atomic_load_n(&ch->state, __ATOMIC_ACQUIRE));
}

// Builds our OPEN for a channel. Its channel type says what our own sends on
// the channel do: 0x00 reliable or 0x01 limited retransmissions, with 0x80 when
// unordered, so the peer's sends on it behave alike.
size_t build_open(tovrin_channel_t *ch, uint8_t *out) {
  SendParams p = channel_params(ch);
  size_t label = std::strlen(ch->name);
  out[0] = kDcepOpen;
  out[1] = static_cast<uint8_t>((p.reliable ? 0x00 : 0x01) | (p.unordered ? 0x80 : 0x00));
  out[2] = out[3] = 0;  // priority
  uint32_t param = htonl(p.reliable ? 0u : p.rtx);
  std::memcpy(out + 4, &param, 4);
  uint16_t l = htons(static_cast<uint16_t>(label));
  std::memcpy(out + 8, &l, 2);
  out[10] = out[11] = 0;  // protocol length
  std::memcpy(out + kOpenHeader, ch->name, label);
  return kOpenHeader + label;
}

// Sends the OPEN of one of our channels. Channel-map lock held.
void send_open(tovrin_sctp_t *sctp, tovrin_channel_t *ch) {
  uint8_t message[kOpenHeader + 128];
  size_t length = build_open(ch, message);
  ch->open_sent = 1;
  if (rtc_send(sctp, control_params(ch->id), message, length, TOVRIN_PPID_CONTROL, Queue::Ahead) < 0)
    TLOG(ERROR, "could not send the OPEN of channel '%s'", ch->name);
}

// On the association's start: our channels take stream ids of our DTLS
// role's parity (in the order they were made), the map is re-keyed, then the
// OPENs go out. Channels created from now on get such ids at creation.
void open_channels(tovrin_sctp_t *sctp) {
  tovrin_connection_t *c = sctp->connection;
  std::lock_guard g(c->channel_lock);
  if (sctp->channels_opened) return;
  std::vector<tovrin_channel_t *> ours;
  tovrin_map_each_value<tovrin_channel_t *>(&c->channels, [&](tovrin_channel_t *ch) {
    if (!is_internal(ch->id)) ours.push_back(ch);
  });
  std::sort(ours.begin(), ours.end(), [](tovrin_channel_t *a, tovrin_channel_t *b) { return a->id < b->id; });
  for (tovrin_channel_t *ch : ours) hashmapRemove(&c->channels, &ch->id);
  uint16_t next = sctp->dtls_client ? 0 : 1;
  for (tovrin_channel_t *ch : ours) {
    {
      std::lock_guard chl(ch->state_lock);
      ch->id = next;
    }
    hashmapAdd(&c->channels, &ch->id, &ch);
    next = static_cast<uint16_t>(next + 2);
  }
  sctp->next_stream_id = next;
  sctp->channels_opened = 1;
  int opening = 0;
  for (tovrin_channel_t *ch : ours)
    if (channel_state(ch) == TOVRIN_CHANNEL_OPENING) opening++;
  if (opening) TLOG(DEBUG, "Opening %d channel(s) over SCTP", opening);
  for (tovrin_channel_t *ch : ours) {
    if (channel_state(ch) != TOVRIN_CHANNEL_OPENING) continue;  // closed before the association came up
    send_open(sctp, ch);
  }
}

// Resets our outgoing stream of a channel (the peer sees it closed).
void reset_outgoing(tovrin_sctp_t *sctp, uint16_t stream) {
  if (!sctp->socket) return;
  TLOG(DEBUG, "SCTP resetting channel %hu", stream);
  size_t size = sizeof(struct sctp_reset_streams) + sizeof(uint16_t);
  auto *srs = static_cast<struct sctp_reset_streams *>(tovrin_alloc(size));
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = stream;
  srs->srs_assoc_id = 0;
  if (enter(sctp->enter_lock, [&] {
        return usrsctp_setsockopt(sctp->socket, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(size));
      }) == 0) {
    TLOG(DEBUG, "SCTP stream %hu is reset", stream);
  } else if (errno == EINVAL) {
    TLOG(DEBUG, "SCTP stream %hu already reset", stream);
  } else {
    int e = errno;
    TLOG(DEBUG, "SCTP reset stream %hu failed, errno=%d (\"%s\")", stream, e, errno_text(e));
  }
  tovrin_free(srs);
}

// The peer closed a channel (DCEP close or its stream reset): our side of the
// stream is reset too and the channel closes, once.
void remote_closed(tovrin_sctp_t *sctp, tovrin_channel_t *ch) {
  if (channel_state(ch) == TOVRIN_CHANNEL_CLOSED) return;
  reset_outgoing(sctp, ch->id);
  tovrin_channel_set_state(ch, TOVRIN_CHANNEL_CLOSED);
}

void raise_error(tovrin_channel_t *ch, const char *text) {
  tovrin_event_t event;
  std::memset(&event, 0, sizeof(event));
  event.type = TOVRIN_EVENT_CHANNEL_ERROR;
  const void *p = text;
  std::memcpy(event.payload, &p, sizeof(p));
  tovrin_dispatch_channel_event(ch, &event);
}

void raise_message(tovrin_channel_t *ch, const uint8_t *data, size_t length) {
  tovrin_event_t event;
  std::memset(&event, 0, sizeof(event));
  event.type = TOVRIN_EVENT_CHANNEL_MESSAGE;
  // Never a null pointer, also for an empty message.
  void *copy = tovrin_alloc(length ? length : 1);
  if (length) std::memcpy(copy, data, length);
  uint64_t l = length;
  std::memcpy(event.payload, &copy, sizeof(copy));
  std::memcpy(event.payload + sizeof(copy), &l, sizeof(l));
  tovrin_dispatch_channel_event(ch, &event);
}

// A DATA_CHANNEL_OPEN from the peer on the channel of its stream.
void handle_open(tovrin_sctp_t *sctp, tovrin_channel_t *ch, const uint8_t *data, size_t length) {
  if (ch->local) {
    // The stream is one of ours (a peer ignoring the role parity): answering
    // would hand our channel to the peer's.
    TLOG(ERROR, "remote OPEN on stream %hu refused: the stream carries our channel '%s'", ch->id, ch->name);
    return;
  }
  uint8_t type = data[1];
  uint32_t param;
  std::memcpy(&param, data + 4, 4);
  param = ntohl(param);
  uint16_t label_length;
  std::memcpy(&label_length, data + 8, 2);
  label_length = ntohs(label_length);
  // The label is cut to what the message holds and to a channel name's size.
  size_t label = std::min<size_t>({label_length, length - kOpenHeader, sizeof(ch->name) - 1});
  uint8_t reliable = 1;
  switch (type & 0x7F) {
    case 0x01:
      TLOG(TRACE, "channel opened with REXMIT reliability type");
      reliable = 0;
      break;
    case 0x02:
      TLOG(TRACE, "channel opened with TIMED reliability type");
      reliable = 0;
      break;
    default:
      TLOG(TRACE, "channel opened with default reliability type");
      break;
  }
  {
    std::lock_guard chl(ch->state_lock);
    std::memcpy(ch->name, data + kOpenHeader, label);
    ch->name[label] = 0;
    *tovrin_channel_setting(ch, "ordered") = (type & 0x80) ? 0 : 1;
    *tovrin_channel_setting(ch, "reliable") = reliable;
    // For TIMED the lifetime's low byte then serves as a retransmission count.
    *tovrin_channel_setting(ch, "reliability_param") = static_cast<uint8_t>(param > 255 ? 255 : param);
  }
  uint8_t ack = kDcepAck;
  rtc_send(sctp, control_params(ch->id), &ack, 1, TOVRIN_PPID_CONTROL, Queue::Ahead);
  if (channel_state(ch) == TOVRIN_CHANNEL_OPEN) return;  // a repeated OPEN
  tovrin_event_t event;
  std::memset(&event, 0, sizeof(event));
  event.type = TOVRIN_EVENT_DATA_CHANNEL;
  std::memcpy(event.payload, &ch, sizeof(ch));
  tovrin_dispatch_connection_event(sctp->connection, &event);
  tovrin_channel_set_state(ch, TOVRIN_CHANNEL_OPEN);
}

void handle_message(tovrin_sctp_t *sctp, uint16_t stream, const uint8_t *data, size_t length, uint32_t ppid) {
  if (is_internal(stream)) {
    TLOG(WARN, "SCTP message on reserved stream %hu dropped", stream);
    return;
  }
  tovrin_channel_t *ch = new_stream(sctp, stream, true);
  if (ppid != TOVRIN_PPID_CONTROL && channel_state(ch) == TOVRIN_CHANNEL_CLOSED) return;
  switch (ppid) {
    case TOVRIN_PPID_CONTROL: {
      if (length == 0) return;
      TLOG(TRACE, "Channel '%s' received control message of type '%d'", ch->name, data[0]);
      if (data[0] == kDcepAck) {
        if (channel_state(ch) == TOVRIN_CHANNEL_OPENING) tovrin_channel_set_state(ch, TOVRIN_CHANNEL_OPEN);
      } else if (data[0] == kDcepOpen) {
        if (length < kOpenHeader) {
          TLOG(ERROR, "message too size for rtc_open_message structure");
          return;
        }
        handle_open(sctp, ch, data, length);
      } else if (data[0] == kDcepClose) {
        remote_closed(sctp, ch);
      }
      return;
    }
    case TOVRIN_PPID_STRING:
    case TOVRIN_PPID_BINARY:
      TLOG(TRACE, "Channel '%s' received full message", ch->name);
      raise_message(ch, data, length);
      return;
    case TOVRIN_PPID_STRING_PARTIAL:
    case TOVRIN_PPID_BINARY_PARTIAL:
      TLOG(DEBUG, "Channel '%s' received partial message", ch->name);
      raise_error(ch, "partial message received");
      return;
    case TOVRIN_PPID_STRING_EMPTY:
    case TOVRIN_PPID_BINARY_EMPTY:
      // Sent as one byte (SCTP has no empty message); delivered empty.
      TLOG(TRACE, "Channel '%s' received empty message", ch->name);
      raise_message(ch, data, 0);
      return;
    default:
      return;
  }
}

void drop_partial(tovrin_sctp_t *sctp) {
  if (sctp->partial) tovrin_free(sctp->partial);
  sctp->partial = nullptr;
  sctp->partial_length = 0;
}

// A piece of a user message. usrsctp delivers a message larger than its
// partial-delivery point in pieces, the last with MSG_EOR; with fragment
// interleave off no other message comes in between.
void handle_data(tovrin_sctp_t *sctp, const uint8_t *data, size_t length, const struct sctp_rcvinfo &info,
                 int flags) {
  uint16_t stream = info.rcv_sid;
  uint32_t ppid = ntohl(info.rcv_ppid);
  bool last = (flags & MSG_EOR) != 0;
  if (!sctp->partial && !sctp->partial_dropping && last) {
    handle_message(sctp, stream, data, length, ppid);
    return;
  }
  if ((sctp->partial || sctp->partial_dropping) && stream != sctp->partial_stream) {
    TLOG(ERROR, "SCTP message on stream %hu interleaved with one on stream %hu; dropped", stream,
         sctp->partial_stream);
    drop_partial(sctp);
    sctp->partial_dropping = 0;
  }
  sctp->partial_stream = stream;
  if (!sctp->partial_dropping) {
    if (sctp->partial_length + length > TOVRIN_SCTP_MAX_MESSAGE) {
      TLOG(ERROR, "rtc data channel received a message beyond %llu bytes; dropped",
           static_cast<unsigned long long>(TOVRIN_SCTP_MAX_MESSAGE));
      drop_partial(sctp);
      sctp->partial_dropping = 1;
      if (tovrin_channel_t *ch = new_stream(sctp, stream, false)) raise_error(ch, "message too large");
    } else {
      if (!sctp->partial) {
        TLOG(DEBUG, "rtc data channel receives a message in pieces on stream %hu", stream);
        sctp->partial = static_cast<uint8_t *>(tovrin_alloc(TOVRIN_SCTP_MAX_MESSAGE));
      }
      std::memcpy(sctp->partial + sctp->partial_length, data, length);
      sctp->partial_length += length;
    }
  }
  if (!last) return;
  if (!sctp->partial_dropping) handle_message(sctp, stream, sctp->partial, sctp->partial_length, ppid);
  drop_partial(sctp);
  sctp->partial_dropping = 0;
}

void sender_dry(tovrin_sctp_t *sctp) {
  TLOG(TRACE, "SCTP_SENDER_DRY_EVENT");
  flush_outgoing(sctp);
  std::vector<tovrin_channel_t *> channels;
  {
    std::lock_guard g(sctp->connection->channel_lock);
    tovrin_map_each_value<tovrin_channel_t *>(&sctp->connection->channels, [&](tovrin_channel_t *ch) {
      if (!is_internal(ch->id)) channels.push_back(ch);
    });
  }
  // Raised without the map lock: a callback may create or close channels.
  for (tovrin_channel_t *ch : channels) tovrin_raise_channel_simple(ch, TOVRIN_EVENT_BUFFERED_AMOUNT_LOW);
}

// The association is gone (lost, aborted or shut down): no reset or DCEP
// close can come any more, so every channel on it closes now. A peer that
// closes its connection with data still queued aborts before its stream
// resets go out.
void close_all_channels(tovrin_sctp_t *sctp) {
  std::vector<tovrin_channel_t *> channels;
  {
    std::lock_guard g(sctp->connection->channel_lock);
    tovrin_map_each_value<tovrin_channel_t *>(&sctp->connection->channels, [&](tovrin_channel_t *ch) {
      if (!is_internal(ch->id)) channels.push_back(ch);
    });
  }
  // Raised without the map lock: a callback may create or close channels.
  for (tovrin_channel_t *ch : channels) tovrin_channel_set_state(ch, TOVRIN_CHANNEL_CLOSED);
}

void wake(tovrin_sctp_t *sctp) {
  std::lock_guard g(sctp->wait_lock);
  sctp->wait_cond.notify_all();
}

void handle_notification(tovrin_sctp_t *sctp, const uint8_t *data, size_t length) {
  if (length < 8) return;  // the notification header
  const auto *n = reinterpret_cast<const union sctp_notification *>(data);
  TLOG(TRACE, "Process sctp notification, type = %hu", n->sn_header.sn_type);
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (length < sizeof(struct sctp_assoc_change)) return;
      TLOG(DEBUG, "SCTP_ASSOC_CHANGE_EVENT");
      switch (n->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP: {
          TLOG(INFO, "sctp association established (SCTP_COMM_UP)");
          uint32_t previous = sctp->state.exchange(TOVRIN_CONNECTION_CONNECTED);
          if (previous == TOVRIN_CONNECTION_CONNECTING) open_channels(sctp);
          wake(sctp);
          break;
        }
        case SCTP_COMM_LOST:
          TLOG(ERROR, "sctp association lost (SCTP_COMM_LOST)");
          sctp->state = TOVRIN_CONNECTION_DISCONNECTED;
          close_all_channels(sctp);
          wake(sctp);
          break;
        case SCTP_RESTART:
          TLOG(INFO, "sctp association restart (SCTP_RESTART)");
          sctp->state = TOVRIN_CONNECTION_CONNECTED;
          break;
        case SCTP_SHUTDOWN_COMP:
          TLOG(INFO, "sctp association graceful shutdown (SCTP_SHUTDOWN_COMP)");
          sctp->state = TOVRIN_CONNECTION_DISCONNECTED;
          close_all_channels(sctp);
          wake(sctp);
          break;
        case SCTP_CANT_STR_ASSOC:
          TLOG(ERROR, "sctp association startup failed (SCTP_CANT_STR_ASSOC)");
          sctp->state = TOVRIN_CONNECTION_FAILED;
          wake(sctp);
          break;
        default:
          break;
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      TLOG(DEBUG, "SCTP_STREAM_RESET_EVENT");
      const struct sctp_stream_reset_event &e = n->sn_strreset_event;
      if (length < sizeof(e) || e.strreset_length < sizeof(e) || e.strreset_length > length) return;
      if (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      size_t count = (e.strreset_length - sizeof(e)) / sizeof(uint16_t);
      for (size_t i = 0; i < count; i++) {
        uint16_t stream;
        std::memcpy(&stream, data + sizeof(e) + i * sizeof(uint16_t), sizeof(stream));
        if (is_internal(stream)) continue;
        tovrin_channel_t *ch = new_stream(sctp, stream, false);
        if (!ch) continue;
        // Incoming: the peer closed its side. Outgoing: ours is done; the
        // channel closed when we asked.
        if (e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
          TLOG(TRACE, "Channel '%s' received control message of type '%d'", ch->name, kDcepClose);
          remote_closed(sctp, ch);
        } else if (e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
          if (channel_state(ch) != TOVRIN_CHANNEL_CLOSED) tovrin_channel_set_state(ch, TOVRIN_CHANNEL_CLOSED);
        }
      }
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      sender_dry(sctp);
      break;
    case SCTP_PARTIAL_DELIVERY_EVENT:
      if (length >= sizeof(struct sctp_pdapi_event) &&
          n->sn_pdapi_event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
        TLOG(WARN, "SCTP_PARTIAL_DELIVERY_EVENT: delivery aborted");
        drop_partial(sctp);
        sctp->partial_dropping = 0;
      }
      break;
    case SCTP_SEND_FAILED_EVENT: {
      if (length < sizeof(struct sctp_send_failed_event)) return;
      const struct sctp_send_failed_event &e = n->sn_send_failed_event;
      TLOG(DEBUG, "SCTP_SEND_FAILED_EVENT");
      // Messages of unreliable channels that ran out of retransmissions end here.
      TLOG(DEBUG,
           "SCTP_SEND_FAILED_EVENT (RFC 6458 6.1.11):\n * message + notification length = %u bytes\n * %s\n * "
           "error code %u\n * stream %hu\n",
           e.ssfe_length, (e.ssfe_flags & SCTP_DATA_UNSENT) ? "SCTP_DATA_UNSENT" : "SCTP_DATA_SENT", e.ssfe_error,
           e.ssfe_info.snd_sid);
      break;
    }
    case SCTP_PEER_ADDR_CHANGE:
      TLOG(DEBUG, "SCTP_PEER_ADDR_CHANGE");
      break;
    case SCTP_REMOTE_ERROR:
      TLOG(WARN, "SCTP_REMOTE_ERROR");
      break;
    case SCTP_SHUTDOWN_EVENT:
      TLOG(DEBUG, "SCTP_SHUTDOWN_EVENT");
      break;
    case SCTP_ADAPTATION_INDICATION:
      TLOG(DEBUG, "SCTP_ADAPTATION_INDICATION");
      break;
    case SCTP_AUTHENTICATION_EVENT:
      TLOG(DEBUG, "SCTP_AUTHENTICATION_EVENT");
      break;
    case SCTP_NOTIFICATIONS_STOPPED_EVENT:
      TLOG(DEBUG, "SCTP_NOTIFICATIONS_STOPPED_EVENT");
      break;
    case SCTP_ASSOC_RESET_EVENT:
      TLOG(DEBUG, "SCTP_ASSOC_RESET_EVENT");
      break;
    case SCTP_STREAM_CHANGE_EVENT:
      TLOG(DEBUG, "SCTP_STREAM_CHANGE_EVENT");
      break;
    default:
      TLOG(WARN, "Unknown SCTP event: %d", n->sn_header.sn_type);
      break;
  }
}

int sctp_on_recv(struct socket *, union sctp_sockstore, void *data, size_t length, struct sctp_rcvinfo info,
                 int flags, void *ulp_info) {
  TLOG(TRACE, "sctp_on_recv()!");
  queue_upcall(Upcall{reinterpret_cast<uintptr_t>(ulp_info), false, data, length, info, flags});
  return 1;
}

int sctp_on_send(struct socket *, uint32_t, void *ulp_info) {
  TLOG(TRACE, "sctp_on_send()!");
  queue_upcall(Upcall{reinterpret_cast<uintptr_t>(ulp_info), true, nullptr, 0, {}, 0});
  return 0;
}

// A record stopped in the meantime takes nothing more.
void handle_upcall(Upcall &u) {
  {
    Ref ref(reinterpret_cast<void *>(u.key));
    tovrin_sctp_t *sctp = ref.get();
    if (sctp && u.send_space) {
      flush_outgoing(sctp);
    } else if (sctp && u.data) {
      if (u.flags & MSG_NOTIFICATION)
        handle_notification(sctp, static_cast<const uint8_t *>(u.data), u.length);
      else
        handle_data(sctp, static_cast<const uint8_t *>(u.data), u.length, u.info, u.flags);
    }
  }
  tovrin_usrsctp_free(u.data);  // usrsctp's allocation
  u.data = nullptr;
}

template <class T>
void set_option(tovrin_sctp_t *sctp, struct socket *s, int level, int name, const T &value, const char *what) {
  if (enter(sctp->enter_lock, [&] { return usrsctp_setsockopt(s, level, name, &value, sizeof(value)); }) != 0) {
    int e = errno;
    TLOG(DEBUG, "%s, errno=%d (\"%s\")", what, e, errno_text(e));
  }
}

struct sockaddr_conn conn_address(tovrin_sctp_t *sctp) {
  struct sockaddr_conn a;
  std::memset(&a, 0, sizeof(a));
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(sctp->port);
  a.sconn_addr = reinterpret_cast<void *>(sctp->id);
  return a;
}

// usrsctp's clock. Each tick passes the time that really went by, so a
// tick that comes late (a loaded machine) catches up instead of slowing the
// stack's clock down.
constexpr auto kTimerTick = std::chrono::milliseconds(10);
bool g_timers_up = false;
bool g_ip_transport_up = false;  // usrsctp's raw sockets and their threads

[[noreturn]] void run_timers() {
  using clock = std::chrono::steady_clock;
  auto last = clock::now();
  std::vector<Upcall> upcalls;
  for (;;) {
    std::this_thread::sleep_for(kTimerTick);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - last);
    if (elapsed.count() <= 0) continue;
    last += elapsed;
    {
      std::lock_guard gate(g_timer_gate);
      t_inside = true;
      usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
      t_inside = false;
      upcalls.swap(t_upcalls);
    }
    if (!upcalls.empty()) dispatcher().post(std::move(upcalls));
    upcalls.clear();
  }
}

}  // namespace

bool sctp_init_stack() {
  std::lock_guard g(g_stack_lock);
  if (!g_stack_up) {
    // Without its timer thread, which would race ours. Its receive threads
    // and their raw IP sockets come only with the first SCTP-over-IP socket
    // (sctp_init_ip_transport). Its iterator thread, for work across
    // endpoints, still comes.
    usrsctp_init_nothreads(0, sctp_on_write, nullptr);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_recvspace(1048576);
    usrsctp_sysctl_set_sctp_sendspace(1048576);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10240);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
    usrsctp_sysctl_set_sctp_max_burst_default(10);
    usrsctp_sysctl_set_sctp_default_cc_module(0);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(5000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_rto_initial_default(500);
    usrsctp_sysctl_set_sctp_init_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_path_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(1000);
    g_stack_up = true;
  }
  if (!g_timers_up) {
    try {
      std::thread(run_timers).detach();
      g_timers_up = true;
    } catch (const std::system_error &e) {
      TLOG(CRITICAL, "No thread for SCTP's timers: %s", e.what());
    }
  }
  return g_timers_up;
}

// Part of usrsctp's threaded start, which we do not use: the raw IPv4 and
// IPv6 SCTP sockets and the threads that read them. usrsctp's header does not
// declare it; its library exports it.
extern "C" void recv_thread_init(void);

bool sctp_init_ip_transport() {
  if (!sctp_init_stack()) return false;
  std::lock_guard g(g_stack_lock);
  if (!g_ip_transport_up) {
    recv_thread_init();
    g_ip_transport_up = true;
  }
  return true;
}

bool sctp_ip_transport_up() {
  std::lock_guard g(g_stack_lock);
  return g_ip_transport_up;
}

// usrsctp stays up for the life of the process: it reaps closed associations
// on the timer thread, and cannot be finished while one is still there (or
// started again in the same process with confidence). tovrinInit after
// tovrinTerm finds it running.
void sctp_term_stack() {}

tovrin_sctp_t *sctp_new(tovrin_connection_t *connection) {
  auto *sctp = tovrin_new<tovrin_sctp_t>();
  sctp->connection = connection;
  std::lock_guard g(g_records_lock);
  sctp->id = g_next_id++;
  g_records[sctp->id] = sctp;
  return sctp;
}

void sctp_free(tovrin_sctp_t *sctp) {
  if (!sctp) return;
  sctp_stop(sctp);
  {
    std::lock_guard g(sctp->send_lock);
    while (sctp->head) pop_outgoing(sctp);
  }
  drop_partial(sctp);
  tovrin_delete(sctp);
}

int sctp_start(tovrin_sctp_t *sctp) {
  sctp->state = TOVRIN_CONNECTION_CONNECTING;
  {
    std::lock_guard g(sctp->wait_lock);
    sctp->first_packet_written = 0;
    if (sctp->stopped) return ECANCELED;
  }
  if (!sctp_init_stack()) {
    // An association without timers would never send anything again.
    sctp->state = TOVRIN_CONNECTION_FAILED;
    return EAGAIN;
  }
  enter(sctp->enter_lock, [&] { usrsctp_register_address(reinterpret_cast<void *>(sctp->id)); });
  TLOG(DEBUG, "Creating SCTP socket");
  struct socket *s = enter(sctp->enter_lock, [&] {
    return usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, sctp_on_recv, sctp_on_send, 0,
                          reinterpret_cast<void *>(sctp->id));
  });
  if (!s) {
    int e = errno;
    TLOG(ERROR, "usrsctp_socket() failed: %d (\"%s\")", e, errno_text(e));
    enter(sctp->enter_lock, [&] { usrsctp_deregister_address(reinterpret_cast<void *>(sctp->id)); });
    sctp->state = TOVRIN_CONNECTION_FAILED;
    return e;
  }
  {
    std::lock_guard g(sctp->wait_lock);
    sctp->socket = s;
    sctp->started = 1;
  }
  TLOG(DEBUG, "Setting SCTP socket options");
  if (enter(sctp->enter_lock, [&] { return usrsctp_set_non_blocking(s, 1); }) != 0) {
    int e = errno;
    TLOG(DEBUG, "Could not set non-blocking mode, errno=%d (\"%s\")", e, errno_text(e));
  }
  struct linger lg = {1, 0};
  set_option(sctp, s, SOL_SOCKET, SO_LINGER, lg, "Could not set socket option SO_LINGER");
  struct sctp_assoc_value reset = {SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  set_option(sctp, s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset,
             "Could not set socket option SCTP_ENABLE_STREAM_RESET");
  int one = 1;
  set_option(sctp, s, IPPROTO_SCTP, SCTP_NODELAY, one, "Could not set socket option SCTP_NODELAY");
  struct sctp_paddrparams pp;
  std::memset(&pp, 0, sizeof(pp));
  pp.spp_pathmtu = 1200;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  set_option(sctp, s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp, "Could not set socket option SCTP_PEER_ADDR_PARAMS");
  struct sctp_initmsg init;
  std::memset(&init, 0, sizeof(init));
  init.sinit_num_ostreams = 65535;
  init.sinit_max_instreams = 65535;
  set_option(sctp, s, IPPROTO_SCTP, SCTP_INITMSG, init, "Could not set socket option SCTP_INITMSG");
  int zero = 0;
  set_option(sctp, s, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, zero, "Could not disable SCTP fragmented interleave");
  int buffer = static_cast<int>(TOVRIN_SCTP_MAX_MESSAGE);
  set_option(sctp, s, SOL_SOCKET, SO_RCVBUF, buffer, "Could not set SCTP recv buffer size");
  set_option(sctp, s, SOL_SOCKET, SO_SNDBUF, buffer, "Could not set SCTP send buffer size");
  static const uint16_t kEvents[] = {SCTP_ASSOC_CHANGE,
                                     SCTP_PEER_ADDR_CHANGE,
                                     SCTP_REMOTE_ERROR,
                                     SCTP_SEND_FAILED,
                                     SCTP_SHUTDOWN_EVENT,
                                     SCTP_ADAPTATION_INDICATION,
                                     SCTP_PARTIAL_DELIVERY_EVENT,
                                     SCTP_AUTHENTICATION_EVENT,
                                     SCTP_STREAM_RESET_EVENT,
                                     SCTP_SENDER_DRY_EVENT,
                                     SCTP_ASSOC_RESET_EVENT,
                                     SCTP_STREAM_CHANGE_EVENT,
                                     SCTP_SEND_FAILED_EVENT};
  for (uint16_t type : kEvents) {
    struct sctp_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    if (enter(sctp->enter_lock, [&] { return usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof(ev)); }) !=
        0) {
      int e = errno;
      TLOG(ERROR, "Could not subscribe to SCTP event (%d), errno=%d (\"%s\")", type, e, errno_text(e));
    }
  }
  TLOG(DEBUG, "Binding SCTP socket");
  struct sockaddr_conn a = conn_address(sctp);
  if (enter(sctp->enter_lock, [&] { return usrsctp_bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)); }) !=
      0) {
    int e = errno;
    TLOG(ERROR, "usrsctp_bind() failed, errno=%d (\"%s\")", e, errno_text(e));
    sctp->state = TOVRIN_CONNECTION_FAILED;
    return e;
  }
  TLOG(INFO, "Connecting SCTP socket...");
  if (enter(sctp->enter_lock, [&] { return usrsctp_connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)); }) !=
          0 &&
      errno != EINPROGRESS) {
    int e = errno;
    TLOG(ERROR, "usrsctp_connect() failed, errno=%d (\"%s\")", e, errno_text(e));
    sctp->state = TOVRIN_CONNECTION_FAILED;
    return e;
  }
  return 0;
}

void sctp_stop(tovrin_sctp_t *sctp) {
  struct socket *s;
  {
    std::lock_guard g(sctp->wait_lock);
    sctp->stopped = 1;
    sctp->wait_cond.notify_all();
    s = sctp->socket;
  }
  if (s) {
    // With a zero linger the close aborts the association (the ABORT still
    // goes out through sctp_on_write while we are registered).
    {
      // Senders test the socket under the send lock; closing happens outside
      // it, as usrsctp may call back into handlers that take other locks.
      std::lock_guard g(sctp->send_lock);
      sctp->socket = nullptr;
    }
    // What the close reports (the association's end) is handled here, as
    // before the record goes.
    std::vector<Upcall> made;
    enter(
        sctp->enter_lock,
        [&] {
          usrsctp_deregister_address(reinterpret_cast<void *>(sctp->id));
          usrsctp_shutdown(s, SHUT_RDWR);
          usrsctp_close(s);
        },
        &made);
    for (Upcall &u : made) handle_upcall(u);
    uint32_t state = sctp->state.load();
    if (state == TOVRIN_CONNECTION_FAILED) {
      TLOG(ERROR, "SCTP transport failed");
    } else {
      TLOG(INFO, "SCTP transport closed");
      sctp->state = TOVRIN_CONNECTION_DISCONNECTED;
    }
  }
  {
    std::lock_guard g(g_records_lock);
    g_records.erase(sctp->id);
  }
  // usrsctp may be inside one of our callbacks on another thread.
  std::unique_lock g(g_registry_lock);
  g_registry_cond.wait(g, [&] { return sctp->busy.load(std::memory_order_acquire) == 0; });
}

int sctp_input(tovrin_sctp_t *sctp, const void *data, size_t length) {
  {
    std::lock_guard g(sctp->wait_lock);
    if (sctp->stopped) return 0;
    if (!sctp->started || !sctp->first_packet_written) return 1;
  }
  sctp->packets_in.fetch_add(1, std::memory_order_relaxed);
  // Its callbacks are handled on this thread once usrsctp is done with the
  // packet, in the order usrsctp made them.
  // The list is the thread's, lent out for the call: a handler that comes
  // back here on this thread gets a fresh one.
  static thread_local std::vector<Upcall> t_spare;
  std::vector<Upcall> made;
  made.swap(t_spare);
  enter(
      sctp->enter_lock, [&] { usrsctp_conninput(reinterpret_cast<void *>(sctp->id), data, length, 0); }, &made);
  for (Upcall &u : made) handle_upcall(u);
  made.clear();
  t_spare.swap(made);
  return 0;
}

bool sctp_wait_up(tovrin_sctp_t *sctp, unsigned ms, const std::atomic<uint8_t> *stop) {
  std::unique_lock g(sctp->wait_lock);
  sctp->wait_cond.wait_for(g, std::chrono::milliseconds(ms), [&] {
    uint32_t s = sctp->state.load();
    return s != TOVRIN_CONNECTION_CONNECTING || sctp->stopped || (stop && stop->load());
  });
  return sctp->state.load() == TOVRIN_CONNECTION_CONNECTED;
}

void sctp_wake(tovrin_sctp_t *sctp) { wake(sctp); }

int sctp_send_user(tovrin_sctp_t *sctp, tovrin_channel_t *channel, const void *data, size_t length) {
  if (length > sctp->remote_max_message) {
    TLOG(ERROR, "message of %zu bytes exceeds the remote's maximum message size (%llu)", length,
         static_cast<unsigned long long>(sctp->remote_max_message));
    return 1;
  }
  SendParams p = channel_params(channel);
  if (length == 0) {
    // SCTP cannot carry an empty message: one zero byte under the empty id.
    const uint8_t zero = 0;
    return rtc_send(sctp, p, &zero, 1, TOVRIN_PPID_BINARY_EMPTY, Queue::User);
  }
  return rtc_send(sctp, p, static_cast<const uint8_t *>(data), length, TOVRIN_PPID_BINARY, Queue::User);
}

uint64_t sctp_buffered_amount(tovrin_sctp_t *sctp) {
  std::lock_guard g(sctp->send_lock);
  return sctp->buffered_bytes;
}

uint64_t sctp_buffer_cap(tovrin_sctp_t *sctp) {
  std::lock_guard g(sctp->send_lock);
  return sctp->buffer_cap;
}

void sctp_set_buffer_cap(tovrin_sctp_t *sctp, uint64_t bytes) {
  std::lock_guard g(sctp->send_lock);
  sctp->buffer_cap = bytes;
}

std::string sctp_debug_status(tovrin_sctp_t *sctp) {
  uint64_t buffered = 0;
  size_t messages = 0;
  {
    std::lock_guard g(sctp->send_lock);
    buffered = sctp->buffered_bytes;
    for (tovrin_sctp_buffered_t *m = sctp->head; m; m = m->next) messages++;
  }
  std::string line = "buffered " + std::to_string(messages) + " messages, " + std::to_string(buffered) + " bytes";
  struct sctp_status status;
  std::memset(&status, 0, sizeof(status));
  socklen_t length = sizeof(status);
  if (sctp->socket && enter(sctp->enter_lock, [&] {
                        return usrsctp_getsockopt(sctp->socket, IPPROTO_SCTP, SCTP_STATUS, &status, &length);
                      }) == 0) {
    line += "; association state " + std::to_string(status.sstat_state) + ", peer window " +
            std::to_string(status.sstat_rwnd) + ", unacknowledged " + std::to_string(status.sstat_unackdata) +
            ", pending " + std::to_string(status.sstat_penddata) + ", streams " +
            std::to_string(status.sstat_outstrms) + " out; primary path state " +
            std::to_string(status.sstat_primary.spinfo_state) + ", cwnd " +
            std::to_string(status.sstat_primary.spinfo_cwnd) + ", srtt " +
            std::to_string(status.sstat_primary.spinfo_srtt) + " ms, rto " +
            std::to_string(status.sstat_primary.spinfo_rto) + " ms";
  } else {
    line += "; no association status";
  }
  line += "; packets out " + std::to_string(sctp->packets_out.load()) + " (refused by DTLS " +
          std::to_string(sctp->packets_refused.load()) + "), in " + std::to_string(sctp->packets_in.load());
  // Process-wide: every association of this process adds to them.
  struct sctpstat stats;
  std::memset(&stats, 0, sizeof(stats));
  enter(g_enter_lock, [&] { usrsctp_get_stat(&stats); });
  line += "; process-wide: SACKs received " + std::to_string(stats.sctps_recvsacks) + ", DATA retransmitted " +
          std::to_string(stats.sctps_sendretransdata) + " (fast " + std::to_string(stats.sctps_sendfastretrans) +
          "), timers fired: T3 " + std::to_string(stats.sctps_timodata) + ", window probe " +
          std::to_string(stats.sctps_timowindowprobe) + ", heartbeat " + std::to_string(stats.sctps_timoheartbeat) +
          ", SACK " + std::to_string(stats.sctps_timosack) + "; heartbeats sent " +
          std::to_string(stats.sctps_sendheartbeat) + ", acknowledged " + std::to_string(stats.sctps_recvheartbeatack);
  return line;
}

void sctp_close_channel(tovrin_sctp_t *sctp, tovrin_channel_t *channel) {
  // Nothing carries it, or our OPEN never went out: nobody to tell.
  if (sctp->state.load() != TOVRIN_CONNECTION_CONNECTED || (channel->local && !channel->open_sent)) return;
  uint8_t close = kDcepClose;
  rtc_send(sctp, control_params(channel->id), &close, 1, TOVRIN_PPID_CONTROL, Queue::Control);
  reset_outgoing(sctp, channel->id);
}

bool sctp_assign_new_channel_id(tovrin_sctp_t *sctp, tovrin_channel_t *channel) {
  channel->local = 1;
  if (!sctp->channels_opened) return true;  // provisional; re-keyed when the association comes up
  tovrin_connection_t *c = sctp->connection;
  uint32_t id = sctp->next_stream_id;
  while (id < TOVRIN_CHANNEL_INTERNAL_UNRELIABLE && find_channel(c, static_cast<uint16_t>(id))) id += 2;
  if (id >= TOVRIN_CHANNEL_INTERNAL_UNRELIABLE) return false;
  channel->id = static_cast<uint16_t>(id);
  sctp->next_stream_id = static_cast<uint16_t>(id + 2);
  return true;
}

void sctp_open_new_channel(tovrin_sctp_t *sctp, tovrin_channel_t *channel) {
  std::lock_guard g(sctp->connection->channel_lock);
  if (!sctp->channels_opened || channel->open_sent || channel_state(channel) != TOVRIN_CHANNEL_OPENING) return;
  send_open(sctp, channel);
}

uint32_t sctp_state(tovrin_sctp_t *sctp) { return sctp->state.load(); }
