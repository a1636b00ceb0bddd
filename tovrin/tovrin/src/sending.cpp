// The send side of the own protocol: encrypting a user message, cutting it
// into fragments (plain, Reed-Solomon or convolutional), the data packets,
// the resend records of reliable packets, and the control messages.
#include <sys/socket.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "alloc.h"
#include "channel.h"
#include "clock.h"
#include "connection.h"
#include "containers.h"
#include "crc32.h"
#include "crypto.h"
#include "fec_conv.h"
#include "fec_rs.h"
#include "log.h"
#include "own.h"
#include "packet.h"
#include "wire.h"

namespace {

constexpr size_t kMaxBacklog = 64u << 20;

const fec_rs_t *rs_code() {
  static fec_rs_t *const code = fec_rs_create(0x11D, 1, 1, TOVRIN_RS_PARITY);
  return code;
}

const fec_conv_t *conv_code() {
  static const uint16_t polys[] = {0x71, 0x57};
  static fec_conv_t *const code = fec_conv_create(2, 7, polys);
  return code;
}

bool transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR; }

// The channel's first resend interval in ms.
uint32_t resend_interval(tovrin_channel_t *channel) {
  uint8_t interval = *tovrin_channel_setting(channel, "reliability_param");
  return interval ? interval : 50;
}

void write_packet(uint8_t *b, bool reliable, uint16_t channel, uint64_t id, uint32_t crc, uint8_t user,
                  uint16_t total, const uint8_t *data, uint16_t length) {
  b[0] = reliable ? TOVRIN_PACKET_RELIABLE : TOVRIN_PACKET_STANDARD;
  tovrin_wr16(b + 1, channel);
  tovrin_wr64(b + 3, id);
  tovrin_wr32(b + 11, crc);
  b[15] = static_cast<uint8_t>((user ? 0x80 : 0) | ((total >> 8) & 0x7F));
  b[16] = static_cast<uint8_t>(total);
  tovrin_wr16(b + 17, length);
  if (length) std::memcpy(b + TOVRIN_DATA_HEADER, data, length);
}

// The peer a packet goes to, with the state lock held; logged when unknown.
tovrin_peer_t *sending_peer(tovrin_connection_t *c, const tovrin_address_t *to) {
  tovrin_peer_t *peer = tovrin_find_peer(c, to);
  if (!peer) TLOG(ERROR, "peer invalid");
  return peer;
}

// An unreliable packet: nothing is kept of it.
int send_packet(tovrin_channel_t *channel, const tovrin_address_t *to, const uint8_t *data, uint16_t length,
                uint16_t total, uint8_t user, uint32_t crc, uint16_t fragment) {
  tovrin_connection_t *c = channel->connection;
  std::lock_guard state(c->state_lock);
  tovrin_peer_t *peer = sending_peer(c, to);
  if (!peer) return 1;
  if (!user && length && data[0] < 12) TLOG(DEBUG, "Tovrin send \"%s\" type packet", tovrin_packet_name(data[0]));
  uint8_t count = static_cast<uint8_t>(fragment >> 8), index = static_cast<uint8_t>(fragment);
  uint64_t id = tovrin_packet_id(count, index, peer->counter);
  size_t size = TOVRIN_DATA_HEADER + length;
  // A small one is built on the stack.
  uint8_t unkept[2048];
  tovrin_packet_t *packet = size > sizeof(unkept) ? tovrin_packet_new(size) : nullptr;
  uint8_t *b = packet ? packet->data : unkept;
  write_packet(b, false, channel->id, id, crc, user, total, data, length);
  int rc = tovrin_own_send_raw(c, b, size, to);
  tovrin_packet_free(packet);
  // The counter moves on with the message's last fragment, sent or not, so
  // that a failed send never gives two messages one counter.
  if (count == 0 || index + 1 == count) peer->counter = (peer->counter + 1) & TOVRIN_COUNTER_MASK;
  if (rc != 0) return rc;
  if (user) {
    c->stats.bytes_sent += size;
    c->stats.packets_sent++;
  }
  return rc;
}

// The largest packet the open datagram may gather for c now, 0 when packets
// go one by one (state lock held): a filter sees each packet, and only
// direct UDP connections batch (their receiver splits a datagram into its
// packets; behind ICE a datagram is one packet).
size_t gather_limit(tovrin_connection_t *c);
// Adds a packet of at most gather_limit(c) bytes to the open datagram.
void gather_packet(tovrin_connection_t *c, const uint8_t *data, size_t length, const tovrin_address_t *to,
                   size_t limit);

// One piece of a message: its bytes and its fragment field (count << 8 | index).
struct Piece {
  const uint8_t *data;
  uint16_t length;
  uint16_t fragment;
};

// A record's live pieces no longer count as in transit (it is being dropped).
void forget(tovrin_peer_t *peer, const tovrin_resend_t &m) {
  if (m.user) peer->user_in_transit -= m.live;
}

// The pieces of one reliable message, in sending order, every fragment index
// of the message once; after each `round` pieces the batch's datagram is
// closed (0: never). The packets and their resend state are kept in one
// record under the message's counter.
int send_reliable_message(tovrin_channel_t *channel, const tovrin_address_t *to, const Piece *pieces, size_t n,
                          uint16_t total, uint8_t user, uint32_t crc, uint32_t interval, size_t round) {
  tovrin_connection_t *c = channel->connection;
  std::lock_guard state(c->state_lock);
  tovrin_peer_t *peer = sending_peer(c, to);
  if (!peer) return 1;
  if (n == 0) return 0;
  if (!user && pieces[0].length && pieces[0].data[0] < 12)
    TLOG(DEBUG, "Tovrin send \"%s\" type packet", tovrin_packet_name(pieces[0].data[0]));
  const uint8_t wire_count = static_cast<uint8_t>(pieces[0].fragment >> 8);
  const uint64_t counter = peer->counter;
  // The counter moves on with the message, sent or not, so that a failed
  // send never gives two messages one counter.
  peer->counter = (peer->counter + 1) & TOVRIN_COUNTER_MASK;
  size_t bytes = 0;
  for (size_t k = 0; k < n; k++) bytes += TOVRIN_DATA_HEADER + pieces[k].length;
  // A record left under this counter (it came round) is replaced.
  if (auto old = peer->resends.find(counter); old != peer->resends.end()) {
    forget(peer, old->second);
    tovrin_resend_erase(peer, old);
  }
  tovrin_resend_t &m = peer->resends.try_emplace(counter).first->second;
  const unsigned slots = wire_count ? wire_count : 1u;
  if (n != slots || !m.reserve(slots, bytes)) {
    tovrin_resend_erase(peer, peer->resends.find(counter));
    TLOG(ERROR, "fragments do not match their count");
    return 1;
  }
  m.count = static_cast<uint16_t>(slots);
  m.wire_count = wire_count;
  m.user = user;
  m.remote = *to;
  const double now = tovrin_own_now(c);
  // Looked up once for the message, not for each of its pieces.
  const size_t limit = gather_limit(c);
  int result = 0;
  uint32_t offset = 0;
  for (size_t k = 0; k < n; k++) {
    const Piece &p = pieces[k];
    const uint8_t index = static_cast<uint8_t>(p.fragment);
    const uint16_t size = static_cast<uint16_t>(TOVRIN_DATA_HEADER + p.length);
    uint8_t *b = m.bytes + offset;
    write_packet(b, true, channel->id, tovrin_packet_id(wire_count, index, counter), crc, user, total, p.data,
                 p.length);
    tovrin_resend_piece_t &r = m.pieces[index < slots ? index : 0];
    m.order[k] = index;
    r.offset = offset;
    r.length = size;
    offset += size;
    int rc = 0;
    if (size <= limit)
      gather_packet(c, b, size, to, limit);
    else
      rc = tovrin_own_send_raw(c, b, size, to);
    if (rc == 0 || transient(rc)) {
      // A send the socket could not take now is resent like a lost one.
      if (!r.live) {
        m.live++;
        if (user) peer->user_in_transit++;
      }
      r.live = true;
      r.last_send = now;
      r.interval = interval;
      r.send_count = 1;
      peer->reliable_sends++;
      if (user) {
        c->stats.bytes_sent += size;
        c->stats.packets_sent++;
      }
    } else {
      result |= rc;
    }
    if (round && (k + 1) % round == 0) tovrin_own_batch_flush(c);
  }
  if (m.live == 0) {
    tovrin_resend_erase(peer, peer->resends.find(counter));
    return result;
  }
  m.next_due = now + interval;
  if (peer->next_resend == 0 || m.next_due < peer->next_resend) peer->next_resend = m.next_due;
  return result;
}

}  // namespace

int tovrin_send_unreliable(tovrin_channel_t *channel, const tovrin_address_t *to, const uint8_t *data, uint16_t length,
                           uint16_t total, uint8_t user, uint32_t crc, uint16_t fragment) {
  return send_packet(channel, to, data, length, total, user, crc, fragment);
}

int tovrin_send_reliable(tovrin_channel_t *channel, const tovrin_address_t *to, const uint8_t *data, uint16_t length,
                         uint16_t total, uint8_t user, uint32_t crc, uint16_t fragment) {
  const Piece piece{data, length, fragment};
  return send_reliable_message(channel, to, &piece, 1, total, user, crc, resend_interval(channel), 0);
}

namespace {
std::atomic<tovrin_send_filter_fn> g_filter{nullptr};
}

void tovrin_own_set_send_filter(tovrin_send_filter_fn filter) { g_filter.store(filter); }

namespace {

int send_datagram(tovrin_connection_t *c, const uint8_t *data, size_t length, const tovrin_address_t *to) {
  sockaddr_storage ss;
  unsigned len = 0;
  if (tovrin_address_to_sockaddr(c->socket.family, to, &ss, &len) != 0) {
    TLOG(ERROR, "failed to send packet, address is invalid");
    return EINVAL;
  }
  ssize_t n = sendto(c->socket.fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&ss), len);
  if (n < 0) {
    int err = errno;
    TLOG(TRACE, "sendto() failed: %d (\"%s\")", err, tovrin_socket_error_text(err));
    return err;
  }
  return 0;
}

// Largest datagram a batch may grow to: a data packet of the usable fragment
// size, so a batch never exceeds what path-MTU discovery proved.
size_t batch_limit(tovrin_connection_t *c) {
  if (c->state != TOVRIN_CONNECTION_CONNECTING && c->state != TOVRIN_CONNECTION_CONNECTED) return 0;
  tovrin_peer_t *peer = tovrin_find_peer(c, &c->socket.remote);
  if (!peer) return 0;
  return static_cast<size_t>(tovrin_pmtud_payload(c, peer->pmtud.current)) + TOVRIN_DATA_HEADER;
}

}  // namespace

void tovrin_own_batch_begin(tovrin_connection_t *c) {
  std::lock_guard state(c->state_lock);
  c->batch_depth++;
}

namespace {

// Datagrams at most in one segmented send (the kernel's limit is 64 segments
// and 64 KiB).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 60000;
// Complete datagrams held before they are sent anyway.
constexpr size_t kMaxQueued = 256;

// `length` bytes that are datagrams of `segment` bytes each (the last may be
// shorter) in one send; false when the kernel refused the segmentation itself.
bool send_segmented(tovrin_connection_t *c, const uint8_t *data, size_t length, uint16_t segment,
                    const tovrin_address_t *to) {
  sockaddr_storage ss;
  unsigned len = 0;
  if (tovrin_address_to_sockaddr(c->socket.family, to, &ss, &len) != 0) return false;
  const int err = tovrin_udp_send_segmented(c->socket.fd, reinterpret_cast<sockaddr *>(&ss), len, data, length, segment);
  if (err == 0) return true;
  // Segmentation the kernel or the device does not do: never tried again.
  if (err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP) {
    TLOG(DEBUG, "UDP segmentation offload unavailable (%d): datagrams go one by one", err);
    c->gso = 0;
    return false;
  }
  // Anything else is lost like a dropped datagram: reliable packets are resent.
  TLOG(TRACE, "sendmsg() failed: %d (\"%s\")", err, tovrin_socket_error_text(err));
  return true;
}

// Sends the complete datagrams of the batch: a run of datagrams of one size
// to one address (the last of the run may be shorter) as one segmented send,
// else one by one. A datagram that cannot go is lost like a dropped one.
void send_queued(tovrin_connection_t *c) {
  const auto &queue = c->batch_queue;
  const uint8_t *bytes = c->batch_out.data();
  size_t at = 0;
  for (size_t i = 0; i < queue.size();) {
    const uint32_t segment = queue[i].length;
    size_t j = i + 1, run_bytes = segment;
    if (c->gso != 0) {
      while (j < queue.size() && j - i < kMaxSegments && queue[j].length <= segment &&
             run_bytes + queue[j].length <= kMaxSegmentedBytes &&
             std::memcmp(&queue[j].to, &queue[i].to, sizeof(queue[i].to)) == 0) {
        run_bytes += queue[j].length;
        if (queue[j++].length < segment) break;  // a shorter one ends the run
      }
    }
    if (j - i > 1 && send_segmented(c, bytes + at, run_bytes, static_cast<uint16_t>(segment), &queue[i].to)) {
      if (c->gso < 0) c->gso = 1;
      at += run_bytes;
      i = j;
      continue;
    }
    send_datagram(c, bytes + at, segment, &queue[i].to);
    at += segment;
    i++;
  }
  c->batch_queue.clear();
  c->batch_out.clear();
  c->batch_open = 0;
}

// Bytes of the open datagram (at batch_out's tail).
size_t open_size(const tovrin_connection_t *c) { return c->batch_out.size() - c->batch_open; }

}  // namespace

void tovrin_own_batch_flush(tovrin_connection_t *c) {
  std::lock_guard state(c->state_lock);
  if (open_size(c) == 0) return;
  // Complete: it waits for the others of the batch, where it already is.
  c->batch_queue.push_back({static_cast<uint32_t>(open_size(c)), c->batch_to});
  c->batch_open = c->batch_out.size();
  if (c->batch_depth == 0 || c->batch_queue.size() >= kMaxQueued) send_queued(c);
}

void tovrin_own_batch_end(tovrin_connection_t *c) {
  std::lock_guard state(c->state_lock);
  if (c->batch_depth > 0 && --c->batch_depth == 0) {
    tovrin_own_batch_flush(c);
    if (!c->batch_queue.empty()) send_queued(c);
  }
}

namespace {

size_t gather_limit(tovrin_connection_t *c) {
  if (c->transport != TOVRIN_TRANSPORT_UDP || c->batch_depth == 0 || !c->direct ||
      g_filter.load(std::memory_order_relaxed) != nullptr)
    return 0;
  return batch_limit(c);
}

void gather_packet(tovrin_connection_t *c, const uint8_t *data, size_t length, const tovrin_address_t *to,
                   size_t limit) {
  if (open_size(c) != 0 && (std::memcmp(&c->batch_to, to, sizeof(*to)) != 0 || open_size(c) + length > limit))
    tovrin_own_batch_flush(c);
  c->batch_out.insert(c->batch_out.end(), data, data + length);
  c->batch_to = *to;
}

}  // namespace

int tovrin_own_send_raw(tovrin_connection_t *c, const uint8_t *data, size_t length, const tovrin_address_t *to) {
  if (tovrin_send_filter_fn filter = g_filter.load(std::memory_order_relaxed); filter && !filter(c, data, length))
    return 0;  // lost on the way
  if (c->transport == TOVRIN_TRANSPORT_UDP) {
    std::lock_guard state(c->state_lock);
    // Only direct connections batch: their receiver splits every datagram
    // into packets; behind ICE a datagram is one packet.
    if (c->batch_depth > 0 && c->direct) {
      size_t limit = batch_limit(c);
      if (length <= limit) {
        gather_packet(c, data, length, to, limit);
        return 0;
      }
      // Too large to gather: the gathered ones go first, as they came.
      tovrin_own_batch_flush(c);
      if (!c->batch_queue.empty()) send_queued(c);
    }
    return send_datagram(c, data, length, to);
  }
  if (c->transport == TOVRIN_TRANSPORT_TCP) {
    if (c->socket.fd < 0) return EBADF;
    size_t sent = 0;
    if (c->tcp_backlog.empty()) {
      ssize_t n = send(c->socket.fd, data, length, MSG_NOSIGNAL);
      if (n < 0 && !transient(errno)) {
        int err = errno;
        TLOG(TRACE, "send() failed: %d (\"%s\")", err, tovrin_socket_error_text(err));
        return err;
      }
      sent = n < 0 ? 0 : static_cast<size_t>(n);
    }
    if (sent < length) {
      // The stream must stay whole: what the socket did not take goes first next time.
      if (c->tcp_backlog.size() + (length - sent) > kMaxBacklog) return ENOBUFS;
      c->tcp_backlog.insert(c->tcp_backlog.end(), data + sent, data + length);
      tovrin_own_flush(c);
    }
    return 0;
  }
  if (c->transport == TOVRIN_TRANSPORT_SCTP) {
    int err = tovrin_sctp_send(&c->socket, data, length);
    if (err != 0) TLOG(TRACE, "usrsctp_sendv() failed: %d (\"%s\")", err, tovrin_socket_error_text(err));
    return err;
  }
  return EPROTONOSUPPORT;
}

void tovrin_own_send_packets(tovrin_connection_t *c, const uint8_t *data, size_t count, size_t size,
                             const tovrin_address_t *to) {
  std::lock_guard state(c->state_lock);
  const size_t limit = gather_limit(c);
  size_t i = 0;
  if (size > 0 && size <= limit) {
    // As many as the open datagram still takes at once, as one by one would.
    while (i < count) {
      if (open_size(c) != 0 && std::memcmp(&c->batch_to, to, sizeof(*to)) != 0) tovrin_own_batch_flush(c);
      size_t fit = (open_size(c) < limit ? limit - open_size(c) : 0) / size;
      if (fit == 0) {
        tovrin_own_batch_flush(c);
        continue;
      }
      fit = std::min(fit, count - i);
      c->batch_out.insert(c->batch_out.end(), data + i * size, data + (i + fit) * size);
      c->batch_to = *to;
      i += fit;
    }
    return;
  }
  for (; i < count; i++) tovrin_own_send_raw(c, data + i * size, size, to);
}

void tovrin_own_flush(tovrin_connection_t *c) {
  if (c->transport != TOVRIN_TRANSPORT_TCP || c->tcp_backlog.empty() || c->socket.fd < 0) return;
  ssize_t n = send(c->socket.fd, c->tcp_backlog.data(), c->tcp_backlog.size(), MSG_NOSIGNAL);
  if (n > 0) c->tcp_backlog.erase(c->tcp_backlog.begin(), c->tcp_backlog.begin() + n);
}

int tovrin_send_control(tovrin_connection_t *c, const tovrin_address_t *to, const uint8_t *data, uint16_t length) {
  tovrin_channel_t *internal = nullptr;
  {
    std::lock_guard maps(c->channel_lock);
    uint16_t id = TOVRIN_CHANNEL_INTERNAL_RELIABLE;
    if (void *v = hashmapFind(&c->channels, &id)) internal = tovrin_map_value<tovrin_channel_t *>(v);
  }
  if (!internal) return 1;
  return tovrin_send_reliable(internal, to, data, length, length, 0, tovrin_crc32(data, length), 0);
}

int tovrin_send_own(tovrin_channel_t *channel, const uint8_t *data, uint64_t length) {
  tovrin_connection_t *c = channel->connection;
  std::lock_guard state(c->state_lock);
  bool udp = c->transport == TOVRIN_TRANSPORT_UDP;
  bool reliable = udp && *tovrin_channel_setting(channel, "reliable") != 0;
  int fec = udp ? *tovrin_channel_setting(channel, "fec") : 0;
  uint32_t interval = reliable ? resend_interval(channel) : 0;
  tovrin_address_t to = c->socket.remote;
  if (length > TOVRIN_MAX_TOTAL) {
    TLOG(ERROR, "message of %llu bytes is beyond what the protocol carries", static_cast<unsigned long long>(length));
    return 1;
  }
  size_t e = static_cast<size_t>(length) + TOVRIN_CRYPTO_OVERHEAD;
  // What the header cannot describe is refused, not sent and lost.
  size_t fragment = tovrin_get_fragment_size(c);
  if (fec == TOVRIN_FEC_NONE) {
    if (fragment == 0 || e > TOVRIN_MAX_TOTAL || (e + fragment - 1) / fragment > TOVRIN_MAX_FRAGMENTS) {
      TLOG(ERROR, "message too long for the fragment size");
      return 1;
    }
  } else if (fec == TOVRIN_FEC_REED_SOLOMON) {
    if ((e + TOVRIN_RS_DATA - 1) / TOVRIN_RS_DATA * TOVRIN_RS_PIECES > TOVRIN_MAX_FRAGMENTS) {
      TLOG(ERROR, "message too long for Reed-Solomon coding");
      return 1;
    }
  } else if (fec == TOVRIN_FEC_CONVOLUTIONAL) {
    if (fec_conv_encode_len(conv_code(), e) > TOVRIN_MAX_TOTAL) {
      TLOG(ERROR, "buffer not big enough for convolutional encoded msg!");
      return 1;
    }
  } else {
    TLOG(ERROR, "unknown fec mode %d", fec);
    return 1;
  }
  tovrin_own_batch batch(c);
  tovrin_own_clock clock(c);
  std::vector<uint8_t> sealed(e);
  if (tovrin_encrypt(static_cast<tovrin_crypto_t *>(c->crypto), data, static_cast<size_t>(length), sealed.data(), e) !=
      e)
    return 1;
  uint32_t crc = tovrin_crc32(sealed.data(), e);
  // The pieces in sending order, and how many close a datagram (0: none).
  Piece pieces[TOVRIN_MAX_FRAGMENTS];
  size_t n = 0, round = 0;
  uint16_t whole = static_cast<uint16_t>(e);
  std::vector<uint8_t> code;
  if (fec == TOVRIN_FEC_NONE) {
    size_t count = (e + fragment - 1) / fragment;
    for (size_t i = 0; i < count; i++) {
      size_t at = i * fragment;
      size_t len = e - at < fragment ? e - at : fragment;
      pieces[n++] = {sealed.data() + at, static_cast<uint16_t>(len), static_cast<uint16_t>(count << 8 | i)};
    }
  } else if (fec == TOVRIN_FEC_REED_SOLOMON) {
    size_t blocks = (e + TOVRIN_RS_DATA - 1) / TOVRIN_RS_DATA;
    size_t count = blocks * TOVRIN_RS_PIECES;
    // A short last block: its code bytes, then zero bytes.
    code.resize(blocks * FEC_RS_BLOCK);
    fec_rs_encode_blocks(rs_code(), sealed.data(), e, code.data());
    // Piece by piece across the blocks, a datagram closed after each round
    // (when batching): a lost datagram costs each block at most one piece, and
    // the code restores four. A reliable message, whose pieces are resent when
    // the code cannot restore them, goes two rounds a datagram (as far as it
    // holds them): half the datagrams, and the kernel's cost is per datagram.
    // The message's last piece still goes last.
    for (size_t p = 0; p < TOVRIN_RS_PIECES; p++)
      for (size_t b = 0; b < blocks; b++)
        pieces[n++] = {code.data() + b * FEC_RS_BLOCK + p * TOVRIN_RS_PIECE, TOVRIN_RS_PIECE,
                       static_cast<uint16_t>(count << 8 | (b * TOVRIN_RS_PIECES + p))};
    round = reliable ? std::min(2 * blocks, gather_limit(c) / (TOVRIN_DATA_HEADER + TOVRIN_RS_PIECE)) : blocks;
  } else {
    size_t bits = fec_conv_encode_len(conv_code(), e);
    size_t y = (bits + 7) / 8;
    size_t piece = y / 20;
    size_t count = (y + piece - 1) / piece;
    code.assign(count * piece, 0);
    fec_conv_encode(conv_code(), sealed.data(), e, code.data());
    // One piece a datagram: a lost run of pieces is more than the code bridges.
    for (size_t i = 0; i < count; i++)
      pieces[n++] = {code.data() + i * piece, static_cast<uint16_t>(piece), static_cast<uint16_t>(count << 8 | i)};
    whole = static_cast<uint16_t>(bits);
    round = 1;
  }
  if (reliable) return send_reliable_message(channel, &to, pieces, n, whole, 1, crc, interval, round);
  int result = 0;
  for (size_t k = 0; k < n; k++) {
    result |= send_packet(channel, &to, pieces[k].data, pieces[k].length, whole, 1, crc, pieces[k].fragment);
    if (round && (k + 1) % round == 0) tovrin_own_batch_flush(c);
  }
  return result;
}

void tovrin_resend_erase(tovrin_peer_t *peer, std::pmr::unordered_map<uint64_t, tovrin_resend_t>::iterator it) {
  if (peer->acked == &it->second) peer->acked = nullptr;
  peer->resends.erase(it);
}

tovrin_resend_t::~tovrin_resend_t() {
  if (bytes) tovrin_free(bytes);
}

bool tovrin_resend_t::reserve(unsigned n, size_t total) {
  if (bytes || n == 0 || n > TOVRIN_MAX_FRAGMENTS) return false;
  // The packets, then the piece records (aligned), then the order.
  const size_t at = (total + alignof(tovrin_resend_piece_t) - 1) / alignof(tovrin_resend_piece_t) *
                    alignof(tovrin_resend_piece_t);
  bytes = static_cast<uint8_t *>(tovrin_alloc(at + n * sizeof(tovrin_resend_piece_t) + n));
  pieces = reinterpret_cast<tovrin_resend_piece_t *>(bytes + at);
  for (unsigned i = 0; i < n; i++) ::new (pieces + i) tovrin_resend_piece_t();
  order = reinterpret_cast<uint8_t *>(pieces + n);
  return true;
}

int tovrin_resend_reliables(tovrin_connection_t *c) {
  if (c->transport == TOVRIN_TRANSPORT_WEBRTC) return 0;
  int resent = 0;
  double now = tovrin_now_ms();
  bool stop = false;
  tovrin_own_batch batch(c);
  const size_t limit = gather_limit(c);
  tovrin_map_each_value<tovrin_peer_t *>(&c->peers, [&](tovrin_peer_t *peer) {
    // The walk is skipped until the earliest record can be due.
    if (stop || peer->resends.empty() || now < peer->next_resend) return;
    double next = 0;
    auto note_due = [&](double due) {
      if (next == 0 || due < next) next = due;
    };
    for (auto it = peer->resends.begin(); it != peer->resends.end();) {
      tovrin_resend_t &m = it->second;
      // A message none of whose pieces can be due yet is not walked.
      if (stop || now < m.next_due) {
        note_due(m.next_due);
        ++it;
        continue;
      }
      double message_next = 0;
      auto note_piece = [&](const tovrin_resend_piece_t &r) {
        if (message_next == 0 || r.last_send + r.interval < message_next) message_next = r.last_send + r.interval;
      };
      for (unsigned k = 0; k < m.count; k++) {
        tovrin_resend_piece_t &r = m.pieces[m.order[k]];
        if (!r.live) continue;
        if (stop || static_cast<uint64_t>(now - r.last_send) <= r.interval) {
          note_piece(r);
          continue;
        }
        int rc = 0;
        if (r.length <= limit)
          gather_packet(c, m.bytes + r.offset, r.length, &m.remote, limit);
        else
          rc = tovrin_own_send_raw(c, m.bytes + r.offset, r.length, &m.remote);
        if (rc != 0 && !transient(rc)) {
          TLOG(DEBUG, "failed resending packet (guid: %llu)",
               static_cast<unsigned long long>(tovrin_packet_id(m.wire_count, m.order[k], it->first)));
          stop = true;
          note_piece(r);
          continue;
        }
        TLOG(TRACE, "resending packet (guid: %llu)",
             static_cast<unsigned long long>(tovrin_packet_id(m.wire_count, m.order[k], it->first)));
        r.last_send = now;
        r.send_count++;
        if (r.interval < TOVRIN_RESEND_MAX_INTERVAL_MS)
          r.interval = std::min<uint32_t>(r.interval + r.interval / 2, TOVRIN_RESEND_MAX_INTERVAL_MS);
        peer->reliable_sends++;
        resent++;
        if (r.send_count >= m.limit) {
          TLOG(WARN, "dropped packet due to hitting resend limit");
          c->stats.reliable_packets_dropped++;
          r.live = false;
          m.live--;
          if (m.user) peer->user_in_transit--;
        } else {
          note_piece(r);
        }
      }
      if (m.live == 0) {
        auto gone = it++;
        tovrin_resend_erase(peer, gone);
        continue;
      }
      m.next_due = message_next;
      note_due(m.next_due);
      ++it;
    }
    peer->next_resend = next;
  });
  return resent;
}

int tovrin_announce_channel(tovrin_channel_t *channel, const tovrin_address_t *to) {
  uint8_t message[5 + 127 + 255 * 33];
  size_t at = 0;
  message[at++] = TOVRIN_PACKET_CHANNEL_OPENED;
  tovrin_wr16(message + at, channel->id);
  at += 2;
  {
    std::lock_guard guard(channel->state_lock);
    size_t name_length = std::strlen(channel->name);
    if (name_length == 0) {
      // The peer refuses an empty name; it gets one character.
      message[at++] = 1;
      message[at++] = '_';
    } else {
      message[at++] = static_cast<uint8_t>(name_length);
      std::memcpy(message + at, channel->name, name_length);
      at += name_length;
    }
    size_t count_at = at++;
    unsigned count = 0;
    tovrin_hashmap_iterator_t it;
    for (hashmapIteratorStart(&it, &channel->options); !hashmapIteratorEnd(&it) && count < 255;
         hashmapIteratorNext(&it, &it)) {
      tovrin_hashmap_pair_t pair;
      hashmapIteratorGet(&pair, &it);
      const auto *key = static_cast<const char *>(pair.key);
      size_t key_length = strnlen(key, 31);
      message[at++] = static_cast<uint8_t>(key_length);
      std::memcpy(message + at, key, key_length);
      at += key_length;
      message[at++] = *static_cast<const uint8_t *>(pair.value);
      count++;
    }
    message[count_at] = static_cast<uint8_t>(count);
  }
  return tovrin_send_control(channel->connection, to, message, static_cast<uint16_t>(at));
}

bool tovrin_send_channel_closed(tovrin_channel_t *channel) {
  tovrin_connection_t *c = channel->connection;
  std::lock_guard state(c->state_lock);
  uint8_t message[3] = {TOVRIN_PACKET_CHANNEL_CLOSED, 0, 0};
  tovrin_wr16(message + 1, channel->id);
  bool any = false;
  tovrin_map_each_value<tovrin_peer_t *>(&c->peers, [&](tovrin_peer_t *peer) {
    tovrin_send_control(c, &peer->remote, message, sizeof(message));
    any = true;
  });
  return any;
}

int tovrin_send_connection_opened(tovrin_connection_t *c, const tovrin_address_t *to) {
  auto *crypto = static_cast<tovrin_crypto_t *>(c->crypto);
  uint8_t message[4 + TOVRIN_CRYPTO_MAX_KEY];
  size_t key_length = tovrin_crypto_public_key(crypto, message + 4, TOVRIN_CRYPTO_MAX_KEY);
  if (key_length == 0) return 1;
  message[0] = TOVRIN_PACKET_CONNECTION_OPENED;
  int mode = tovrin_crypto_mode(crypto);
  message[1] = mode < 0 ? 255 : static_cast<uint8_t>(mode);
  tovrin_wr16(message + 2, static_cast<uint16_t>(key_length));
  return tovrin_send_control(c, to, message, static_cast<uint16_t>(4 + key_length));
}
