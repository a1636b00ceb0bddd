// The library's own datagram protocol (transports UDP, TCP and SCTP): peers,
// packets, the send path, path-MTU discovery and direct connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory_resource>
#include <set>
#include <unordered_map>
#include <vector>

#include "address.h"
#include "tovrin.h"

struct tovrin_packet_t;
struct tovrin_channel_t;

enum tovrin_packet_type : uint8_t {
  TOVRIN_PACKET_STANDARD = 0,
  TOVRIN_PACKET_MTU_PROBE = 1,
  TOVRIN_PACKET_MTU_RESPONSE = 2,
  TOVRIN_PACKET_PING_REQUEST = 3,
  TOVRIN_PACKET_PING_RESPONSE = 4,
  TOVRIN_PACKET_RELIABLE = 5,
  TOVRIN_PACKET_ACK = 6,
  TOVRIN_PACKET_CHANNEL_OPENED = 7,
  TOVRIN_PACKET_CHANNEL_CLOSED = 8,
  TOVRIN_PACKET_CONNECTION_OPENED = 9,
  TOVRIN_PACKET_KEEP_ALIVE = 10,
  TOVRIN_PACKET_CONNECTION_CLOSED = 11,
  TOVRIN_PACKET_CLOSE_CONNECTION = 12,
};

constexpr size_t TOVRIN_DATA_HEADER = 19;
constexpr size_t TOVRIN_ACK_SIZE = 11;
constexpr size_t TOVRIN_PROBE_HEADER = 11;
constexpr size_t TOVRIN_RECEIVE_BUFFER = 65535;
// Fragments and reassembly.
constexpr unsigned TOVRIN_RS_DATA = 195;
constexpr unsigned TOVRIN_RS_PIECES = 17;
constexpr unsigned TOVRIN_RS_PIECE = 15;
constexpr unsigned TOVRIN_RS_PARITY = 60;
constexpr unsigned TOVRIN_MAX_FRAGMENTS = 255;
constexpr unsigned TOVRIN_MAX_TOTAL = 32767;
// Timers (ms).
constexpr double TOVRIN_RECEIVED_EXPIRY_MS = 60000;
constexpr double TOVRIN_KEEPALIVE_MS = 3000;
constexpr double TOVRIN_SILENCE_MS = 15000;
// How long ordered delivery waits for a missing counter before it moves on:
// the counter may belong to a lost unreliable message that never comes. The
// wait starts here and follows how long resent reliable messages have taken
// to fill gaps on this link (twice the recent longest), up to the maximum.
constexpr double TOVRIN_GAP_WAIT_MS = 1000;
constexpr double TOVRIN_GAP_WAIT_MAX_MS = 10000;
constexpr uint64_t TOVRIN_GAP_WAIT_STEPS = 4;
// Resends of one packet back off from the channel's interval up to this (a
// path that loses everything is not flooded).
constexpr uint32_t TOVRIN_RESEND_MAX_INTERVAL_MS = 500;
// At most this many bytes of acknowledgements are repeated in a step.
constexpr size_t TOVRIN_ACK_REPEAT_BYTES = 64 * 1024;
// Bounds of what one peer may make us keep.
constexpr size_t TOVRIN_MAX_RECEIVED_IDS = 1 << 16;
constexpr size_t TOVRIN_MAX_PENDING_MESSAGES = 1024;
constexpr size_t TOVRIN_MAX_HELD_BACK = 4096;

struct tovrin_pmtud_t {
  uint16_t low = 500;
  uint16_t high = 1000;
  uint16_t current = 800;
  uint16_t next = 1000;
  uint32_t state = 0;  // 0 idle, 1 outbound, 2 success, 3 failure, 4 timeout, 5 inconclusive
  uint64_t probe_number = 0;
  uint16_t probe_size = 0;
  double state_time = 0;
  uint32_t resends = 0;
  uint8_t disabled = 1;
};

// The resend state of one reliable packet of a message.
struct tovrin_resend_piece_t {
  double last_send = 0;
  uint32_t send_count = 1;
  uint32_t interval = 50;
  uint32_t offset = 0;  // of the packet in its message's buffer
  uint16_t length = 0;
  bool live = false;  // sent and not acknowledged yet
};

// The reliable packets of one message (all share its counter): built back to
// back in one buffer, one allocation for the message, and a piece record for
// each, so that an acknowledgement is a lookup of the message and an index.
struct tovrin_resend_t {
  tovrin_resend_t() = default;
  tovrin_resend_t(const tovrin_resend_t &) = delete;
  tovrin_resend_t &operator=(const tovrin_resend_t &) = delete;
  ~tovrin_resend_t();
  // Room for `pieces` packets of `bytes` bytes in all; false when out of range.
  bool reserve(unsigned pieces, size_t bytes);
  uint8_t *bytes = nullptr;  // the packets; pieces and order follow them
  tovrin_resend_piece_t *pieces = nullptr;  // by fragment index
  uint8_t *order = nullptr;  // fragment indices in sending order (resends follow it)
  uint16_t count = 0;        // pieces (1 for an unfragmented packet)
  uint16_t live = 0;
  uint8_t wire_count = 0;    // the fragment count of the packets' ids
  uint8_t user = 0;
  uint32_t limit = 4294967295u;
  double next_due = 0;  // no live piece is due before this
  tovrin_address_t remote{};
};

// The reliable packet ids received from a peer, each with the time it was
// stored or last seen again (duplicate suppression; packets.cpp). One record
// per message (the id without its fragment index) with a bitmap of the
// indexes, not a map node per id: a coded message is up to 255 ids, all
// stored at once when it completes.
struct tovrin_received_ids_t {
  // Ids of a record seen again at a later time than the record's own.
  struct Later {
    double time = 0;
    uint64_t bits[4] = {};
  };
  struct Record {
    uint64_t seen[4] = {};
    double time = 0;             // of the ids in seen and in no Later
    std::vector<Later> later;    // each id in at most one; rare (a duplicate)
    uint64_t sequence = 0;       // tells a record from a later one under the same key
    uint16_t ids = 0;
  };
  // One entry per record, a heap by the earliest time it may expire (a
  // refresh only moves a time later, so the record is looked at then and
  // queued again): expiry and the bound take the oldest first.
  struct Queued {
    double time;
    uint64_t key;
    uint64_t sequence;
  };
  explicit tovrin_received_ids_t(std::pmr::memory_resource *pool) : records(pool), order(pool) {}
  std::pmr::unordered_map<uint64_t, Record> records;
  std::pmr::vector<Queued> order;
  size_t ids = 0;  // over all records
  uint64_t next_sequence = 0;
};

struct tovrin_peer_t {
  tovrin_address_t remote{};
  // The id maps' nodes: every piece of a coded message adds and removes an
  // entry in both, which the pool serves without a heap call each.
  std::pmr::unsynchronized_pool_resource pool;
  // Reliable packet ids received and stored, with the time (duplicate suppression).
  tovrin_received_ids_t received{&pool};
  // Reliable messages in transit, by counter: looked up on every
  // acknowledgement (the message, then the piece by index).
  std::pmr::unordered_map<uint64_t, tovrin_resend_t> resends{&pool};
  // The message the last acknowledgement found: the pieces of a message are
  // acknowledged together, so most lookups end here. Cleared when it goes.
  uint64_t acked_counter = 0;
  tovrin_resend_t *acked = nullptr;
  uint64_t reliable_sends = 0;
  uint32_t user_in_transit = 0;  // resend records of user messages
  double next_resend = 0;        // no resend record is due before this
  uint64_t counter = 0;   // of the next message to this peer
  uint64_t expected = 0;  // lowest counter not yet accounted for
  // Counters above expected already accounted for (delivered, control, dropped).
  std::set<uint64_t> done;
  double gap_since = 0;  // when expected last stopped short of done (a counter missing)
  uint64_t gap_since_step = 0;
  double gap_wait = TOVRIN_GAP_WAIT_MS;  // the current bounded wait for a missing counter
  // One past the highest counter seen, and since when a counter above the
  // expected one has been seen (how long a gap took to fill is measured from it).
  uint64_t seen_end = 0;
  double behind_since = 0;
  // Host steps run for this peer: a gap is also waited for in steps, since
  // the sender resends only when it is polled.
  uint64_t steps = 0;
  // When our own receive buffer last dropped datagrams (and the step): no
  // gap is given up until a full wait has passed since, as a resend may have
  // been among them.
  double input_lost_at = 0;
  uint64_t input_lost_step = 0;
  double last_receive = 0;
  double last_keepalive = 0;
  int64_t last_rtt = 0;
  uint64_t ping_number = 0;
  double ping_sent = 0;
  tovrin_pmtud_t pmtud;
};

// A message being put together from its fragments.
struct tovrin_pending_t {
  uint8_t count = 0;
  uint8_t user = 0;
  uint32_t crc = 0;
  uint16_t total = 0;
  uint16_t piece = 0;  // bytes per fragment (of the first one stored)
  double first_seen = 0;
  bool reliable = false;  // its fragments came as reliable packets (acknowledged on completion)
  uint8_t fec = 0;        // the channel's coding when the message began
  uint16_t stored = 0;    // fragments stored
  std::map<uint8_t, std::vector<uint8_t>> fragments;
  // Reed-Solomon pieces (all TOVRIN_RS_PIECE bytes) in one buffer, piece i at
  // i * TOVRIN_RS_PIECE, in place of the map: a message is many small pieces.
  std::vector<uint8_t> pieces;
  uint64_t came[4] = {0};  // which pieces the buffer holds
  // Reed-Solomon: pieces stored per block, so a block's state is known
  // without walking the fragments on every arrival.
  uint8_t have[TOVRIN_MAX_FRAGMENTS / TOVRIN_RS_PIECES] = {0};
};

// Own-protocol state of a channel: messages in reassembly (by counter) and
// whole messages held back for ordered delivery (by counter).
struct tovrin_own_channel_t {
  std::map<uint64_t, tovrin_pending_t> pending;
  // No pending message began before this (a lower bound: the expiry walk,
  // which runs every step, is skipped until one can be due).
  double pending_oldest = 0;
  struct Held {
    std::vector<uint8_t> data;
    double arrived = 0;
    uint64_t step = 0;
  };
  std::map<uint64_t, Held> held;
};

// ---- peers (direct.cpp)
tovrin_peer_t *tovrin_find_peer(tovrin_connection_t *c, const tovrin_address_t *address);
tovrin_peer_t *tovrin_get_or_create_peer(tovrin_connection_t *c, const tovrin_address_t *address);
void tovrin_free_peers(tovrin_connection_t *c);
void tovrin_own_channel_free(tovrin_channel_t *channel);
tovrin_own_channel_t *tovrin_own_channel(tovrin_channel_t *channel);

// ---- receive side (packets.cpp)
void tovrin_register_packet_handlers(tovrin_hashmap_t *map);
void tovrin_dispatch_packet(tovrin_connection_t *c, tovrin_packet_t *packet);
// Splits the buffered bytes into packets; the number handled. Closes a TCP
// stream that cannot be split (unknown kind or oversized packet): *broken.
int tovrin_split_stream(tovrin_connection_t *c, tovrin_packet_t *buffer, bool *broken);
const char *tovrin_packet_name(uint8_t kind);
// Size of the packet at the head of a stream or datagram: 0 while it cannot
// be told yet, -1 for a kind that cannot start a packet.
long tovrin_packet_head_size(const uint8_t *b, size_t n);
// Counters accounted for and ordered delivery moved on (also from the timer step).
void tovrin_advance_delivery(tovrin_connection_t *c, tovrin_peer_t *peer, double now);
void tovrin_expire_received(tovrin_connection_t *c, double now);

// ---- send side (sending.cpp)
// Removes a peer's resend record (the acknowledgement's shortcut to it too).
void tovrin_resend_erase(tovrin_peer_t *peer, std::pmr::unordered_map<uint64_t, tovrin_resend_t>::iterator it);
int tovrin_send_own(tovrin_channel_t *channel, const uint8_t *data, uint64_t length);
int tovrin_send_unreliable(tovrin_channel_t *channel, const tovrin_address_t *to, const uint8_t *data, uint16_t length,
                           uint16_t total, uint8_t user, uint32_t crc, uint16_t fragment);
int tovrin_send_reliable(tovrin_channel_t *channel, const tovrin_address_t *to, const uint8_t *data, uint16_t length,
                         uint16_t total, uint8_t user, uint32_t crc, uint16_t fragment);
// A control message on the internal reliable channel; 0 sent.
int tovrin_send_control(tovrin_connection_t *c, const tovrin_address_t *to, const uint8_t *data, uint16_t length);
int tovrin_resend_reliables(tovrin_connection_t *c);
int tovrin_announce_channel(tovrin_channel_t *channel, const tovrin_address_t *to);
// Sends the data-channel-closed message to every peer; false when there is none.
bool tovrin_send_channel_closed(tovrin_channel_t *channel);
int tovrin_send_connection_opened(tovrin_connection_t *c, const tovrin_address_t *to);

// ---- path MTU (pmtud.cpp)
int tovrin_pmtud_overhead(tovrin_connection_t *c);
// Payload bytes of a data packet for an MTU, header included in the MTU.
int tovrin_pmtud_payload(tovrin_connection_t *c, int mtu);
void tovrin_pmtud_report(tovrin_connection_t *c, tovrin_pmtud_t *state, int size);
// The size a report of `size` would set: clamped to the search's range.
inline int tovrin_pmtud_clamp(const tovrin_pmtud_t *state, int size) {
  if (size < state->low) size = state->low;
  if (size >= state->high) size = state->high;
  return size;
}
int tovrin_pmtud_probe(tovrin_connection_t *c, tovrin_pmtud_t *state, int size);
void tovrin_pmtud_update(tovrin_connection_t *c, tovrin_pmtud_t *state, int resent);
uint16_t tovrin_get_fragment_size(tovrin_connection_t *c);

// ---- connection steps (direct.cpp)
void tovrin_update_connection(tovrin_connection_t *c);
void tovrin_own_host_step(tovrin_connection_t *c);
int tovrin_direct_connect_internal(tovrin_connection_t *c, const tovrin_address_t *address);
uint32_t tovrin_reliables_in_transit_locked(tovrin_connection_t *c);

// Sends bytes as they are to an address (a TCP stream keeps what the socket
// does not take and sends it first next time); 0 sent or queued.
int tovrin_own_send_raw(tovrin_connection_t *c, const uint8_t *data, size_t length, const tovrin_address_t *to);
// `count` packets of `size` bytes each, back to back, as that many calls of
// tovrin_own_send_raw would send them (errors are not reported).
void tovrin_own_send_packets(tovrin_connection_t *c, const uint8_t *data, size_t count, size_t size,
                             const tovrin_address_t *to);
// Sends what a TCP stream still holds back.
void tovrin_own_flush(tovrin_connection_t *c);
// While a batch is open, packets of a direct UDP connection go out together,
// several to a datagram up to the usable size; the outermost end sends the
// rest. Flush sends what is gathered now.
void tovrin_own_batch_begin(tovrin_connection_t *c);
void tovrin_own_batch_end(tovrin_connection_t *c);
void tovrin_own_batch_flush(tovrin_connection_t *c);
struct tovrin_own_batch {
  tovrin_connection_t *c;
  explicit tovrin_own_batch(tovrin_connection_t *connection) : c(connection) { tovrin_own_batch_begin(c); }
  ~tovrin_own_batch() { tovrin_own_batch_end(c); }
  tovrin_own_batch(const tovrin_own_batch &) = delete;
  tovrin_own_batch &operator=(const tovrin_own_batch &) = delete;
};
// The packets of one datagram, or of one message sent, share one reading of
// the clock (read once per scope, the outermost scope's reading wins);
// outside a scope tovrin_own_now reads the clock. State lock held.
double tovrin_own_now(tovrin_connection_t *c);
struct tovrin_own_clock {
  tovrin_connection_t *c;
  explicit tovrin_own_clock(tovrin_connection_t *connection);
  ~tovrin_own_clock();
  tovrin_own_clock(const tovrin_own_clock &) = delete;
  tovrin_own_clock &operator=(const tovrin_own_clock &) = delete;
};
// Tests: a filter that sees every datagram or stream write of the own
// protocol before it goes out and may lose it (false); NULL for none.
using tovrin_send_filter_fn = bool (*)(tovrin_connection_t *c, const uint8_t *data, size_t length);
void tovrin_own_set_send_filter(tovrin_send_filter_fn filter);
