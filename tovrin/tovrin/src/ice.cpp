// Session descriptions and candidate lines: writing the local description,
// reading the remote one line by line, candidates, their priorities and the
// host addresses they are made from.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "connection.h"
#include "dtls.h"
#include "ice.h"
#include "log.h"
#include "mdns.h"
#include "tovrin.h"

namespace {

// Turns ICE state into SDP text and back. On the way out, host addresses gathered from the
// adapters become candidates with an mDNS name or numeric address, get a priority, join a
// description, and are printed with the rest of the session lines. On the way in, each line is
// matched by prefix and updates a description the caller owns; what no prefix claims is tried as a
// candidate, which joins the list once its address is known. That address is set before any
// priority is computed, since the priority depends on its family. Results are integer codes, with
// -1 for failure.
const char *const kCandidateTypeNames[] = {"host", "srflx", "prflx", "relay"};

// Appends printf-style text, cutting at the buffer's end like snprintf;
// counts the full length the text needs.
class Writer {
 public:
  // A size of zero or less becomes 0 and the buffer is then not touched. Otherwise the buffer is
  // terminated at once, so it holds a valid string even before the first add.
  Writer(char *buffer, int size) : buffer_(buffer), size_(size > 0 ? static_cast<size_t>(size) : 0) {
    if (size_) buffer_[0] = 0;
  }
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    // Once the text has outgrown the buffer, writing restarts at the last byte, so later calls
    // store only a terminator there. With size 10, adding 8 and then 5 characters stores 9 and a
    // terminator, and total_ becomes 13.
    size_t used = total_ < size_ ? total_ : (size_ ? size_ - 1 : 0);
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(size_ ? buffer_ + used : nullptr, size_ ? size_ - used : 0, fmt, args);
    va_end(args);
    // A formatting error is remembered for good: later pieces may succeed, but result() stays -1
    // because the text has a gap.
    if (n < 0) {
      failed_ = true;
      return;
    }
    total_ += static_cast<size_t>(n);
  }
  // The length excludes the terminator and may reach or exceed the buffer size, which is how a
  // caller detects cut text and learns the size needed.
  int result() const { return failed_ ? -1 : static_cast<int>(total_); }

 private:
  char *buffer_;
  size_t size_;
  size_t total_ = 0;
  bool failed_ = false;
};

bool starts_with(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Matches ::ffff:0:0/96, the IPv6 form of an IPv4 address, whose four IPv4 bytes start at offset
// 12.
bool v4_mapped(const uint8_t *a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, prefix, 12) == 0;
}

bool v4_local_only(const uint8_t *a) { return a[0] == 127 || (a[0] == 169 && a[1] == 254); }

bool v6_local_only(const uint8_t *a) {
  static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, loopback, 16) == 0) return true;
  // Link-local is fe80::/10, so only the top two bits of the second byte count: fe80 through febf
  // match, fec0 does not.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;
  return v4_mapped(a) && v4_local_only(a + 12);
}

// Any family other than IPv4 is read as 16 bytes of IPv6, so callers must pass a buffer of that
// length for it.
bool local_only(uint8_t family, const uint8_t *a) {
  return family == TOVRIN_AF_IPV4 ? v4_local_only(a) : v6_local_only(a);
}

// A random (privacy) IPv6 interface identifier has the universal/local bit clear.
bool v6_universal_bit(const uint8_t *a) { return (a[8] & 0x02) != 0; }

// Maps an adapter's interface type to the network-cost printed on its candidate lines. Types not
// listed get 50, between the listed costs of 10 and 900.
uint16_t network_cost(uint32_t if_type) {
  switch (if_type) {
    case 6: case 26: case 55: case 62: case 69: case 117:
      return 0;
    case 71:
      return 10;
    case 243: case 244:
      return 900;
    default:
      return 50;
  }
}

// The local certificate's SHA-256 fingerprint, from the connection's DTLS record.
const char *local_fingerprint(tovrin_connection_t *connection) { return dtls_local_fingerprint(connection); }

}  // namespace

// False also covers an address that could not be converted, so it does not prove that the address
// is reachable from elsewhere.
bool tovrin_is_local_only_address(const sockaddr *sa) {
  tovrin_address_t a;
  if (tovrin_address_from_sockaddr(sa, &a) != 0) return false;
  return local_only(static_cast<uint8_t>(a.family), a.address);
}

// Zeroing means no candidates, empty strings and trickling not finished. It also leaves setup at
// 0, which is the value of TOVRIN_SETUP_ACTIVE rather than an "unset" mark.
void tovrin_ice_clear_description(tovrin_ice_description_t *desc) { std::memset(desc, 0, sizeof(*desc)); }

// Packs the type preference into the top byte, the address family's preference into the middle 16
// bits and the component into the low byte. Host, IPv4, component 1 gives (126 << 24) + (32767 <<
// 8) + 255 = 2122317823; the same over IPv6 gives 2130706431, so IPv6 wins within a type.
// resolved.family must be set before the call.
void tovrin_ice_compute_priority(tovrin_ice_candidate_t *c) {
  // Indexed by tovrin_candidate_type, so the order is host, srflx, prflx, relay; peer-reflexive
  // ranks above server-reflexive.
  static const uint32_t type_preference[] = {126, 100, 110, 0};
  uint32_t type = c->type >= 0 && c->type <= 3 ? type_preference[c->type] : 0;
  uint32_t local = c->resolved.family == TOVRIN_AF_IPV4 ? 32767u : c->resolved.family == TOVRIN_AF_IPV6 ? 65535u : 0u;
  // Clamping to 1..256 keeps 256 - component within 0..255, so it can neither wrap below zero nor
  // carry into the family bits.
  uint32_t component = c->component < 1 ? 1 : c->component > 256 ? 256 : c->component;
  c->priority = (type << 24) + (local << 8) + (256 - component);
}

// Copies the candidate into the next free slot, or returns -1 with desc unchanged when the list is
// full.
int tovrin_ice_add_candidate(const tovrin_ice_candidate_t *candidate, tovrin_ice_description_t *desc) {
  if (desc->candidates_count >= TOVRIN_ICE_MAX_CANDIDATES) return -1;
  tovrin_ice_candidate_t &slot = desc->candidates[desc->candidates_count];
  std::memcpy(&slot, candidate, sizeof(slot));
  desc->candidates_count++;
  // The foundation is replaced by the one-based position, so the third candidate gets "3" whatever
  // the source held. Sorting later moves it along with its candidate and does not renumber.
  std::snprintf(slot.foundation, sizeof(slot.foundation), "%" PRIu64, desc->candidates_count);
  return 0;
}

void tovrin_ice_sort_candidates(tovrin_ice_description_t *desc) {
  // Stable insertion sort, highest priority first.
  for (uint64_t i = 1; i < desc->candidates_count; i++) {
    tovrin_ice_candidate_t moving;
    std::memcpy(&moving, &desc->candidates[i], sizeof(moving));
    uint64_t j = i;
    // The strict comparison stops at an equal priority, which is what keeps equal candidates in
    // the order they were added.
    for (; j > 0 && desc->candidates[j - 1].priority < moving.priority; j--)
      std::memcpy(&desc->candidates[j], &desc->candidates[j - 1], sizeof(moving));
    std::memcpy(&desc->candidates[j], &moving, sizeof(moving));
  }
}

// Writes one line without a line ending and returns its length. The buffer must hold 1024 bytes;
// the size is assumed, not passed. The type is checked first because it indexes the name table.
int tovrin_sdp_write_candidate(const tovrin_ice_candidate_t *c, char *buffer) {
  if (c->type < 0 || c->type > 3) {
    TLOG(ERROR, "Unknown candidate type");
    return -1;
  }
  // Server-reflexive and relay lines carry a related address, filled with zeros here so the real
  // base address is not disclosed.
  bool related = c->type == TOVRIN_CANDIDATE_SRFLX || c->type == TOVRIN_CANDIDATE_RELAY;
  int n = std::snprintf(buffer, 1024, "a=candidate:%s %u %s %u %s %s typ %s%s%s network-cost %hu network-id %hu",
                        c->foundation, c->component, c->transport, c->priority, c->hostname, c->service,
                        kCandidateTypeNames[c->type], related ? " " : "", related ? "raddr 0.0.0.0 rport 0" : "",
                        c->network_cost, c->network_id);
  return n < 0 ? -1 : n;
}

// Fills resolved from the hostname and service text. A .local name goes through mdns_resolve,
// which may wait on the network; anything else must be a literal address.
int tovrin_ice_resolve_candidate(tovrin_ice_candidate_t *c) {
  // Cleared first so that a failed lookup leaves no stale address behind.
  std::memset(&c->resolved, 0, sizeof(c->resolved));
  if (std::strstr(c->hostname, ".local")) {
    tovrin_address_t resolved;
    if (mdns_resolve(c->hostname, &resolved) != 1) {
      TLOG(WARN, "Failed to resolve mdns address: %s", c->hostname);
      return -1;
    }
    TLOG(DEBUG, "Successfully resolved mdns address: %s", c->hostname);
    // The mDNS lookup concerns only the name, so the port comes from the candidate's service
    // field.
    resolved.port = static_cast<uint16_t>(std::strtoul(c->service, nullptr, 10));
    std::memcpy(&c->resolved, &resolved, sizeof(resolved));
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // The numeric flags rule out DNS and service-name lookups, so an ordinary host name fails here
  // instead of blocking.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo *result = nullptr;
  if (getaddrinfo(c->hostname, c->service, &hints, &result) != 0 || !result) {
    TLOG(WARN, "Failed to resolve address: %s:%s", c->hostname, c->service);
    if (result) freeaddrinfo(result);
    return -1;
  }
  for (addrinfo *ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      tovrin_address_from_sockaddr(ai->ai_addr, &c->resolved);
      break;
    }
  }
  freeaddrinfo(result);
  return 0;
}

namespace {

// The fields of a candidate line, without resolving its address. 0 or -1.
int parse_candidate_fields(const char *text, tovrin_ice_candidate_t *c) {
  // Accepts the line both as an SDP attribute and in the bare form without "a=". Any other text
  // fails before the candidate is touched.
  if (starts_with(text, "a=candidate:"))
    text += 12;
  else if (starts_with(text, "candidate:"))
    text += 10;
  else
    return -1;
  std::memset(c, 0, sizeof(*c));
  // Transport and type are read wide and checked, so no field can overflow.
  char transport[33] = {0}, type[33] = {0};
  // Each string width is one less than its array, leaving room for the terminator: 32 into
  // foundation[33], 256 into hostname[257]. The count returned shows how far the line matched; one
  // that ends after its type gives 7.
  int fields = std::sscanf(text, "%32s %u %32s %u %256s %32s typ %32s network-cost %hu network-id %hu", c->foundation,
                           &c->component, transport, &c->priority, c->hostname, c->service, type, &c->network_cost,
                           &c->network_id);
  if (fields < 7) {
    TLOG(WARN, "Failed to parse candidate: %s", text);
    TLOG(DEBUG, "failed to parse SDP candidate");
    return -1;
  }
  // The network fields are optional. With 8 matches the cost was read but not the id; with 7
  // neither was.
  if (fields < 9) c->network_id = 0;
  if (fields < 8) c->network_cost = 0;
  // Peer-reflexive is not accepted from text and ends in the unknown-type branch. The priority
  // read from the line is kept, not recomputed.
  if (std::strcmp(type, "host") == 0)
    c->type = TOVRIN_CANDIDATE_HOST;
  else if (std::strcmp(type, "srflx") == 0)
    c->type = TOVRIN_CANDIDATE_SRFLX;
  else if (std::strcmp(type, "relay") == 0)
    c->type = TOVRIN_CANDIDATE_RELAY;
  else {
    TLOG(WARN, "Ignoring candidate with unknown type \"%s\"", type);
    TLOG(DEBUG, "failed to parse SDP candidate");
    return -1;
  }
  if (std::strcmp(transport, "UDP") != 0 && std::strcmp(transport, "udp") != 0) {
    TLOG(INFO, "Ignoring candidate with transport \"%s\"", transport);
    TLOG(DEBUG, "failed to parse SDP candidate");
    return -1;
  }
  // Checked above to be three characters; the precision bounds the copy for the compiler as well.
  std::snprintf(c->transport, sizeof(c->transport), "%.*s", static_cast<int>(sizeof(c->transport) - 1), transport);
  return 0;
}

bool is_mdns_name(const char *hostname) { return std::strstr(hostname, ".local") != nullptr; }

}  // namespace

int tovrin_sdp_parse_candidate_async(const char *text, tovrin_ice_candidate_t *c) {
  if (parse_candidate_fields(text, c) != 0) return -1;
  if (is_mdns_name(c->hostname)) {
    // Only what the cache knows now: asking the network takes seconds.
    tovrin_address_t known;
    // On a cache miss the text fields are complete but resolved is still all zero, so the caller
    // can finish the candidate later with tovrin_ice_resolve_candidate.
    if (!mdns_cached(c->hostname, &known)) return 1;
    known.port = static_cast<uint16_t>(std::strtoul(c->service, nullptr, 10));
    c->resolved = known;
    return 0;
  }
  // Only names without .local get here, so this takes the numeric path and does not wait on mDNS.
  if (tovrin_ice_resolve_candidate(c) != 0) {
    TLOG(DEBUG, "failed to resolve candidate address");
    return -1;
  }
  return 0;
}

// The blocking counterpart of the async parser: a .local name may hold the calling thread until
// mDNS answers or gives up.
int tovrin_sdp_parse_candidate(const char *text, tovrin_ice_candidate_t *c) {
  if (parse_candidate_fields(text, c) != 0) return -1;
  if (tovrin_ice_resolve_candidate(c) != 0) {
    TLOG(DEBUG, "failed to resolve candidate address");
    return -1;
  }
  return 0;
}

// Returns 0 for a line used or ignored, 1 for a fingerprint that is not SHA-256, 2 for a candidate
// left in unresolved, and -1 for a bad candidate or an unrecognised line. Pass the line without
// its CR LF, since several values are compared to the very end.
int tovrin_sdp_parse_line(const char *line, tovrin_ice_description_t *desc, tovrin_ice_candidate_t *unresolved) {
  static const char *const ignored[] = {"v=0",       "o=",           "s=",      "t=", "a=sendrecv", "a=group:",
                                        "a=msid-semantic:", "a=mid:", "m=", "c="};
  for (const char *prefix : ignored)
    if (starts_with(line, prefix)) return 0;
  if (starts_with(line, "a=fingerprint:")) {
    if (!starts_with(line + 14, "sha-256 ")) {
      TLOG(ERROR, "remote fingerprint is not sha-256!");
      return 1;
    }
    // Offset 22 skips the 14 characters of "a=fingerprint:" and the 8 of "sha-256 ". A SHA-256
    // fingerprint is 32 hex pairs and 31 colons, 95 characters; anything beyond is cut.
    std::snprintf(desc->fingerprint, sizeof(desc->fingerprint), "%.95s", line + 22);
    return 0;
  }
  if (starts_with(line, "a=ice-ufrag:")) {
    // The width fits the 257-byte field. If nothing follows the prefix, the previous value stays.
    std::sscanf(line + 12, "%256s", desc->ice_ufrag);
    return 0;
  }
  if (starts_with(line, "a=ice-pwd:")) {
    std::sscanf(line + 10, "%256s", desc->ice_pwd);
    return 0;
  }
  if (starts_with(line, "a=ice-options:")) {
    if (std::strcmp(line + 14, "trickle") == 0) desc->finished = 0;
    return 0;
  }
  if (std::strcmp(line, "a=end-of-candidates") == 0) {
    desc->finished = 1;
    return 0;
  }
  if (starts_with(line, "a=setup:")) {
    // The order mirrors tovrin_dtls_setup, as the index is stored directly: "passive" gives 1. An
    // unknown word leaves setup as it was.
    static const char *const values[] = {"active", "passive", "actpass", "holdconn"};
    for (uint32_t i = 0; i < 4; i++)
      if (std::strcmp(line + 8, values[i]) == 0) desc->setup = i;
    return 0;
  }
  if (starts_with(line, "a=sctp-port:")) {
    desc->sctp_port = static_cast<uint16_t>(std::strtoul(line + 12, nullptr, 10));
    return 0;
  }
  if (starts_with(line, "a=max-message-size:")) {
    desc->max_message_size = std::strtoull(line + 19, nullptr, 10);
    // The flag tells an announced 0, meaning no limit, from a line that never came.
    desc->has_max_message_size = 1;
    TLOG(DEBUG, "remote host max message size for SCTP = %llu",
         static_cast<unsigned long long>(desc->max_message_size));
    return 0;
  }
  tovrin_ice_candidate_t candidate;
  if (unresolved) {
    int rc = tovrin_sdp_parse_candidate_async(line, &candidate);
    if (rc < 0) return -1;
    if (rc == 1) {
      std::memcpy(unresolved, &candidate, sizeof(candidate));
      return 2;
    }
  } else if (tovrin_sdp_parse_candidate(line, &candidate) != 0) {
    return -1;
  }
  // The result is not checked, so a candidate dropped for lack of room still reports 0.
  tovrin_ice_add_candidate(&candidate, desc);  // a seventeenth is dropped
  return 0;
}

namespace {

// The address families a socket can send from and receive on: an IPv6 socket
// without IPV6_V6ONLY serves IPv4 too. None for a socket that is not open.
void served_families(const tovrin_socket_t &sock, bool *v4, bool *v6) {
  *v4 = *v6 = false;
  if (sock.fd < 0) return;
  int domain = 0;
  socklen_t len = sizeof(domain);
  // Asks the kernel for the socket's domain instead of relying on the record's family field. If
  // the query fails, both families stay unserved.
  if (getsockopt(sock.fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return;
  if (domain == AF_INET) {
    *v4 = true;
  } else if (domain == AF_INET6) {
    *v6 = true;
    // Starts as IPv6-only, and IPv4 is claimed only if the query succeeds and says the option is
    // off.
    int only = 1;
    len = sizeof(only);
    *v4 = getsockopt(sock.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len) == 0 && only == 0;
  }
}

}  // namespace

// Writes the whole local description and returns the length it needs, so a result of size or more
// means the text was cut. Fails with -1 when credentials are missing or the family or transport is
// out of range. It also updates local.setup.
int tovrin_sdp_write(tovrin_connection_t *connection, char *buffer, int size) {
  tovrin_agent_t &agent = connection->agent;
  tovrin_ice_description_t &local = agent.local;
  if (!local.ice_ufrag[0] || !local.ice_pwd[0]) return -1;
  if (connection->family != TOVRIN_AF_IPV4 && connection->family != TOVRIN_AF_IPV6) return -1;
  static const char *const media[] = {"m=application 9 UDP tovrin-datachannel", "m=application 9 TCP tovrin-datachannel",
                                      "m=application 9 SCTP tovrin-datachannel",
                                      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"};
  // The transport indexes media below, so the table must stay in the order of the transport codes.
  if (connection->transport > TOVRIN_TRANSPORT_WEBRTC) return -1;
  // The address lines follow the connection's family: a dual-stack connection
  // is an IPv6 one, whose socket also takes IPv4 peers.
  bool v4 = connection->family == TOVRIN_AF_IPV4;
  const char *pair = v4 ? "IN IP4" : "IN IP6";
  const char *any = v4 ? "0.0.0.0" : "::";
  Writer w(buffer, size);
  w.add("v=0\r\n");
  w.add("o=tovrin %llu %llu %s %s\r\n", static_cast<unsigned long long>(std::time(nullptr)), 0ull, pair, any);
  w.add("s=a\r\n");
  w.add("t=0 0\r\n");
  w.add("a=sendrecv\r\n");
  w.add("a=fingerprint:sha-256 %s\r\n", local_fingerprint(connection));
  w.add("a=group:BUNDLE 0\r\n");
  // An unfinished list announces trickling here, while a finished one closes with
  // a=end-of-candidates below; the same flag drives both, so just one of them appears.
  if (!local.finished) w.add("a=ice-options:trickle\r\n");
  w.add("a=msid-semantic:WMS *\r\n");
  w.add("%s\r\n", media[connection->transport]);
  w.add("c=%s %s\r\n", pair, any);
  w.add("a=sendrecv\r\n");
  w.add("a=ice-pwd:%s\r\na=ice-ufrag:%s\r\n", local.ice_pwd, local.ice_ufrag);
  w.add("a=mid:0\r\n");
  // The DTLS role follows the ICE role: controlled waits, controlling starts the handshake, and an
  // undecided side offers both. The choice is stored as well as printed, keeping the record equal
  // to what the peer reads.
  const char *setup;
  if (agent.role == TOVRIN_ROLE_CONTROLLED) {
    local.setup = TOVRIN_SETUP_PASSIVE;
    setup = "passive";
  } else if (agent.role == TOVRIN_ROLE_CONTROLLING) {
    local.setup = TOVRIN_SETUP_ACTIVE;
    setup = "active";
  } else {
    local.setup = TOVRIN_SETUP_ACTPASS;
    setup = "actpass";
  }
  w.add("a=setup:%s\r\n", setup);
  w.add("a=sctp-port:%hu\r\n", local.sctp_port);
  w.add("a=max-message-size:%d\r\n", 1048576);
  for (uint64_t i = 0; i < local.candidates_count; i++) {
    // Matches the 1024 bytes tovrin_sdp_write_candidate expects. A candidate of unknown type is
    // skipped without failing the description, and the order is that of the array, so sort
    // beforehand if it matters.
    char line[1024];
    if (tovrin_sdp_write_candidate(&local.candidates[i], line) < 0) continue;
    w.add("%s\r\n", line);
  }
  if (local.finished) w.add("a=end-of-candidates\r\n");
  return w.result();
}

// Lists the usable adapter addresses, each paired with the agent socket's port. entries needs room
// for TOVRIN_MAX_HOST_ADDRESSES; the return value counts every suitable address and can be larger,
// so limit it before using it as an index bound.
int tovrin_gather_host_candidates(tovrin_connection_t *connection, tovrin_host_address_t *entries) {
  // An address of a family the socket does not serve would be offered on a
  // port nothing listens on.
  bool serves_v4 = false;
  bool serves_v6 = false;
  served_families(connection->agent.socket, &serves_v4, &serves_v6);
  tovrin_vector_t list;
  if (tovrin_list_adapter_addresses(&list) < 0) {
    TLOG(ERROR, "Failed to get network adapter addresses (%d)", errno);
    vectorDelete(&list);
    return -1;
  }
  auto *all = static_cast<tovrin_adapter_address_t *>(list.data);
  // Needs its own pass: whether a universal-bit IPv6 address is dropped depends on a random one
  // that may come later in the list.
  bool random_v6 = false;
  for (uint64_t i = 0; i < list.size; i++)
    if (all[i].family == TOVRIN_AF_IPV6 && !v6_local_only(all[i].address) && !v6_universal_bit(all[i].address))
      random_v6 = true;
  int count = 0;
  for (uint64_t i = 0; i < list.size; i++) {
    const tovrin_adapter_address_t &a = all[i];
    if (!a.up || a.if_type == TOVRIN_IFTYPE_LOOPBACK) continue;
    if (local_only(a.family, a.address)) continue;
    if (a.family == TOVRIN_AF_IPV4 ? !serves_v4 : !serves_v6) continue;
    // Identifiers derived from a hardware address normally have this bit set and would reveal the
    // device, so they are left out when a random address exists. Without one they are kept, so
    // IPv6 is still offered.
    if (a.family == TOVRIN_AF_IPV6 && random_v6 && v6_universal_bit(a.address)) continue;
    if (count < TOVRIN_MAX_HOST_ADDRESSES) {
      tovrin_host_address_t &e = entries[count];
      std::memset(&e, 0, sizeof(e));
      e.network_id = static_cast<uint16_t>(a.position);
      e.network_cost = network_cost(a.if_type);
      e.address.family = a.family;
      std::memcpy(e.address.address, a.address, a.family == TOVRIN_AF_IPV4 ? 4 : 16);
      e.address.port = connection->agent.socket.local.port;
    }
    // Counts past the array's end too; only the store above is bounded.
    count++;
  }
  vectorDelete(&list);
  return count;
}

namespace {

// What every candidate made here shares: component 1 over UDP, the entry's
// address as resolved address and its network fields. False for a family
// other than IPv4 and IPv6.
bool fill_candidate(int32_t type, const tovrin_host_address_t *entry, tovrin_ice_candidate_t *c) {
  // Cleared before the family check, so a refused entry leaves a zeroed candidate. The foundation
  // stays empty until tovrin_ice_add_candidate numbers it.
  std::memset(c, 0, sizeof(*c));
  if (entry->address.family != TOVRIN_AF_IPV4 && entry->address.family != TOVRIN_AF_IPV6) return false;
  c->type = type;
  c->component = 1;
  std::snprintf(c->transport, sizeof(c->transport), "udp");
  std::memcpy(&c->resolved, &entry->address, sizeof(c->resolved));
  c->network_id = entry->network_id;
  c->network_cost = entry->network_cost;
  return true;
}

}  // namespace

// Writes the real address and port as text, with flags that prevent a reverse DNS lookup. The
// priority comes last because it reads the family that fill_candidate stored.
int tovrin_ice_create_numeric_candidate(int32_t type, const tovrin_host_address_t *entry, tovrin_ice_candidate_t *c) {
  if (!fill_candidate(type, entry, c)) return -1;
  sockaddr_storage ss;
  unsigned len = 0;
  tovrin_address_to_sockaddr(entry->address.family, &entry->address, &ss, &len);
  if (getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, c->hostname, sizeof(c->hostname), c->service,
                  sizeof(c->service), NI_NUMERICHOST | NI_NUMERICSERV | NI_DGRAM) != 0) {
    TLOG(ERROR, "getnameinfo failed");
    return -1;
  }
  tovrin_ice_compute_priority(c);
  return 0;
}

// A host candidate shows the peer a registered mDNS name in place of the local address, while
// resolved keeps the real one for local use. The other types are written numerically. If
// registration fails, so does the call; it does not fall back to the plain address.
int tovrin_ice_create_candidate(int32_t type, const tovrin_host_address_t *entry, tovrin_ice_candidate_t *c) {
  if (type != TOVRIN_CANDIDATE_HOST) return tovrin_ice_create_numeric_candidate(type, entry, c);
  if (!fill_candidate(type, entry, c)) return -1;
  char name[64];
  if (mdns_register_name(&entry->address, name) != 0) return -1;
  std::snprintf(c->hostname, sizeof(c->hostname), "%s", name);
  std::snprintf(c->service, sizeof(c->service), "%hu", entry->address.port);
  char text[64];
  TLOG(INFO, "tovrin generated mdns name: %s = %s", name,
       tovrin_address_to_string(&entry->address, text, sizeof(text), 0));
  tovrin_ice_compute_priority(c);
  return 0;
}
