// DTLS of a WebRTC connection: a per-connection context with a fresh
// self-signed certificate whose SHA-256 fingerprint the local description
// announces, a peer check that accepts exactly the certificate the remote
// description announced, and the DTLS thread that runs the handshake and
// carries SCTP packets both ways.
//
// ---- The boundary with SCTP ------------------------------------------------
// SCTP -> DTLS: dtls_send(connection, data, length) queues one SCTP packet;
//   the DTLS thread writes it into the session as one record (SSL_write) and
//   the record goes out as one UDP datagram to the selected pair. It copies
//   the packet and takes only the outgoing-queue lock and the wake lock, never
//   a lock the DTLS thread holds while it calls into SCTP: call it from
//   usrsctp's output callback, whatever usrsctp locks are held. 0 queued;
//   -1 refused (no DTLS record, DTLS not connected, packet over 16,384 bytes
//   (one record's most), queue full): the packet is dropped and SCTP retransmits.
//   Callable from tovrinCreateConnection until dtls_cleanup starts; SCTP's
//   own clean-up runs first (close step 5) and must leave no caller behind.
// DTLS -> SCTP: a receiver set with dtls_set_receiver(connection, fn, user).
//   The DTLS thread calls fn(connection, data, length, user) once per
//   decrypted record (one SCTP packet), with no DTLS lock held, so fn may call
//   usrsctp_conninput, whose callbacks may call dtls_send. fn returns 0 when
//   it took the packet and non-zero when SCTP is not ready for it yet (its
//   socket not yet connected): DTLS keeps the packet and the ones after it, in
//   order (up to 256 packets; beyond that new ones are dropped), and offers
//   them again on its next round. Every dtls_send wakes the DTLS thread, so
//   SCTP's first packet out is a natural moment; dtls_wake(connection) wakes
//   it without sending. Without a receiver, records are kept the same way.
//   Set the receiver before the SCTP thread starts (or when SCTP is ready);
//   it may be changed or cleared (nullptr) at any time: dtls_set_receiver
//   waits for a call in progress, so after it returns the old one is called
//   no more. Hence never call dtls_set_receiver from fn itself or from a
//   usrsctp callback (fn may be inside usrsctp_conninput); the SCTP thread or
//   SCTP's clean-up is the place.
// Role: dtls_role(connection) is TOVRIN_DTLS_CLIENT or TOVRIN_DTLS_SERVER once
//   the connection thread has started DTLS, fixed until the DTLS thread ends;
//   SCTP, which the connection thread starts only after the handshake, reads
//   it there (RFC 8832 stream ids: client even, server odd).
// State: dtls_state(connection) as the connection-state values (0 new,
//   1 handshaking, 2 connected, 3 closed, 4 failed).
// ----------------------------------------------------------------------------
//
// Roles. The DTLS direction comes from both setup attributes: we said active
// (client) or passive (server); we said actpass: client when the remote said
// passive, server when it said active (or said nothing, which reads as
// active), and when it said actpass too (both wrote before applying the
// other's) the ICE role breaks the tie, controlling being the client.
//
// Locks. The session is touched only by the DTLS thread (and by start and
// clean-up while no thread runs). The two queue locks and the wake lock are
// plain and held only for a push, a pop or a signal; nothing is called with
// one held. The receiver lock is held around calls of the receiver. Taken inside the agent lock (the agent delivers datagrams) and
// inside usrsctp's locks (dtls_send); the DTLS thread takes the connection's
// state lock alone, to signal the connection thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <vector>
#include <cstddef>
#include <cstdint>

#include "address.h"
#include "threading.h"
#include "tovrin.h"

enum tovrin_dtls_role : int32_t {
  TOVRIN_DTLS_NONE = 0,
  TOVRIN_DTLS_CLIENT = 1,
  TOVRIN_DTLS_SERVER = 2,
};

using tovrin_dtls_receiver_t = int (*)(tovrin_connection_t *connection, const uint8_t *data, size_t length,
                                       void *user);

constexpr size_t TOVRIN_DTLS_BUFFER = 65536;
constexpr size_t TOVRIN_DTLS_MAX_RECORD = 16384;  // plaintext of one record
constexpr int TOVRIN_DTLS_FINGERPRINT = 95;
constexpr unsigned TOVRIN_DTLS_HANDSHAKE_MTU = 1232;
constexpr unsigned TOVRIN_DTLS_MAX_TIMER_MS = 30000;
constexpr int TOVRIN_DTLS_HELD_MAX = 256;
constexpr int TOVRIN_DTLS_OUT_MAX = 8192;

// One packet in a DTLS queue; the bytes follow the header.
struct tovrin_dtls_packet_t {
  tovrin_dtls_packet_t *next;
  size_t length;
  uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

struct tovrin_dtls_queue_t {
  tovrin_dtls_packet_t *first = nullptr;
  tovrin_dtls_packet_t *last = nullptr;
  int count = 0;
  tovrin::Mutex lock{false};
};

struct tovrin_dtls_t {
  tovrin_connection_t *connection = nullptr;
  SSL *session = nullptr;
  BIO *read_bio = nullptr;   // memory BIO; empty means "retry"
  BIO *write_bio = nullptr;  // "DTLS writer": one record, one datagram
  SSL_CTX *context = nullptr;
  char local_fingerprint[TOVRIN_DTLS_FINGERPRINT + 1]{};
  // What the remote description announced when DTLS started.
  char remote_fingerprint[TOVRIN_DTLS_FINGERPRINT + 1]{};
  // The fingerprint of the certificate the peer presented (after the handshake).
  char peer_fingerprint[TOVRIN_DTLS_FINGERPRINT + 1]{};
  tovrin_address_t remote{};  // the first selected pair's remote address
  std::atomic<uint32_t> state{TOVRIN_CONNECTION_NEW};
  std::atomic<int32_t> role{TOVRIN_DTLS_NONE};
  tovrin_dtls_queue_t incoming;  // datagrams from the ICE agent
  tovrin_dtls_queue_t outgoing;  // SCTP packets to write
  tovrin_dtls_packet_t *held = nullptr;  // decrypted, waiting for SCTP (DTLS thread only)
  // Records written while the thread writes a run of SCTP packets, sent with
  // one call when the run ends or the batch is full (DTLS thread only).
  bool batching = false;
  std::vector<uint8_t> batch_bytes;
  std::vector<size_t> batch_ends;
  tovrin_dtls_packet_t *held_last = nullptr;
  int held_count = 0;
  uint8_t initialised = 0;
  uint8_t used = 0;  // a session that ran needs a fresh one before the next start
  // Wakes the DTLS thread: `pending` is set by every push, stop and receiver
  // change, and cleared by the thread before it works; whoever sets it from
  // clear signals `cond` under `lock`, and the thread tests it under `lock`
  // before it waits.
  tovrin::Cond cond;
  tovrin::Mutex lock{false};
  std::atomic<uint8_t> pending{0};
  // Held by the DTLS thread while it hands packets to the receiver.
  tovrin::Mutex receiver_lock{false};
  tovrin_dtls_receiver_t receiver = nullptr;  // under receiver_lock
  void *receiver_user = nullptr;
  tovrin::thrd_t thread = nullptr;
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> stop{0};
  // For tests: the DTLS thread is waiting, and until when (monotonic ms; 0
  // without a timer). Under lock.
  uint8_t waiting = 0;
  double waiting_until = 0;
};

// ---- For SCTP (see the boundary above).
int dtls_send(tovrin_connection_t *connection, const void *data, size_t length);
void dtls_set_receiver(tovrin_connection_t *connection, tovrin_dtls_receiver_t fn, void *user);
void dtls_wake(tovrin_connection_t *connection);
int32_t dtls_role(tovrin_connection_t *connection);
uint32_t dtls_state(tovrin_connection_t *connection);

// ---- For the rest of the library.
// Process-wide: the "DTLS writer" BIO method and the SSL extra-data index.
bool dtls_init_globals();
// Builds the connection's record (context, certificate, session, BIOs). 0 ok;
// on failure nothing is kept and the connection has no DTLS.
int dtls_init(tovrin_connection_t *connection);
// Stops the thread and frees the record (close step 5).
void dtls_cleanup(tovrin_connection_t *connection);
// Our certificate's fingerprint for the local description ("" without DTLS).
const char *dtls_local_fingerprint(tovrin_connection_t *connection);
// Queues a datagram the ICE agent received from the selected path.
void dtls_receive_datagram(tovrin_connection_t *connection, const uint8_t *data, size_t length);
// The DTLS direction from the setup we wrote, the remote's and the ICE role.
int32_t dtls_choose_role(uint32_t local_setup, uint32_t remote_setup, int32_t ice_role);
// Starts the DTLS thread towards `remote` with the remote description's
// fingerprint. Called by the connection thread. 0 started.
int dtls_start(tovrin_connection_t *connection, int32_t role, const char *remote_fingerprint,
               const tovrin_address_t *remote);
// Stops and joins the DTLS thread; its exit code (0 closed, 1 failed), -1
// when none ran.
int dtls_stop(tovrin_connection_t *connection);

// The SHA-256 fingerprint of a certificate: 32 upper-case hex pairs joined by ':'.
void dtls_fingerprint(X509 *certificate, char out[TOVRIN_DTLS_FINGERPRINT + 1]);
