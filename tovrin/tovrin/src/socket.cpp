// Operating-system sockets of a connection: opening and configuring them, the
// socket thread that feeds a WebRTC connection's receive queue, and the raw
// send and receive calls of the library's own transports.
#include "socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "connection.h"
#include "log.h"
#include "packet.h"
#include "sctp.h"
#include "zp/large_memory.hpp"

namespace {

constexpr int kSocketBuffer = 4194304;

int socket_domain(int family) { return family == TOVRIN_AF_IPV4 ? AF_INET : AF_INET6; }

void set_option(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof(value)) != 0)
    TLOG(ERROR, "setsockopt() failed: %d (\"%s\")", errno, tovrin_socket_error_text(errno));
}

// The kernel grants at most net.core.rmem_max (212,992 bytes by default)
// and reports twice what it granted. A smaller buffer overflows when the
// reader falls behind a burst (a large video frame), and what an unreliable
// channel loses that way is gone: said once a process, for whoever wonders
// why.
void report_capped_buffer(int fd) {
  static std::atomic<bool> said{false};
  int granted = 0;
  socklen_t length = sizeof(granted);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0 || granted / 2 >= kSocketBuffer) return;
  if (said.exchange(true)) return;
  TLOG(INFO,
       "socket receive buffers are %d bytes where %d were asked for: the system's limit (net.core.rmem_max) is lower",
       granted / 2, kSocketBuffer);
}

// One datagram with its source address; the socket thread reads the UDP
// socket this way whatever the connection's transport.
// `dropped`, when given, takes the socket's count of datagrams dropped for a
// full buffer, which the kernel hands with each datagram once SO_RXQ_OVFL is on.
// `flags` go to recvmsg (MSG_DONTWAIT: a host-driven read never blocks).
int64_t recv_datagram(int fd, uint8_t *buffer, size_t size, tovrin_address_t *from, uint32_t *dropped = nullptr,
                      int flags = 0) {
  sockaddr_storage ss{};
  iovec iov{buffer, size};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint32_t))];
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = sizeof(ss);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(fd, &msg, flags);
  if (n < 0) return -errno;
  if (from) tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&ss), from);
  if (dropped) tovrin_socket_read_dropped(&msg, dropped);
  return n;
}

// A pending error on a UDP socket is mostly a queued ICMP error (a port
// unreachable after a send): the socket still works, so read the error and
// empty the error queue, which is what keeps POLLERR raised. False only when
// the error itself cannot be read: then the descriptor is broken.
bool discard_socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    int e = errno;
    TLOG(ERROR, "socket thread: reading the socket error failed: %d (\"%s\"), ending", e, tovrin_socket_error_text(e));
    return false;
  }
  uint8_t scratch[512];
  uint8_t control[512];
  int drained = 0;
  for (;;) {
    iovec iov{scratch, sizeof(scratch)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    drained++;
  }
  TLOG(DEBUG, "socket thread: discarded socket error %d (\"%s\"), %d queued", err, tovrin_socket_error_text(err),
       drained);
  return true;
}

bool is_reset(int err) { return err == ECONNABORTED || err == ECONNRESET; }

// SCTP over the operating system's IP (the stack's own raw sockets). Options
// that fail are logged and the socket is used as it is.
void configure_sctp_socket(struct socket *s) {
  auto report = [](int rc, const char *what) {
    if (rc != 0) TLOG(ERROR, "%s, errno=%d (\"%s\")", what, errno, tovrin_socket_error_text(errno));
  };
  usrsctp_set_non_blocking(s, 1);
  linger lin{1, 0};
  report(usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin)), "Could not set socket option SO_LINGER");
  int on = 1;
  report(usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on)),
         "Could not set socket option SCTP_NODELAY");
  sctp_paddrparams params{};
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = 1200;
  report(usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof(params)),
         "Could not set socket option SCTP_PEER_ADDR_PARAMS");
  int off = 0;
  report(usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, &off, sizeof(off)),
         "Could not disable SCTP fragmented interleave");
  int buffer = 1048576;
  report(usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)), "Could not set SCTP recv buffer size");
  report(usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer)), "Could not set SCTP send buffer size");
  report(usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on)),
         "Could not enable delivery of SCTP_RCVINFO");
}

int open_sctp_socket(tovrin_socket_t *sock, uint16_t min_port, uint16_t max_port, int domain) {
  if (!sctp_init_ip_transport()) return EAGAIN;
  struct socket *s = usrsctp_socket(domain, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s) {
    int err = errno;
    TLOG(ERROR, "usrsctp_socket() failed: %d (\"%s\")", err, tovrin_socket_error_text(err));
    return err ? err : 1;
  }
  if (sock->family == TOVRIN_AF_IPV6) {
    int off = 0;
    usrsctp_setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  int last_error = 0;
  for (uint32_t port = min_port; port <= max_port; port++) {
    tovrin_address_t any{};
    any.family = static_cast<uint32_t>(sock->family);
    any.port = static_cast<uint16_t>(port);
    sockaddr_storage ss;
    unsigned len = 0;
    tovrin_address_to_sockaddr(sock->family, &any, &ss, &len);
    if (usrsctp_bind(s, reinterpret_cast<sockaddr *>(&ss), len) == 0) {
      sock->sctp_socket = s;
      sock->local = any;
      configure_sctp_socket(s);
      char text[64];
      TLOG(INFO, "Opened socket: %s", tovrin_address_to_string(&sock->local, text, sizeof(text), 0));
      return 0;
    }
    last_error = errno;
    if (last_error != EADDRINUSE) {
      TLOG(ERROR, "usrsctp_bind() failed: %d", last_error);
      usrsctp_close(s);
      return last_error;
    }
  }
  TLOG(ERROR, "failed to open connection in specified port range (%d)", last_error);
  usrsctp_close(s);
  return last_error ? last_error : EADDRINUSE;
}

}  // namespace

int tovrin_sctp_connect(tovrin_socket_t *sock, const tovrin_address_t *to) {
  auto *s = static_cast<struct socket *>(sock->sctp_socket);
  sockaddr_storage ss;
  unsigned len = 0;
  if (!s || tovrin_address_to_sockaddr(sock->family, to, &ss, &len) != 0) return 1;
  if (usrsctp_connect(s, reinterpret_cast<sockaddr *>(&ss), len) != 0 && errno != EINPROGRESS) {
    TLOG(ERROR, "usrsctp_connect() failed: %d (\"%s\")", errno, tovrin_socket_error_text(errno));
    return 1;
  }
  return 0;
}

int tovrin_sctp_listen(tovrin_socket_t *sock) {
  auto *s = static_cast<struct socket *>(sock->sctp_socket);
  if (!s || usrsctp_listen(s, 1) != 0) {
    int err = s ? errno : EBADF;
    TLOG(ERROR, "usrsctp_listen() failed: %d (\"%s\")", err, tovrin_socket_error_text(err));
    return err;
  }
  return 0;
}

bool tovrin_sctp_accept(tovrin_socket_t *sock) {
  auto *listener = static_cast<struct socket *>(sock->sctp_socket);
  if (!listener) return false;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  struct socket *s = usrsctp_accept(listener, reinterpret_cast<sockaddr *>(&ss), &len);
  if (!s) {
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      TLOG(TRACE, "usrsctp_accept() failed: %d (\"%s\")", errno, tovrin_socket_error_text(errno));
    return false;
  }
  usrsctp_close(listener);
  sock->sctp_socket = s;
  tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&ss), &sock->remote);
  configure_sctp_socket(s);
  return true;
}

int64_t tovrin_sctp_recv(tovrin_socket_t *sock, uint8_t *buffer, size_t size) {
  auto *s = static_cast<struct socket *>(sock->sctp_socket);
  if (!s) return -EBADF;
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    sctp_rcvinfo info{};
    socklen_t info_len = sizeof(info);
    unsigned info_type = 0;
    int flags = 0;
    ssize_t n = usrsctp_recvv(s, buffer, size, reinterpret_cast<sockaddr *>(&from), &from_len, &info, &info_len,
                              &info_type, &flags);
    if (n < 0) return -errno;
    if (n > 0 && (flags & MSG_NOTIFICATION)) {
      // Nothing is subscribed; whatever the stack tells us is not a packet.
      TLOG(INFO, "SCTP notification of length %d received.", static_cast<int>(n));
      continue;
    }
    if (n > 0 && !(flags & MSG_EOR)) {
      // A message larger than any packet of ours: the rest is read and dropped.
      TLOG(WARN, "dropping an SCTP message larger than %d bytes", static_cast<int>(size));
      do {
        flags = 0;
        n = usrsctp_recvv(s, buffer, size, nullptr, nullptr, nullptr, nullptr, nullptr, &flags);
      } while (n > 0 && !(flags & MSG_EOR));
      if (n < 0) return -errno;
      continue;
    }
    return n;
  }
}

int tovrin_sctp_send(tovrin_socket_t *sock, const uint8_t *data, size_t length) {
  auto *s = static_cast<struct socket *>(sock->sctp_socket);
  if (!s) return EBADF;
  ssize_t n = usrsctp_sendv(s, data, length, nullptr, 0, nullptr, 0, SCTP_SENDV_NOINFO, 0);
  if (n < 0) return errno ? errno : EIO;
  return 0;
}

int tovrin_configure_socket(tovrin_socket_t *sock) {
  if (sock->transport == TOVRIN_TRANSPORT_WEBRTC) {
    TLOG(DEBUG, "skipping socket configuration for webrtc (done on sctp thread)");
    return 0;
  }
  if (sock->fd < 0) return 0;
  if (sock->transport == TOVRIN_TRANSPORT_TCP) {
    int flags = fcntl(sock->fd, F_GETFL, 0);
    if (flags < 0 || fcntl(sock->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      TLOG(ERROR, "failed to set socket to non-blocking mode");
      return 1;
    }
  }
  // Don't fragment: path-MTU discovery needs oversized probes to fail.
  if (sock->family == TOVRIN_AF_IPV4) {
    set_option(sock->fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  } else {
    set_option(sock->fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO);
    set_option(sock->fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  }
  set_option(sock->fd, SOL_SOCKET, SO_RCVBUF, kSocketBuffer);
  set_option(sock->fd, SOL_SOCKET, SO_SNDBUF, kSocketBuffer);
  report_capped_buffer(sock->fd);
  // Ordered delivery must know when our own buffer lost datagrams: a resend
  // may have been among them.
  if (sock->transport == TOVRIN_TRANSPORT_UDP) set_option(sock->fd, SOL_SOCKET, SO_RXQ_OVFL, 1);
  return 0;
}

int tovrin_open_socket(tovrin_socket_t *sock, uint16_t min_port, uint16_t max_port, int family, uint32_t transport) {
  sock->fd = -1;
  sock->sctp_socket = nullptr;
  std::memset(&sock->local, 0, sizeof(sock->local));
  std::memset(&sock->remote, 0, sizeof(sock->remote));
  sock->transport = transport;
  sock->family = family == TOVRIN_AF_IPV4 ? TOVRIN_AF_IPV4 : TOVRIN_AF_IPV6;
  int domain = socket_domain(sock->family);
  switch (transport) {
    case TOVRIN_TRANSPORT_UDP:
      sock->fd = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
      break;
    case TOVRIN_TRANSPORT_TCP:
      sock->fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      break;
    case TOVRIN_TRANSPORT_SCTP:
      return open_sctp_socket(sock, min_port, max_port, domain);
    case TOVRIN_TRANSPORT_WEBRTC:
      break;
    default:
      TLOG(ERROR, "unknown transport type");
      return 1;
  }
  if (transport != TOVRIN_TRANSPORT_WEBRTC) {
    if (sock->fd < 0) {
      int err = errno;
      TLOG(ERROR, "socket() failed: %d", err);
      return err;
    }
    if (sock->family == TOVRIN_AF_IPV6) {
      int off = 0;
      setsockopt(sock->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    bool bound = false;
    int last_error = 0;
    for (uint32_t port = min_port; port <= max_port; port++) {
      tovrin_address_t any{};
      std::memset(&any, 0, sizeof(any));
      any.family = static_cast<uint32_t>(sock->family);
      any.port = static_cast<uint16_t>(port);
      sockaddr_storage ss;
      unsigned len = 0;
      tovrin_address_to_sockaddr(sock->family, &any, &ss, &len);
      if (bind(sock->fd, reinterpret_cast<sockaddr *>(&ss), len) == 0) {
        bound = true;
        break;
      }
      last_error = errno;
      if (last_error != EADDRINUSE) {
        TLOG(ERROR, "bind() failed: %d", last_error);
        close(sock->fd);
        sock->fd = -1;
        return last_error;
      }
    }
    if (!bound) {
      TLOG(ERROR, "failed to open connection in specified port range (%d)", last_error);
      close(sock->fd);
      sock->fd = -1;
      return last_error ? last_error : EADDRINUSE;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(sock->fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
      int err = errno;
      TLOG(ERROR, "getsockname() failed: %d", err);
      return err;
    }
    tovrin_address_t local;
    tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&ss), &local);
    sock->local = local;
    char text[64];
    TLOG(INFO, "Opened socket: %s", tovrin_address_to_string(&sock->local, text, sizeof(text), 0));
  }
  return tovrin_configure_socket(sock);
}

void tovrin_close_socket(tovrin_socket_t *sock) {
  if (auto *s = static_cast<struct socket *>(sock->sctp_socket)) {
    usrsctp_shutdown(s, SHUT_RDWR);
    usrsctp_close(s);
    sock->sctp_socket = nullptr;
  }
  if (sock->fd >= 0) {
    shutdown(sock->fd, SHUT_RDWR);
    close(sock->fd);
  }
  sock->fd = -1;
}

// ---------------------------------------------------------------- socket thread

int tovrin_socket_thread(void *record) {
  auto *st = static_cast<tovrin_socket_thread_t *>(record);
  tovrin_connection_t *conn = st->connection;
  conn->state_lock.lock();
  st->started = 1;
  tovrin::cnd_signal(&conn->cond);
  conn->state_lock.unlock();

  // A burst is read with one call and queued under one lock with one wake of
  // the agent: a call, a lock and a wake for each datagram cost more than
  // the datagram. Every slot takes the largest datagram there is; the slots
  // are one large block (mapped apart from the heap), so only the pages
  // datagrams used are ever touched, and they go back to the system with the
  // thread: from the heap they would stay behind in this short-lived thread's
  // arena. A full batch is followed by another read before the next poll.
  constexpr unsigned kBatch = 32;
  constexpr size_t kSlot = 65536;
  constexpr size_t kBuffers = kBatch * kSlot;
  static_assert(kBuffers >= zp::large_memory::kMappedFrom);
  void *block = zp::large_memory::try_allocate(kBuffers);
  if (block == nullptr) {
    TLOG(ERROR, "socket thread: no memory for its receive buffers");
    st->stop = 1;
    return 1;
  }
  std::unique_ptr<uint8_t, void (*)(uint8_t *)> buffers(
      static_cast<uint8_t *>(block), [](uint8_t *p) { zp::large_memory::deallocate(p, kBuffers); });
  mmsghdr messages[kBatch];
  iovec slices[kBatch];
  sockaddr_storage names[kBatch];
  while (!st->stop.load()) {
    pollfd pfd{st->socket->fd, POLLIN, 0};
    int rc = poll(&pfd, 1, 100);
    if (rc < 0) {
      if (errno == EINTR) continue;
      TLOG(ERROR, "select() failed: %d", errno);
      st->stop = 1;
      return 1;
    }
    // Closed underneath (POLLNVAL) or shut down both ways (POLLHUP): nothing
    // will ever arrive again, and polling on would spin.
    if (rc > 0 && (pfd.revents & (POLLNVAL | POLLHUP))) {
      TLOG(ERROR, "socket thread: socket %d is %s, ending", pfd.fd,
           (pfd.revents & POLLNVAL) ? "not open" : "shut down");
      st->stop = 1;
      return 1;
    }
    if (rc > 0 && (pfd.revents & POLLERR) && !discard_socket_error(pfd.fd)) {
      st->stop = 1;
      return 1;
    }
    bool queued = false;
    for (bool more = rc > 0 && (pfd.revents & POLLIN); more && !st->stop.load();) {
      for (unsigned i = 0; i < kBatch; i++) {
        slices[i] = {buffers.get() + i * kSlot, kSlot};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &names[i];
        messages[i].msg_hdr.msg_namelen = sizeof(names[i]);
        messages[i].msg_hdr.msg_iov = &slices[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      // Readable, so at least one is there; the rest only if already queued
      // (after a full batch there may be none: EAGAIN ends the burst).
      int got = recvmmsg(st->socket->fd, messages, kBatch, MSG_DONTWAIT, nullptr);
      more = got == static_cast<int>(kBatch);
      if (got > 0) {
        st->queue_lock->lock();
        for (int i = 0; i < got; i++) {
          const unsigned n = messages[i].msg_len;
          if (n == 0) continue;
          tovrin_packet_t *packet = tovrin_packet_new(n);
          std::memcpy(packet->data, slices[i].iov_base, n);
          packet->length = n;
          tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&names[i]), &packet->remote);
          linkedlistAddBack(&st->queue, &packet);
          queued = true;
        }
        st->queue_lock->unlock();
      }
      // Only a batch that finds the agent without news wakes it: the agent
      // holds its lock while it handles a batch, and waiting for that lock
      // here kept the socket unread meanwhile.
      tovrin_agent_t &agent = conn->agent;
      if (queued && !agent.datagrams_signalled.exchange(1)) {
        agent.lock.lock();
        agent.has_datagrams = 1;
        tovrin::cnd_signal(&agent.cond);
        agent.lock.unlock();
      }
    }
    // A burst goes straight back to the poll: the agent was just woken and
    // has other CPUs; yielding here cost a system call per batch.
    if (!queued) tovrin::thrd_sleep(0);
  }
  st->stop = 1;
  return 0;
}

int tovrin_socket_thread_start(tovrin_socket_thread_t *st) {
  if (st->running.load()) return 0;
  tovrin_connection_t *conn = st->connection;
  st->started = 0;
  st->stop = 0;
  int rc = tovrin::thrd_create(&st->thread, tovrin_socket_thread, st);
  if (rc != tovrin::THRD_SUCCESS) {
    TLOG(CRITICAL, "thrd_create for socket thread failed, error=%d", rc);
    return 1;
  }
  st->running = 1;
  if (!tovrin::cnd_wait_for(&conn->cond, &conn->state_lock, 10000, [st] { return st->started.load() != 0; })) {
    TLOG(ERROR, "socket thread did not start in time");
    return 1;
  }
  return 0;
}

int tovrin_socket_thread_stop(tovrin_socket_thread_t *st) {
  if (!st) return 1;
  if (!st->thread) return 0;
  st->running = 0;
  st->stop = 1;
  int code = 0;
  tovrin::thrd_join(st->thread, &code);
  st->thread = nullptr;
  TLOG(INFO, "Closed socket thread, return code %d", code);
  return code;
}

uint64_t tovrin_socket_queue_pop(tovrin_linkedlist_t *queue, uint8_t *buffer, tovrin_address_t *from) {
  if (!queue->first) return 0;
  tovrin_packet_t *packet = *static_cast<tovrin_packet_t **>(queue->first->data);
  uint64_t n = packet->length;
  if (n > 65536) {
    TLOG(WARN, "trimmed socket message, recv buffer too small");
    n = 65536;
  }
  std::memcpy(buffer, packet->data, n);
  if (from) std::memcpy(from, &packet->remote, sizeof(*from));
  tovrin_packet_free(packet);
  linkedlistRemove(queue, queue->first);
  return n;
}

int tovrin_socket_queue_take(tovrin_linkedlist_t *queue, tovrin_packet_t **out, int max) {
  int count = 0;
  while (count < max && queue->first) {
    tovrin_packet_t *packet = *static_cast<tovrin_packet_t **>(queue->first->data);
    linkedlistRemove(queue, queue->first);
    if (packet->length > 65536) {
      TLOG(WARN, "trimmed socket message, recv buffer too small");
      packet->length = 65536;
    }
    out[count++] = packet;
  }
  return count;
}

// ---------------------------------------------------------------- own transports

int _tovrinSendInternal(tovrin_connection_t *connection, tovrin_packet_t *packet) {
  if (connection->transport == TOVRIN_TRANSPORT_WEBRTC) {
    TLOG(ERROR, "_tovrinSendInternal() should not be used with webrtc transport; use rtc_send() instead");
    return -1;
  }
  if (packet->length > packet->capacity) {
    TLOG(ERROR, "packetLen > maxPacketLen");
    return -1;
  }
  if (packet->length == 0) return 0;
  char text[64];
  sockaddr_storage ss;
  unsigned len = 0;
  int rc = tovrin_address_to_sockaddr(connection->socket.family, &packet->remote, &ss, &len);
  if (rc != 0) {
    TLOG(ERROR, "failed to send packet, address is invalid (address: %s)",
         tovrin_address_to_string(&packet->remote, text, sizeof(text), 0));
    return rc;
  }
  ssize_t sent;
  if (connection->transport == TOVRIN_TRANSPORT_TCP)
    sent = send(connection->socket.fd, packet->data, packet->length, MSG_NOSIGNAL);
  else if (connection->transport == TOVRIN_TRANSPORT_UDP)
    sent = sendto(connection->socket.fd, packet->data, packet->length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&ss),
                  len);
  else if (int err = tovrin_sctp_send(&connection->socket, packet->data, packet->length); err == 0) {
    sent = static_cast<ssize_t>(packet->length);
  } else {
    sent = -1;
    errno = err;
  }
  if (sent < 0) {
    int err = errno;
    if (is_reset(err))
      TLOG(TRACE, "send() / sendto() failed: %d (\"%s\") (address: %s)", err, tovrin_socket_error_text(err),
           tovrin_address_to_string(&packet->remote, text, sizeof(text), 0));
    else
      TLOG(ERROR, "send() / sendto() failed: %d (\"%s\") (address: %s)", err, tovrin_socket_error_text(err),
           tovrin_address_to_string(&packet->remote, text, sizeof(text), 0));
    return err;
  }
  if (static_cast<uint64_t>(sent) < packet->length) {
    TLOG(WARN, "send() / sendto() partial success: sent %d bytes", static_cast<int>(sent));
    return static_cast<int>(sent);
  }
  TLOG(TRACE, "send() / sendto() success: sent %d bytes", static_cast<int>(sent));
  return 0;
}

int64_t _tovrinRecvFrom(tovrin_connection_t *connection, uint8_t *buffer, size_t size, tovrin_address_t *from) {
  if (connection->transport == TOVRIN_TRANSPORT_WEBRTC) {
    TLOG(ERROR, "_tovrinRecvFrom() not support for webrtc transport; use rtc_recv() instead");
    return -1;
  }
  int64_t n;
  if (connection->transport == TOVRIN_TRANSPORT_TCP) {
    ssize_t r = recv(connection->socket.fd, buffer, size, 0);
    n = r < 0 ? -errno : r;
    if (r >= 0 && from) std::memcpy(from, &connection->socket.remote, sizeof(*from));
  } else if (connection->transport == TOVRIN_TRANSPORT_UDP) {
    n = recv_datagram(connection->socket.fd, buffer, size, from, &connection->socket.dropped, MSG_DONTWAIT);
  } else {
    n = tovrin_sctp_recv(&connection->socket, buffer, size);
    if (n >= 0 && from) std::memcpy(from, &connection->socket.remote, sizeof(*from));
  }
  if (n < 0) tovrin_log_recv_error(static_cast<int>(-n));
  return n;
}

void tovrin_log_recv_error(int err) {
  // Nothing there or a peer's reset is routine; anything else is not.
  if (is_reset(err) || err == EAGAIN || err == EWOULDBLOCK)
    TLOG(TRACE, "recv() / recvfrom() failed: %d", err);
  else
    TLOG(ERROR, "recv() / recvfrom() failed: %d", err);
}

int tovrin_udp_send_segmented(int fd, const struct sockaddr *to, unsigned to_length, const uint8_t *data,
                              size_t length, uint16_t segment) {
#ifdef UDP_SEGMENT
  iovec iov{const_cast<uint8_t *>(data), length};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr *>(to);
  msg.msg_namelen = to_length;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr *cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
  return sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0 ? 0 : errno;
#else
  (void)fd, (void)to, (void)to_length, (void)data, (void)length, (void)segment;
  return EOPNOTSUPP;
#endif
}

void tovrin_socket_read_dropped(const struct msghdr *msg, uint32_t *dropped) {
  for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(const_cast<msghdr *>(msg), c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t)))
      std::memcpy(dropped, CMSG_DATA(c), sizeof(uint32_t));
}
