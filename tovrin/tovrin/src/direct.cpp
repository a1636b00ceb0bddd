// Direct connections of the own protocol (no ICE), the host-driven step and
// the timer step, the peers of a connection, and the own protocol's counters.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "alloc.h"
#include "channel.h"
#include "clock.h"
#include "connection.h"
#include "containers.h"
#include "crypto.h"
#include "event.h"
#include "global.h"
#include "log.h"
#include "own.h"
#include "packet.h"
#include "socket.h"
#include "wire.h"

namespace {

// Readable now (zero time-out).
bool readable(int fd) {
  if (fd < 0) return false;
  pollfd pfd{fd, POLLIN, 0};
  int rc = poll(&pfd, 1, 0);
  if (rc < 0) {
    TLOG(ERROR, "select() failed: %d", errno);
    return false;
  }
  return rc > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR));
}

int connect_socket(tovrin_connection_t *c, const tovrin_address_t *to) {
  switch (c->transport) {
    case TOVRIN_TRANSPORT_UDP:
      return 0;
    case TOVRIN_TRANSPORT_WEBRTC:
      TLOG(ERROR, "do not use this function for webrtc transport, call sctp_connect() instead");
      return 1;
    case TOVRIN_TRANSPORT_TCP: {
      sockaddr_storage ss;
      unsigned len = 0;
      if (tovrin_address_to_sockaddr(c->socket.family, to, &ss, &len) != 0) return 1;
      if (connect(c->socket.fd, reinterpret_cast<sockaddr *>(&ss), len) == 0) break;
      if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
        TLOG(ERROR, "connect() failed: %d (\"%s\")", errno, tovrin_socket_error_text(errno));
        return 1;
      }
      pollfd pfd{c->socket.fd, POLLOUT, 0};
      int error = 0;
      socklen_t error_len = sizeof(error);
      if (poll(&pfd, 1, 3000) <= 0 || getsockopt(c->socket.fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0 ||
          error != 0) {
        TLOG(ERROR, "connect() failed: %d (\"%s\")", error, tovrin_socket_error_text(error ? error : ETIMEDOUT));
        return 1;
      }
      break;
    }
    case TOVRIN_TRANSPORT_SCTP:
      if (tovrin_sctp_connect(&c->socket, to) != 0) return 1;
      break;
    default:
      return 1;
  }
  c->socket.remote = *to;
  return 0;
}

// TCP listener: takes one incoming stream in place of the listening socket.
void accept_one(tovrin_connection_t *c) {
  if (c->transport == TOVRIN_TRANSPORT_SCTP) {
    if (c->listening && tovrin_sctp_accept(&c->socket)) c->listening = 0;
    return;
  }
  if (c->transport != TOVRIN_TRANSPORT_TCP || !c->listening || c->socket.fd < 0) return;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int fd = accept4(c->socket.fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) TLOG(TRACE, "accept() failed: %d", errno);
    return;
  }
  close(c->socket.fd);
  c->socket.fd = fd;
  c->listening = 0;
  tovrin_address_t remote;
  tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&ss), &remote);
  c->socket.remote = remote;
  if (tovrin_configure_socket(&c->socket) != 0) TLOG(ERROR, "failed to configure socket after accept()!");
}

// A peer's resend records free their packets themselves.
void free_peer(tovrin_peer_t *peer) { tovrin_delete(peer); }

// SCTP keeps message boundaries: each message read is one or more whole
// packets, like a datagram.
void read_sctp(tovrin_connection_t *c) {
  tovrin_packet_t *buffer = c->receive;
  if (!buffer || c->listening || !c->socket.sctp_socket) return;
  for (int reads = 0; reads < 256; reads++) {
    buffer->length = 0;
    int64_t n = tovrin_sctp_recv(&c->socket, buffer->data, buffer->capacity);
    if (n == -EAGAIN || n == -EWOULDBLOCK || n == -ENOTCONN) break;
    if (n <= 0) {
      // The association ended (or failed).
      TLOG(TRACE, "usrsctp_recvv() ended: %d", static_cast<int>(-n));
      if (tovrin_connection_active(c)) tovrin_set_connection_state(c, TOVRIN_CONNECTION_DISCONNECTED);
      break;
    }
    buffer->length = static_cast<uint64_t>(n);
    buffer->remote = c->socket.remote;
    bool broken = false;
    tovrin_split_stream(c, buffer, &broken);
    buffer->length = 0;
  }
}

tovrin_peer_t *direct_peer(tovrin_connection_t *c) { return tovrin_find_peer(c, &c->socket.remote); }

// Datagrams a UDP read takes with one system call: at fec 1 a message is a
// few dozen datagrams, and a call each cost more than handling them.
constexpr unsigned kReadBatch = 16;
constexpr size_t kReadSlot = 65536;  // any datagram whole

// Reads up to `most` datagrams of a UDP socket without blocking and hands
// each to the splitter in the order they came; the number read, or -errno
// when the first read failed (EAGAIN: nothing there).
int read_udp_batch(tovrin_connection_t *c, unsigned most) {
  // One set of slots per polling thread; pages are touched only as far as
  // datagrams fill them.
  thread_local std::unique_ptr<uint8_t[]> slots;
  if (!slots) slots.reset(new uint8_t[kReadBatch * kReadSlot]);
  if (most > kReadBatch) most = kReadBatch;
  sockaddr_storage names[kReadBatch];
  iovec iov[kReadBatch];
  alignas(cmsghdr) uint8_t control[kReadBatch][CMSG_SPACE(sizeof(uint32_t))];
  mmsghdr messages[kReadBatch];
  std::memset(messages, 0, sizeof(mmsghdr) * most);
  for (unsigned i = 0; i < most; i++) {
    iov[i] = {slots.get() + i * kReadSlot, kReadSlot};
    messages[i].msg_hdr.msg_name = &names[i];
    messages[i].msg_hdr.msg_namelen = sizeof(names[i]);
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = control[i];
    messages[i].msg_hdr.msg_controllen = sizeof(control[i]);
  }
  int got = recvmmsg(c->socket.fd, messages, most, MSG_DONTWAIT, nullptr);
  if (got < 0) {
    int err = errno;
    tovrin_log_recv_error(err);
    return -err;
  }
  // A packet that ends the connection leaves the rest unhandled, as unread.
  for (int i = 0; i < got && c->socket.fd >= 0; i++) {
    // The count of datagrams our buffer dropped comes with each datagram.
    tovrin_socket_read_dropped(&messages[i].msg_hdr, &c->socket.dropped);
    tovrin_packet_t datagram{};
    datagram.data = static_cast<uint8_t *>(iov[i].iov_base);
    datagram.length = messages[i].msg_len;
    datagram.capacity = kReadSlot;
    tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&names[i]), &datagram.remote);
    bool broken = false;
    tovrin_split_stream(c, &datagram, &broken);
  }
  return got;
}

}  // namespace

tovrin_peer_t *tovrin_find_peer(tovrin_connection_t *c, const tovrin_address_t *address) {
  // A connection speaks with one peer nearly always: its address is compared
  // before the map hashes one.
  if (c->peer_hint && std::memcmp(&c->peer_hint->remote, address, sizeof(*address)) == 0) return c->peer_hint;
  void *v = hashmapFind(&c->peers, address);
  if (!v) return nullptr;
  c->peer_hint = tovrin_map_value<tovrin_peer_t *>(v);
  return c->peer_hint;
}

tovrin_peer_t *tovrin_get_or_create_peer(tovrin_connection_t *c, const tovrin_address_t *address) {
  if (tovrin_peer_t *peer = tovrin_find_peer(c, address)) return peer;
  if (address->family == TOVRIN_AF_NONE) return nullptr;
  // Before a peer is chosen anyone may knock; their records stay few.
  if (hashmapSize(&c->peers) >= 64) return nullptr;
  auto *peer = tovrin_new<tovrin_peer_t>();
  peer->remote = *address;
  double now = tovrin_own_now(c);
  peer->last_receive = now;
  peer->last_keepalive = now;
  hashmapAdd(&c->peers, address, &peer);
  return peer;
}

void tovrin_free_peers(tovrin_connection_t *c) {
  c->peer_hint = nullptr;
  tovrin_map_each_value<tovrin_peer_t *>(&c->peers, free_peer);
  hashmapClear(&c->peers);
}

double tovrin_own_now(tovrin_connection_t *c) { return c->own_now_depth > 0 ? c->own_now : tovrin_now_ms(); }

tovrin_own_clock::tovrin_own_clock(tovrin_connection_t *connection) : c(connection) {
  if (c->own_now_depth++ == 0) c->own_now = tovrin_now_ms();
}

tovrin_own_clock::~tovrin_own_clock() { c->own_now_depth--; }

tovrin_own_channel_t *tovrin_own_channel(tovrin_channel_t *channel) {
  if (!channel->own) channel->own = tovrin_new<tovrin_own_channel_t>();
  return static_cast<tovrin_own_channel_t *>(channel->own);
}

void tovrin_own_channel_free(tovrin_channel_t *channel) {
  tovrin_delete(static_cast<tovrin_own_channel_t *>(channel->own));
  channel->own = nullptr;
}

uint32_t tovrin_reliables_in_transit_locked(tovrin_connection_t *c) {
  uint32_t count = 0;
  tovrin_map_each_value<tovrin_peer_t *>(&c->peers, [&](tovrin_peer_t *peer) { count += peer->user_in_transit; });
  return count;
}

void tovrin_update_connection(tovrin_connection_t *c) {
  if (c->transport == TOVRIN_TRANSPORT_WEBRTC) return;
  std::lock_guard state(c->state_lock);
  double now = tovrin_now_ms();
  {
    std::lock_guard maps(c->channel_lock);
    tovrin_expire_received(c, now);
  }
  if (tovrin_peer_t *peer = direct_peer(c)) {
    int resent = 0;
    if (tovrin_connection_active(c)) resent = tovrin_resend_reliables(c);
    if (c->state == TOVRIN_CONNECTION_CONNECTED && now - peer->last_receive > TOVRIN_KEEPALIVE_MS &&
        now - peer->last_keepalive > TOVRIN_KEEPALIVE_MS) {
      uint8_t keep_alive = TOVRIN_PACKET_KEEP_ALIVE;
      tovrin_send_control(c, &peer->remote, &keep_alive, 1);
      peer->last_keepalive = now;
    }
    if (tovrin_connection_active(c) && now - peer->last_receive > TOVRIN_SILENCE_MS)
      tovrin_set_connection_state(c, TOVRIN_CONNECTION_FAILED);
    tovrin_pmtud_update(c, &peer->pmtud, resent);
  }
  std::vector<tovrin_channel_t *> timed_out;
  {
    std::lock_guard maps(c->channel_lock);
    tovrin_map_each_value<tovrin_channel_t *>(&c->channels, [&](tovrin_channel_t *ch) {
      if (__atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) == TOVRIN_CHANNEL_CLOSING &&
          now - ch->closing_since >= TOVRIN_CHANNEL_CLOSE_TIMEOUT_MS)
        timed_out.push_back(ch);
    });
  }
  for (tovrin_channel_t *ch : timed_out) tovrin_channel_set_state(ch, TOVRIN_CHANNEL_CLOSED);
}

namespace {
// Ordered delivery gives up a missing counter only after what arrived in this
// step was read: a resend waiting in the socket fills the gap instead.
struct SettleDelivery {
  tovrin_connection_t *c;
  ~SettleDelivery() {
    if (!tovrin_connection_active(c)) return;
    tovrin_peer_t *peer = direct_peer(c);
    if (!peer) return;
    std::lock_guard maps(c->channel_lock);
    peer->steps++;
    if (c->input_lost) {
      peer->input_lost_at = tovrin_now_ms();
      peer->input_lost_step = peer->steps;
    }
    c->settling = !c->input_behind && !c->input_lost;
    tovrin_advance_delivery(c, peer, tovrin_now_ms());
    c->settling = false;
  }
};
}  // namespace

// The previous step's acknowledgements, once more (acknowledging twice is
// harmless: the sender ignores an acknowledgement it has no record for).
static void repeat_acks(tovrin_connection_t *c) {
  // Sending raw adds nothing to the list; it keeps its buffer for the next step.
  std::vector<uint8_t> &acks = c->acks_to_repeat;
  tovrin_own_send_packets(c, acks.data(), acks.size() / TOVRIN_ACK_SIZE, TOVRIN_ACK_SIZE, &c->socket.remote);
  acks.clear();
}

void tovrin_own_host_step(tovrin_connection_t *c) {
  if (c->transport == TOVRIN_TRANSPORT_WEBRTC) return;
  // Acknowledgements, answers and resends of one step share datagrams.
  tovrin_own_batch batch(c);
  c->input_behind = false;
  c->input_lost = false;
  SettleDelivery settle{c};
  repeat_acks(c);
  if (tovrin_connection_active(c)) tovrin_update_connection(c);
  else accept_one(c);
  if (c->transport == TOVRIN_TRANSPORT_UDP && !c->direct) return;
  if (c->transport == TOVRIN_TRANSPORT_SCTP) {
    read_sctp(c);
    return;
  }
  tovrin_own_flush(c);
  tovrin_packet_t *buffer = c->receive;
  if (!buffer) return;
  const uint32_t dropped_before = c->socket.dropped;
  // Counted after the reads, whichever way the loop below ends.
  struct NoteLoss {
    tovrin_connection_t *c;
    uint32_t before;
    ~NoteLoss() {
      if (c->socket.dropped != before) c->input_lost = true;
    }
  } note_loss{c, dropped_before};
  // A bounded number of reads a step, so that one step never runs for ever.
  int reads = 0;
  // A UDP socket is read until it has nothing (it does not block), in
  // batches: a poll, or a read, for each datagram would cost a system call
  // per datagram.
  const bool udp = c->transport == TOVRIN_TRANSPORT_UDP;
  if (udp) {
    while (reads < 256 && c->socket.fd >= 0) {
      int got = read_udp_batch(c, static_cast<unsigned>(256 - reads));
      if (got == -EAGAIN || got == -EWOULDBLOCK) break;
      // A failed read (a queued ICMP error) counts as one, as it did alone.
      reads += got > 0 ? got : 1;
    }
  }
  for (; !udp && reads < 256 && readable(c->socket.fd); reads++) {
    if (c->transport == TOVRIN_TRANSPORT_TCP && c->listening) break;
    tovrin_address_t from{};
    int64_t n = _tovrinRecvFrom(c, buffer->data + buffer->length, buffer->capacity - buffer->length, &from);
    if (n < 0) {
      if (n == -EAGAIN || n == -EWOULDBLOCK) break;
      continue;
    }
    if (n == 0 && c->transport == TOVRIN_TRANSPORT_TCP) {
      // The stream ended.
      if (tovrin_connection_active(c)) tovrin_set_connection_state(c, TOVRIN_CONNECTION_DISCONNECTED);
      break;
    }
    buffer->length += static_cast<uint64_t>(n);
    buffer->remote = from;
    bool broken = false;
    tovrin_split_stream(c, buffer, &broken);
    if (broken) {
      TLOG(ERROR, "closing a stream that cannot be split into packets");
      shutdown(c->socket.fd, SHUT_RDWR);
      tovrin_set_connection_state(c, TOVRIN_CONNECTION_FAILED);
      break;
    }
  }
  if (reads == 256 && readable(c->socket.fd)) c->input_behind = true;
}

int tovrin_direct_connect_internal(tovrin_connection_t *c, const tovrin_address_t *address) {
  if (c->transport == TOVRIN_TRANSPORT_WEBRTC) {
    TLOG(WARN, "do not use this function with webrtc transport");
    return 1;
  }
  std::lock_guard state(c->state_lock);
  if (tovrin_find_peer(c, address)) {
    TLOG(WARN, "already connected");
    return 1;
  }
  if (!tovrin_get_or_create_peer(c, address)) return 1;
  c->socket.remote = *address;
  c->agent.selected_remote = *address;
  int rc = tovrin_send_connection_opened(c, address);
  tovrin_set_connection_state(c, rc ? TOVRIN_CONNECTION_FAILED : TOVRIN_CONNECTION_CONNECTING);
  return rc;
}

extern "C" {

int tovrinSetSingleThreaded(tovrin_connection_t *c, uint8_t flag) {
  if (!c) return 1;
  std::lock_guard state(c->state_lock);
  if (tovrin_connection_active(c)) return 1;
  c->host_driven = flag ? 1 : 0;
  return 0;
}

int tovrinDirectConnect(tovrin_connection_t *c, const char *address) {
  if (!c || !address) return 1;
  std::unique_lock state(c->state_lock);
  if (c->agent.ice_state == TOVRIN_ICE_GATHERING || c->state == TOVRIN_CONNECTION_CONNECTING ||
      c->state == TOVRIN_CONNECTION_CONNECTED) {
    TLOG(WARN, "already connected");
    return 1;
  }
  tovrin_address_t to;
  tovrin_address_parse(&to, c->family, address);
  if (to.family == TOVRIN_AF_NONE) return 1;
  if (connect_socket(c, &to) != 0) return 1;
  c->direct = 1;
  int rc = tovrin_direct_connect_internal(c, &to);
  bool threaded = !c->host_driven;
  state.unlock();
  if (threaded) tovrin_start_connection_thread(c);
  return rc;
}

int tovrinListen(tovrin_connection_t *c) {
  if (!c) return 1;
  std::unique_lock state(c->state_lock);
  if (c->transport == TOVRIN_TRANSPORT_WEBRTC) {
    TLOG(ERROR, "do not call tovrinListen() with webrtc transport.");
    return 1;
  }
  if (c->agent.ice_state == TOVRIN_ICE_GATHERING || c->state == TOVRIN_CONNECTION_CONNECTING ||
      c->state == TOVRIN_CONNECTION_CONNECTED) {
    TLOG(WARN, "already connected");
    return 1;
  }
  c->direct = 1;
  int rc = 0;
  if (c->transport == TOVRIN_TRANSPORT_TCP) {
    if (listen(c->socket.fd, SOMAXCONN) != 0) {
      rc = -errno;
      TLOG(ERROR, "listen() failed: %d", errno);
    } else {
      c->listening = 1;
    }
  } else if (c->transport == TOVRIN_TRANSPORT_SCTP) {
    int err = tovrin_sctp_listen(&c->socket);
    if (err != 0) rc = -err;
    else c->listening = 1;
  }
  bool threaded = !c->host_driven;
  state.unlock();
  if (threaded && rc == 0) tovrin_start_connection_thread(c);
  return rc;
}

void tovrinPing(tovrin_connection_t *c) {
  if (!c) return;
  std::lock_guard state(c->state_lock);
  if (c->transport == TOVRIN_TRANSPORT_WEBRTC) {
    TLOG(ERROR, "tovrin does not support ping with webrtc transport");
    return;
  }
  tovrin_map_each_value<tovrin_peer_t *>(&c->peers, [&](tovrin_peer_t *peer) {
    peer->last_rtt = -1;
    peer->ping_number++;
    peer->ping_sent = tovrin_now_ms();
    uint8_t request[9];
    request[0] = TOVRIN_PACKET_PING_REQUEST;
    tovrin_wr64(request + 1, peer->ping_number);
    tovrin_own_send_raw(c, request, sizeof(request), &peer->remote);
  });
}

void tovrinDebugDropPercentPackets(int percent) {
  tovrin_global().drop_percent.store(percent < 0 ? 0 : percent > 100 ? 100 : percent);
}

uint32_t tovrinReliablesInTransit(tovrin_connection_t *c) {
  if (!c) return 0;
  std::lock_guard state(c->state_lock);
  return tovrin_reliables_in_transit_locked(c);
}

uint32_t tovrinReliablesAcknowledged(tovrin_connection_t *c) {
  if (!c) return 100;
  std::lock_guard state(c->state_lock);
  if (!tovrin_connection_active(c)) return 100;
  tovrin_peer_t *peer = direct_peer(c);
  if (!peer) return 0;
  uint64_t sends = peer->reliable_sends;
  if (sends == 0) return 100;
  uint64_t waiting = 0;
  for (auto &[counter, m] : peer->resends)
    for (unsigned i = 0; i < m.count; i++)
      if (m.pieces[i].live) waiting += m.pieces[i].send_count;
  if (waiting > sends) waiting = sends;
  return static_cast<uint32_t>((sends - waiting) * 100 / sends);
}

uint16_t tovrinGetMTU(tovrin_connection_t *c) { return c ? tovrin_get_fragment_size(c) : 0; }

int tovrinTogglePMTUD(tovrin_connection_t *c, uint8_t on) {
  if (!c) return 1;
  std::lock_guard state(c->state_lock);
  if (!tovrin_connection_active(c)) return 1;
  tovrin_peer_t *peer = direct_peer(c);
  if (!peer) return 2;
  peer->pmtud.disabled = on ? 0 : 1;
  return 0;
}

}  // extern "C"
