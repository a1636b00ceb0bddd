// The connection record and the functions the other parts of the library
// call on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "agent.h"
#include "socket.h"
#include "threading.h"
#include "tovrin.h"

struct tovrin_sctp_t;
struct tovrin_packet_t;
struct tovrin_peer_t;

struct tovrin_connection_t {
  tovrin_socket_t socket;
  tovrin_hashmap_t peers{};     // tovrin_address_t -> tovrin_peer_t*
  tovrin_peer_t *peer_hint = nullptr;  // the peer found last (own protocol)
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
  tovrin_sctp_t *sctp = nullptr;
  uint8_t direct = 0;
  uint8_t host_driven = 0;
  uint8_t thread_running = 0;
  std::atomic<uint8_t> stop{0};
  uint32_t transport = 0;
  int family = 0;
  void *user = nullptr;
  // Own transports: this connection's receive buffer (a TCP stream's bytes
  // wait in it for the rest of their packet), what a TCP socket has not yet
  // taken, and whether a TCP socket listens.
  tovrin_packet_t *receive = nullptr;
  std::vector<uint8_t> tcp_backlog;
  uint8_t listening = 0;
  // UDP of a direct connection: packets that go out together in one datagram
  // (the receiver splits a datagram into its packets), while a batch is open.
  // The open datagram is batch_out's tail from batch_open on, so that closing
  // it copies nothing.
  size_t batch_open = 0;
  tovrin_address_t batch_to{};
  int batch_depth = 0;
  // Datagrams of a batch that are complete, sent together when the outermost
  // batch ends: runs of one size go to the kernel as one segmented send
  // (UDP GSO) where it has that. gso: -1 untried, 0 unavailable, 1 in use.
  struct batch_datagram {
    uint32_t length;
    tovrin_address_t to;
  };
  std::vector<uint8_t> batch_out;
  std::vector<batch_datagram> batch_queue;
  int8_t gso = -1;
  // Acknowledgements a direct UDP connection sent to its peer this step:
  // each goes out once more in the next step, so that one lost datagram of
  // acknowledgements does not leave every piece it acknowledged to be resent.
  std::vector<uint8_t> acks_to_repeat;
  // Own transports: the clock read once for the packets of one datagram or
  // one message (tovrin_own_clock in own.h).
  double own_now = 0;
  int own_now_depth = 0;
  // Ordered delivery gives up a missing counter only while a host step
  // settles, and not when that step left datagrams unread: a resend may be
  // waiting in the socket.
  bool settling = false;
  bool input_behind = false;
  // This step's reads found that our receive buffer dropped datagrams.
  bool input_lost = false;
};

void tovrin_set_connection_state(tovrin_connection_t *connection, uint32_t state);
// Connecting or connected, and no stop requested.
bool tovrin_connection_active(tovrin_connection_t *connection);
// One step of a connection that the host drives through tovrinPollConnection;
// called under the state lock.
void tovrin_host_driven_step(tovrin_connection_t *connection);
int tovrin_start_connection_thread(tovrin_connection_t *connection);
