// SCTP data channels of a WebRTC connection: one usrsctp association over
// AF_CONN per connection, carried by the connection's DTLS session, with DCEP
// (RFC 8832) to open channels and the WebRTC payload ids (RFC 8831).
//
// Packets: usrsctp hands every outgoing SCTP packet to the record's output
// function (DTLS encrypts and sends it); DTLS hands every decrypted packet to
// sctp_input. Neither is called with an SCTP lock held that the other side
// could need.
//
// Locks, outermost first: the connection's state lock, its channel-map lock,
// a channel's locks, the send lock, and innermost the process-wide lock our
// threads hold to enter usrsctp one at a time. Events are raised with no
// send lock held. usrsctp's callbacks are queued, never handled inside it:
// those made during a packet's input on that thread once usrsctp is done,
// the rest (usrsctp's own threads, sends) on one thread of ours. Each finds
// its record through a process-wide registry by a number, never by a
// pointer usrsctp keeps, and sctp_stop waits for running handlers before the
// record may go away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "tovrin.h"

struct socket;

constexpr uint32_t TOVRIN_PPID_CONTROL = 50;
constexpr uint32_t TOVRIN_PPID_STRING = 51;
constexpr uint32_t TOVRIN_PPID_STRING_PARTIAL = 52;
constexpr uint32_t TOVRIN_PPID_BINARY = 53;
constexpr uint32_t TOVRIN_PPID_BINARY_PARTIAL = 54;
constexpr uint32_t TOVRIN_PPID_STRING_EMPTY = 56;
constexpr uint32_t TOVRIN_PPID_BINARY_EMPTY = 57;

// What we announce in a=max-message-size and reassemble up to; also the
// usrsctp buffer sizes, so no message we accept exceeds what usrsctp holds.
constexpr uint64_t TOVRIN_SCTP_MAX_MESSAGE = 1048576;
// RFC 8841: a description without a=max-message-size allows 64 KiB.
constexpr uint64_t TOVRIN_SCTP_DEFAULT_REMOTE_MAX = 65536;
// Bytes held in our own buffer behind usrsctp's before sends are refused.
constexpr uint64_t TOVRIN_SCTP_BUFFER_CAP = 16 * 1048576;

// Hands one SCTP packet to the carrier (DTLS); 0 when it took it. Called
// inside usrsctp with its locks (and maybe our entry lock) held: it must not
// call back into usrsctp.
using tovrin_sctp_output_fn = int (*)(void *context, const uint8_t *data, size_t length);

struct tovrin_sctp_buffered_t;

struct tovrin_sctp_t {
  tovrin_connection_t *connection = nullptr;
  uintptr_t id = 0;  // our AF_CONN address and registry key
  struct socket *socket = nullptr;
  uint16_t port = 5000;  // the remote description's sctp-port
  // Largest message the remote accepts (its a=max-message-size), at most ours.
  uint64_t remote_max_message = TOVRIN_SCTP_DEFAULT_REMOTE_MAX;
  // DTLS client: our stream ids are even, else odd (RFC 8832).
  uint8_t dtls_client = 0;
  std::atomic<uint32_t> state{TOVRIN_CONNECTION_NEW};

  tovrin_sctp_output_fn output = nullptr;
  void *output_context = nullptr;
  // Packets each way, and those the carrier refused: the status line's
  // evidence when an association stalls.
  std::atomic<uint64_t> packets_out{0};
  std::atomic<uint64_t> packets_refused{0};
  std::atomic<uint64_t> packets_in{0};

  // Outgoing buffer: messages usrsctp did not take yet, oldest first.
  std::recursive_mutex send_lock;
  tovrin_sctp_buffered_t *head = nullptr;
  tovrin_sctp_buffered_t *tail = nullptr;
  uint64_t buffered_bytes = 0;
  uint64_t buffer_cap = TOVRIN_SCTP_BUFFER_CAP;
  uint8_t refusing = 0;  // user sends are refused over the cap (reported once); under send_lock

  // Set once the channel ids follow the role and the OPENs went out: channels
  // created later open themselves. Under the channel-map lock.
  uint8_t channels_opened = 0;
  uint16_t next_stream_id = 0;  // under the channel-map lock, after channels_opened

  // A message usrsctp delivers in pieces, gathered up to our announced size.
  // Only the receive path touches it (usrsctp serialises deliveries of one socket).
  uint8_t *partial = nullptr;
  size_t partial_length = 0;
  uint16_t partial_stream = 0;
  uint8_t partial_dropping = 0;

  // first_packet_written and stop, and their waits.
  std::mutex wait_lock;
  std::condition_variable wait_cond;
  uint8_t first_packet_written = 0;
  uint8_t stopped = 0;
  uint8_t started = 0;

  // Held while one of our threads is inside usrsctp for this association.
  std::mutex enter_lock;

  // Callbacks currently inside this record.
  std::atomic<int> busy{0};
};

// Process-wide usrsctp set-up, the seventeen settings and the thread of its
// timers; idempotent. False while there is no timer thread (one could not be
// started): no association can work then.
bool sctp_init_stack();
// The stack as above, and what SCTP straight over IP (the own protocol's SCTP
// transport) needs besides: raw IP sockets and threads reading them, made
// once, with the first such socket. False as sctp_init_stack.
bool sctp_init_ip_transport();
bool sctp_ip_transport_up();
void sctp_term_stack();

tovrin_sctp_t *sctp_new(tovrin_connection_t *connection);
// Stops (if running) and frees the record and its buffer.
void sctp_free(tovrin_sctp_t *sctp);

// Creates, configures, binds and connects the socket. 0 or an errno.
int sctp_start(tovrin_sctp_t *sctp);
// Ends the association and waits until no usrsctp callback runs in the
// record. Call without the connection's locks (callbacks may wait for them).
void sctp_stop(tovrin_sctp_t *sctp);

// Waits until the association is up (true), failed or ended, the record
// stopped, *stop is set (see sctp_wake) or ms passed.
bool sctp_wait_up(tovrin_sctp_t *sctp, unsigned ms, const std::atomic<uint8_t> *stop);
// Wakes the waits above (after setting the flag they test).
void sctp_wake(tovrin_sctp_t *sctp);
// The association's state as a connection state: 1 connecting, 2 up,
// 3 ended, 4 failed.
uint32_t sctp_state(tovrin_sctp_t *sctp);

// A decrypted packet from the carrier. 0 taken (or dropped after a stop);
// 1 not ready: our socket has not sent its first packet yet, and usrsctp
// would answer the peer's packets with an ABORT. The carrier keeps such
// packets and offers them again after our next output.
int sctp_input(tovrin_sctp_t *sctp, const void *data, size_t length);

// User send (payload id 53, or 57 for an empty message). 0 sent or
// buffered, 1 refused (too large for the remote, or over the buffer cap),
// -1 error.
int sctp_send_user(tovrin_sctp_t *sctp, tovrin_channel_t *channel, const void *data, size_t length);
// The buffered bytes (messages usrsctp has not taken yet).
uint64_t sctp_buffered_amount(tovrin_sctp_t *sctp);
// The cap on them for user sends, and its change (taking effect with the
// next send; what is buffered already stays).
uint64_t sctp_buffer_cap(tovrin_sctp_t *sctp);
void sctp_set_buffer_cap(tovrin_sctp_t *sctp, uint64_t bytes);
// For a test's failure report: our buffer and what usrsctp says of the
// association (its state, the peer's window, data unacknowledged and
// pending, the number of streams), one line.
std::string sctp_debug_status(tovrin_sctp_t *sctp);

// Closing a channel: DCEP close, then our outgoing stream reset. Called with
// the channel-map lock and the channel's state lock held; the caller marks
// the channel closed.
void sctp_close_channel(tovrin_sctp_t *sctp, tovrin_channel_t *channel);
// A channel created on the connection: when the association is up it gets a
// stream id of our parity now. Under the channel-map lock; false when no
// stream id of our parity is left.
bool sctp_assign_new_channel_id(tovrin_sctp_t *sctp, tovrin_channel_t *channel);
// Sends the OPEN of a channel created after the association came up.
// Without locks.
void sctp_open_new_channel(tovrin_sctp_t *sctp, tovrin_channel_t *channel);
