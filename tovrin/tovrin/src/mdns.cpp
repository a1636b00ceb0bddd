// mDNS (RFC 6762) for the library's host candidates: the name map, the
// responder, query and resolver threads and their sockets. The messages
// themselves are read and written by dns.cpp.
//
// Names are kept in one map from "<name>." to an entry. Our own generated
// names are never replaced by what the network says; names learnt from the
// network expire with their TTL and their number is bounded.
//
// Sockets share port 5353 (SO_REUSEADDR) and each receives its own copy of a
// multicast datagram, so the responder, query and resolver sockets can all be
// open at once; no thread has to stop for another to send.
#include "mdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "alloc.h"
#include "clock.h"
#include "containers.h"
#include "dns.h"
#include "log.h"
#include "threading.h"
#include "tovrin.h"

namespace {

// A responder thread and a query thread per address family work on one name map guarded by g.lock.
// Responders answer questions for names added by mdns_register_name, while query threads pass
// received responses through handle_record into cache_learnt. mdns_resolve looks in the map first,
// sends a query on sockets of its own only on a miss, and then reads the map again. mdns_start has
// to come first, as it creates the lock and the map; both stop calls belong before mdns_free,
// which destroys what the threads use.
constexpr size_t kMaxLearnt = 256;
constexpr int kMaxSockets = 32;
constexpr uint32_t kAnnounceTtl = 60;
constexpr uint32_t kUnicastTtl = 10;
constexpr double kQueryWaitMs = 2000;
const char kServiceName[] = "_tovrin-mdns._udp.local.";

// Stored in the map as raw bytes and copied in and out with memcpy, so it must stay trivially
// copyable. For our own names own is 1 and expires_ms stays 0, which the expiry checks skip.
struct Entry {
  tovrin_address_t address;
  uint8_t own;
  double expires_ms;  // learnt entries only
};

// The threads and socket of one address family. The stop flags are polled by the thread loops, and
// socket_lock keeps the responder from closing its socket while announce is sending on it.
struct Family {
  int mode;  // 2 IPv4, 3 IPv6
  tovrin::thrd_t responder = nullptr;
  std::atomic<uint8_t> responder_stop{0};
  tovrin::thrd_t query = nullptr;
  std::atomic<uint8_t> query_stop{0};
  tovrin::Mutex socket_lock{false};
  int responder_socket = -1;  // under socket_lock
};

// The lock pointer is null before mdns_start and after mdns_free, and the functions that use the
// map return early on null. made tells whether names holds a constructed map and is read under the
// lock.
struct State {
  tovrin::Mutex *lock = nullptr;  // the name-map lock (plain)
  tovrin_hashmap_t names{};
  bool made = false;
  Family v4{TOVRIN_AF_IPV4};
  Family v6{TOVRIN_AF_IPV6};
  tovrin::Mutex resolve_lock{false};  // one network query at a time
  // Our last withdrawn names (under lock): our own announcement, looped back
  // and heard after the withdrawal, must not bring a name back as learnt.
  std::array<std::array<char, 64>, 8> withdrawn{};
  size_t next_withdrawn = 0;
};

State g;

// The map takes keys of MDNS_KEY_SIZE bytes, so the rest of the buffer is zeroed to give one name
// one byte pattern. "abc.local" and "abc.local." both become "abc.local.". Copying at most
// MDNS_KEY_SIZE - 2 bytes leaves room for the added dot and the terminator.
void make_key(char *key, const char *name) {
  std::memset(key, 0, MDNS_KEY_SIZE);
  size_t n = strnlen(name, MDNS_KEY_SIZE - 2);
  std::memcpy(key, name, n);
  if (n == 0 || key[n - 1] != '.') key[n] = '.';
}

// Multicast response (id 0, no question): one answer and the additional records.
int build_answer(uint8_t *buf, size_t capacity, uint16_t rclass, const dns_out_record_t &answer,
                 const dns_out_record_t *extra, int extra_count, uint32_t ttl) {
  if (capacity <= 47) return -1;
  return dns_build_response(buf, capacity, 0, nullptr, answer, extra, extra_count, rclass, ttl);
}

// A received response with at most one question (more: not an answer to us),
// its records handed to fn.
bool parse_response(const uint8_t *msg, size_t size,
                    void (*fn)(void *ctx, const char *section, const dns_record_t &record), void *ctx) {
  dns_header_t h;
  if (!dns_read_header(msg, size, &h) || h.questions > 1) return false;
  return dns_parse_records(msg, size, fn, ctx);
}

// ---------------------------------------------------------------- sockets

int set_int(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof(value)); }

// A UDP socket on the wildcard address and port, in the multicast group on
// the given interface (an IPv4 address, or an IPv6 interface index).
int open_socket(int mode, uint16_t port, const uint8_t *v4_interface, unsigned v6_interface) {
  // Non-blocking, so a read after a poll that turns out to have no datagram returns at once
  // instead of holding up a thread that must notice its stop flag.
  int fd = socket(mode == TOVRIN_AF_IPV4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Has to be set before bind, or a second socket on the same port is refused. From here ok
  // carries the first failure along: later required steps are skipped and the socket is closed at
  // the end.
  bool ok = set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) == 0;
  if (mode == TOVRIN_AF_IPV4) {
    ok = ok && set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 1) == 0 && set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1) == 0;
    // Limits delivery to groups this socket has joined itself, not those joined by other sockets
    // on the machine. The result is ignored, so the socket is used even where the option is
    // refused.
    set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ok = ok && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    // Without an interface no group is joined here; open_responder_socket passes none and does its
    // own joins on the bound socket.
    if (ok && v4_interface) {
      ip_mreq mreq{};
      inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
      std::memcpy(&mreq.imr_interface, v4_interface, 4);
      // The same interface is used for receiving and for sending, so a query sent on this socket
      // leaves by the network whose answers it hears.
      ok = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0 &&
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq.imr_interface, sizeof(mreq.imr_interface)) == 0;
    }
  } else {
    // IPV6_V6ONLY keeps this socket off the IPv4 port space, so that the IPv4 sockets can bind the
    // same port number beside it. The hop limit of 1 keeps multicast on the local link.
    ok = ok && set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) == 0 && set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1) == 0 &&
         set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1) == 0;
    set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ok = ok && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    if (ok && v6_interface) {
      ipv6_mreq mreq{};
      inet_pton(AF_INET6, "ff02::fb", &mreq.ipv6mr_multiaddr);
      mreq.ipv6mr_interface = v6_interface;
      ok = setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0 &&
           set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(v6_interface)) == 0;
    }
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Only the first count entries of fds are open, and whoever filled the struct releases them with
// close_sockets. The first addresses are recorded even when no socket is opened for their family.
struct InterfaceSockets {
  int fds[kMaxSockets];
  int count = 0;
  uint8_t first_v4[4] = {0};
  bool have_v4 = false;
  uint8_t first_v6[16] = {0};
  bool have_v6 = false;
};

// Usable addresses of the adapters that are up: every IPv4 address but
// 127.0.0.1 and every preferred IPv6 address but ::1 and ::ffff:127.0.0.1.
// Opens a socket per usable address of the wanted families (mask: 1 IPv4,
// 2 IPv6) while the capacity allows; capacity 0 only finds the first ones.
int open_interface_sockets(InterfaceSockets *out, int capacity, uint16_t port, int families) {
  // The capacity must not exceed kMaxSockets, the size of both fds and joined_v6. A joined_v6
  // entry is added only together with an opened socket, so that array cannot outgrow the capacity.
  tovrin_vector_t list;
  if (tovrin_list_adapter_addresses(&list) < 0) {
    TLOG(ERROR, "Failed to get network adapter addresses");
    vectorDelete(&list);
    return 0;
  }
  static const uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t v6_mapped_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  unsigned joined_v6[kMaxSockets];
  int joined_v6_count = 0;
  for (uint64_t i = 0; i < list.size; i++) {
    auto *a = static_cast<tovrin_adapter_address_t *>(vectorGet(&list, i));
    if (!a->up || std::strncmp(a->name, "teredo", 6) == 0) continue;
    if (a->family == TOVRIN_AF_IPV4) {
      static const uint8_t loopback[4] = {127, 0, 0, 1};
      if (std::memcmp(a->address, loopback, 4) == 0) continue;
      if (!out->have_v4) {
        std::memcpy(out->first_v4, a->address, 4);
        out->have_v4 = true;
      }
      // IPv4 gets a socket per address, since the group is joined by interface address. A socket
      // that fails to open is left out and the remaining addresses are still tried.
      if ((families & 1) && out->count < capacity) {
        int fd = open_socket(TOVRIN_AF_IPV4, port, a->address, 0);
        if (fd >= 0) out->fds[out->count++] = fd;
      }
    } else {
      if (!a->preferred || std::memcmp(a->address, v6_loopback, 16) == 0 ||
          std::memcmp(a->address, v6_mapped_loopback, 16) == 0)
        continue;
      if (!out->have_v6) {
        std::memcpy(out->first_v6, a->address, 16);
        out->have_v6 = true;
      }
      // One IPv6 socket per interface: a group is joined once per interface.
      bool joined = false;
      for (int k = 0; k < joined_v6_count; k++) joined = joined || joined_v6[k] == a->if_index;
      if ((families & 2) && !joined && out->count < capacity) {
        int fd = open_socket(TOVRIN_AF_IPV6, port, nullptr, a->if_index);
        // The interface is noted only on success, so another address on the same interface gives
        // it a second try.
        if (fd >= 0) {
          out->fds[out->count++] = fd;
          joined_v6[joined_v6_count++] = a->if_index;
        }
      }
    }
  }
  vectorDelete(&list);
  return out->count;
}

void close_sockets(InterfaceSockets *s) {
  for (int i = 0; i < s->count; i++) close(s->fds[i]);
  s->count = 0;
}

// Asks the socket for its family, so that callers can keep IPv4 and IPv6 descriptors in one array
// without a tag beside each.
int socket_mode(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  return ss.ss_family == AF_INET ? TOVRIN_AF_IPV4 : TOVRIN_AF_IPV6;
}

// The datagram leaves by the interface chosen with IP_MULTICAST_IF or IPV6_MULTICAST_IF when the
// socket was set up. Only a send of the full length counts as success.
bool send_multicast(int fd, const uint8_t *buf, size_t len) {
  sockaddr_storage ss{};
  socklen_t sl;
  if (socket_mode(fd) == TOVRIN_AF_IPV4) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(MDNS_PORT);
    inet_pton(AF_INET, "224.0.0.251", &sin->sin_addr);
    sl = sizeof(*sin);
  } else {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(MDNS_PORT);
    inet_pton(AF_INET6, "ff02::fb", &sin6->sin6_addr);
    sl = sizeof(*sin6);
  }
  return sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&ss), sl) == static_cast<ssize_t>(len);
}

// ---------------------------------------------------------------- the name map

// Drops the learnt entries past their TTL (under the lock). Lookups treat
// them as absent already; under peer churn, names of peers that left
// without a goodbye would otherwise fill the cache up to its bound.
void drop_expired(double now) {
  // Each round removes at most one entry and then starts over; the loop ends after a full pass
  // that finds nothing to drop. An entry with expires_ms equal to now is dropped, matching the
  // test in lookup.
  for (bool dropped = true; dropped;) {
    dropped = false;
    tovrin_hashmap_iterator_t it;
    for (hashmapIteratorStart(&it, &g.names); !hashmapIteratorEnd(&it); hashmapIteratorNext(&it, &it)) {
      tovrin_hashmap_pair_t pair;
      hashmapIteratorGet(&pair, &it);
      if (!pair.value) continue;
      Entry e = tovrin_map_value<Entry>(pair.value);
      if (e.own || e.expires_ms > now) continue;
      hashmapIteratorRemove(&it);  // swaps records in the bucket: start again
      dropped = true;
      break;
    }
  }
}

// Stores a learnt record, never over one of our own names; when the cache
// is full, the entry that expires soonest makes room.
void cache_learnt(const char *name, const tovrin_address_t &address, uint32_t ttl) {
  // A TTL of 0 is a goodbye: it removes a learnt entry and never creates one. Any other TTL
  // refreshes the entry found or adds a new one.
  char key[MDNS_KEY_SIZE];
  make_key(key, name);
  double now = tovrin_now_ms();
  if (!g.lock) return;
  std::lock_guard guard(*g.lock);
  if (!g.made) return;
  if (ttl > 0) {
    // Checked only for a positive TTL, as a goodbye cannot bring a name back. Unused slots start
    // with a zero byte and are skipped.
    for (const auto &w : g.withdrawn)
      if (w[0] && std::strncmp(w.data(), key, w.size()) == 0) return;
  }
  if (void *existing = hashmapFind(&g.names, key)) {
    Entry e = tovrin_map_value<Entry>(existing);
    if (e.own) return;
    if (ttl == 0) {
      hashmapRemove(&g.names, key);
      return;
    }
    e.address = address;
    // Multiplying by a double avoids 32-bit overflow, which an integer product would reach from a
    // TTL of 4294968 seconds. A TTL of 120 expires 120000 ms from now.
    e.expires_ms = now + ttl * 1000.0;
    // e is a copy, so the new address and expiry have to be written back over the stored bytes.
    std::memcpy(existing, &e, sizeof(e));
    return;
  }
  if (ttl == 0) return;
  // Expired entries go first, so that a live one is evicted only when the cache is full of live
  // entries.
  drop_expired(now);
  size_t learnt = 0;
  tovrin_map_each_value<Entry>(&g.names, [&](const Entry &e) { learnt += e.own ? 0 : 1; });
  // With 256 learnt entries one is evicted, leaving 255, and the add below brings the count back
  // to 256. Own names are neither counted nor evicted, so they can take the map beyond that
  // number.
  while (learnt >= kMaxLearnt) {
    tovrin_hashmap_iterator_t it, victim{};
    bool have = false;
    double soonest = 0;
    for (hashmapIteratorStart(&it, &g.names); !hashmapIteratorEnd(&it); hashmapIteratorNext(&it, &it)) {
      tovrin_hashmap_pair_t pair;
      hashmapIteratorGet(&pair, &it);
      if (!pair.value) continue;
      Entry e = tovrin_map_value<Entry>(pair.value);
      if (e.own) continue;
      if (!have || e.expires_ms < soonest) {
        // Copying the iterator remembers the position; it stays usable because nothing is removed
        // until the scan is over.
        victim = it;
        soonest = e.expires_ms;
        have = true;
      }
    }
    if (!have) break;
    hashmapIteratorRemove(&victim);
    learnt--;
  }
  Entry e;
  // Clears own, which marks the entry as learnt, along with any padding that is copied into the
  // map.
  std::memset(&e, 0, sizeof(e));
  e.address = address;
  e.expires_ms = now + ttl * 1000.0;
  hashmapAdd(&g.names, key, &e);
}

// Looks a key up; a learnt entry past its TTL counts as absent.
bool lookup(const char *key, Entry *out, bool own_only) {
  if (!g.lock) return false;
  std::lock_guard guard(*g.lock);
  if (!g.made) return false;
  void *v = hashmapFind(&g.names, key);
  if (!v) return false;
  Entry e = tovrin_map_value<Entry>(v);
  if (own_only && !e.own) return false;
  if (!e.own && e.expires_ms <= tovrin_now_ms()) {
    // Removing the stale entry here frees its place without waiting for the next drop_expired.
    hashmapRemove(&g.names, key);
    return false;
  }
  *out = e;
  return true;
}

// ---------------------------------------------------------------- records heard

struct Heard {
  const char *resolving;
  bool hit;
};

// The length is checked before inet_ntop reads the data, because the record comes from the
// network. An address record of the wrong size gives an empty text.
void print_data(char *out, size_t size, const dns_record_t &r) {
  if ((r.type == DNS_TYPE_A && r.length == 4) || (r.type == DNS_TYPE_AAAA && r.length == 16))
    inet_ntop(r.type == DNS_TYPE_A ? AF_INET : AF_INET6, r.data, out, static_cast<socklen_t>(size));
  else
    std::snprintf(out, size, "%s", "");
}

void log_txt(const char *section, const dns_record_t &r) {
  // Up to 128 strings, each "key=value" or "key".
  size_t pos = 0;
  const char *text;
  size_t n;
  for (int i = 0; i < 128 && dns_next_txt(r, &pos, &text, &n); i++) {
    const void *eq = std::memchr(text, '=', n);
    if (eq) {
      // For "path=/x" n is 7 and k is 4, so the value has 7 - 4 - 1 = 2 characters. The explicit
      // lengths matter because text is bounded by n and not by a terminator.
      int k = static_cast<int>(static_cast<const char *>(eq) - text);
      TLOG(DEBUG, "%.*s : %s %.*s TXT %.*s = %.*s", 10, section, "", 255, r.name, k, text, static_cast<int>(n) - k - 1,
           text + k + 1);
    } else {
      TLOG(DEBUG, "%.*s : %s %.*s TXT %.*s", 10, section, "", 255, r.name, static_cast<int>(n), text);
    }
  }
}

// Address records are the only ones that reach the cache; PTR, SRV, TXT and other types are logged
// and then dropped. An address record of the wrong length is logged with an empty address before
// the length check below rejects it.
void handle_record(void *ctx, const char *section, const dns_record_t &r) {
  auto *heard = static_cast<Heard *>(ctx);
  char text[256];
  switch (r.type) {
    case DNS_TYPE_A:
    case DNS_TYPE_AAAA:
      print_data(text, sizeof(text), r);
      TLOG(DEBUG, "%.*s : %s %.*s %s %.*s", 10, section, "", 255, r.name, r.type == DNS_TYPE_A ? "A" : "AAAA", 63,
           text);
      break;
    case DNS_TYPE_PTR:
      dns_read_ptr(r, text, sizeof(text));
      TLOG(DEBUG, "%.*s : %s %.*s PTR %.*s rclass 0x%x ttl %u length %d", 10, section, "", 255, r.name, 255, text,
           r.rclass, r.ttl, r.length);
      return;
    case DNS_TYPE_SRV: {
      dns_srv_t srv;
      if (!dns_read_srv(r, &srv)) return;
      TLOG(DEBUG, "%.*s : %s %.*s SRV %.*s priority %d weight %d port %d", 10, section, "", 255, r.name, 255,
           srv.target, srv.priority, srv.weight, srv.port);
      return;
    }
    case DNS_TYPE_TXT:
      log_txt(section, r);
      return;
    default:
      TLOG(DEBUG, "%.*s : %s %.*s type %u rclass 0x%x ttl %u length %d", 10, section, "", 255, r.name, r.type,
           r.rclass, r.ttl, r.length);
      return;
  }
  // A and AAAA records must carry exactly their address.
  if ((r.type == DNS_TYPE_A && r.length != 4) || (r.type == DNS_TYPE_AAAA && r.length != 16)) return;
  tovrin_address_t address;
  // Zeroing leaves the port at 0 and clears the bytes that a 4-byte IPv4 address does not fill.
  std::memset(&address, 0, sizeof(address));
  address.family = r.type == DNS_TYPE_A ? TOVRIN_AF_IPV4 : TOVRIN_AF_IPV6;
  std::memcpy(address.address, r.data, r.length);
  cache_learnt(r.name, address, r.ttl);
  if (heard && heard->resolving && r.ttl > 0 && std::strncmp(r.name, heard->resolving, std::strlen(heard->resolving)) == 0)
    heard->hit = true;
}

// ---------------------------------------------------------------- responder

struct HostRecords {
  char instance[512];
  char host[300];
  uint8_t v4[4];
  bool have_v4;
  uint8_t v6[16];
  bool have_v6;
};

// Fails only when the computer has no usable name. A missing address family is not an error: its
// flag stays false and announce_host leaves the record out.
bool make_host_records(HostRecords *h) {
  // The zero fill and the size reduced by one guarantee a terminator even if gethostname cuts the
  // name off.
  char computer[256] = {0};
  if (gethostname(computer, sizeof(computer) - 1) != 0 || !computer[0]) {
    TLOG(ERROR, "mdns failed to find local hostname");
    return false;
  }
  // A dot would split the computer name into labels of its own.
  for (char *p = computer; *p; p++)
    if (*p == '.') *p = '-';
  // A host called "my.pc" becomes "my-pc._tovrin-mdns._udp.local." here and "my-pc.local." below.
  // The cut at 63 is the DNS limit for one label.
  std::snprintf(h->instance, sizeof(h->instance), "%.*s.%.*s", 63, computer, 255, kServiceName);
  std::snprintf(h->host, sizeof(h->host), "%.*s.local.", 63, computer);
  InterfaceSockets found;
  // Capacity 0 opens nothing, so there are no sockets to close; only the first address of each
  // family is wanted.
  open_interface_sockets(&found, 0, 0, 0);
  h->have_v4 = found.have_v4;
  h->have_v6 = found.have_v6;
  std::memcpy(h->v4, found.first_v4, 4);
  std::memcpy(h->v6, found.first_v6, 16);
  return true;
}

// The PTR record names the instance, the SRV record leads from the instance to the host, and the
// address records resolve the host, so one message carries the whole chain. The same function says
// goodbye when ttl is 0.
void announce_host(int fd, const HostRecords &h, uint32_t ttl) {
  dns_out_record_t ptr{kServiceName, DNS_TYPE_PTR, nullptr, h.instance, 0};
  dns_out_record_t extra[3];
  int n = 0;
  extra[n++] = dns_out_record_t{h.instance, DNS_TYPE_SRV, nullptr, h.host, MDNS_PORT};
  if (h.have_v6) extra[n++] = dns_out_record_t{h.host, DNS_TYPE_AAAA, h.v6, nullptr, 0};
  if (h.have_v4) extra[n++] = dns_out_record_t{h.host, DNS_TYPE_A, h.v4, nullptr, 0};
  // Static and per thread to keep 64 KB off the stack while the two responders can still build
  // messages at the same time.
  static thread_local uint8_t buf[65536];
  int len = build_answer(buf, sizeof(buf), 0x8001, ptr, extra, n, ttl);
  if (len > 0) send_multicast(fd, buf, static_cast<size_t>(len));
}

const char *type_name(uint16_t type) {
  switch (type) {
    case DNS_TYPE_A:
      return "A";
    case DNS_TYPE_PTR:
      return "PTR";
    case DNS_TYPE_AAAA:
      return "AAAA";
    case DNS_TYPE_SRV:
      return "SRV";
    case DNS_TYPE_ANY:
      return "ANY";
    default:
      return "?";
  }
}

// Opens the responder socket of a family: the wildcard address on port 5353,
// in the group on every interface that has an address of the family.
int open_responder_socket(int mode) {
  tovrin_vector_t list;
  int fd = open_socket(mode, MDNS_PORT, nullptr, 0);
  if (fd < 0) return -1;
  if (tovrin_list_adapter_addresses(&list) >= 0) {
    unsigned joined[kMaxSockets];
    int joined_count = 0;
    for (uint64_t i = 0; i < list.size && joined_count < kMaxSockets; i++) {
      auto *a = static_cast<tovrin_adapter_address_t *>(vectorGet(&list, i));
      // Loopback interfaces are left out, so group traffic is received from the real networks
      // only.
      if (!a->up || a->if_type == TOVRIN_IFTYPE_LOOPBACK || a->family != mode) continue;
      bool seen = false;
      // An interface with several addresses appears several times in the list but needs a single
      // join.
      for (int k = 0; k < joined_count; k++) seen = seen || joined[k] == a->if_index;
      if (seen) continue;
      joined[joined_count++] = a->if_index;
      if (mode == TOVRIN_AF_IPV4) {
        ip_mreqn mreq{};
        inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
        mreq.imr_ifindex = static_cast<int>(a->if_index);
        // The result is ignored: an interface that refuses the join does not keep the others from
        // being served.
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
        // A socket has one outgoing multicast interface, so the first one found is used for
        // everything the responder multicasts, although it receives on all the joined ones.
        if (joined_count == 1) setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof(mreq));
      } else {
        ipv6_mreq mreq{};
        inet_pton(AF_INET6, "ff02::fb", &mreq.ipv6mr_multiaddr);
        mreq.ipv6mr_interface = a->if_index;
        setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
        if (joined_count == 1) set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(a->if_index));
      }
    }
  }
  vectorDelete(&list);
  return fd;
}

// Handles one datagram. An empty read, a malformed query and a query that is not for us all end
// without a reply.
void listen_once(int fd) {
  static thread_local uint8_t in[65536];
  static thread_local uint8_t out[1024];
  sockaddr_storage from{};
  socklen_t from_len = sizeof(from);
  ssize_t n = recvfrom(fd, in, sizeof(in), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
  if (n <= 0) return;
  // Must start as false, since mdns_answer_query writes it only when it has found a record to
  // answer with.
  bool unicast = false;
  int len = mdns_answer_query(in, static_cast<size_t>(n), out, sizeof(out), &unicast);
  if (len <= 0) return;
  // A unicast reply goes back to the address and port the query came from; otherwise everyone in
  // the group hears the answer.
  bool sent = unicast ? sendto(fd, out, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&from),
                               from_len) == len
                      : send_multicast(fd, out, static_cast<size_t>(len));
  if (!sent) TLOG(WARN, "Failed to send MDNS %s response", unicast ? "unicast" : "multicast");
}

// Runs as one thread per family until its stop flag is set. A setup failure ends the thread with
// code 1, which shows up only when stop_pair joins it, since start_pair has already reported
// success by then.
int service_thread(void *arg) {
  auto *f = static_cast<Family *>(arg);
  HostRecords host;
  if (!make_host_records(&host)) return 1;
  if (f->mode != TOVRIN_AF_IPV4 && f->mode != TOVRIN_AF_IPV6) {
    TLOG(ERROR, "Unknown MDNS thread mode");
    return 1;
  }
  int fd = open_responder_socket(f->mode);
  if (fd < 0) {
    if (f->mode == TOVRIN_AF_IPV4)
      TLOG(ERROR, "failed to start tovrin's mdns service (ipv4 socket open failed!)");
    else
      TLOG(ERROR, "failed to start tovrin's mdns service (ipv6 socket open failed!)");
    return 1;
  }
  {
    // From here on announce can send on this socket. Names registered earlier were not announced
    // on it, but questions about them are still answered from the map.
    std::lock_guard guard(f->socket_lock);
    f->responder_socket = fd;
  }
  announce_host(fd, host, kAnnounceTtl);
  while (!f->responder_stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 10 ms limit bounds how long a stop request goes unnoticed on a quiet network. An
    // interrupted poll is retried; other errors end the loop and still reach the goodbye.
    int rc = poll(&p, 1, 10);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0) listen_once(fd);
    tovrin::thrd_sleep(0);
  }
  announce_host(fd, host, 0);  // goodbye
  // The descriptor is withdrawn and closed in one locked step, so announce cannot send on a number
  // that has been closed and perhaps reused.
  std::lock_guard guard(f->socket_lock);
  f->responder_socket = -1;
  close(fd);
  return 0;
}

// Listens for responses nobody here asked for, such as announcements and goodbyes, and keeps the
// map current with them. The null name passed on means that records are cached without waiting for
// a particular one.
int query_thread(void *arg) {
  auto *f = static_cast<Family *>(arg);
  InterfaceSockets sockets;
  open_interface_sockets(&sockets, kMaxSockets, MDNS_PORT, f->mode == TOVRIN_AF_IPV4 ? 1 : 2);
  if (sockets.count == 0) {
    TLOG(ERROR, "failed to open any sockets for mdns query thread");
    return 1;
  }
  static thread_local uint8_t in[65536];
  while (!f->query_stop.load()) {
    for (int i = 0; i < sockets.count && !f->query_stop.load(); i++) {
      pollfd p{sockets.fds[i], POLLIN, 0};
      // Sockets are polled in turn, so with four quiet ones a round takes about 40 ms. The stop
      // flag is tested before each of them, which keeps a stop from waiting for a whole round.
      if (poll(&p, 1, 10) <= 0) continue;
      ssize_t n = recv(sockets.fds[i], in, sizeof(in), 0);
      if (n > 0) mdns_receive_message(in, static_cast<size_t>(n), nullptr);
    }
    tovrin::thrd_sleep(0);
  }
  close_sockets(&sockets);
  return 0;
}

int start_pair(bool responders) {
  // The stop flag is cleared before the thread is created, or a start after a stop would end at
  // once. The Family objects are static, so the pointer given to a thread stays valid for its
  // whole life.
  for (Family *f : {&g.v4, &g.v6}) {
    tovrin::thrd_t &handle = responders ? f->responder : f->query;
    (responders ? f->responder_stop : f->query_stop) = 0;
    if (tovrin::thrd_create(&handle, responders ? service_thread : query_thread, f) != tovrin::THRD_SUCCESS) {
      handle = nullptr;
      const char *which = f->mode == TOVRIN_AF_IPV4 ? "ipv4" : "ipv6";
      if (responders)
        TLOG(ERROR, "failed to start tovrin's mdns service (thrd_create for %s failed!)", which);
      else
        TLOG(ERROR, "failed to start tovrin's mdns query thread (thrd_create for %s failed!)", which);
      // An IPv4 thread that is already running keeps its handle, so stop_pair can still join it.
      return -1;  // the IPv6 thread only starts when the IPv4 one did
    }
  }
  return 0;
}

// Stops IPv4 first and joins it before the IPv6 flag is set. A family that was never started has a
// null handle and is skipped, which makes a repeated stop harmless; a failed join keeps the handle
// and turns the result into -1.
int stop_pair(bool responders) {
  int result = 0;
  for (Family *f : {&g.v4, &g.v6}) {
    tovrin::thrd_t &handle = responders ? f->responder : f->query;
    (responders ? f->responder_stop : f->query_stop) = 1;
    if (!handle) continue;
    int code = 0;
    if (tovrin::thrd_join(handle, &code) != tovrin::THRD_SUCCESS) {
      TLOG(ERROR, responders ? "failed to stop mdns service thread!" : "failed to stop mdns query thread!");
      result = -1;
      continue;
    }
    handle = nullptr;
    if (f->mode == TOVRIN_AF_IPV6) {
      if (responders)
        TLOG(DEBUG, "mdns service thread (ipv6) stopped, result = %d", code);
      else
        TLOG(DEBUG, "mdns query thread (ipv6) stopped, result = %d", code);
    }
  }
  return result;
}

// Sends A and AAAA queries on every interface socket, then reads answers for
// up to two seconds, until an address record for the name arrives.
int query_network(const char *name) {
  InterfaceSockets sockets;
  open_interface_sockets(&sockets, kMaxSockets, MDNS_PORT, 3);
  if (sockets.count == 0) {
    TLOG(ERROR, "failed to open any sockets for mdns query");
    return 0;
  }
  uint8_t query[1100];
  // Both types are asked for on every socket, since neither the address family of the name nor the
  // interface its owner is on is known.
  for (int i = 0; i < sockets.count; i++) {
    for (uint16_t type : {DNS_TYPE_A, DNS_TYPE_AAAA}) {
      int len = dns_build_query(query, sizeof(query), name, type, 1);
      if (len > 0) send_multicast(sockets.fds[i], query, static_cast<size_t>(len));
    }
  }
  Heard heard{name, false};
  int answers = 0;
  static thread_local uint8_t in[65536];
  double deadline = tovrin_now_ms() + kQueryWaitMs;
  pollfd polls[kMaxSockets];
  for (int i = 0; i < sockets.count; i++) polls[i] = pollfd{sockets.fds[i], POLLIN, 0};
  while (!heard.hit) {
    double left = deadline - tovrin_now_ms();
    if (left <= 0) break;
    // The cast drops the fraction, so with 0.4 ms left the timeout would be 0 and the loop would
    // spin; adding 1 makes it wait 1 ms. A timeout or an error goes back to the deadline test.
    if (poll(polls, static_cast<nfds_t>(sockets.count), static_cast<int>(left) + 1) <= 0) continue;
    // The round is finished even after a hit, so datagrams waiting on the other sockets still get
    // into the cache.
    for (int i = 0; i < sockets.count; i++) {
      if (!(polls[i].revents & POLLIN)) continue;
      ssize_t n = recv(sockets.fds[i], in, sizeof(in), 0);
      if (n <= 0) continue;
      if (parse_response(in, static_cast<size_t>(n), handle_record, &heard) && heard.hit) answers++;
    }
  }
  close_sockets(&sockets);
  return answers;
}

}  // namespace

// ---------------------------------------------------------------- received messages

bool mdns_receive_message(const uint8_t *msg, size_t size, const char *resolving) {
  Heard heard{resolving, false};
  dns_header_t h;
  if (!dns_read_header(msg, size, &h) || !(h.flags & DNS_FLAG_RESPONSE)) return false;  // responses only
  parse_response(msg, size, handle_record, &heard);
  return heard.hit;
}

// Returns the length of the reply, 0 when there is nothing to say, or -1 for a message that cannot
// be read or a reply that cannot be built. The first question that can be answered decides the
// reply, and any after it are not looked at.
int mdns_answer_query(const uint8_t *msg, size_t size, uint8_t *buf, size_t capacity, bool *unicast) {
  dns_header_t h;
  if (!dns_read_header(msg, size, &h)) return -1;
  if (h.flags & DNS_FLAG_RESPONSE) return 0;  // a response, not a query
  size_t pos = DNS_HEADER;
  for (int i = 0; i < h.questions; i++) {
    char name[MDNS_KEY_SIZE];
    uint16_t type, qclass;
    if (!dns_read_question(msg, size, &pos, name, sizeof(name), &type, &qclass)) return -1;
    // The top bit of the class asks for a unicast reply, so it is masked off before the
    // comparison: 0x8001 counts as class 1 and makes the reply unicast below.
    if ((qclass & 0x7FFF) != 1) return 0;
    // Only our generated form: 36 characters, ".local." and nothing else.
    if (std::strlen(name) != 43) continue;
    if (type != DNS_TYPE_A && type != DNS_TYPE_PTR && type != DNS_TYPE_AAAA && type != DNS_TYPE_SRV &&
        type != DNS_TYPE_ANY)
      continue;
    TLOG(DEBUG, "MDNS service received query %s %.*s", type_name(type), 43, name);
    char key[MDNS_KEY_SIZE];
    make_key(key, name);
    Entry e;
    if (!lookup(key, &e, true)) {
      TLOG(DEBUG, "No records found for MDNS query %s %.*s", type_name(type), 43, name);
      continue;
    }
    uint16_t record_type = e.address.family == TOVRIN_AF_IPV4 ? DNS_TYPE_A : DNS_TYPE_AAAA;
    // An entry has one address, so an AAAA question for a name registered with an IPv4 address
    // gets no answer, while ANY gets the A record.
    if (type != record_type && type != DNS_TYPE_ANY) continue;
    dns_out_record_t answer{name, record_type, e.address.address, nullptr, 0};
    *unicast = (qclass & 0x8000) != 0;
    if (*unicast) {
      // The question echoed, the answer in the same class with the cache-flush bit.
      dns_out_question_t question{name, type, 0x8001};
      // The unicast reply repeats the query's id and question so that the sender can match it; the
      // multicast form below carries neither.
      int len = dns_build_response(buf, capacity, h.id, &question, answer, nullptr, 0, 0x8001, kUnicastTtl);
      if (len < 0) return -1;
      TLOG(DEBUG, "Successfully built unicast response to MDNS query %s %.*s", type_name(type), 43, name);
      return len;
    }
    int len = build_answer(buf, capacity, 1, answer, nullptr, 0, kAnnounceTtl);
    if (len > 0) TLOG(DEBUG, "Successfully built multicast response to MDNS query %s %.*s", type_name(type), 43, name);
    return len;
  }
  return 0;
}

// ---------------------------------------------------------------- service

int mdns_start() {
  if (!g.lock) g.lock = new tovrin::Mutex(false);
  {
    std::lock_guard guard(*g.lock);
    // The map outlives a stop of the threads, so a second start keeps the registered names. Only
    // mdns_free clears made.
    if (!g.made) {
      hashmapNew(&g.names, tovrin_container_alloc, tovrin_container_free, MDNS_KEY_SIZE, sizeof(Entry), nullptr);
      g.made = true;
    }
  }
  // If the responders fail to start, the query threads are not attempted.
  if (start_pair(true) != 0) return -1;
  return start_pair(false);
}

int mdns_stop_service() { return stop_pair(true); }
int mdns_stop_query() { return stop_pair(false); }

// Threads have to be stopped before this. The inner block ends before the delete so that the guard
// unlocks a mutex that still exists.
void mdns_free() {
  if (!g.lock) return;
  {
    std::lock_guard guard(*g.lock);
    if (g.made) hashmapDelete(&g.names);
    g.made = false;
  }
  delete g.lock;
  g.lock = nullptr;
}

namespace {

// Unsolicited answer for one of our names on both responder sockets.
void announce(const char *name, const tovrin_address_t &address, uint32_t ttl) {
  uint16_t type = address.family == TOVRIN_AF_IPV4 ? DNS_TYPE_A : DNS_TYPE_AAAA;
  dns_out_record_t record{name, type, address.address, nullptr, 0};
  uint8_t buf[1024];
  int len = build_answer(buf, sizeof(buf), 1, record, nullptr, 0, ttl);
  for (Family *f : {&g.v4, &g.v6}) {
    // Held during the send, so the responder thread cannot close the socket in between. A family
    // whose responder is not running has -1 here and is passed over.
    std::lock_guard guard(f->socket_lock);
    if (f->responder_socket < 0) continue;
    if (len <= 0 || !send_multicast(f->responder_socket, buf, static_cast<size_t>(len)))
      TLOG(WARN, "Failed to send unsolicited MDNS multicast for %s", name);
  }
}

}  // namespace

// Makes a random name for the address, stores it as our own and announces it. The out buffer must
// have room for 44 bytes. Returns -1 before mdns_start or with a null address.
int mdns_register_name(const tovrin_address_t *address, char *out) {
  if (!g.lock || !address) return -1;
  static const char hexdigits[] = "0123456789abcdef";
  char digits[32];
  for (char &d : digits) {
    unsigned char byte = 0;
    tovrinRand(&byte, 1);
    // The low four bits pick the digit, so a byte of 0xa7 gives '7'. As 256 is a multiple of 16,
    // each digit is equally likely for evenly spread bytes.
    d = hexdigits[byte & 0x0F];
  }
  char name[64];
  // The digits have no terminator, so the precisions bound the reads: the last group takes 12 from
  // offset 20 and ends exactly at 32. With four hyphens and ".local." the name has 43 characters,
  // the length mdns_answer_query insists on.
  std::snprintf(name, sizeof(name), "%.8s-%.4s-%.4s-%.4s-%.12s.local.", digits, digits + 8, digits + 12, digits + 16,
                digits + 20);
  char key[MDNS_KEY_SIZE];
  make_key(key, name);
  Entry e;
  std::memset(&e, 0, sizeof(e));
  std::memcpy(&e.address, address, sizeof(e.address));
  e.address.port = 0;
  e.own = 1;
  {
    // The name is in the map before it is announced, so a query prompted by the announcement finds
    // it. The lock is released before the network send.
    std::lock_guard guard(*g.lock);
    if (!g.made) return -1;
    hashmapAdd(&g.names, key, &e);
  }
  announce(name, e.address, kAnnounceTtl);
  // Copies 42 of the 43 characters, which leaves off the final dot; make_key puts it back when the
  // name is passed in again.
  std::snprintf(out, 44, "%.42s", name);
  return 0;
}

int mdns_unregister_name(const char *name) {
  if (!name || !g.lock || std::strlen(name) > 1022) return -1;
  char key[MDNS_KEY_SIZE];
  make_key(key, name);
  Entry e;
  {
    std::lock_guard guard(*g.lock);
    if (!g.made) return -1;
    void *v = hashmapFind(&g.names, key);
    if (!v) return -1;
    // The entry is copied before its removal because the goodbye still needs the address.
    e = tovrin_map_value<Entry>(v);
    // A name learnt from the network cannot be withdrawn through this call.
    if (!e.own) return -1;
    hashmapRemove(&g.names, key);
    if (const std::size_t length = std::strlen(key); length < g.withdrawn[0].size()) {
      // The slots are reused in a ring: the ninth withdrawal has index 8 % 8 = 0 and replaces the
      // first. The length test above leaves room for the terminator, and a generated name with its
      // 43 characters fits.
      auto &slot = g.withdrawn[g.next_withdrawn++ % g.withdrawn.size()];
      std::memcpy(slot.data(), key, length + 1);
    }
  }
  // A goodbye (TTL 0) so that peers drop the name from their caches now.
  announce(key, e.address, 0);
  return 0;
}

// Entries past their TTL are still counted until a lookup or drop_expired removes them.
size_t mdns_learnt_count() {
  if (!g.lock) return 0;
  std::lock_guard guard(*g.lock);
  size_t learnt = 0;
  if (g.made) tovrin_map_each_value<Entry>(&g.names, [&](const Entry &e) { learnt += e.own ? 0 : 1; });
  return learnt;
}

// Answers from the map alone and sends nothing, so it does not wait for the network. Our own names
// are found as well as learnt ones.
bool mdns_cached(const char *name, tovrin_address_t *out) {
  if (!name || !out || !g.lock || std::strlen(name) > 1022) return false;
  char key[MDNS_KEY_SIZE];
  make_key(key, name);
  Entry e;
  if (!lookup(key, &e, false)) return false;
  std::memcpy(out, &e.address, sizeof(*out));
  return true;
}

// Returns 1 with the address, 0 when the name is not found and -1 when it is too long. A miss can
// block for about two seconds, and longer while another caller's query holds resolve_lock.
int mdns_resolve(const char *name, tovrin_address_t *out) {
  if (!name || !out || !g.lock) return 0;
  if (std::strlen(name) > 1022) {
    TLOG(ERROR, "mdns name too long to be resolved!");
    return -1;
  }
  char key[MDNS_KEY_SIZE];
  make_key(key, name);
  Entry e;
  if (lookup(key, &e, false)) {
    TLOG(DEBUG, "Using cached MDNS response");
    std::memcpy(out, &e.address, sizeof(*out));
    return 1;
  }
  TLOG(DEBUG, "Unable to resolve mdns name from cache, broadcasting query to network");
  {
    // cache_learnt takes g.lock while this lock is held, so code that holds g.lock must not take
    // resolve_lock, or the two could deadlock.
    std::lock_guard guard(g.resolve_lock);
    query_network(key);
  }
  // The answer is passed on through the map, so one that the query thread received and cached in
  // the meantime counts too.
  if (lookup(key, &e, false)) {
    TLOG(DEBUG, "Using cached MDNS response");
    std::memcpy(out, &e.address, sizeof(*out));
    return 1;
  }
  TLOG(WARN, "Unable to resolve mdns name '%s'", name);
  return 0;
}
