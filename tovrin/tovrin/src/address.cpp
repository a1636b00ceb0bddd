// Address records: parsing, printing and conversion to and from socket
// addresses. IPv4-mapped IPv6 addresses always become IPv4 records so that one
// peer has one record whatever socket family delivered its datagram.
#include "address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "log.h"
#include "tovrin.h"

namespace {

// Converts between text, socket addresses and the library's 24-byte record. Parsing goes through
// getaddrinfo and then the same socket-address conversion used for received datagrams, so both
// give identical records for one peer. Each conversion clears its output before filling it,
// because records are compared and hashed as raw bytes; a failed parse therefore shows as family
// TOVRIN_AF_NONE. Printing goes the other way and builds a socket address only when a host name is
// wanted.
bool is_v4_mapped(const uint8_t *a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, prefix, 12) == 0;
}

}  // namespace

int tovrin_address_from_sockaddr(const sockaddr *sa, tovrin_address_t *out) {
  // Cleared even when the call then fails, so the caller finds family none and no stale bytes.
  std::memset(out, 0, sizeof(*out));
  if (!sa) return 1;
  if (sa->sa_family == AF_INET) {
    sockaddr_in sin;
    // Copied into a typed local, so sa needs no particular alignment, but it must have a full
    // sockaddr_in behind it.
    std::memcpy(&sin, sa, sizeof(sin));
    out->family = TOVRIN_AF_IPV4;
    std::memcpy(out->address, &sin.sin_addr, 4);
    out->port = ntohs(sin.sin_port);
    return 0;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof(sin6));
    const uint8_t *a = sin6.sin6_addr.s6_addr;
    if (is_v4_mapped(a)) {
      out->family = TOVRIN_AF_IPV4;
      std::memcpy(out->address, a + 12, 4);
    } else {
      out->family = TOVRIN_AF_IPV6;
      std::memcpy(out->address, a, 16);
    }
    out->port = ntohs(sin6.sin6_port);
    return 0;
  }
  return 1;
}

// socket_family takes the library's codes, not AF_ values: AF_INET6 is 10 on Linux and would not
// match TOVRIN_AF_IPV6, which is 3. On failure the length is left untouched.
int tovrin_address_to_sockaddr(int socket_family, const tovrin_address_t *addr, sockaddr_storage *out,
                               unsigned *length) {
  std::memset(out, 0, sizeof(*out));
  if (!addr || addr->family == TOVRIN_AF_NONE) return 1;
  if (addr->family == TOVRIN_AF_IPV4 && socket_family != TOVRIN_AF_IPV6) {
    auto *sin = reinterpret_cast<sockaddr_in *>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr->port);
    std::memcpy(&sin->sin_addr, addr->address, 4);
    *length = sizeof(sockaddr_in);
    return 0;
  }
  // Reached by IPv4 records on an IPv6 socket and by IPv6 records whatever the socket family is.
  auto *sin6 = reinterpret_cast<sockaddr_in6 *>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(addr->port);
  if (addr->family == TOVRIN_AF_IPV4) {
    // IPv4 peer on a dual-stack socket: ::ffff:a.b.c.d
    sin6->sin6_addr.s6_addr[10] = 0xff;
    sin6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(sin6->sin6_addr.s6_addr + 12, addr->address, 4);
  } else {
    std::memcpy(sin6->sin6_addr.s6_addr, addr->address, 16);
  }
  *length = sizeof(sockaddr_in6);
  return 0;
}

// Always returns out, so success is told by its family and not by the pointer. A host name may
// make getaddrinfo wait for a lookup.
tovrin_address_t *tovrin_address_parse(tovrin_address_t *out, int family, const char *text) {
  std::memset(out, 0, sizeof(*out));
  if (!text) {
    TLOG(ERROR, "invalid input");
    return out;
  }
  if (!*text) {
    TLOG(ERROR, "not a valid address string");
    return out;
  }
  char work[128];
  std::snprintf(work, sizeof(work), "%s", text);
  const char *host = work;
  const char *port = nullptr;
  char *last = std::strrchr(work, ':');
  if (last) {
    char *first = std::strchr(work, ':');
    // A single colon separates host and port: "host:5000" splits into "host" and "5000". Several
    // colons without a leading bracket mean a bare IPv6 address such as "::1", which stays whole
    // and gets port 0.
    if (first == last) {
      *last = 0;
      port = last + 1;
    } else if (work[0] == '[') {
      // "[v6]:port": the character before the last colon closes the host.
      *last = 0;
      if (last > work) last[-1] = 0;
      host = work + 1;
      port = last + 1;
    }
  }
  addrinfo hints{};
  hints.ai_family = family == TOVRIN_AF_IPV4 ? AF_INET : family == TOVRIN_AF_IPV6 ? AF_INET6 : AF_UNSPEC;
  addrinfo *result = nullptr;
  const char *port_text = port ? port : "0";
  int rc = getaddrinfo(host, port_text, &hints, &result);
  if (rc != 0 || !result) {
    TLOG(ERROR, "getaddrinfo() failed with return code %d (\"%s\")\n * hostStr = %s\n * portStr = %s", rc,
         gai_strerror(rc), host, port_text);
    if (result) freeaddrinfo(result);
    return out;
  }
  // Only the first result is used. An IPv4-mapped address becomes an IPv4 record here, even if
  // IPv6 was asked for.
  tovrin_address_from_sockaddr(result->ai_addr, out);
  freeaddrinfo(result);
  return out;
}

// With resolve set, a reverse lookup is tried first and may block; without a name the numeric form
// is printed. An empty record gives an empty string.
char *tovrin_address_to_string(const tovrin_address_t *addr, char *buffer, size_t size, int resolve) {
  if (!buffer) return nullptr;
  if (size == 0) return buffer;
  std::memset(buffer, 0, size);
  if (!addr || addr->family == TOVRIN_AF_NONE) return buffer;
  char host[128] = {0};
  bool named = false;
  if (resolve) {
    sockaddr_storage ss;
    unsigned len = 0;
    // NI_NAMEREQD makes the lookup fail instead of returning numeric text, so named is set only
    // for a real host name.
    if (tovrin_address_to_sockaddr(addr->family, addr, &ss, &len) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof(host), nullptr, 0,
                    NI_DGRAM | NI_NUMERICSERV | NI_NAMEREQD) == 0)
      named = true;
  }
  if (!named) inet_ntop(addr->family == TOVRIN_AF_IPV4 ? AF_INET : AF_INET6, addr->address, host, sizeof(host));
  char text[128 + 16];
  // Numeric IPv6 needs brackets to keep its colons apart from the port's, as in "[::1]:443", the
  // form the parser splits again.
  if (addr->family == TOVRIN_AF_IPV6 && !named)
    std::snprintf(text, sizeof(text), "[%s]:%hu", host, addr->port);
  else
    std::snprintf(text, sizeof(text), "%s:%hu", host, addr->port);
  // At most 127 characters are written, fewer if the buffer is smaller, and the result is always
  // terminated.
  std::snprintf(buffer, size, "%.127s", text);
  return buffer;
}

// Hashes raw bytes. The record's fields take 22 of its 24 bytes, so the two padding bytes count
// too and must be zero for equal addresses to hash alike.
uint64_t tovrin_address_hash(const void *key, uint64_t length) { return hashmapDjb2Hash(key, length); }
