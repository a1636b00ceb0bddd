// TCP and TLS transport of the WebSocket client. Sockets are non-blocking;
// every wait is a poll on the socket with a deadline on the monotonic clock.
#include "ws/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "log.h"
#include "ws/wic.h"

namespace tovrin::ws {

namespace {

// Carries the engine's bytes over a plain socket or over TLS. Opening resolves the host, connects
// without blocking and, for the secure schemas, runs a handshake that checks the certificate
// against the host. TLS reaches the socket through a BIO defined here, so both kinds share one
// descriptor and the same poll-based waiting. Reading never waits and reports 0 when nothing is
// there, while sending waits until the data is out or the peer stalls. A descriptor of -1 marks a
// closed transport throughout.
constexpr int kTcpConnectMs = 5000;
// Applies to the TCP connect and to the TLS handshake separately, so the two together may take 6
// seconds besides the name lookup.
constexpr int kTlsStepMs = 3000;
// A peer that takes nothing for this long while we write is given up on.
constexpr int kSendStallMs = 5000;

// Milliseconds left until deadline, at least 0.
int left_ms(double deadline) {
  double left = deadline - tovrin_now_ms();
  // Rounded up: a rest of 0.4 ms gives poll 1 ms instead of 0, which would make wait_fd spin until
  // the deadline.
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

// Polls fd for events until the deadline: 1 ready, 0 timed out, -1 failure.
int wait_fd(int fd, short events, double deadline) {
  // The deadline stays fixed over all rounds, so signals do not lengthen the wait. An error or
  // hang-up on the socket also counts as ready; the call that follows finds the cause.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, left_ms(deadline));
    if (r > 0) return 1;
    if (r == 0) {
      if (tovrin_now_ms() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

bool is_address_literal(const char *host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Resolves and connects a non-blocking TCP socket within budget_ms; -1 on failure (logged).
int tcp_connect(const char *host, const char *service, int budget_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host, service, &hints, &res);
  if (rc != 0 || !res) {
    TLOG(ERROR, "getaddrinfo() returned %d (\"%s\")", rc, gai_strerror(rc));
    if (res) freeaddrinfo(res);
    return -1;
  }
  // Only the first address of the list is tried.
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    TLOG(ERROR, "socket() returned %d (\"%s\")", errno, tovrin_socket_error_text(errno));
    freeaddrinfo(res);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The rest of the transport relies on this: transport_read is called with the client's mutex
  // held and must not block in recv.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  // Set after the name lookup, so budget_ms covers the connect alone.
  double deadline = tovrin_now_ms() + budget_ms;
  rc = connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EALREADY || err == EWOULDBLOCK || err == EINTR) {
    // The socket turns writable when the attempt is over, whether it worked or not; SO_ERROR tells
    // which.
    if (wait_fd(fd, POLLOUT, deadline) == 1) {
      socklen_t len = sizeof(err);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    } else {
      err = ETIMEDOUT;
    }
  }
  if (err != 0) {
    TLOG(ERROR, "connect() returned %d (\"%s\")", err, tovrin_socket_error_text(err));
    close(fd);
    return -1;
  }
  return fd;
}

// ---- a socket BIO of our own: OpenSSL's would write() and so could raise
// ---- SIGPIPE on a host thread; this one sends with MSG_NOSIGNAL.

int bio_fd(BIO *b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int bio_write(BIO *b, const char *data, int n) {
  // SSL_get_error uses these flags to tell a full socket from a failure, so none may be left from
  // an earlier call.
  BIO_clear_retry_flags(b);
  ssize_t r = send(bio_fd(b), data, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(r);
}

int bio_read(BIO *b, char *data, int n) {
  BIO_clear_retry_flags(b);
  ssize_t r = recv(bio_fd(b), data, static_cast<size_t>(n), 0);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(r);
}

int bio_puts(BIO *b, const char *text) { return bio_write(b, text, static_cast<int>(std::strlen(text))); }

// OpenSSL flushes during the handshake and takes 0 for a failure, so a flush has to succeed
// although nothing is buffered here.
long bio_ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO *b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD *socket_method() {
  // Made once per process and kept: TLS objects of any client may use it.
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "websocket socket");
    if (!m) return m;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// Each object goes into t as soon as it exists and stays there on failure, so that transport_open
// can release whatever was made with one transport_close.
bool tls_open(wic_transport *t, const char *host, const char *service) {
  t->ctx = SSL_CTX_new(TLS_client_method());
  if (!t->ctx) {
    TLOG(ERROR, "failed to create SSL/TLS context for websocket transport");
    return false;
  }
  // Anonymous suites need no certificate at all: kept out explicitly, not by
  // the system's security level.
  if (SSL_CTX_set_cipher_list(t->ctx, "ALL:!ADH:!aNULL:!LOW:!EXP:!MD5:@STRENGTH") != 1) {
    TLOG(ERROR, "failed to set cipher list for SSL/TLS context");
    return false;
  }
  SSL_CTX_set_options(t->ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_NO_QUERY_MTU);
  SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(t->ctx);

  t->fd = tcp_connect(host, service, kTlsStepMs);
  if (t->fd < 0) {
    TLOG(ERROR, "SSL/TLS connection for websocket transport failed");
    return false;
  }
  BIO *bio = socket_method() ? BIO_new(socket_method()) : nullptr;
  if (!bio) {
    TLOG(ERROR, "failed to create BIO interface for SSL/TLS context for websocket transport");
    return false;
  }
  // The pointer carries the descriptor's number itself. The BIO does not own the socket;
  // transport_close closes it.
  BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(t->fd)));
  t->ssl = SSL_new(t->ctx);
  if (!t->ssl) {
    // The BIO belongs to this function until SSL_set_bio hands it to the TLS object.
    BIO_free(bio);
    TLOG(ERROR, "failed to get SSL interface from SSL/TLS BIO interface in websocket transport");
    return false;
  }
  SSL_set_bio(t->ssl, bio, bio);
  // With partial writes SSL_write returns after each record, which lets transport_send see
  // progress and renew its deadline.
  SSL_set_mode(t->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Server name indication carries host names only, never address literals
  // (RFC 6066); an address is checked against the certificate's IP entries.
  bool ok;
  // The expected name or address has to be set before SSL_connect, which checks the certificate
  // against it.
  if (is_address_literal(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), host) == 1;
  } else {
    ok = SSL_set1_host(t->ssl, host) == 1 && SSL_set_tlsext_host_name(t->ssl, host) == 1;
  }
  if (!ok) {
    TLOG(ERROR, "failed to set hostname on SSL interface from SSL/TLS BIO interface in websocket transport");
    return false;
  }
  double deadline = tovrin_now_ms() + kTlsStepMs;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, where an old entry would turn a plain
    // wait into a failure.
    ERR_clear_error();
    int r = SSL_connect(t->ssl);
    if (r == 1) return true;
    int err = SSL_get_error(t->ssl, r);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0 || wait_fd(t->fd, events, deadline) != 1) {
      long verify = SSL_get_verify_result(t->ssl);
      TLOG(ERROR, "SSL/TLS handshake for websocket transport failed (%s)",
           verify != X509_V_OK ? X509_verify_cert_error_string(verify) : events ? "timed out" : "TLS error");
      return false;
    }
  }
}

}  // namespace

bool transport_open(wic_transport *t, int schema, const char *host, uint16_t port) {
  *t = wic_transport{};
  // The reset above leaves 0, which is a valid descriptor. It also overwrites earlier handles, so
  // a previous stream has to be closed before this call.
  t->fd = -1;
  t->schema = schema;
  char service[8];
  bool tls = schema == WIC_SCHEMA_HTTPS || schema == WIC_SCHEMA_WSS;
  std::snprintf(service, sizeof(service), "%u", port ? port : tls ? 443u : 80u);
  switch (schema) {
    case WIC_SCHEMA_HTTP:
    case WIC_SCHEMA_WS:
      t->fd = tcp_connect(host, service, kTcpConnectMs);
      return t->fd >= 0;
    case WIC_SCHEMA_HTTPS:
    case WIC_SCHEMA_WSS:
      if (tls_open(t, host, service)) return true;
      transport_close(t);
      return false;
    default:
      TLOG(ERROR, "Unknown schema type!");
      return false;
  }
}

// Resetting each field lets a repeated call find nothing to free, and fd at -1 makes later reads
// and sends end at once.
void transport_close(wic_transport *t) {
  if (t->ssl) SSL_free(t->ssl);  // frees the BIO too
  t->ssl = nullptr;
  if (t->ctx) SSL_CTX_free(t->ctx);
  t->ctx = nullptr;
  if (t->fd >= 0) close(t->fd);
  t->fd = -1;
}

bool transport_pending(wic_transport *t) { return t->ssl && SSL_pending(t->ssl) > 0; }

// Takes the bare descriptor, so the caller can wait without holding the client's mutex. A signal
// counts as nothing to read, and the caller simply comes round again.
int transport_wait_readable(int fd, int ms) {
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

long transport_read(wic_transport *t, void *buf, size_t n) {
  if (t->fd < 0) return -1;
  if (t->ssl) {
    ERR_clear_error();
    int r = SSL_read(t->ssl, buf, static_cast<int>(n));
    if (r > 0) return r;
    int err = SSL_get_error(t->ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    unsigned long e = ERR_peek_error();
    TLOG(ERROR, "recv error code %d (\"%s\")", err,
         err == SSL_ERROR_ZERO_RETURN ? "closed" : e ? ERR_reason_error_string(e) : tovrin_socket_error_text(errno));
    return -1;
  }
  ssize_t r = recv(t->fd, buf, n, 0);
  if (r > 0) return r;
  // Nothing to read yet gives 0, whereas a recv result of 0 means that the peer has closed and
  // ends as -1 below.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  int code = r == 0 ? 0 : errno;
  TLOG(ERROR, "recv error code %d (\"%s\")", code, r == 0 ? "connection closed" : tovrin_socket_error_text(code));
  return -1;
}

void transport_send(wic_transport *t, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  // Limits the time without progress, not the whole send: each successful write grants another 5
  // seconds.
  double deadline = tovrin_now_ms() + kSendStallMs;
  while (n > 0 && t->fd >= 0) {
    short wait_for = 0;
    int code = 0;
    if (t->ssl) {
      ERR_clear_error();
      int r = SSL_write(t->ssl, p, static_cast<int>(n));
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        deadline = tovrin_now_ms() + kSendStallMs;
        continue;
      }
      int err = SSL_get_error(t->ssl, r);
      // TLS may have to read before it can write on, so the wait can be for input. p and n stay as
      // they are, because OpenSSL expects the same write to be repeated.
      if (err == SSL_ERROR_WANT_WRITE) wait_for = POLLOUT;
      else if (err == SSL_ERROR_WANT_READ) wait_for = POLLIN;
      code = err;
    } else {
      ssize_t r = send(t->fd, p, n, MSG_NOSIGNAL);
      if (r >= 0) {
        p += r;
        n -= static_cast<size_t>(r);
        deadline = tovrin_now_ms() + kSendStallMs;
        continue;
      }
      code = errno;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) wait_for = POLLOUT;
    }
    if (wait_for && wait_fd(t->fd, wait_for, deadline) == 1) continue;
    TLOG(ERROR, "send error code %d (\"%s\")", code, wait_for ? "timed out" : tovrin_socket_error_text(code));
    return;
  }
}

}  // namespace tovrin::ws
