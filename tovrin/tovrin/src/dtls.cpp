// DTLS of a WebRTC connection over OpenSSL: context and certificate, the
// fingerprint check, the writer BIO that sends each record as one datagram,
// and the DTLS thread. See dtls.h for the boundary with SCTP and the locks.
#include "dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "alloc.h"
#include "clock.h"
#include "connection.h"
#include "global.h"
#include "ice.h"
#include "log.h"

namespace {

// Process-wide, made once by tovrinInit and kept for the process.
BIO_METHOD *g_writer = nullptr;
constexpr int kWriterType = 0x0413;  // a source/sink BIO

// Everything but anonymous and null suites, strongest first.
const char kCipherList[] = "ALL:!ADH:!LOW:!EXP:!MD5:!aNULL:!eNULL:@STRENGTH";
constexpr long kValidSeconds = 31536000;  // 365 days
// Once the handshake is done records are as large as SCTP's packets: no
// handshake message is fragmented by it any more.
constexpr long kDataMtu = 65537;
// Without a DTLS timer every wake-up comes from a signal; this is a safety net.
constexpr unsigned kIdleWaitMs = 1000;

tovrin_dtls_t *record(tovrin_connection_t *c) { return c ? static_cast<tovrin_dtls_t *>(c->dtls) : nullptr; }

tovrin_connection_t *connection_of(const SSL *ssl) {
  int index = tovrin_global().ssl_ex_index;
  if (!ssl || index < 0) return nullptr;
  return static_cast<tovrin_connection_t *>(SSL_get_ex_data(ssl, index));
}

// ---------------------------------------------------------------- queues

tovrin_dtls_packet_t *packet_new(const void *data, size_t length) {
  auto *p = static_cast<tovrin_dtls_packet_t *>(tovrin_alloc(sizeof(tovrin_dtls_packet_t) + length));
  p->next = nullptr;
  p->length = length;
  if (length) std::memcpy(p->data(), data, length);
  return p;
}

void free_packets(tovrin_dtls_packet_t *p) {
  while (p) {
    tovrin_dtls_packet_t *next = p->next;
    tovrin_free(p);
    p = next;
  }
}

// Appends a copy; false when the queue already holds `max` packets.
bool queue_push(tovrin_dtls_queue_t &q, const void *data, size_t length, int max) {
  tovrin_dtls_packet_t *p = packet_new(data, length);
  {
    std::lock_guard guard(q.lock);
    if (q.count < max) {
      if (q.last)
        q.last->next = p;
      else
        q.first = p;
      q.last = p;
      q.count++;
      return true;
    }
  }
  tovrin_free(p);
  return false;
}

// Takes the whole queue, oldest first.
tovrin_dtls_packet_t *queue_take(tovrin_dtls_queue_t &q) {
  std::lock_guard guard(q.lock);
  tovrin_dtls_packet_t *p = q.first;
  q.first = q.last = nullptr;
  q.count = 0;
  return p;
}

// Only the first push after the thread last looked signals: the others find
// it pending and need neither the lock nor the signal (a packet each way
// made both, against a thread that was already busy with them).
void wake(tovrin_dtls_t *d) {
  if (d->pending.exchange(1)) return;
  std::lock_guard guard(d->lock);
  tovrin::cnd_signal(&d->cond);
}

// ---------------------------------------------------------------- OpenSSL

// The text OpenSSL has for what went wrong; its error queue is emptied.
void openssl_error_text(char *out, size_t size, int ssl_error) {
  unsigned long e = ERR_get_error();
  if (e)
    ERR_error_string_n(e, out, size);
  else
    std::snprintf(out, size, "SSL error %d", ssl_error);
  ERR_clear_error();
}

// SSL_get_error needs an empty error queue before each call. It is nearly
// always empty already, and looking is cheaper than clearing every slot
// (twice a packet).
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// True when the call succeeded or only wants more data.
bool check_result(tovrin_dtls_t *d, int result, const char *context) {
  int error = SSL_get_error(d->session, result);
  switch (error) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return true;
    case SSL_ERROR_ZERO_RETURN:
      TLOG(DEBUG, "DTLS connection cleanly closed");
      ERR_clear_error();
      return false;
    default: {
      char text[256];
      openssl_error_text(text, sizeof(text), error);
      TLOG(ERROR, "%s (OpenSSL: \"%s\")", context, text);
      return false;
    }
  }
}

int send_datagram(tovrin_connection_t *c, const void *data, size_t length) {
  tovrin_dtls_t *d = record(c);
  const tovrin_socket_t &s = c->agent.socket;
  sockaddr_storage ss;
  unsigned len = 0;
  if (s.fd < 0 || tovrin_address_to_sockaddr(s.family, &d->remote, &ss, &len) != 0) return EINVAL;
  ssize_t n = sendto(s.fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&ss), len);
  if (n < 0) return errno ? errno : EIO;
  return 0;
}

// The records a run of SCTP packets gave, to the peer in one call (or as
// few as the kernel takes at a time). One that fails is lost, as a single
// send's failure is: DTLS and SCTP resend.
constexpr size_t kSendBatch = 32;

void flush_batch(tovrin_connection_t *c, tovrin_dtls_t *d) {
  const size_t count = d->batch_ends.size();
  if (count == 0) return;
  const tovrin_socket_t &s = c->agent.socket;
  sockaddr_storage ss;
  unsigned len = 0;
  if (s.fd < 0 || tovrin_address_to_sockaddr(s.family, &d->remote, &ss, &len) != 0) {
    TLOG(ERROR, "failed to send DTLS packet!!! (code = %d)", EINVAL);
  } else {
    mmsghdr messages[kSendBatch];
    iovec slices[kSendBatch];
    size_t start = 0;
    for (size_t i = 0; i < count; i++) {
      slices[i] = {d->batch_bytes.data() + start, d->batch_ends[i] - start};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &ss;
      messages[i].msg_hdr.msg_namelen = len;
      messages[i].msg_hdr.msg_iov = &slices[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      start = d->batch_ends[i];
    }
    size_t sent = 0;
    while (sent < count) {
      int n = sendmmsg(s.fd, messages + sent, static_cast<unsigned>(count - sent), MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        TLOG(ERROR, "failed to send DTLS packet!!! (code = %d)", n < 0 && errno ? errno : EIO);
        sent++;
      }
    }
  }
  d->batch_bytes.clear();
  d->batch_ends.clear();
}

int bio_create(BIO *bio) {
  BIO_set_init(bio, 1);
  BIO_set_data(bio, nullptr);
  BIO_set_shutdown(bio, 0);
  return 1;
}

int bio_destroy(BIO *bio) {
  if (!bio) return 0;
  BIO_set_data(bio, nullptr);
  return 1;
}

// One record, one datagram. A lost datagram is left to DTLS and SCTP
// retransmission, so the write always claims success.
int bio_write(BIO *bio, const char *data, int length) {
  if (length <= 0) return length;
  auto *c = static_cast<tovrin_connection_t *>(BIO_get_data(bio));
  if (!c) return -1;
  TLOG(TRACE, "DTLS sending message to UDP! (size = %d)", length);
  tovrin_dtls_t *d = record(c);
  if (d && d->batching) {
    d->batch_bytes.insert(d->batch_bytes.end(), data, data + length);
    d->batch_ends.push_back(d->batch_bytes.size());
    if (d->batch_ends.size() == kSendBatch) flush_batch(c, d);
    return length;
  }
  int rc = send_datagram(c, data, static_cast<size_t>(length));
  if (rc != 0) TLOG(ERROR, "failed to send DTLS packet!!! (code = %d)", rc);
  return length;
}

long bio_ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// The peer is who the remote description says: its certificate's fingerprint
// must be the announced one. Only the leaf (the certificate the peer presents
// as its own) is compared, whichever certificate of a chain OpenSSL is asking
// about; the self-signed certificate fails OpenSSL's own chain check, which
// therefore decides nothing.
int verify_peer_certificate(int, X509_STORE_CTX *store) {
  auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  tovrin_connection_t *c = connection_of(ssl);
  tovrin_dtls_t *d = record(c);
  if (!d) {
    TLOG(CRITICAL, "connection can't be null when verifying remote cert!");
    return 0;
  }
  char fingerprint[TOVRIN_DTLS_FINGERPRINT + 1];
  dtls_fingerprint(X509_STORE_CTX_get0_cert(store), fingerprint);
  if (fingerprint[0] && std::strcmp(fingerprint, d->remote_fingerprint) == 0) {
    TLOG(DEBUG, "DTLS remote fingerprint verified successfully");
    return 1;
  }
  TLOG(ERROR, "DTLS remote fingerprint failed verification");
  return 0;
}

// Every alert ends the thread: closed after the handshake, failed before.
void info_cb(const SSL *ssl, int where, int value) {
  tovrin_connection_t *c = connection_of(ssl);
  tovrin_dtls_t *d = record(c);
  if (!d) {
    TLOG(WARN, "connection was null when info_cb() was called!");
    return;
  }
  if (!(where & SSL_CB_ALERT)) return;
  if (value != 256)  // a warning-level close-notify is an ordinary end
    TLOG(ERROR, "DTLS alert: %s", SSL_alert_desc_string_long(value));
  d->stop = 1;
}

X509 *make_certificate(EVP_PKEY *key) {
  X509 *cert = X509_new();
  if (!cert) return nullptr;
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char *>(&serial), sizeof(serial));
  X509_NAME *name = X509_get_subject_name(cert);
  bool ok = X509_set_version(cert, 0) == 1 && ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), 0) && X509_gmtime_adj(X509_getm_notAfter(cert), kValidSeconds) &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("tovrin"), -1,
                                       -1, 0) == 1 &&
            X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
            X509_sign(cert, key, EVP_sha256()) > 0;
  if (ok) return cert;
  X509_free(cert);
  return nullptr;
}

// A DTLS 1.2 context with a fresh ECDSA P-256 key and a self-signed
// certificate signed with SHA-256 (peers compare only its fingerprint).
SSL_CTX *create_context(char *fingerprint) {
  SSL_CTX *ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return nullptr;
  bool ok = SSL_CTX_set_cipher_list(ctx, kCipherList) == 1;
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_NO_QUERY_MTU);
  ok = ok && SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1;
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_quiet_shutdown(ctx, 1);
  SSL_CTX_set_info_callback(ctx, info_cb);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer_certificate);
  SSL_CTX_set_verify_depth(ctx, 1);
  // Only the extension, no SRTP: some stacks (werift) fail a WebRTC DTLS
  // session in which no SRTP profile was agreed, data channels alone or not.
  ok = ok && SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM") == 0;  // 0 is success
  EVP_PKEY *key = ok ? EVP_EC_gen("P-256") : nullptr;
  X509 *cert = key ? make_certificate(key) : nullptr;
  ok = ok && cert && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
       SSL_CTX_check_private_key(ctx) == 1;
  if (ok) dtls_fingerprint(cert, fingerprint);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (ok && fingerprint[0]) return ctx;
  char text[256];
  openssl_error_text(text, sizeof(text), 0);
  TLOG(ERROR, "failed to create the DTLS context (OpenSSL: \"%s\")", text);
  SSL_CTX_free(ctx);
  return nullptr;
}

// A new session on the record's context, with both BIOs attached.
bool make_session(tovrin_dtls_t *d) {
  SSL *ssl = SSL_new(d->context);
  BIO *rbio = BIO_new(BIO_s_mem());
  BIO *wbio = BIO_new(g_writer);
  if (!ssl || !rbio || !wbio) {
    SSL_free(ssl);
    BIO_free(rbio);
    BIO_free(wbio);
    return false;
  }
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_data(wbio, d->connection);
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_ex_data(ssl, tovrin_global().ssl_ex_index, d->connection);
  if (SSL_set1_groups_list(ssl, "P-256") != 1) {
    SSL_free(ssl);
    return false;
  }
  d->session = ssl;
  d->read_bio = rbio;
  d->write_bio = wbio;
  return true;
}

void free_session(tovrin_dtls_t *d) {
  if (!d->session) return;
  if (SSL_is_init_finished(d->session)) SSL_shutdown(d->session);
  ERR_clear_error();
  SSL_free(d->session);  // and both BIOs
  d->session = nullptr;
  d->read_bio = d->write_bio = nullptr;
}

// ---------------------------------------------------------------- thread

// Offers the held packets, oldest first, then this one (when given); what the
// receiver does not take stays held. Receiver lock held by the caller.
void deliver_locked(tovrin_dtls_t *d, const uint8_t *data, size_t length) {
  tovrin_connection_t *c = d->connection;
  while (d->held) {
    tovrin_dtls_packet_t *p = d->held;
    if (!d->receiver || d->receiver(c, p->data(), p->length, d->receiver_user) != 0) break;
    d->held = p->next;
    if (!d->held) d->held_last = nullptr;
    d->held_count--;
    tovrin_free(p);
  }
  if (!data) return;
  if (!d->held) {
    TLOG(TRACE, "forward message to SCTP stack (size = %d)", static_cast<int>(length));
    if (d->receiver && d->receiver(c, data, length, d->receiver_user) == 0) return;
  }
  if (d->held_count >= TOVRIN_DTLS_HELD_MAX) {
    TLOG(WARN, "SCTP is not taking packets; dropped one of %d bytes", static_cast<int>(length));
    return;
  }
  tovrin_dtls_packet_t *p = packet_new(data, length);
  if (d->held_last)
    d->held_last->next = p;
  else
    d->held = p;
  d->held_last = p;
  d->held_count++;
}

void deliver(tovrin_dtls_t *d, const uint8_t *data, size_t length) {
  std::lock_guard guard(d->receiver_lock);
  deliver_locked(d, data, length);
}

// Reads records until OpenSSL wants more input. False when the session ended.
bool drain_reads(tovrin_dtls_t *d, uint8_t *buffer) {
  for (;;) {
    TLOG(TRACE, "attempting read of dtls message (size = %d)", static_cast<int>(TOVRIN_DTLS_BUFFER));
    clear_errors();
    int n = SSL_read(d->session, buffer, static_cast<int>(TOVRIN_DTLS_BUFFER));
    if (n > 0) {
      TLOG(TRACE, "successful read of dtls message (size = %d)", n);
      deliver(d, buffer, static_cast<size_t>(n));
      continue;
    }
    return check_result(d, n, "SSL_read failed");
  }
}

// The handshake is done: the certificate the session settled on is checked
// once more (the verify callback is OpenSSL's to call or not), then the
// connection thread is told.
bool handshake_done(tovrin_dtls_t *d) {
  X509 *peer = SSL_get0_peer_certificate(d->session);
  dtls_fingerprint(peer, d->peer_fingerprint);
  if (!peer || !d->peer_fingerprint[0] || std::strcmp(d->peer_fingerprint, d->remote_fingerprint) != 0) {
    TLOG(ERROR, "DTLS remote fingerprint failed verification after the handshake");
    return false;
  }
  SSL_set_mtu(d->session, kDataMtu);
  TLOG(INFO, "dtls handshake successfully finished");
  d->state = TOVRIN_CONNECTION_CONNECTED;
  tovrin_connection_t *c = d->connection;
  std::lock_guard guard(c->state_lock);
  tovrin::cnd_broadcast(&c->cond);
  return true;
}

enum class Step { Go, Failed, Ended };

// One received datagram through the session.
Step ingest(tovrin_dtls_t *d, const tovrin_dtls_packet_t *p, uint8_t *buffer) {
  TLOG(TRACE, "DTLS ingest %d bytes", static_cast<int>(p->length));
  BIO_write(d->read_bio, reinterpret_cast<const uint8_t *>(p + 1), static_cast<int>(p->length));
  Step step = Step::Go;
  if (d->state == TOVRIN_CONNECTION_CONNECTING) {
    ERR_clear_error();
    int rc = SSL_do_handshake(d->session);
    if (!check_result(d, rc, "dtls handshake failed"))
      step = Step::Failed;
    else if (SSL_is_init_finished(d->session) && !handshake_done(d))
      step = Step::Failed;
  }
  // Records that came with the last flight are read at once.
  if (step == Step::Go && d->state == TOVRIN_CONNECTION_CONNECTED && !drain_reads(d, buffer)) step = Step::Ended;
  // What OpenSSL could not take of this datagram would run into the next one.
  if (BIO_ctrl_pending(d->read_bio) > 0) (void)BIO_reset(d->read_bio);
  return step;
}

Step write_outgoing(tovrin_dtls_t *d) {
  tovrin_dtls_packet_t *out = queue_take(d->outgoing);
  Step step = Step::Go;
  d->batching = true;
  for (tovrin_dtls_packet_t *p = out; p && step == Step::Go; p = p->next) {
    clear_errors();
    int n = SSL_write(d->session, p->data(), static_cast<int>(p->length));
    if (n <= 0 && !check_result(d, n, "SSL_write() failed")) step = Step::Ended;
  }
  d->batching = false;
  flush_batch(d->connection, d);
  free_packets(out);
  return step;
}

// Waits for a push, a stop or the DTLS timer (ms; negative: none).
void wait_for_work(tovrin_dtls_t *d, long long timer_ms) {
  std::lock_guard guard(d->lock);
  if (d->pending || d->stop.load()) return;
  unsigned ms = timer_ms < 0 ? kIdleWaitMs : static_cast<unsigned>(timer_ms);
  d->waiting = 1;
  d->waiting_until = timer_ms < 0 ? 0 : tovrin_now_ms() + static_cast<double>(timer_ms);
  tovrin::cnd_timedwait(&d->cond, &d->lock, ms);
  d->waiting = 0;
}

int handshake_failed(tovrin_dtls_t *d) {
  TLOG(ERROR, "DTLS handshake failed");
  d->state = TOVRIN_CONNECTION_FAILED;
  d->stop = 1;
  // The connection thread may be waiting for the handshake: it ends now.
  tovrin_connection_t *c = d->connection;
  std::lock_guard guard(c->state_lock);
  tovrin::cnd_broadcast(&c->cond);
  return 1;
}

int dtls_thread(void *arg) {
  auto *d = static_cast<tovrin_dtls_t *>(arg);
  d->state = TOVRIN_CONNECTION_CONNECTING;
  SSL_set_mtu(d->session, TOVRIN_DTLS_HANDSHAKE_MTU);
  ERR_clear_error();
  if (!check_result(d, SSL_do_handshake(d->session), "dtls handshake failed")) return handshake_failed(d);
  TLOG(DEBUG, "started dtls handshake");
  auto *buffer = static_cast<uint8_t *>(tovrin_alloc(TOVRIN_DTLS_BUFFER));
  Step step = Step::Go;
  while (step == Step::Go) {
    d->pending.store(0);  // a push from here on wakes the next wait
    if (d->stop.load()) break;
    tovrin_dtls_packet_t *in = queue_take(d->incoming);
    for (tovrin_dtls_packet_t *p = in; p && step == Step::Go && !d->stop.load(); p = p->next)
      step = ingest(d, p, buffer);
    free_packets(in);
    if (step != Step::Go || d->stop.load()) break;
    bool connected = d->state == TOVRIN_CONNECTION_CONNECTED;
    if (connected) {
      if (d->held) deliver(d, nullptr, 0);
      if (write_outgoing(d) != Step::Go) break;
    }
    ERR_clear_error();
    int timer = DTLSv1_handle_timeout(d->session);
    if (timer < 0) {
      check_result(d, timer, "DTLS timer failed");
      step = connected ? Step::Ended : Step::Failed;
      break;
    }
    if (timer > 0) TLOG(TRACE, "OpenSSL did DTLS retransmit");
    long long timer_ms = -1;
    timeval tv{};
    if (DTLSv1_get_timeout(d->session, &tv)) {
      timer_ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
      if (!connected) {
        if (timer_ms > TOVRIN_DTLS_MAX_TIMER_MS) {
          TLOG(ERROR, "DTLS handshake gave up: no answer to its flights");
          step = Step::Failed;
          break;
        }
        TLOG(TRACE, "OpenSSL DTLS retransmit timeout is %llu ms", static_cast<unsigned long long>(timer_ms));
      }
    }
    wait_for_work(d, timer_ms);
  }
  tovrin_free(buffer);
  // A stop or alert before the handshake finished is a failed handshake.
  if (step == Step::Failed || d->state != TOVRIN_CONNECTION_CONNECTED) return handshake_failed(d);
  // SCTP stops first: its last packets (its ABORT) still go out.
  if (step == Step::Go) write_outgoing(d);
  TLOG(INFO, "DTLS closed");
  d->state = TOVRIN_CONNECTION_DISCONNECTED;
  d->stop = 1;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- SCTP side

int dtls_send(tovrin_connection_t *connection, const void *data, size_t length) {
  tovrin_dtls_t *d = record(connection);
  if (!d || !d->initialised || (!data && length) || length > TOVRIN_DTLS_MAX_RECORD) return -1;
  if (d->state.load() != TOVRIN_CONNECTION_CONNECTED) return -1;
  if (!queue_push(d->outgoing, data, length, TOVRIN_DTLS_OUT_MAX)) {
    TLOG(WARN, "DTLS outgoing queue full; dropped a packet of %d bytes", static_cast<int>(length));
    return -1;
  }
  wake(d);
  return 0;
}

void dtls_set_receiver(tovrin_connection_t *connection, tovrin_dtls_receiver_t fn, void *user) {
  tovrin_dtls_t *d = record(connection);
  if (!d) return;
  {
    std::lock_guard guard(d->receiver_lock);
    d->receiver = fn;
    d->receiver_user = user;
  }
  wake(d);
}

void dtls_wake(tovrin_connection_t *connection) {
  if (tovrin_dtls_t *d = record(connection)) wake(d);
}

int32_t dtls_role(tovrin_connection_t *connection) {
  tovrin_dtls_t *d = record(connection);
  return d ? d->role.load() : static_cast<int32_t>(TOVRIN_DTLS_NONE);
}

uint32_t dtls_state(tovrin_connection_t *connection) {
  tovrin_dtls_t *d = record(connection);
  return d ? d->state.load() : static_cast<uint32_t>(TOVRIN_CONNECTION_NEW);
}

// ---------------------------------------------------------------- library side

bool dtls_init_globals() {
  tovrin_global_t &g = tovrin_global();
  if (g.ssl_ex_index < 0) g.ssl_ex_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  if (!g_writer) {
    BIO_METHOD *m = BIO_meth_new(kWriterType, "DTLS writer");
    if (!m) return false;
    if (BIO_meth_set_create(m, bio_create) != 1 || BIO_meth_set_destroy(m, bio_destroy) != 1 ||
        BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_ctrl(m, bio_ctrl) != 1) {
      BIO_meth_free(m);
      return false;
    }
    g_writer = m;
  }
  return g.ssl_ex_index >= 0;
}

int dtls_init(tovrin_connection_t *connection) {
  if (!g_writer || tovrin_global().ssl_ex_index < 0) {
    TLOG(ERROR, "DTLS is not available: its BIO method was not made");
    return 1;
  }
  auto *d = tovrin_new<tovrin_dtls_t>();
  d->connection = connection;
  d->context = create_context(d->local_fingerprint);
  if (!d->context || !make_session(d)) {
    if (d->context) SSL_CTX_free(d->context);
    tovrin_delete(d);
    return 1;
  }
  d->initialised = 1;
  connection->dtls = d;
  return 0;
}

void dtls_cleanup(tovrin_connection_t *connection) {
  tovrin_dtls_t *d = record(connection);
  if (!d) return;
  dtls_stop(connection);
  free_packets(queue_take(d->incoming));
  free_packets(queue_take(d->outgoing));
  free_packets(d->held);
  d->held = d->held_last = nullptr;
  free_session(d);
  SSL_CTX_free(d->context);
  connection->dtls = nullptr;
  tovrin_delete(d);
}

const char *dtls_local_fingerprint(tovrin_connection_t *connection) {
  tovrin_dtls_t *d = record(connection);
  return d ? d->local_fingerprint : "";
}

void dtls_receive_datagram(tovrin_connection_t *connection, const uint8_t *data, size_t length) {
  tovrin_dtls_t *d = record(connection);
  if (!d || !d->initialised) return;
  if (length > TOVRIN_DTLS_BUFFER) {
    TLOG(WARN, "trimmed DTLS message, recv buffer too small");
    length = TOVRIN_DTLS_BUFFER;
  }
  if (!queue_push(d->incoming, data, length, TOVRIN_DTLS_OUT_MAX)) {
    TLOG(WARN, "DTLS incoming queue full; dropped a datagram of %d bytes", static_cast<int>(length));
    return;
  }
  wake(d);
}

int32_t dtls_choose_role(uint32_t local_setup, uint32_t remote_setup, int32_t ice_role) {
  if (local_setup == TOVRIN_SETUP_ACTIVE) return TOVRIN_DTLS_CLIENT;
  if (local_setup == TOVRIN_SETUP_PASSIVE) return TOVRIN_DTLS_SERVER;
  if (remote_setup == TOVRIN_SETUP_PASSIVE) return TOVRIN_DTLS_CLIENT;
  // Both offered actpass: the ICE roles differ once their conflicts are settled.
  if (local_setup == TOVRIN_SETUP_ACTPASS && remote_setup == TOVRIN_SETUP_ACTPASS)
    return ice_role == TOVRIN_ROLE_CONTROLLING ? TOVRIN_DTLS_CLIENT : TOVRIN_DTLS_SERVER;
  return TOVRIN_DTLS_SERVER;
}

int dtls_start(tovrin_connection_t *connection, int32_t role, const char *remote_fingerprint,
               const tovrin_address_t *remote) {
  tovrin_dtls_t *d = record(connection);
  if (!d || !d->initialised) {
    TLOG(ERROR, "DTLS is not available on this connection");
    return 1;
  }
  if (d->thread) dtls_stop(connection);
  // A session that has run cannot start again: a new one on the same
  // certificate, which the local description announced.
  if (d->used) {
    free_session(d);
    if (!make_session(d)) {
      TLOG(ERROR, "failed to create a new DTLS session");
      return 1;
    }
  }
  d->used = 1;
  std::snprintf(d->remote_fingerprint, sizeof(d->remote_fingerprint), "%s", remote_fingerprint ? remote_fingerprint : "");
  d->peer_fingerprint[0] = 0;
  d->remote = *remote;
  d->role = role;
  if (role == TOVRIN_DTLS_CLIENT)
    SSL_set_connect_state(d->session);
  else
    SSL_set_accept_state(d->session);
  TLOG(DEBUG, "DTLS starts as %s", role == TOVRIN_DTLS_CLIENT ? "client" : "server");
  d->state = TOVRIN_CONNECTION_NEW;
  d->stop = 0;
  int rc = tovrin::thrd_create(&d->thread, dtls_thread, d);
  if (rc != tovrin::THRD_SUCCESS) {
    d->thread = nullptr;
    TLOG(CRITICAL, "thrd_create for DTLS failed, error=%d", rc);
    return 1;
  }
  d->running = 1;
  return 0;
}

int dtls_stop(tovrin_connection_t *connection) {
  tovrin_dtls_t *d = record(connection);
  if (!d || !d->thread) return -1;
  {
    std::lock_guard guard(d->lock);
    d->stop = 1;
    d->pending.store(1);
    tovrin::cnd_signal(&d->cond);
  }
  int code = -1;
  tovrin::thrd_join(d->thread, &code);
  d->thread = nullptr;
  d->running = 0;
  TLOG(INFO, "Closed DTLS thread, return code %d", code);
  return code;
}

void dtls_fingerprint(X509 *certificate, char out[TOVRIN_DTLS_FINGERPRINT + 1]) {
  out[0] = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!certificate || X509_digest(certificate, EVP_sha256(), md, &n) != 1 || n != 32) return;
  static const char hex[] = "0123456789ABCDEF";
  char *p = out;
  for (unsigned i = 0; i < n; i++) {
    if (i) *p++ = ':';
    *p++ = hex[md[i] >> 4];
    *p++ = hex[md[i] & 0xF];
  }
  *p = 0;
}
