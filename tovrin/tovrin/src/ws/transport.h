// The byte stream under the WebSocket client: plain TCP (ws, http) or TLS
// over TCP (wss, https). No call here raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tovrin::ws {

struct wic_transport {
  int schema;
  SSL *ssl;      // the TLS object over the socket, or none
  SSL_CTX *ctx;  // its context, or none
  int fd;        // the TCP socket, or -1
};

// Connects to host:port (port 0: the schema's default) and, for the TLS
// schemas, completes the handshake with the server's certificate verified.
bool transport_open(wic_transport *t, int schema, const char *host, uint16_t port);
// Closes the socket and frees the TLS object and context; safe to repeat.
void transport_close(wic_transport *t);
// True when bytes already wait inside the TLS layer, so that no wait on the
// socket is needed before the next read.
bool transport_pending(wic_transport *t);
// Waits up to ms for the socket to become readable: 1 readable, 0 not, -1 failure.
int transport_wait_readable(int fd, int ms);
// Reads at most n bytes: the count, 0 when nothing can be read now, -1 when
// the stream closed or failed (logged).
long transport_read(wic_transport *t, void *buf, size_t n);
// Writes all bytes, waiting while the socket is full; a failure is logged
// and drops the rest.
void transport_send(wic_transport *t, const void *data, size_t n);

}  // namespace tovrin::ws
