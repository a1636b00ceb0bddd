// Operating-system sockets of a connection, the socket thread that fills a
// WebRTC connection's receive queue, and the raw calls of the own transports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "address.h"
#include "threading.h"
#include "tovrin.h"

struct tovrin_packet_t;

struct tovrin_socket_t {
  int fd = -1;
  void *sctp_socket = nullptr;
  tovrin_address_t local{};
  tovrin_address_t remote{};
  uint32_t transport = 0;
  int family = 0;  // the library's code of the socket: 2 or 3
  // Datagrams the kernel dropped for a full receive buffer, as of the last
  // one read (Linux's SO_RXQ_OVFL; stays 0 where it is not reported).
  uint32_t dropped = 0;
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
// Moves up to max of the oldest datagrams out of the queue (the caller frees
// them), their length cut to 65,536 bytes as a pop would; the number taken.
int tovrin_socket_queue_take(tovrin_linkedlist_t *queue, tovrin_packet_t **out, int max);
// Copies the socket's count of datagrams dropped for a full buffer from a
// received message's control data (SO_RXQ_OVFL) into *dropped, when there.
struct msghdr;
void tovrin_socket_read_dropped(const struct msghdr *msg, uint32_t *dropped);
// Logs a failed read of the own protocol's socket (errno value err).
void tovrin_log_recv_error(int err);
// Sends `length` bytes that are datagrams of `segment` bytes each (the last
// may be shorter) to `to` in one call (Linux's UDP segmentation offload):
// 0, or the errno of the failed send (EOPNOTSUPP where there is no such
// offload to ask for).
struct sockaddr;
int tovrin_udp_send_segmented(int fd, const struct sockaddr *to, unsigned to_length, const uint8_t *data,
                              size_t length, uint16_t segment);
// The SCTP socket of transport 2 (non-blocking): connect (0 started),
// listen, take one incoming association in place of the listener, read one
// whole message (its size, or minus the error) and send one message.
int tovrin_sctp_connect(tovrin_socket_t *sock, const tovrin_address_t *to);
int tovrin_sctp_listen(tovrin_socket_t *sock);
bool tovrin_sctp_accept(tovrin_socket_t *sock);
int64_t tovrin_sctp_recv(tovrin_socket_t *sock, uint8_t *buffer, size_t size);
int tovrin_sctp_send(tovrin_socket_t *sock, const uint8_t *data, size_t length);
int _tovrinSendInternal(tovrin_connection_t *connection, tovrin_packet_t *packet);
int64_t _tovrinRecvFrom(tovrin_connection_t *connection, uint8_t *buffer, size_t size, tovrin_address_t *from);
