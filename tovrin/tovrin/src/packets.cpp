// The receive side of the own protocol: the stream splitter, the dispatcher,
// one handler per packet kind, reassembly of fragmented messages and ordered
// delivery.
//
// Differences from the naive scheme, each for a fault it had:
// - a reliable packet is acknowledged only once it is stored and its message
//   passed the CRC (fragments when their message completes), so a corrupted
//   fragment is resent instead of blocking its message for ever;
// - ordered delivery accounts for every counter (delivered, control, dropped)
//   and rechecks all channels' held-back messages when the counter advances;
//   a gap nobody fills (a lost unreliable message) is skipped after a bounded
//   wait that grows with how long resends take to fill gaps on the link, only
//   at the end of a host step that read everything that had arrived, never
//   sooner than a full wait after our own receive buffer last dropped
//   datagrams (a resend may have been among them), and a reliable message
//   that arrives after that is still delivered;
// - a message that fails decryption is reported with an error event;
// - every length read from the wire is checked before use.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "alloc.h"
#include "channel.h"
#include "clock.h"
#include "connection.h"
#include "containers.h"
#include "crc32.h"
#include "crypto.h"
#include "event.h"
#include "fec_conv.h"
#include "fec_rs.h"
#include "global.h"
#include "log.h"
#include "own.h"
#include "packet.h"
#include "wire.h"

namespace {

using handler_fn = void (*)(tovrin_packet_t *, tovrin_connection_t *);

const char *const kNames[] = {"standard (unreliable)", "mtu probe", "mtu response", "ping request", "ping response",
                              "reliable", "ack", "data channel opened", "data channel closed", "connection opened",
                              "keep-alive", "connection closed", "close connection"};

const fec_rs_t *rs_code() {
  static fec_rs_t *const code = fec_rs_create(0x11D, 1, 1, TOVRIN_RS_PARITY);
  return code;
}

const fec_conv_t *conv_code() {
  static const uint16_t polys[] = {0x71, 0x57};
  static fec_conv_t *const code = fec_conv_create(2, 7, polys);
  return code;
}

void consume(tovrin_packet_t *p) { p->length = 0; }

tovrin_channel_t *find_channel(tovrin_connection_t *c, uint16_t id) {
  void *v = hashmapFind(&c->channels, &id);
  return v ? tovrin_map_value<tovrin_channel_t *>(v) : nullptr;
}

bool same_address(const tovrin_address_t &a, const tovrin_address_t &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

void raise_message(tovrin_channel_t *ch, uint8_t *owned, uint64_t length) {
  tovrin_event_t event;
  std::memset(&event, 0, sizeof(event));
  event.type = TOVRIN_EVENT_CHANNEL_MESSAGE;
  std::memcpy(event.payload, &owned, sizeof(owned));
  std::memcpy(event.payload + sizeof(owned), &length, sizeof(length));
  tovrin_dispatch_channel_event(ch, &event);
}

void raise_message_copy(tovrin_channel_t *ch, const uint8_t *data, size_t length) {
  auto *copy = static_cast<uint8_t *>(tovrin_alloc(length ? length : 1));
  if (length) std::memcpy(copy, data, length);
  raise_message(ch, copy, length);
}

void raise_error(tovrin_channel_t *ch, const char *text) {
  tovrin_event_t event;
  std::memset(&event, 0, sizeof(event));
  event.type = TOVRIN_EVENT_CHANNEL_ERROR;
  std::memcpy(event.payload, &text, sizeof(text));
  tovrin_dispatch_channel_event(ch, &event);
}

void write_ack(uint8_t *ack, uint16_t channel, uint64_t id) {
  ack[0] = TOVRIN_PACKET_ACK;
  tovrin_wr16(ack + 1, channel);
  tovrin_wr64(ack + 3, id);
}

// Keeps acknowledgements just sent to go out once more in the next step, as
// many as the list still takes; only direct UDP to the peer's address.
void keep_for_repeat(tovrin_connection_t *c, const tovrin_address_t &to, const uint8_t *acks, size_t count) {
  if (c->transport != TOVRIN_TRANSPORT_UDP || !c->direct || std::memcmp(&to, &c->socket.remote, sizeof(to)) != 0)
    return;
  size_t kept = 0;
  for (size_t size = c->acks_to_repeat.size(); kept < count && size < TOVRIN_ACK_REPEAT_BYTES; size += TOVRIN_ACK_SIZE)
    kept++;
  c->acks_to_repeat.insert(c->acks_to_repeat.end(), acks, acks + kept * TOVRIN_ACK_SIZE);
}

// repeat: the acknowledgement goes out once more in the next step. Not for a
// duplicate: its first acknowledgement was repeated already, and most
// duplicates are the coded pieces that arrive after their message was
// rebuilt (acknowledged as a whole then).
void send_ack(tovrin_connection_t *c, const tovrin_address_t &to, uint16_t channel, uint64_t id, bool repeat = true) {
  uint8_t ack[TOVRIN_ACK_SIZE];
  write_ack(ack, channel, id);
  tovrin_own_send_raw(c, ack, sizeof(ack), &to);
  if (repeat) keep_for_repeat(c, to, ack, 1);
}

// Every piece of a completed message, acknowledged at once: the acks are
// built side by side and handed over in one call (one lock round, not one
// per piece); each still goes out and is repeated as send_ack would.
void send_message_acks(tovrin_connection_t *c, const tovrin_address_t &to, uint16_t channel, uint8_t count,
                       uint64_t n) {
  uint8_t acks[256 * TOVRIN_ACK_SIZE];
  for (unsigned i = 0; i < count; i++)
    write_ack(acks + i * TOVRIN_ACK_SIZE, channel, tovrin_packet_id(count, static_cast<uint8_t>(i), n));
  tovrin_own_send_packets(c, acks, count, TOVRIN_ACK_SIZE, &to);
  keep_for_repeat(c, to, acks, count);
}

// The receive map: a record per message, keyed by the id without its index.
using Received = tovrin_received_ids_t;
constexpr uint64_t kIndexBits = uint64_t{0xFF} << 48;

uint64_t received_key(uint64_t id) { return id & ~kIndexBits; }
unsigned received_index(uint64_t id) { return static_cast<unsigned>(id >> 48) & 0xFF; }
bool bit_of(const uint64_t *bits, unsigned i) { return (bits[i / 64] >> (i % 64) & 1) != 0; }
void set_bit(uint64_t *bits, unsigned i) { bits[i / 64] |= uint64_t{1} << (i % 64); }
void clear_bit(uint64_t *bits, unsigned i) { bits[i / 64] &= ~(uint64_t{1} << (i % 64)); }
bool no_bits(const uint64_t *bits) { return (bits[0] | bits[1] | bits[2] | bits[3]) == 0; }

// The heap of records by time, earliest on top.
bool later_queued(const Received::Queued &x, const Received::Queued &y) {
  return x.time != y.time ? x.time > y.time : x.sequence > y.sequence;
}
void queue_record(Received &rx, double time, uint64_t key, uint64_t sequence) {
  rx.order.push_back({time, key, sequence});
  std::push_heap(rx.order.begin(), rx.order.end(), later_queued);
}
void unqueue_top(Received &rx) {
  std::pop_heap(rx.order.begin(), rx.order.end(), later_queued);
  rx.order.pop_back();
}

// Index i of a record (already seen) takes the time now.
void refresh(Received::Record &r, unsigned i, double now) {
  for (auto it = r.later.begin(); it != r.later.end(); ++it) {
    if (!bit_of(it->bits, i)) continue;
    if (it->time == now) return;
    clear_bit(it->bits, i);
    if (no_bits(it->bits)) r.later.erase(it);
    break;
  }
  // It is in no Later now: back to the record's own time when that is now.
  if (r.time == now) return;
  if (r.later.empty() || r.later.back().time != now) r.later.push_back({now, {}});
  set_bit(r.later.back().bits, i);
}

// Removes index i from a record.
void forget(Received &rx, Received::Record &r, unsigned i) {
  clear_bit(r.seen, i);
  for (auto it = r.later.begin(); it != r.later.end(); ++it) {
    if (!bit_of(it->bits, i)) continue;
    clear_bit(it->bits, i);
    if (no_bits(it->bits)) r.later.erase(it);
    break;
  }
  r.ids--;
  rx.ids--;
}

// Keeps the map within its bound: the oldest ids go first (a peer flooding
// ids cannot grow it), lowest index first within a record.
void bound_received(Received &rx) {
  while (rx.ids > TOVRIN_MAX_RECEIVED_IDS && !rx.order.empty()) {
    auto it = rx.records.find(rx.order.front().key);
    if (it == rx.records.end() || it->second.sequence != rx.order.front().sequence) {
      unqueue_top(rx);
      continue;
    }
    Received::Record &r = it->second;
    for (unsigned w = 0; w < 4 && rx.ids > TOVRIN_MAX_RECEIVED_IDS; w++)
      while (r.seen[w] && rx.ids > TOVRIN_MAX_RECEIVED_IDS)
        forget(rx, r, w * 64 + static_cast<unsigned>(__builtin_ctzll(r.seen[w])));
    if (r.ids == 0) {
      rx.records.erase(it);
      unqueue_top(rx);
    }
  }
}

// The record of a message, made when absent.
Received::Record &received_record(Received &rx, uint64_t key, double now) {
  auto [it, fresh] = rx.records.try_emplace(key);
  Received::Record &r = it->second;
  if (fresh) {
    r.time = now;
    r.sequence = rx.next_sequence++;
    queue_record(rx, now, key, r.sequence);
  }
  return r;
}

// Index i of a record is received now (seen again: its time is refreshed).
void note_index(Received &rx, Received::Record &r, unsigned i, double now) {
  if (bit_of(r.seen, i)) {
    refresh(r, i, now);
    return;
  }
  set_bit(r.seen, i);
  r.ids++;
  rx.ids++;
  // Stored later than the record's own time (after part of it expired).
  if (r.time != now) {
    if (r.later.empty() || r.later.back().time != now) r.later.push_back({now, {}});
    set_bit(r.later.back().bits, i);
  }
}

// Notes a reliable packet id as received and stored.
void note_received(tovrin_peer_t *peer, uint64_t id, double now) {
  Received &rx = peer->received;
  note_index(rx, received_record(rx, received_key(id), now), received_index(id), now);
  if (rx.ids > TOVRIN_MAX_RECEIVED_IDS) bound_received(rx);
}

// Notes every fragment id of a completed message, 0 .. count - 1, under one
// look-up of its record.
void note_received_all(tovrin_peer_t *peer, uint8_t count, uint64_t counter, double now) {
  Received &rx = peer->received;
  Received::Record &r = received_record(rx, received_key(tovrin_packet_id(count, 0, counter)), now);
  for (unsigned i = 0; i < count; i++) note_index(rx, r, i, now);
  // Its record is the newest: the bound takes older ones first.
  if (rx.ids > TOVRIN_MAX_RECEIVED_IDS) bound_received(rx);
}

bool is_duplicate(tovrin_peer_t *peer, uint64_t id, double now) {
  Received &rx = peer->received;
  auto it = rx.records.find(received_key(id));
  if (it == rx.records.end() || !bit_of(it->second.seen, received_index(id))) return false;
  refresh(it->second, received_index(id), now);
  return true;
}

// Drops the ids of a record that are old enough; the earliest time left in
// it, or a negative number when none is left.
double expire_record(Received &rx, Received::Record &r, double now) {
  auto old = [&](double t) { return now - t >= TOVRIN_RECEIVED_EXPIRY_MS; };
  uint64_t in_later[4] = {};
  for (auto &l : r.later)
    for (int w = 0; w < 4; w++) in_later[w] |= l.bits[w];
  if (old(r.time)) {
    for (int w = 0; w < 4; w++) {
      uint64_t gone = r.seen[w] & ~in_later[w];
      r.seen[w] &= ~gone;
      unsigned n = static_cast<unsigned>(__builtin_popcountll(gone));
      r.ids = static_cast<uint16_t>(r.ids - n);
      rx.ids -= n;
    }
  }
  for (auto it = r.later.begin(); it != r.later.end();) {
    if (!old(it->time)) {
      ++it;
      continue;
    }
    for (int w = 0; w < 4; w++) {
      unsigned n = static_cast<unsigned>(__builtin_popcountll(it->bits[w]));
      r.seen[w] &= ~it->bits[w];
      r.ids = static_cast<uint16_t>(r.ids - n);
      rx.ids -= n;
    }
    it = r.later.erase(it);
  }
  if (r.ids == 0) return -1;
  double earliest = -1;
  bool own = false;
  for (int w = 0; w < 4; w++) own = own || (r.seen[w] & ~in_later[w]) != 0;
  if (own) earliest = r.time;
  for (auto &l : r.later)
    if (earliest < 0 || l.time < earliest) earliest = l.time;
  return earliest;
}

bool behind(const tovrin_peer_t *peer) { return peer->seen_end > peer->expected + 1; }

// A packet under counter n arrived: a counter above the expected one opens a
// gap, whose age a later fill measures.
void note_seen(tovrin_peer_t *peer, uint64_t n, double now) {
  if (n >= TOVRIN_COUNTER_MASK) return;
  bool was = behind(peer);
  if (n + 1 > peer->seen_end) peer->seen_end = n + 1;
  if (!was && behind(peer)) peer->behind_since = now;
}

// The gap wait follows what the link shows: a reliable message that filled
// a gap after `took` ms, or a round trip of `took` ms, raises it to twice
// that (never past the maximum); quicker ones let it sink back towards the
// base.
void learn_gap(tovrin_peer_t *peer, double took) {
  double target = std::max(TOVRIN_GAP_WAIT_MS, 2 * took);
  if (target >= peer->gap_wait) {
    peer->gap_wait = std::min(TOVRIN_GAP_WAIT_MAX_MS, target);
  } else {
    peer->gap_wait += (target - peer->gap_wait) / 8;
  }
}

// Reliable data under counter n arrived: when it fills the gap ordered
// delivery waits on, how long that took teaches the gap wait; when its turn
// was already given up, the wait was too short.
void reliable_arrived(tovrin_peer_t *peer, uint64_t n, double now) {
  if (n == peer->expected && behind(peer)) {
    learn_gap(peer, now - peer->behind_since);
  } else if (n < peer->expected) {
    peer->gap_wait = std::min(TOVRIN_GAP_WAIT_MAX_MS, 2 * peer->gap_wait);
  }
}

// Counter n needs no more waiting for.
void account(tovrin_peer_t *peer, uint64_t n) {
  if (n < peer->expected) return;
  if (n > peer->expected) {
    if (peer->done.empty()) {
      peer->gap_since = tovrin_now_ms();
      peer->gap_since_step = peer->steps;
    }
    peer->done.insert(n);
    return;
  }
  peer->expected++;
  while (!peer->done.empty() && *peer->done.begin() <= peer->expected) {
    if (*peer->done.begin() == peer->expected) peer->expected++;
    peer->done.erase(peer->done.begin());
  }
  // A gap still open behind the new expected counter is measured from now.
  if (behind(peer)) peer->behind_since = tovrin_now_ms();
  // A further gap waits its own full time.
  if (!peer->done.empty()) {
    peer->gap_since = tovrin_now_ms();
    peer->gap_since_step = peer->steps;
  }
}

// Every counter below target needs no more waiting for.
void jump(tovrin_peer_t *peer, uint64_t target) {
  if (target <= peer->expected) return;
  peer->done.erase(peer->done.begin(), peer->done.lower_bound(target));
  peer->expected = target;
  while (!peer->done.empty() && *peer->done.begin() == peer->expected) {
    peer->done.erase(peer->done.begin());
    peer->expected++;
  }
  if (behind(peer)) peer->behind_since = tovrin_now_ms();
  if (!peer->done.empty()) {
    peer->gap_since = tovrin_now_ms();
    peer->gap_since_step = peer->steps;
  }
}

bool ordered(tovrin_channel_t *ch) { return *tovrin_channel_setting(ch, "ordered") != 0; }

// Hands a rebuilt message upward: decrypts a user message, then delivers it
// now or holds it back for its turn.
void deliver(tovrin_connection_t *c, tovrin_peer_t *peer, tovrin_channel_t *ch, const uint8_t *data, size_t length,
             uint64_t n, bool late_ok) {
  double now = tovrin_now_ms();
  auto *plain = static_cast<uint8_t *>(tovrin_alloc(length ? length : 1));
  if (late_ok) reliable_arrived(peer, n, now);
  bool ok = false;
  size_t plain_length = tovrin_decrypt(static_cast<tovrin_crypto_t *>(c->crypto), data, length, plain, length, &ok);
  if (!ok) {
    tovrin_free(plain);
    raise_error(ch, "failed to decrypt message");
    account(peer, n);
    tovrin_advance_delivery(c, peer, now);
    return;
  }
  if (!ordered(ch)) {
    raise_message(ch, plain, plain_length);
    account(peer, n);
    tovrin_advance_delivery(c, peer, now);
    return;
  }
  if (n == peer->expected) {
    raise_message(ch, plain, plain_length);
    account(peer, n);
    tovrin_advance_delivery(c, peer, now);
    return;
  }
  if (n < peer->expected || peer->done.count(n)) {
    if (late_ok) {
      // Reliable data whose turn was skipped: late beats lost.
      TLOG(DEBUG, "reliable message #%llu delivered late (expected #%llu)", static_cast<unsigned long long>(n),
           static_cast<unsigned long long>(peer->expected));
      raise_message(ch, plain, plain_length);
    } else {
      tovrin_free(plain);
      raise_error(ch, "Received out-of-date packet");
    }
    return;
  }
  tovrin_own_channel_t *own = tovrin_own_channel(ch);
  if (own->held.size() >= TOVRIN_MAX_HELD_BACK) {
    // A peer that never fills a gap: skip to what is held rather than grow.
    tovrin_free(plain);
    raise_error(ch, "too many held-back messages");
    account(peer, n);
    return;
  }
  own->held[n].data.assign(plain, plain + plain_length);
  own->held[n].arrived = now;
  own->held[n].step = peer->steps;
  tovrin_free(plain);
}

// Convolutional code: a missing piece blanks both code bits of 4 steps a
// byte, and a message bit whose step and the 6 after it (the code's memory)
// are all blank is no more than the decoder's guess; the message's CRC then
// passes only by luck. While a missing piece leaves 10 or more message bits
// to a guess, and that piece is sure to come again (reliable channels), the
// decode is not tried: it costs as much as one with every piece present, and
// without this ran once for every piece that came.
bool conv_guess_needed(const tovrin_pending_t &m, size_t bits) {
  const size_t steps = bits / 2;
  if (steps < 8) return false;
  const size_t message_steps = steps - 8;  // then 8 closing steps
  for (size_t i = 0; i < m.count; i++) {
    size_t first = 4 * i * m.piece;
    if (first >= message_steps) break;
    if (m.fragments.find(static_cast<uint8_t>(i)) != m.fragments.end()) continue;
    size_t end = std::min(4 * (i + 1) * m.piece, steps);
    if (end < first + 6) continue;
    size_t guessed_end = std::min(end - 6, message_steps);
    if (guessed_end >= first + 10) return true;
  }
  return false;
}

// Puts a message together from its fragments by the channel's coding; false
// while it cannot be rebuilt yet. *complete: every fragment is present.
// Reed-Solomon: unless decode_all is set, the pieces that came are trusted: a
// block whose data pieces all came is taken as it came (a code word decodes
// to its own data part), another one is decoded for its erasures alone (only
// the full decode corrects a changed byte).
bool rebuild(int fec, const tovrin_pending_t &m, bool decode_all, std::vector<uint8_t> *out, bool *complete) {
  *complete = m.stored == m.count;
  if (fec == TOVRIN_FEC_REED_SOLOMON) {
    if (m.count % TOVRIN_RS_PIECES != 0 || m.piece != TOVRIN_RS_PIECE) return false;
    unsigned blocks = m.count / TOVRIN_RS_PIECES;
    // Nothing is decoded until every block can be: the code restores four
    // missing pieces (60 erasures) of a block.
    for (unsigned b = 0; b < blocks; b++)
      if ((TOVRIN_RS_PIECES - m.have[b]) * TOVRIN_RS_PIECE > TOVRIN_RS_PARITY) return false;
    if (m.pieces.size() != static_cast<size_t>(m.count) * TOVRIN_RS_PIECE) return false;
    constexpr unsigned kDataPieces = TOVRIN_RS_DATA / TOVRIN_RS_PIECE;
    auto came = [&](unsigned i) { return (m.came[i / 64] >> (i % 64) & 1) != 0; };
    out->clear();
    out->reserve(static_cast<size_t>(blocks) * TOVRIN_RS_DATA);
    for (unsigned b = 0; b < blocks; b++) {
      unsigned first = b * TOVRIN_RS_PIECES;
      const uint8_t *code = m.pieces.data() + static_cast<size_t>(first) * TOVRIN_RS_PIECE;
      bool data_whole = !decode_all;
      for (unsigned p = 0; p < kDataPieces && data_whole; p++) data_whole = came(first + p);
      if (data_whole) {
        out->insert(out->end(), code, code + TOVRIN_RS_DATA);
        continue;
      }
      uint8_t block[FEC_RS_BLOCK] = {0};
      int erasures[FEC_RS_BLOCK];
      int erasure_count = 0;
      for (unsigned p = 0; p < TOVRIN_RS_PIECES; p++) {
        if (came(first + p)) {
          std::memcpy(block + p * TOVRIN_RS_PIECE, code + p * TOVRIN_RS_PIECE, TOVRIN_RS_PIECE);
        } else {
          for (unsigned k = 0; k < TOVRIN_RS_PIECE; k++) erasures[erasure_count++] = static_cast<int>(p * TOVRIN_RS_PIECE + k);
        }
      }
      // The code corrects up to 60 erasures: four missing pieces of a block.
      if (erasure_count > static_cast<int>(TOVRIN_RS_PARITY)) return false;
      uint8_t data[FEC_RS_BLOCK];
      int got = decode_all
                    ? fec_rs_decode_with_erasures(rs_code(), block, FEC_RS_BLOCK, erasures, erasure_count, data)
                    : fec_rs_decode_erasures_only(rs_code(), block, FEC_RS_BLOCK, erasures, erasure_count, data);
      if (got < 0) {
        TLOG(TRACE, "failed to rebuild packet from fragments");
        return false;
      }
      out->insert(out->end(), data, data + got);
    }
    if (out->size() < m.total) return false;
    out->resize(m.total);
    return true;
  }
  if (fec == TOVRIN_FEC_CONVOLUTIONAL) {
    size_t bits = m.total;
    size_t bytes_needed = (bits + 7) / 8;
    if (bits == 0 || bits % 2 != 0 || static_cast<size_t>(m.piece) * m.count < bytes_needed) return false;
    if (m.reliable && !*complete && conv_guess_needed(m, bits)) return false;
    // Bits of missing pieces are unknown (128); each piece's bytes are
    // spread to soft bits a byte at a time.
    std::vector<uint8_t> soft(bits, 128);
    for (const auto &[index, bytes] : m.fragments) {
      size_t first = static_cast<size_t>(index) * m.piece;
      if (first >= bytes_needed) continue;
      size_t used = std::min({bytes.size(), static_cast<size_t>(m.piece), bytes_needed - first});
      for (size_t k = 0; k < used; k++) {
        size_t bit = (first + k) * 8;
        size_t n = std::min<size_t>(8, bits - bit);
        uint8_t v = bytes[k];
        for (size_t j = 0; j < n; j++) soft[bit + j] = (v >> (7 - j)) & 1 ? 255 : 0;
      }
    }
    out->assign(bits / 16 + 1, 0);
    int got = fec_conv_decode_soft(conv_code(), soft.data(), bits, out->data());
    // 2 (8 L + 8) bits carry L bytes.
    size_t length = bits / 16 >= 1 ? bits / 16 - 1 : 0;
    if (got < 1 || static_cast<size_t>(got) < length) {
      TLOG(TRACE, "failed to rebuild packet from fragments");
      return false;
    }
    out->resize(length);
    return true;
  }
  if (!*complete) return false;
  out->clear();
  for (auto &[index, bytes] : m.fragments) out->insert(out->end(), bytes.begin(), bytes.end());
  return out->size() == m.total;
}

// One fragment of a user message on a channel.
void reassemble(tovrin_connection_t *c, tovrin_peer_t *peer, tovrin_channel_t *ch, const tovrin_address_t &from,
                const uint8_t *payload, size_t length, uint8_t count, uint8_t index, uint64_t n, uint32_t crc,
                uint16_t total, bool is_reliable) {
  tovrin_own_channel_t *own = tovrin_own_channel(ch);
  auto found = own->pending.find(n);
  if (found == own->pending.end()) {
    if (!is_reliable && (n < peer->expected || peer->done.count(n))) {
      TLOG(DEBUG, "Received outdated packet fragment");
      return;
    }
    if (own->pending.size() >= TOVRIN_MAX_PENDING_MESSAGES) own->pending.erase(own->pending.begin());
    tovrin_pending_t fresh;
    fresh.count = count;
    fresh.crc = crc;
    fresh.total = total;
    fresh.piece = static_cast<uint16_t>(length);
    fresh.first_seen = tovrin_own_now(c);
    fresh.reliable = is_reliable;
    fresh.fec = c->transport == TOVRIN_TRANSPORT_UDP ? *tovrin_channel_setting(ch, "fec") : 0;
    if (fresh.fec == TOVRIN_FEC_REED_SOLOMON && length == TOVRIN_RS_PIECE)
      fresh.pieces.resize(static_cast<size_t>(count) * TOVRIN_RS_PIECE);
    if (own->pending.empty() || fresh.first_seen < own->pending_oldest) own->pending_oldest = fresh.first_seen;
    found = own->pending.emplace(n, std::move(fresh)).first;
  }
  tovrin_pending_t &m = found->second;
  int fec = m.fec;
  // Coded pieces all have one size; plain fragments are checked by the total.
  bool coded = fec != 0;
  if (m.count != count || m.crc != crc || m.total != total || (coded && length != m.piece)) {
    TLOG(DEBUG, "fragment does not match its message; dropped");
    return;
  }
  bool flat = !m.pieces.empty();
  if (flat ? (m.came[index / 64] >> (index % 64) & 1) != 0 : m.fragments.count(index) != 0) {
    TLOG(DEBUG, "Received duplicate packet fragment");
    return;
  }
  if (flat) {
    std::memcpy(m.pieces.data() + static_cast<size_t>(index) * TOVRIN_RS_PIECE, payload, TOVRIN_RS_PIECE);
    m.came[index / 64] |= uint64_t{1} << (index % 64);
  } else {
    m.fragments[index].assign(payload, payload + length);
  }
  m.stored++;
  if (index / TOVRIN_RS_PIECES < sizeof(m.have)) m.have[index / TOVRIN_RS_PIECES]++;
  std::vector<uint8_t> message;
  bool complete = false;
  if (!rebuild(fec, m, false, &message, &complete)) return;
  bool sound = tovrin_crc32(message.data(), message.size()) == m.crc;
  // A Reed-Solomon piece damaged on the way: the full decode may still
  // correct it.
  if (!sound && fec == TOVRIN_FEC_REED_SOLOMON) {
    if (!rebuild(fec, m, true, &message, &complete)) return;
    sound = tovrin_crc32(message.data(), message.size()) == m.crc;
  }
  if (!sound) {
    TLOG(DEBUG, "crc32 checksum failed for packet #%llu", static_cast<unsigned long long>(n));
    // With every fragment present one of them is bad: start again from the
    // resends (reliable fragments were not acknowledged yet).
    if (complete) own->pending.erase(found);
    return;
  }
  if (m.reliable) {
    double now = tovrin_own_now(c);
    note_received_all(peer, m.count, n, now);
    send_message_acks(c, from, ch->id, m.count, n);
  }
  own->pending.erase(found);
  deliver(c, peer, ch, message.data(), message.size(), n, is_reliable);
}

// Kinds 0 and 5.
void handle_data(tovrin_packet_t *p, tovrin_connection_t *c, bool is_reliable) {
  uint8_t *b = p->data;
  if (p->length < TOVRIN_DATA_HEADER) {
    consume(p);
    return;
  }
  uint16_t payload_length = tovrin_rd16(b + 17);
  if (payload_length > p->length - TOVRIN_DATA_HEADER) {
    TLOG(DEBUG, "data packet shorter than its payload length; dropped");
    consume(p);
    return;
  }
  uint16_t channel_id = tovrin_rd16(b + 1);
  tovrin_channel_t *ch = find_channel(c, channel_id);
  tovrin_peer_t *peer = tovrin_find_peer(c, &p->remote);
  if (!ch || !peer) {
    TLOG(ERROR, "tovrin attempted to handle unknown packet type");
    consume(p);
    return;
  }
  uint8_t count = b[3], index = b[4];
  uint64_t id = tovrin_rd64(b + 3);
  uint64_t n = id & TOVRIN_COUNTER_MASK;
  uint32_t crc = tovrin_rd32(b + 11);
  uint8_t user = b[15] >> 7;
  uint16_t total = static_cast<uint16_t>((b[15] & 0x7F) << 8 | b[16]);
  const uint8_t *payload = b + TOVRIN_DATA_HEADER;
  double now = tovrin_own_now(c);
  if ((count == 0 && index != 0) || (count != 0 && index >= count)) {
    TLOG(DEBUG, "bad fragment fields; dropped");
    consume(p);
    return;
  }
  note_seen(peer, n, now);
  if (is_reliable && is_duplicate(peer, id, now)) {
    send_ack(c, p->remote, channel_id, id, false);
    consume(p);
    return;
  }
  if (!user) {
    // Internal control packet: one whole reliable packet on the internal channel.
    if (!is_reliable || count != 0 || channel_id != TOVRIN_CHANNEL_INTERNAL_RELIABLE || payload_length == 0 ||
        tovrin_crc32(payload, payload_length) != crc) {
      TLOG(DEBUG, "malformed control packet; dropped");
      consume(p);
      return;
    }
    note_received(peer, id, now);
    send_ack(c, p->remote, channel_id, id);
    reliable_arrived(peer, n, now);
    account(peer, n);
    tovrin_advance_delivery(c, peer, now);
    std::memmove(b, payload, payload_length);
    p->length = payload_length;
    return;
  }
  if (channel_id >= TOVRIN_CHANNEL_INTERNAL_UNRELIABLE) {
    consume(p);
    return;
  }
  tovrin_address_t from = p->remote;
  if (count == 0) {
    if (tovrin_crc32(payload, payload_length) != crc) {
      TLOG(DEBUG, "crc32 checksum failed for packet #%llu", static_cast<unsigned long long>(n));
      consume(p);
      return;
    }
    if (is_reliable) {
      note_received(peer, id, now);
      send_ack(c, from, channel_id, id);
    } else if (n < peer->expected || peer->done.count(n)) {
      consume(p);
      return;
    }
    deliver(c, peer, ch, payload, payload_length, n, is_reliable);
  } else {
    reassemble(c, peer, ch, from, payload, payload_length, count, index, n, crc, total, is_reliable);
  }
  consume(p);
}

void handle_standard(tovrin_packet_t *p, tovrin_connection_t *c) { handle_data(p, c, false); }
void handle_reliable(tovrin_packet_t *p, tovrin_connection_t *c) { handle_data(p, c, true); }

void handle_mtu_probe(tovrin_packet_t *p, tovrin_connection_t *c) {
  if (p->length >= TOVRIN_PROBE_HEADER) {
    uint8_t response[9];
    response[0] = TOVRIN_PACKET_MTU_RESPONSE;
    std::memcpy(response + 1, p->data + 1, 8);
    tovrin_send_control(c, &p->remote, response, sizeof(response));
  }
  consume(p);
}

void handle_mtu_response(tovrin_packet_t *p, tovrin_connection_t *c) {
  tovrin_peer_t *peer = tovrin_find_peer(c, &p->remote);
  if (peer && p->length >= 9 && tovrin_rd64(p->data + 1) == peer->pmtud.probe_number) peer->pmtud.state = 2;
  consume(p);
}

void handle_ping_request(tovrin_packet_t *p, tovrin_connection_t *c) {
  if (p->length >= 9) {
    p->data[0] = TOVRIN_PACKET_PING_RESPONSE;
    tovrin_own_send_raw(c, p->data, 9, &p->remote);
  }
  consume(p);
}

void handle_ping_response(tovrin_packet_t *p, tovrin_connection_t *c) {
  tovrin_peer_t *peer = tovrin_find_peer(c, &p->remote);
  if (peer && p->length >= 9 && tovrin_rd64(p->data + 1) == peer->ping_number && peer->last_rtt == -1) {
    double rtt = tovrin_now_ms() - peer->ping_sent;
    uint64_t ms = rtt < 1 ? 1 : static_cast<uint64_t>(rtt);
    peer->last_rtt = static_cast<int64_t>(ms);
    if (ms < c->stats.min_rtt_ms) c->stats.min_rtt_ms = ms;
    tovrin_event_t event;
    std::memset(&event, 0, sizeof(event));
    event.type = TOVRIN_EVENT_PING_RESPONSE;
    tovrin_address_to_string(&peer->remote, reinterpret_cast<char *>(event.payload), 128, 0);
    std::memcpy(event.payload + 128, &ms, sizeof(ms));
    tovrin_dispatch_connection_event(c, &event);
  }
  consume(p);
}

void handle_ack(tovrin_packet_t *p, tovrin_connection_t *c) {
  tovrin_peer_t *peer = tovrin_find_peer(c, &p->remote);
  if (!peer || p->length < TOVRIN_ACK_SIZE) {
    consume(p);
    return;
  }
  // The id names the message (its counter) and the piece (its index).
  const uint64_t id = tovrin_rd64(p->data + 3);
  const uint64_t counter = id & TOVRIN_COUNTER_MASK;
  tovrin_resend_t *found = peer->acked && peer->acked_counter == counter ? peer->acked : nullptr;
  if (!found) {
    auto it = peer->resends.find(counter);
    if (it != peer->resends.end()) {
      found = &it->second;
      peer->acked = found;
      peer->acked_counter = counter;
    }
  }
  if (found) {
    tovrin_resend_t &m = *found;
    const uint8_t index = static_cast<uint8_t>(id >> 48);
    if (static_cast<uint8_t>(id >> 56) != m.wire_count || index >= m.count || !m.pieces[index].live) {
      consume(p);
      return;
    }
    tovrin_resend_piece_t &r = m.pieces[index];
    // The round trip of this packet's last send.
    double rtt = tovrin_own_now(c) - r.last_send;
    uint64_t ms = rtt < 1 ? 1 : static_cast<uint64_t>(rtt);
    if (r.send_count == 1) {
      if (ms < c->stats.min_rtt_ms) c->stats.min_rtt_ms = ms;
      // A resend from the peer takes at least a round trip of the path as it
      // is now (queues included): the gap wait is never shorter than two.
      learn_gap(peer, rtt);
    }
    uint64_t size = r.length;
    if (m.user) peer->user_in_transit--;
    r.live = false;
    if (--m.live == 0) tovrin_resend_erase(peer, peer->resends.find(counter));
    // The packet passed: the path carries at least its size (payload + headers).
    int proven = static_cast<int>(size) + tovrin_pmtud_overhead(c);
    tovrin_pmtud_t &s = peer->pmtud;
    if (proven > s.low) s.low = static_cast<uint16_t>(proven > 65535 ? 65535 : proven);
    // Reported only when it would move the usable size: most
    // acknowledgements prove no more than is known.
    int report = proven > s.current ? proven : s.current;
    if (tovrin_pmtud_clamp(&s, report) != s.current) tovrin_pmtud_report(c, &s, report);
  }
  consume(p);
}

void handle_channel_opened(tovrin_packet_t *p, tovrin_connection_t *c) {
  const uint8_t *b = p->data;
  size_t len = p->length;
  auto bad = [&] {
    TLOG(DEBUG, "malformed data channel opened packet; dropped");
    consume(p);
  };
  if (len < 5) return bad();
  uint16_t id = tovrin_rd16(b + 1);
  uint8_t name_length = b[3];
  if (name_length == 0 || name_length > 127 || len < 5u + name_length) return bad();
  char name[128] = {0};
  std::memcpy(name, b + 4, name_length);
  size_t at = 4u + name_length;
  uint8_t option_count = b[at++];
  tovrin_channel_option_t options[255];
  char keys[255][32];
  for (unsigned i = 0; i < option_count; i++) {
    if (at >= len) return bad();
    uint8_t key_length = b[at++];
    if (key_length > 31 || at + key_length + 1 > len) return bad();
    std::memset(keys[i], 0, sizeof(keys[i]));
    std::memcpy(keys[i], b + at, key_length);
    at += key_length;
    options[i].key = keys[i];
    options[i].value = b[at++];
  }
  if (id >= TOVRIN_CHANNEL_INTERNAL_UNRELIABLE) return bad();
  bool changed = false;
  if (tovrin_channel_t *ch = find_channel(c, id)) {
    if (tovrinChannelState(ch) == TOVRIN_CHANNEL_OPENING) {
      tovrin_channel_set_state(ch, TOVRIN_CHANNEL_OPEN);
      changed = true;
    }
  } else {
    tovrin_channel_t *created = tovrin_create_channel_internal(c, name, options, option_count);
    created->id = id;
    hashmapAdd(&c->channels, &id, &created);
    c->stats.channels_opened_by_peer++;
    if (c->next_channel_id <= id) c->next_channel_id = static_cast<uint16_t>(id + 1);
    tovrin_event_t event;
    std::memset(&event, 0, sizeof(event));
    event.type = TOVRIN_EVENT_DATA_CHANNEL;
    std::memcpy(event.payload, &created, sizeof(created));
    tovrin_dispatch_connection_event(c, &event);
    changed = true;
  }
  if (changed) {
    std::vector<uint8_t> echo(b, b + at);
    tovrin_map_each_value<tovrin_peer_t *>(&c->peers, [&](tovrin_peer_t *peer) {
      tovrin_send_control(c, &peer->remote, echo.data(), static_cast<uint16_t>(echo.size()));
    });
  }
  consume(p);
}

void handle_channel_closed(tovrin_packet_t *p, tovrin_connection_t *c) {
  if (p->length < 3) {
    consume(p);
    return;
  }
  uint16_t id = tovrin_rd16(p->data + 1);
  tovrin_channel_t *ch = id < TOVRIN_CHANNEL_INTERNAL_UNRELIABLE ? find_channel(c, id) : nullptr;
  if (!ch) {
    TLOG(DEBUG, "connection received data channel close request, but data channel not found");
  } else if (tovrinChannelState(ch) != TOVRIN_CHANNEL_CLOSED) {
    tovrin_channel_set_state(ch, TOVRIN_CHANNEL_CLOSED);
    uint8_t echo[3];
    std::memcpy(echo, p->data, 3);
    tovrin_map_each_value<tovrin_peer_t *>(&c->peers, [&](tovrin_peer_t *peer) {
      tovrin_send_control(c, &peer->remote, echo, sizeof(echo));
    });
  }
  consume(p);
}

void handle_connection_opened(tovrin_packet_t *p, tovrin_connection_t *c) {
  const uint8_t *b = p->data;
  auto *crypto = static_cast<tovrin_crypto_t *>(c->crypto);
  if (c->state == TOVRIN_CONNECTION_CONNECTED || p->length < 4) {
    consume(p);
    return;
  }
  // Once a peer is known, a second one cannot take the connection over.
  if (c->socket.remote.family != TOVRIN_AF_NONE && !same_address(c->socket.remote, p->remote)) {
    consume(p);
    return;
  }
  uint8_t mode = b[1];
  uint16_t key_length = tovrin_rd16(b + 2);
  if (key_length == 0 || key_length > TOVRIN_CRYPTO_MAX_KEY || p->length < 4u + key_length) {
    TLOG(DEBUG, "connection opened packet with a bad key length; dropped");
    consume(p);
    return;
  }
  if (mode > tovrin_crypto_mode(crypto)) {
    if (mode >= TOVRIN_CRYPTO_MODE_COUNT) {
      TLOG(DEBUG, "connection opened packet with an unknown cipher mode; dropped");
      consume(p);
      return;
    }
    tovrin_crypto_set_mode(crypto, mode);
  }
  uint8_t key[TOVRIN_CRYPTO_MAX_KEY];
  std::memcpy(key, b + 4, key_length);
  tovrin_address_t from = p->remote;
  consume(p);
  if (tovrin_send_connection_opened(c, &from) != 0) return;
  c->socket.remote = from;
  c->agent.selected_remote = from;
  if (tovrin_crypto_set_remote_key(crypto, key, key_length) == 0) {
    TLOG(ERROR, "failed to agree on a key with the peer");
    tovrin_set_connection_state(c, TOVRIN_CONNECTION_FAILED);
    return;
  }
  if (c->state == TOVRIN_CONNECTION_CONNECTING) {
    tovrin_set_connection_state(c, TOVRIN_CONNECTION_CONNECTED);
    tovrin_map_each_value<tovrin_channel_t *>(&c->channels, [&](tovrin_channel_t *ch) {
      if (ch->id < TOVRIN_CHANNEL_INTERNAL_UNRELIABLE) tovrin_announce_channel(ch, &from);
    });
  } else {
    tovrin_set_connection_state(c, TOVRIN_CONNECTION_CONNECTING);
  }
}

void handle_keep_alive(tovrin_packet_t *p, tovrin_connection_t *) { consume(p); }

void handle_connection_closed(tovrin_packet_t *p, tovrin_connection_t *c) {
  if (c->state == TOVRIN_CONNECTION_CONNECTING || c->state == TOVRIN_CONNECTION_CONNECTED)
    tovrin_set_connection_state(c, TOVRIN_CONNECTION_DISCONNECTED);
  consume(p);
}

void handle_unknown(tovrin_packet_t *p, tovrin_connection_t *) {
  TLOG(ERROR, "tovrin attempted to handle unknown packet type");
  consume(p);
}

}  // namespace

const char *tovrin_packet_name(uint8_t kind) { return kind < 13 ? kNames[kind] : "unknown"; }

// Size of the packet at the head of a stream: 0 while it cannot be told yet,
// -1 for a kind that cannot start a packet.
long tovrin_packet_head_size(const uint8_t *b, size_t n) {
  switch (b[0]) {
    case TOVRIN_PACKET_STANDARD:
    case TOVRIN_PACKET_RELIABLE:
      return n < TOVRIN_DATA_HEADER ? 0 : static_cast<long>(TOVRIN_DATA_HEADER + tovrin_rd16(b + 17));
    case TOVRIN_PACKET_MTU_PROBE:
      return n < TOVRIN_PROBE_HEADER ? 0 : static_cast<long>(TOVRIN_PROBE_HEADER + tovrin_rd16(b + 9));
    case TOVRIN_PACKET_MTU_RESPONSE:
    case TOVRIN_PACKET_PING_REQUEST:
    case TOVRIN_PACKET_PING_RESPONSE:
      return 9;
    case TOVRIN_PACKET_ACK:
      return TOVRIN_ACK_SIZE;
    case TOVRIN_PACKET_CHANNEL_CLOSED:
      return 3;
    case TOVRIN_PACKET_KEEP_ALIVE:
    case TOVRIN_PACKET_CONNECTION_CLOSED:
      return 1;
    default:
      return -1;
  }
}


namespace {
// By kind; the dispatcher reads this table rather than hashing the kind into
// the process-wide map for every packet.
constexpr handler_fn kHandlers[] = {handle_standard,      handle_mtu_probe,       handle_mtu_response,
                                    handle_ping_request,  handle_ping_response,   handle_reliable,
                                    handle_ack,           handle_channel_opened,  handle_channel_closed,
                                    handle_connection_opened, handle_keep_alive, handle_connection_closed,
                                    handle_unknown};
constexpr uint8_t kKinds = sizeof(kHandlers) / sizeof(kHandlers[0]);
}  // namespace

void tovrin_register_packet_handlers(tovrin_hashmap_t *map) {
  for (uint8_t kind = 0; kind < kKinds; kind++) hashmapAdd(map, &kind, &kHandlers[kind]);
}

void tovrin_advance_delivery(tovrin_connection_t *c, tovrin_peer_t *peer, double now) {
  for (;;) {
    bool moved = false;
    // The highest held counter that arrived a full wait ago: every counter
    // below it is that late.
    uint64_t skip_to = 0;
    tovrin_map_each_value<tovrin_channel_t *>(&c->channels, [&](tovrin_channel_t *ch) {
      if (!ch->own) return;
      auto &held = tovrin_own_channel(ch)->held;
      while (!held.empty() && held.begin()->first <= peer->expected) {
        auto node = held.extract(held.begin());
        uint64_t n = node.key();
        raise_message_copy(ch, node.mapped().data.data(), node.mapped().data.size());
        account(peer, n);
        moved = true;
      }
      for (auto &[n, m] : held)
        if (now - std::max(m.arrived, peer->input_lost_at) >= peer->gap_wait &&
            peer->steps - std::max(m.step, peer->input_lost_step) >= TOVRIN_GAP_WAIT_STEPS && n > skip_to)
          skip_to = n;
    });
    if (moved) continue;
    // Giving up is for the end of a host step that read all that came.
    if (!c->settling) return;
    // A missing counter is skipped only after a full wait (for it, or by a
    // later message held behind it), never at once: it may be a reliable
    // message whose every fragment is still being resent, and skipping it
    // would let a later message of its channel overtake it.
    if (!peer->done.empty() && now - std::max(peer->gap_since, peer->input_lost_at) >= peer->gap_wait &&
        peer->steps - std::max(peer->gap_since_step, peer->input_lost_step) >= TOVRIN_GAP_WAIT_STEPS &&
        *peer->done.begin() > skip_to)
      skip_to = *peer->done.begin();
    if (skip_to <= peer->expected) return;
    // A reliable message under a missing counter is on its way: it ends the skip.
    tovrin_map_each_value<tovrin_channel_t *>(&c->channels, [&](tovrin_channel_t *ch) {
      if (!ch->own) return;
      for (auto &[n, m] : tovrin_own_channel(ch)->pending)
        if (m.reliable && n >= peer->expected && n < skip_to) skip_to = n;
    });
    if (skip_to <= peer->expected) return;
    TLOG(DEBUG, "ordered delivery skips missing messages #%llu to #%llu",
         static_cast<unsigned long long>(peer->expected), static_cast<unsigned long long>(skip_to - 1));
    jump(peer, skip_to);
  }
}

void tovrin_expire_received(tovrin_connection_t *c, double now) {
  tovrin_map_each_value<tovrin_peer_t *>(&c->peers, [&](tovrin_peer_t *peer) {
    Received &rx = peer->received;
    while (!rx.order.empty() && now - rx.order.front().time >= TOVRIN_RECEIVED_EXPIRY_MS) {
      Received::Queued q = rx.order.front();
      unqueue_top(rx);
      auto it = rx.records.find(q.key);
      if (it == rx.records.end() || it->second.sequence != q.sequence) continue;
      // A refreshed id stays until its own time passes.
      double next = expire_record(rx, it->second, now);
      if (next < 0) rx.records.erase(it);
      else queue_record(rx, next, q.key, q.sequence);
    }
  });
  // Messages that never complete go after the same time.
  tovrin_map_each_value<tovrin_channel_t *>(&c->channels, [&](tovrin_channel_t *ch) {
    if (!ch->own) return;
    tovrin_own_channel_t *own = tovrin_own_channel(ch);
    auto &pending = own->pending;
    if (pending.empty() || now - own->pending_oldest < TOVRIN_RECEIVED_EXPIRY_MS) return;
    double oldest = now;
    for (auto it = pending.begin(); it != pending.end();) {
      if (now - it->second.first_seen >= TOVRIN_RECEIVED_EXPIRY_MS) {
        it = pending.erase(it);
        continue;
      }
      oldest = std::min(oldest, it->second.first_seen);
      ++it;
    }
    own->pending_oldest = oldest;
  });
}

namespace {

// The dispatcher's body, with the state and channel-map locks held: the
// splitter takes both once for all the packets of a read rather than a lock
// round for each one.
void dispatch_locked(tovrin_connection_t *c, tovrin_packet_t *packet) {
  tovrin_global_t &g = tovrin_global();
  // After the handshake only the peer's address speaks on this connection.
  if (c->socket.remote.family != TOVRIN_AF_NONE && !same_address(c->socket.remote, packet->remote)) {
    TLOG(TRACE, "dropped a packet from an address that is not the peer's");
    return;
  }
  tovrin_peer_t *peer = tovrin_get_or_create_peer(c, &packet->remote);
  if (!peer) return;
  peer->last_receive = tovrin_own_now(c);
  while (packet->length != 0) {
    int drop = g.drop_percent.load(std::memory_order_relaxed);
    if (drop > 0 && static_cast<int>(tovrinRand32() % 100) < drop) {
      consume(packet);
      break;
    }
    uint8_t kind = packet->data[0];
    if (TOVRIN_LOG_DEBUG >= tovrin_log_level())
      TLOG(DEBUG, "Tovrin read \"%s\" packet (remote: %hu, local: %hu)", tovrin_packet_name(kind),
           packet->remote.port, c->socket.local.port);
    handler_fn handler = g.packet_handlers_made && kind < kKinds ? kHandlers[kind] : nullptr;
    if (!handler) {
      TLOG(ERROR, "tovrin attempted to handle unknown packet type");
      consume(packet);
      break;
    }
    uint64_t before = packet->length;
    handler(packet, c);
    // An inner packet is shorter than its wrapper: the loop always ends.
    if (packet->length >= before) consume(packet);
  }
}

}  // namespace

void tovrin_dispatch_packet(tovrin_connection_t *c, tovrin_packet_t *packet) {
  std::lock_guard state(c->state_lock);
  std::lock_guard maps(c->channel_lock);
  dispatch_locked(c, packet);
}

int tovrin_split_stream(tovrin_connection_t *c, tovrin_packet_t *buffer, bool *broken) {
  *broken = false;
  std::lock_guard state(c->state_lock);
  std::lock_guard maps(c->channel_lock);
  tovrin_own_clock clock(c);
  int handled = 0;
  size_t at = 0;
  tovrin_packet_t one{};
  while (at < buffer->length) {
    const uint8_t *head = buffer->data + at;
    size_t available = buffer->length - at;
    long size = tovrin_packet_head_size(head, available);
    if (size < 0 || static_cast<size_t>(size) > TOVRIN_RECEIVE_BUFFER) {
      TLOG(ERROR, "Attempted to get size of unknown packet");
      *broken = true;
      buffer->length = 0;
      return handled;
    }
    if (size == 0 || available < static_cast<size_t>(size)) break;
    c->stats.packets_received++;
    c->stats.bytes_received += static_cast<uint64_t>(size);
    // The handlers rewrite the packet in place, within its own bytes (an
    // unwrapped inner packet moves to its front), so the record covers them
    // where they are: the bytes after it are not touched.
    one.data = buffer->data + at;
    one.length = static_cast<uint64_t>(size);
    one.capacity = static_cast<uint64_t>(size);
    one.remote = buffer->remote;
    dispatch_locked(c, &one);
    handled++;
    at += static_cast<size_t>(size);
  }
  if (at) {
    std::memmove(buffer->data, buffer->data + at, buffer->length - at);
    buffer->length -= at;
  }
  return handled;
}
