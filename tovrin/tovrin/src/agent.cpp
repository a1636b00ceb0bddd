// The ICE agent: candidate pairs and their connectivity checks, STUN-server
// requests, answers to the peer's checks, reflexive candidates, role
// conflicts, selection, nomination and keep-alives, run as timed STUN
// transactions on the agent thread. There are no check lists, foundations or
// frozen states: only the pairs, their checks and the rules below.
#include "agent.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "alloc.h"
#include "clock.h"
#include "connection.h"
#include "dtls.h"
#include "event.h"
#include "log.h"
#include "mdns.h"
#include "own.h"
#include "packet.h"

namespace {

bool same_address(const tovrin_address_t &a, const tovrin_address_t &b) {
  if (a.family != b.family || a.port != b.port) return false;
  size_t n = a.family == TOVRIN_AF_IPV4 ? 4 : a.family == TOVRIN_AF_IPV6 ? 16 : 0;
  return std::memcmp(a.address, b.address, n) == 0;
}

const char *address_text(const tovrin_address_t &a, char *buf, size_t size) {
  return tovrin_address_to_string(&a, buf, size, 0);
}

tovrin_stun_entry_t *entry_of_pair(tovrin_agent_t *a, int32_t pair) {
  for (uint64_t i = 0; i < a->entry_count; i++)
    if (a->entries[i].type == TOVRIN_ENTRY_CHECK && a->entries[i].pair == pair) return &a->entries[i];
  return nullptr;
}

uint32_t local_priority_of(const tovrin_agent_t *a, const tovrin_candidate_pair_t &p) {
  return p.local >= 0 ? a->local.candidates[p.local].priority : 0;
}

// RFC 8445 section 6.1.2.3, G the controlling side's candidate priority.
uint64_t pair_priority(const tovrin_agent_t *a, const tovrin_candidate_pair_t &p) {
  uint64_t local = local_priority_of(a, p);
  uint64_t remote = a->remote.candidates[p.remote].priority;
  uint64_t g = a->role == TOVRIN_ROLE_CONTROLLING ? local : remote;
  uint64_t d = a->role == TOVRIN_ROLE_CONTROLLING ? remote : local;
  uint64_t lo = g < d ? g : d;
  uint64_t hi = g < d ? d : g;
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

void random_transaction_id(uint8_t *id) {
  if (!tovrinRand(id, 12)) {
    // Without the random source the ids still have to differ.
    static std::atomic<uint64_t> counter{1};
    uint64_t v = counter.fetch_add(1);
    std::memset(id, 0, 12);
    std::memcpy(id, &v, sizeof(v));
  }
}

void new_tie_breaker(tovrin_agent_t *a) {
  if (!tovrinRand(&a->tie_breaker, sizeof(a->tie_breaker))) a->tie_breaker ^= 0x9E3779B97F4A7C15ull;
}

int send_datagram(tovrin_agent_t *a, const uint8_t *data, size_t length, const tovrin_address_t &to) {
  sockaddr_storage ss;
  unsigned len = 0;
  if (a->socket.fd < 0 || tovrin_address_to_sockaddr(a->socket.family, &to, &ss, &len) != 0) return EINVAL;
  ssize_t n = sendto(a->socket.fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&ss), len);
  if (n < 0) return errno ? errno : EIO;
  return static_cast<size_t>(n) == length ? 0 : EMSGSIZE;
}

// ---- Hooks of the layers above ICE; they arrive with them.
// DTLS takes a datagram into its receive queue and is signalled.
void deliver_to_dtls(tovrin_connection_t *c, const uint8_t *data, size_t length, const tovrin_address_t *) {
  dtls_receive_datagram(c, data, length);
}
// The own protocol's packet dispatcher (under the connection lock). The
// datagram goes through the splitter, so one holding several packets is
// handled whole.
void deliver_to_own_dispatcher(tovrin_connection_t *c, const uint8_t *data, size_t length,
                               const tovrin_address_t *from) {
  if (length == 0 || length > TOVRIN_RECEIVE_BUFFER) return;
  std::vector<uint8_t> copy(data, data + length);
  tovrin_packet_t packet{copy.data(), length, length, *from};
  bool broken = false;
  tovrin_split_stream(c, &packet, &broken);
}
// Own transports, controlled side: the peer address is set, the socket
// connected and the connection-opened message sent.
void open_own_transport(tovrin_connection_t *c, const tovrin_address_t *remote) {
  if (c->transport == TOVRIN_TRANSPORT_UDP) tovrin_direct_connect_internal(c, remote);
}

bool has_work(const tovrin_agent_t *a) {
  return a->has_datagrams || a->pending_candidates.first || a->answer_count > 0 || a->stop.load();
}

// ---- mDNS resolver thread: asks for remote .local names without any agent
// lock (an answer can take two seconds) and hands the answers to the agent.

int resolver_thread(void *arg) {
  auto *a = static_cast<tovrin_agent_t *>(arg);
  for (;;) {
    tovrin_mdns_request_t request;
    {
      std::lock_guard guard(a->resolver_lock);
      while (!a->resolver_stop && a->request_count == 0)
        tovrin::cnd_timedwait(&a->resolver_cond, &a->resolver_lock, 1000);
      if (a->resolver_stop) return 0;
      request = a->requests[0];
      a->request_count--;
      std::memmove(&a->requests[0], &a->requests[1], sizeof(a->requests[0]) * static_cast<size_t>(a->request_count));
    }
    tovrin_address_t resolved;
    request.resolved = mdns_resolve(request.candidate.hostname, &resolved) == 1;
    if (request.resolved) {
      resolved.port = static_cast<uint16_t>(std::strtoul(request.candidate.service, nullptr, 10));
      request.candidate.resolved = resolved;
      TLOG(DEBUG, "Successfully resolved mdns address: %s", request.candidate.hostname);
    } else {
      // Counted as a failed pair when the agent takes the answer.
      TLOG(DEBUG, "Failed to resolve mdns address: %s", request.candidate.hostname);
    }
    std::lock_guard guard(a->lock);
    if (a->answer_count < TOVRIN_MAX_MDNS_REQUESTS) {
      a->answers[a->answer_count++] = request;
    } else {
      // The name is no longer being resolved either way: left counted, it
      // would keep the no-traffic deadline off for good.
      TLOG(WARN, "Too many mdns answers waiting, dropping %s", request.candidate.hostname);
      if (request.generation == a->remote_generation && a->names_outstanding > 0) {
        a->names_outstanding--;
        a->notes.changed = 1;
      }
    }
    tovrin::cnd_signal(&a->cond);
  }
}

// Called with the agent lock held (agent lock before resolver lock).
void queue_mdns_request(tovrin_agent_t *a, const tovrin_ice_candidate_t &c) {
  std::lock_guard guard(a->resolver_lock);
  if (a->request_count >= TOVRIN_MAX_MDNS_REQUESTS) {
    TLOG(WARN, "Too many mdns names waiting to be resolved, dropping %s", c.hostname);
    return;
  }
  if (!a->resolver) {
    a->resolver_stop = 0;
    if (tovrin::thrd_create(&a->resolver, resolver_thread, a) != tovrin::THRD_SUCCESS) {
      a->resolver = nullptr;
      TLOG(ERROR, "thrd_create for mdns resolver failed");
      return;
    }
  }
  tovrin_mdns_request_t &r = a->requests[a->request_count++];
  r.candidate = c;
  r.generation = a->remote_generation;
  r.resolved = 0;
  a->names_outstanding++;
  TLOG(DEBUG, "Resolving remote mdns candidate %s in the background", c.hostname);
  tovrin::cnd_signal(&a->resolver_cond);
}

// Adds a resolved remote candidate to the remote description and pairs it.
// A candidate for an address already known (a peer-reflexive one learnt from
// a check) takes the known one's place instead of making a second pair.
int add_remote(tovrin_agent_t *a, const tovrin_ice_candidate_t &c, const char *line) {
  tovrin_connection_t *conn = a->connection;
  if (conn->family == TOVRIN_AF_IPV4 && c.resolved.family != TOVRIN_AF_IPV4) {
    TLOG(WARN, "Discarded candidate (socket is only ipv4 capable)\n * Candidate: \"%s\"", line);
    return -1;
  }
  for (uint64_t i = 0; i < a->remote.candidates_count; i++) {
    tovrin_ice_candidate_t &known = a->remote.candidates[i];
    if (!same_address(known.resolved, c.resolved)) continue;
    if (known.type == TOVRIN_CANDIDATE_PRFLX) {
      uint32_t priority = known.priority;
      std::memcpy(&known, &c, sizeof(known));
      known.priority = priority;  // the priority its checks carry
    }
    TLOG(TRACE, "A remote candidate exists for the remote address");
    return 0;
  }
  if (tovrin_ice_add_candidate(&c, &a->remote) != 0) {
    TLOG(WARN, "Failed to add candidate to remote description\n * Candidate: \"%s\"", line);
    return -1;
  }
  return agent_add_candidate_pair(a, static_cast<int32_t>(a->remote.candidates_count - 1));
}

// A name that did not resolve only leaves the outstanding count: with nothing
// else in flight, the check list then ends as for a failed pair.
void apply_mdns_answers(tovrin_agent_t *a) {
  for (int i = 0; i < a->answer_count; i++) {
    const tovrin_mdns_request_t &r = a->answers[i];
    if (r.generation != a->remote_generation) continue;
    if (a->names_outstanding > 0) a->names_outstanding--;
    a->notes.changed = 1;
    if (r.resolved) add_remote(a, r.candidate, r.candidate.hostname);
  }
  a->answer_count = 0;
}

void note_candidate_line(tovrin_agent_t *a, const char *line) {
  tovrin_agent_t::Notes &n = a->notes;
  if (n.candidate_lines >= TOVRIN_MAX_STUN_SERVERS) return;
  std::snprintf(n.lines[n.candidate_lines++], sizeof(n.lines[0]), "%s", line);
}

}  // namespace

// ------------------------------------------------------------------ thread

// What arrived is taken before the timer step: datagrams queued while this
// thread could not run (a busy machine, a flood of media) are traffic, and
// the no-traffic deadline must see them before it judges the silence.
void tovrin_agent_step(tovrin_agent_t *a, uint8_t *buffer, double *wake) {
  agent_add_remote_candidate(a);
  agent_handle_datagram(a, buffer);
  agent_update_entries(a, tovrin_now_ms(), wake);
}

int tovrin_agent_thread(void *arg) {
  auto *a = static_cast<tovrin_agent_t *>(arg);
  auto *buffer = static_cast<uint8_t *>(tovrin_alloc(65536));
  if (!buffer) return 1;
  a->lock.lock();
  while (!a->stop.load()) {
    double wake = 0;
    tovrin_agent_step(a, buffer, &wake);
    // A received answer may have made a pair work or armed a check: the timer
    // step decides on it at once rather than at the next wake-up.
    bool changed = a->notes.changed;
    a->lock.unlock();
    agent_flush_notes(a);
    a->lock.lock();
    if (changed || has_work(a)) continue;
    double left = wake - tovrin_now_ms();
    if (left > 0) tovrin::cnd_timedwait(&a->cond, &a->lock, static_cast<unsigned>(left) + 1);
  }
  a->lock.unlock();
  tovrin_free(buffer);
  return 0;
}

int tovrin_agent_start(tovrin_agent_t *a) {
  if (a->running.load()) return 0;
  if (a->thread) {
    int code = 0;
    if (tovrin::thrd_join(a->thread, &code) != tovrin::THRD_SUCCESS) {
      TLOG(ERROR, "failed to shut down existing ice agent thread");
      return 1;
    }
    a->thread = nullptr;
    TLOG(INFO, "successfully closed old ice agent thread to start new one (return code: %d)", code);
  }
  a->stop = 0;
  int rc = tovrin::thrd_create(&a->thread, tovrin_agent_thread, a);
  if (rc != tovrin::THRD_SUCCESS) {
    a->thread = nullptr;
    TLOG(CRITICAL, "thrd_create for ice agent failed, error=%d", rc);
    return 1;
  }
  a->running = 1;
  return 0;
}

int tovrin_agent_stop(tovrin_agent_t *a) {
  if (!a->thread) return -1;
  a->running = 0;
  {
    std::lock_guard guard(a->lock);
    a->stop = 1;
    tovrin::cnd_signal(&a->cond);
  }
  int code = 0;
  tovrin::thrd_join(a->thread, &code);
  a->thread = nullptr;
  TLOG(INFO, "Closed ice agent thread, return code %d", code);
  return code;
}

void tovrin_agent_stop_resolver(tovrin_agent_t *a) {
  tovrin::thrd_t thread;
  {
    std::lock_guard guard(a->resolver_lock);
    thread = a->resolver;
    a->resolver = nullptr;
    a->resolver_stop = 1;
    tovrin::cnd_signal(&a->resolver_cond);
  }
  if (thread) tovrin::thrd_join(thread, nullptr);
}

void agent_flush_notes(tovrin_agent_t *a) {
  tovrin_agent_t::Notes notes;
  {
    std::lock_guard guard(a->lock);
    notes = a->notes;
    a->notes = tovrin_agent_t::Notes{};
  }
  tovrin_connection_t *c = a->connection;
  for (int i = 0; i < notes.candidate_lines; i++)
    tovrin_raise_connection_text(c, TOVRIN_EVENT_ICE_CANDIDATE, notes.lines[i]);
  if (notes.ice_complete) {
    {
      std::lock_guard guard(c->state_lock);
      tovrin::cnd_broadcast(&c->cond);
    }
    tovrin_raise_connection_u32(c, TOVRIN_EVENT_ICE_STATE, TOVRIN_ICE_COMPLETE);
  }
  if (notes.failed) {
    tovrin_set_connection_state(c, TOVRIN_CONNECTION_FAILED);
    // The connection thread may be waiting for the first pair: it ends now.
    std::lock_guard guard(c->state_lock);
    tovrin::cnd_broadcast(&c->cond);
  }
  if (notes.changed || notes.ice_complete || notes.failed) {
    std::lock_guard guard(a->lock);
    tovrin::cnd_broadcast(&a->progress);
  }
}

// ------------------------------------------------------------------ candidates

void agent_add_remote_candidate(tovrin_agent_t *a) {
  apply_mdns_answers(a);
  while (a->pending_candidates.first) {
    char line[TOVRIN_REMOTE_CANDIDATE_LINE];
    std::memcpy(line, a->pending_candidates.first->data, sizeof(line));
    line[sizeof(line) - 1] = 0;
    linkedlistRemove(&a->pending_candidates, a->pending_candidates.first);
    tovrin_ice_candidate_t c;
    int rc = tovrin_sdp_parse_candidate_async(line, &c);
    if (rc < 0) {
      TLOG(WARN, "Failed to parse remote SDP candidate\n * Candidate: \"%s\"", line);
      continue;
    }
    agent_take_remote_candidate(a, &c, line);
  }
}

int agent_take_remote_candidate(tovrin_agent_t *a, const tovrin_ice_candidate_t *c, const char *line) {
  if (c->resolved.family == TOVRIN_AF_NONE) {
    queue_mdns_request(a, *c);
    return 0;
  }
  return add_remote(a, *c, line);
}

void agent_reset_remote(tovrin_agent_t *a) {
  a->remote_generation++;
  a->answer_count = 0;
  a->names_outstanding = 0;  // older names' answers are dropped when they come
  a->valid_since = 0;
  uint64_t kept = 0;
  for (uint64_t i = 0; i < a->entry_count; i++)
    if (a->entries[i].type == TOVRIN_ENTRY_SERVER) a->entries[kept++] = a->entries[i];
  a->entry_count = kept;
  for (auto &p : a->pairs) p = tovrin_candidate_pair_t{};
  a->pair_count = 0;
  a->selected = -1;
}

int agent_add_candidate_pair(tovrin_agent_t *a, int32_t remote_index) {
  if (a->pair_count >= TOVRIN_MAX_PAIRS) {
    TLOG(WARN, "Too many candidate pairs, dropping the new one");
    return -1;
  }
  if (a->entry_count >= TOVRIN_MAX_ENTRIES) {
    TLOG(WARN, "No STUN entry left for a new candidate pair");
    return -1;
  }
  auto index = static_cast<int32_t>(a->pair_count);
  tovrin_candidate_pair_t &p = a->pairs[index];
  p = tovrin_candidate_pair_t{};
  p.remote = remote_index;
  p.priority = pair_priority(a, p);
  TLOG(TRACE, "Adding new candidate pair, priority=%llu", static_cast<unsigned long long>(p.priority));
  a->pair_count++;
  agent_update_ordered_pairs(a);
  auto e_index = static_cast<int>(a->entry_count);
  TLOG(TRACE, "Registering STUN entry %d for candidate pair checking", e_index);
  tovrin_stun_entry_t &e = a->entries[a->entry_count++];
  e = tovrin_stun_entry_t{};
  e.type = TOVRIN_ENTRY_CHECK;
  e.pair = index;
  e.address = a->remote.candidates[remote_index].resolved;
  random_transaction_id(e.transaction_id);
  agent_arm_entry(a, &e, 0);
  a->notes.changed = 1;
  return 0;
}

void agent_update_pair_priorities(tovrin_agent_t *a) {
  for (uint64_t i = 0; i < a->pair_count; i++) a->pairs[i].priority = pair_priority(a, a->pairs[i]);
  agent_update_ordered_pairs(a);
}

void agent_update_ordered_pairs(tovrin_agent_t *a) {
  TLOG(TRACE, "Updated ordered candidate pairs");
  for (uint64_t i = 0; i < a->pair_count; i++) {
    auto moving = static_cast<int32_t>(i);
    uint64_t j = i;
    for (; j > 0 && a->pairs[a->ordered[j - 1]].priority < a->pairs[moving].priority; j--)
      a->ordered[j] = a->ordered[j - 1];
    a->ordered[j] = moving;
  }
}

int agent_gather_stun_servers(tovrin_agent_t *a) {
  TLOG(DEBUG, "Communicating with STUN servers");
  int count = __atomic_load_n(&a->stun_server_count, __ATOMIC_ACQUIRE);
  for (int i = 0; i < count; i++) {
    tovrin_address_t server = a->stun_servers[i];
    if (server.family == TOVRIN_AF_NONE) continue;
    if (server.port == 0) server.port = 3478;
    TLOG(TRACE, "Sending STUN binding request");
    // A restarted connection asks its servers again through their entries.
    tovrin_stun_entry_t *known = nullptr;
    for (uint64_t k = 0; k < a->entry_count; k++)
      if (a->entries[k].type == TOVRIN_ENTRY_SERVER && same_address(a->entries[k].address, server))
        known = &a->entries[k];
    if (known) {
      known->finished = 0;
      agent_arm_entry(a, known, 50);
      continue;
    }
    if (a->entry_count >= TOVRIN_MAX_ENTRIES) break;
    TLOG(TRACE, "Registering STUN entry %d for server request", static_cast<int>(a->entry_count));
    tovrin_stun_entry_t &e = a->entries[a->entry_count++];
    e = tovrin_stun_entry_t{};
    e.type = TOVRIN_ENTRY_SERVER;
    e.address = server;
    random_transaction_id(e.transaction_id);
    agent_arm_entry(a, &e, 50);
  }
  agent_update_gathering_done(a);
  return 0;
}

void agent_update_gathering_done(tovrin_agent_t *a) {
  TLOG(TRACE, "Updating gathering status");
  for (uint64_t i = 0; i < a->entry_count; i++) {
    if (a->entries[i].type == TOVRIN_ENTRY_SERVER && !a->entries[i].finished) {
      TLOG(TRACE, "STUN server entry %d is not finished", static_cast<int>(i));
      return;
    }
  }
  if (a->gathering_done) return;
  TLOG(INFO, "Candidate gathering done");
  a->gathering_done = 1;
}

int agent_add_local_reflexive_candidate(tovrin_agent_t *a, int32_t type, const tovrin_address_t *mapped,
                                        uint32_t network_info) {
  if (type == TOVRIN_CANDIDATE_HOST) {
    TLOG(ERROR, "Invalid type for reflexive candidate");
    return -1;
  }
  for (uint64_t i = 0; i < a->local.candidates_count; i++) {
    if (same_address(a->local.candidates[i].resolved, *mapped)) {
      TLOG(TRACE, "A local candidate exists for the mapped address");
      return 0;
    }
  }
  tovrin_host_address_t entry{};
  entry.address = *mapped;
  entry.network_cost = static_cast<uint16_t>(network_info >> 16);
  entry.network_id = static_cast<uint16_t>(network_info & 0xFFFF);
  tovrin_ice_candidate_t c;
  if (tovrin_ice_create_numeric_candidate(type, &entry, &c) != 0) {
    TLOG(ERROR, "Failed to create reflexive candidate");
    return -1;
  }
  if (tovrin_ice_add_candidate(&c, &a->local) != 0) {
    TLOG(ERROR, "Failed to add candidate to local description");
    return -1;
  }
  char line[1024];
  if (tovrin_sdp_write_candidate(&a->local.candidates[a->local.candidates_count - 1], line) < 0) {
    TLOG(ERROR, "Failed to generate SDP for local candidate");
    return -1;
  }
  TLOG(DEBUG, "Gathered reflexive candidate: %s", line);
  if (type == TOVRIN_CANDIDATE_SRFLX) note_candidate_line(a, line);
  return 0;
}

int agent_add_remote_reflexive_candidate(tovrin_agent_t *a, uint32_t priority, const tovrin_address_t *source,
                                         uint32_t network_info) {
  for (uint64_t i = 0; i < a->remote.candidates_count; i++) {
    if (same_address(a->remote.candidates[i].resolved, *source)) {
      TLOG(TRACE, "A remote candidate exists for the remote address");
      return 0;
    }
  }
  tovrin_host_address_t entry{};
  entry.address = *source;
  entry.network_cost = static_cast<uint16_t>(network_info >> 16);
  entry.network_id = static_cast<uint16_t>(network_info & 0xFFFF);
  tovrin_ice_candidate_t c;
  if (tovrin_ice_create_numeric_candidate(TOVRIN_CANDIDATE_PRFLX, &entry, &c) != 0) {
    TLOG(ERROR, "Failed to create reflexive candidate");
    return -1;
  }
  c.priority = priority;
  if (tovrin_ice_add_candidate(&c, &a->remote) != 0) {
    TLOG(ERROR, "Failed to add candidate to remote description");
    return -1;
  }
  TLOG(DEBUG, "Obtained a new remote reflexive candidate, priority=%lu", static_cast<unsigned long>(priority));
  return agent_add_candidate_pair(a, static_cast<int32_t>(a->remote.candidates_count - 1));
}

// ------------------------------------------------------------------ entries and timing

void agent_arm_entry(tovrin_agent_t *a, tovrin_stun_entry_t *e, double delay) {
  e->retransmissions = TOVRIN_REQUESTS;
  e->timeout = TOVRIN_FIRST_TIMEOUT;
  e->next = tovrin_now_ms() + delay;
  // Transmissions of different entries stay 50 ms apart; each move may come
  // close to another entry, so the scan starts again.
  bool moved = true;
  while (moved) {
    moved = false;
    for (uint64_t i = 0; i < a->entry_count; i++) {
      const tovrin_stun_entry_t &other = a->entries[i];
      if (&other == e || other.next == 0) continue;
      double gap = e->next - other.next;
      if (gap < 0) gap = -gap;
      if (gap < TOVRIN_ENTRY_SPACING) {
        e->next = other.next + TOVRIN_ENTRY_SPACING;
        moved = true;
      }
    }
  }
}

void agent_note_send(tovrin_agent_t *a) {
  if (a->selected < 0) return;
  tovrin_stun_entry_t *e = entry_of_pair(a, a->selected);
  if (e && e->finished && e->next != 0) agent_arm_entry(a, e, TOVRIN_KEEPALIVE);
}

void agent_update_entries(tovrin_agent_t *a, double now, double *next_wakeup) {
  double wake = now + TOVRIN_WAKEUP;
  if (a->failure_noted) {
    // Failed is final: no more checks, keep-alives or selection.
    for (uint64_t i = 0; i < a->entry_count; i++) a->entries[i].next = 0;
    if (next_wakeup) *next_wakeup = wake;
    return;
  }
  for (uint64_t i = 0; i < a->entry_count; i++) {
    tovrin_stun_entry_t &e = a->entries[i];
    if (e.next == 0 || e.next > now) continue;
    int id = static_cast<int>(i);
    TLOG(TRACE, "STUN entry %d: Transmission time reached", id);
    if (e.type == TOVRIN_ENTRY_CHECK && !e.finished && !a->remote.ice_pwd[0]) {
      // A pair learnt from a check that came before the remote description:
      // its own check waits for the credentials, which re-arm it.
      TLOG(TRACE, "STUN entry %d: Waiting for the remote credentials", id);
      e.next = 0;
      continue;
    }
    if (e.finished) {
      TLOG(DEBUG, "STUN entry %d: Sending keepalive", id);
      agent_send_stun_binding(a, &e, STUN_CLASS_INDICATION, 0, nullptr, nullptr);
      agent_arm_entry(a, &e, TOVRIN_KEEPALIVE);
    } else if (e.retransmissions > 0) {
      TLOG(DEBUG, "STUN entry %d: Sending request", id);
      agent_send_stun_binding(a, &e, STUN_CLASS_REQUEST, 0, nullptr, nullptr);
      e.retransmissions--;
      e.next = now + e.timeout;
      e.timeout *= 2;
    } else {
      TLOG(DEBUG, "STUN entry %d: Failed", id);
      e.finished = 1;
      e.next = 0;
      if (e.pair >= 0) a->pairs[e.pair].state = TOVRIN_PAIR_FAILED;
      if (e.type == TOVRIN_ENTRY_SERVER) agent_update_gathering_done(a);
      a->notes.changed = 1;
    }
  }

  // Selection over the ordered pairs.
  int32_t selected = -1, nominated = -1;
  int pending = 0;
  for (uint64_t k = 0; k < a->pair_count; k++) {
    int32_t index = a->ordered[k];
    tovrin_candidate_pair_t &p = a->pairs[index];
    if (!p.nominated) {
      if (p.state == TOVRIN_PAIR_SUCCEEDED) {
        if (selected < 0) selected = index;
      } else if (p.state == TOVRIN_PAIR_PENDING) {
        if (nominated >= 0 || (selected >= 0 && a->role == TOVRIN_ROLE_CONTROLLING)) {
          TLOG(TRACE, "Cancelling check for lower-priority pair");
          p.state = TOVRIN_PAIR_CANCELLED;
          a->notes.changed = 1;
        } else {
          pending++;
        }
      }
    } else if (nominated < 0) {
      // A cheaper path further down keeps this one waiting while it may
      // still work (one that failed or was given up never will); the last
      // pair is always taken.
      uint16_t cost = a->remote.candidates[p.remote].network_cost;
      bool cheaper_later = false;
      for (uint64_t j = k + 1; j < a->pair_count; j++) {
        const tovrin_candidate_pair_t &later = a->pairs[a->ordered[j]];
        if (later.state != TOVRIN_PAIR_PENDING && later.state != TOVRIN_PAIR_SUCCEEDED) continue;
        if (a->remote.candidates[later.remote].network_cost < cost) cheaper_later = true;
      }
      if (!cheaper_later) {
        nominated = index;
        selected = index;
      }
    }
  }
  // Controlling: nominate the best working pair once no higher-priority check
  // is in flight, or once those have had a short while to succeed; one
  // nomination at a time.
  if (a->role == TOVRIN_ROLE_CONTROLLING && selected >= 0 && nominated < 0) {
    if (a->valid_since == 0) a->valid_since = now;
    bool asked = false;
    for (uint64_t i = 0; i < a->pair_count; i++) {
      const tovrin_candidate_pair_t &p = a->pairs[i];
      if (p.nomination_requested && p.state == TOVRIN_PAIR_SUCCEEDED) asked = true;
    }
    double until = a->valid_since + TOVRIN_NOMINATION_WAIT;
    if (!asked && (pending == 0 || now >= until)) {
      if (pending > 0) {
        TLOG(DEBUG, "Nominating without waiting longer for %d higher-priority checks", pending);
        for (uint64_t i = 0; i < a->pair_count; i++) {
          tovrin_candidate_pair_t &p = a->pairs[i];
          if (p.state != TOVRIN_PAIR_PENDING || p.nominated) continue;
          p.state = TOVRIN_PAIR_CANCELLED;
          if (tovrin_stun_entry_t *e = entry_of_pair(a, static_cast<int32_t>(i))) e->next = 0;
        }
        pending = 0;
      }
      tovrin_candidate_pair_t &s = a->pairs[selected];
      TLOG(TRACE, "Requesting pair nomination (controlling)");
      s.nomination_requested = 1;
      if (tovrin_stun_entry_t *e = entry_of_pair(a, selected)) {
        e->finished = 0;
        agent_arm_entry(a, e, 0);
      }
      a->notes.changed = 1;
    } else if (!asked && until < wake) {
      wake = until;
    }
  }

  if (selected != a->selected) {
    TLOG(DEBUG, "New selected pair");
    a->selected = selected;
    a->notes.changed = 1;
  }

  if (pending > 0 || (selected < 0 && a->names_outstanding > 0)) {
    // Checks, or names that may still bring pairs, are in flight: they
    // decide, not the silence while they run.
    a->deadline = 0;
  } else {
    if (nominated >= 0) {
      for (uint64_t i = 0; i < a->entry_count; i++)
        if (a->entries[i].pair != nominated) a->entries[i].next = 0;
    } else if (selected < 0 && a->deadline == 0) {
      a->deadline = a->remote_end_of_candidates ? now : now + TOVRIN_NO_TRAFFIC;
    }
    // A selected path that falls silent fails too, also when no datagram
    // ever set the deadline after the checks ended.
    if (selected >= 0 && a->deadline == 0) a->deadline = now + TOVRIN_NO_TRAFFIC;
  }

  if (a->deadline != 0) {
    if (a->deadline <= now) {
      if (!a->failure_noted) {
        TLOG(WARN, "No traffic before the ICE deadline, the connection failed");
        a->failure_noted = 1;
        a->notes.failed = 1;
        for (uint64_t i = 0; i < a->entry_count; i++) a->entries[i].next = 0;
      }
    } else if (a->deadline < wake) {
      wake = a->deadline;
    }
  }

  // The controlling side is done once its nomination succeeded (the peer
  // starts DTLS only then); the controlled side once a pair works.
  int32_t usable = a->role == TOVRIN_ROLE_CONTROLLING ? nominated : selected;
  if (usable >= 0 && !a->failure_noted && a->ice_state == TOVRIN_ICE_GATHERING) {
    a->ice_state = TOVRIN_ICE_COMPLETE;
    tovrin_connection_t *c = a->connection;
    const tovrin_address_t &remote = a->remote.candidates[a->pairs[usable].remote].resolved;
    if (c->transport == TOVRIN_TRANSPORT_WEBRTC) {
      a->selected_remote = remote;
    } else if (a->role == TOVRIN_ROLE_CONTROLLED) {
      open_own_transport(c, &remote);
    }
    a->complete = 1;
    a->notes.ice_complete = 1;
  }

  for (uint64_t i = 0; i < a->entry_count; i++)
    if (a->entries[i].next != 0 && a->entries[i].next < wake) wake = a->entries[i].next;
  if (next_wakeup) *next_wakeup = wake;
}

// ------------------------------------------------------------------ datagrams

void agent_handle_datagram(tovrin_agent_t *a, uint8_t *buffer) {
  tovrin_socket_thread_t &st = a->connection->socket_thread;
  a->has_datagrams = 0;
  a->datagrams_signalled.store(0);  // before the queue is read: a batch queued later signals
  if (!st.queue_lock) return;
  (void)buffer;  // the datagrams are handled where the socket thread put them
  for (int handled = 0;;) {
    if (handled >= TOVRIN_DATAGRAMS_PER_STEP) {
      // The timer step (checks, keep-alives, the deadline) runs between
      // batches of a flood; the rest waits for the next step.
      a->has_datagrams = 1;
      break;
    }
    // Several at a time under one hold of the queue lock, which the socket
    // thread wants for every burst it reads.
    tovrin_packet_t *taken[32];
    int count;
    {
      std::lock_guard guard(*st.queue_lock);
      count = tovrin_socket_queue_take(&st.queue, taken, std::min(32, TOVRIN_DATAGRAMS_PER_STEP - handled));
    }
    if (count == 0) break;
    handled += count;
    for (int i = 0; i < count; i++) {
      tovrin_packet_t *p = taken[i];
      // Each datagram at the time it is taken: a long batch must not date the
      // deadline back to its start.
      if (p->length > 0) agent_receive(a, p->data, p->length, &p->remote, tovrin_now_ms());
      tovrin_packet_free(p);
      // A moment for the exported calls waiting on the agent lock.
      a->lock.unlock();
      a->lock.lock();
    }
  }
}

tovrin_datagram_route agent_route_datagram(tovrin_agent_t *a, const uint8_t *data, size_t length,
                                           const tovrin_address_t *from) {
  if (a->connection->transport != TOVRIN_TRANSPORT_WEBRTC) return TOVRIN_ROUTE_OWN;
  // DTLS records begin with a content type of 20 to 63 (RFC 7983).
  if (length == 0 || data[0] < 20 || data[0] > 63) return TOVRIN_ROUTE_DROP;
  // From any of the peer's paths, also after selection: the two ends may
  // select different pairs first, and each sends DTLS on its own first one
  // (RFC 8445 12.1: be prepared to receive on any candidate pair). The
  // certificate check, not the path, authenticates the records.
  for (uint64_t i = 0; i < a->pair_count; i++)
    if (same_address(a->remote.candidates[a->pairs[i].remote].resolved, *from)) return TOVRIN_ROUTE_DTLS;
  return TOVRIN_ROUTE_DROP;
}

void agent_receive(tovrin_agent_t *a, uint8_t *data, size_t length, const tovrin_address_t *from, double now) {
  if (a->failure_noted) return;  // failed is final: nothing is answered or passed up
  a->deadline = now + TOVRIN_NO_TRAFFIC;
  tovrin_stun_message_t msg;
  int rc = stun_read(data, length, &msg);
  if (rc < 0) {
    TLOG(WARN, "STUN message read failed");
    return;
  }
  if (rc == 0) {
    TLOG(TRACE, "Received a non-STUN datagram");
    switch (agent_route_datagram(a, data, length, from)) {
      case TOVRIN_ROUTE_DTLS:
        deliver_to_dtls(a->connection, data, length, from);
        break;
      case TOVRIN_ROUTE_OWN:
        deliver_to_own_dispatcher(a->connection, data, length, from);
        break;
      default:
        TLOG(TRACE, "Dropped a datagram that is neither STUN nor DTLS from a known peer");
        break;
    }
    return;
  }
  TLOG(DEBUG, "Received a STUN message");
  if (agent_verify_stun_message(a, data, length, &msg) != 0) {
    TLOG(ERROR, "STUN message verification failed");
    return;
  }
  if (agent_dispatch_stun_message(a, &msg, from) < 0) TLOG(ERROR, "STUN message dispatching failed");
}

// ------------------------------------------------------------------ STUN

int agent_verify_stun_message(tovrin_agent_t *a, uint8_t *raw, size_t length, const tovrin_stun_message_t *msg) {
  if (!msg->has_integrity) return 0;
  if (msg->msg_class == STUN_CLASS_REQUEST) {
    const char *colon = std::strchr(msg->username, ':');
    if (!colon) {
      TLOG(WARN, "STUN username invalid, username=\"%s\"", msg->username);
      return -1;
    }
    size_t first = static_cast<size_t>(colon - msg->username);
    char local[STUN_MAX_USERNAME + 1];
    std::snprintf(local, sizeof(local), "%.*s", static_cast<int>(first), msg->username);
    if (std::strcmp(local, a->local.ice_ufrag) != 0) {
      TLOG(WARN, "STUN local ufrag check failed, expected=\"%s\", actual=\"%s\"", a->local.ice_ufrag, local);
      return -1;
    }
    if (a->remote.ice_ufrag[0] && std::strcmp(colon + 1, a->remote.ice_ufrag) != 0) {
      TLOG(WARN, "STUN remote ufrag check failed, expected=\"%s\", actual=\"%s\"", a->remote.ice_ufrag, colon + 1);
      return -1;
    }
  }
  const char *key = msg->msg_class == STUN_CLASS_REQUEST ? a->local.ice_pwd : a->remote.ice_pwd;
  if (!key[0]) {
    TLOG(WARN, "STUN integrity check failed, unknown password");
    return -1;
  }
  if (!stun_check_integrity(raw, length, msg, key)) {
    TLOG(WARN, "STUN integrity check failed");
    return -1;
  }
  return 0;
}

int agent_dispatch_stun_message(tovrin_agent_t *a, const tovrin_stun_message_t *msg,
                                const tovrin_address_t *source) {
  if (msg->msg_method != STUN_METHOD_BINDING) {
    TLOG(WARN, "Unknown STUN method %X, ignoring", msg->msg_method);
    return -1;
  }
  if (msg->has_integrity) {
    TLOG(TRACE, "STUN message is from the remote peer");
    if (agent_add_remote_reflexive_candidate(a, msg->priority, source, msg->network_info) != 0)
      TLOG(WARN, "Failed to add remote peer reflexive candidate from STUN message");
  }
  tovrin_stun_entry_t *entry = nullptr;
  bool response = msg->msg_class == STUN_CLASS_SUCCESS || msg->msg_class == STUN_CLASS_ERROR;
  for (uint64_t i = 0; i < a->entry_count && !entry; i++) {
    tovrin_stun_entry_t &e = a->entries[i];
    if (response ? std::memcmp(e.transaction_id, msg->transaction_id, 12) == 0 : same_address(e.address, *source)) {
      entry = &e;
      if (response)
        TLOG(DEBUG, "STUN entry %d matching incoming transaction ID", static_cast<int>(i));
      else
        TLOG(DEBUG, "STUN entry %d matching incoming address", static_cast<int>(i));
    }
  }
  if (!entry) {
    TLOG(ERROR, "STUN entry for message processing not found");
    return -1;
  }
  if (entry->type == TOVRIN_ENTRY_CHECK && msg->msg_class != STUN_CLASS_INDICATION && !msg->has_integrity) {
    TLOG(WARN, "STUN binding message from remote peer missing integrity");
    return -1;
  }
  if (agent_process_binding(a, msg, entry, source) < 0) {
    TLOG(ERROR, "STUN message processing failed");
    return -1;
  }
  return 0;
}

namespace {

void switch_role(tovrin_agent_t *a, int32_t role) {
  a->role = role;
  agent_update_pair_priorities(a);
  a->notes.changed = 1;
}

int process_request(tovrin_agent_t *a, const tovrin_stun_message_t *msg, tovrin_stun_entry_t *e,
                    const tovrin_address_t *source) {
  TLOG(DEBUG, "Received STUN binding request");
  if (e->type != TOVRIN_ENTRY_CHECK) return 0;
  bool peer_controlling = msg->ice_controlling != 0;
  bool peer_controlled = msg->ice_controlled != 0;
  if (peer_controlling == peer_controlled) {
    agent_send_stun_binding(a, e, STUN_CLASS_ERROR, 400, msg->transaction_id, nullptr);
    return -1;
  }
  // A conflict: the greater tie-breaker stays (or becomes) controlling. The
  // side that switches goes on to answer the request in its new role.
  if (peer_controlling && a->role == TOVRIN_ROLE_CONTROLLING) {
    TLOG(WARN, "ICE role conflict (both controlling)");
    if (a->tie_breaker < msg->ice_controlling) {
      TLOG(DEBUG, "Switching to controlled role");
      switch_role(a, TOVRIN_ROLE_CONTROLLED);
    } else {
      TLOG(DEBUG, "Asking remote peer to switch roles");
      agent_send_stun_binding(a, e, STUN_CLASS_ERROR, 487, msg->transaction_id, nullptr);
      return 0;
    }
  } else if (peer_controlled && a->role == TOVRIN_ROLE_CONTROLLED) {
    TLOG(WARN, "ICE role conflict (both controlled)");
    if (a->tie_breaker >= msg->ice_controlled) {
      TLOG(DEBUG, "Switching to controlling role");
      switch_role(a, TOVRIN_ROLE_CONTROLLING);
    } else {
      TLOG(DEBUG, "Asking remote peer to switch roles");
      agent_send_stun_binding(a, e, STUN_CLASS_ERROR, 487, msg->transaction_id, nullptr);
      return 0;
    }
  }
  if (msg->use_candidate) {
    if (!peer_controlling) {
      agent_send_stun_binding(a, e, STUN_CLASS_ERROR, 400, msg->transaction_id, nullptr);
      return -1;
    }
    tovrin_candidate_pair_t &p = a->pairs[e->pair];
    if (p.state == TOVRIN_PAIR_SUCCEEDED) {
      if (!p.nominated) TLOG(DEBUG, "Got a nominated pair (controlled)");
      p.nominated = 1;
      a->notes.changed = 1;
    } else if (!p.nomination_requested) {
      // The triggered check: nominated once it succeeds.
      p.nomination_requested = 1;
      p.state = TOVRIN_PAIR_PENDING;
      e->finished = 0;
      agent_arm_entry(a, e, TOVRIN_ENTRY_SPACING);
      a->notes.changed = 1;
    }
  }
  if (agent_send_stun_binding(a, e, STUN_CLASS_SUCCESS, 0, msg->transaction_id, source) != 0) {
    TLOG(ERROR, "Failed to send STUN binding response");
    return -1;
  }
  return 0;
}

int process_success(tovrin_agent_t *a, const tovrin_stun_message_t *msg, tovrin_stun_entry_t *e) {
  bool check = e->type == TOVRIN_ENTRY_CHECK;
  TLOG(DEBUG, "Received STUN binding success response from %s", check ? "client" : "server");
  e->finished = 1;
  agent_arm_entry(a, e, TOVRIN_KEEPALIVE);
  if (msg->mapped.family != TOVRIN_AF_NONE &&
      agent_add_local_reflexive_candidate(a, check ? TOVRIN_CANDIDATE_PRFLX : TOVRIN_CANDIDATE_SRFLX, &msg->mapped,
                                          msg->network_info) != 0)
    TLOG(WARN, "Failed to add local peer reflexive candidate from STUN mapped address");
  if (!check) {
    agent_update_gathering_done(a);
    return 0;
  }
  tovrin_candidate_pair_t &p = a->pairs[e->pair];
  if (p.local < 0 && msg->mapped.family != TOVRIN_AF_NONE) {
    for (uint64_t i = 0; i < a->local.candidates_count; i++)
      if (same_address(a->local.candidates[i].resolved, msg->mapped)) p.local = static_cast<int32_t>(i);
  }
  if (p.state != TOVRIN_PAIR_SUCCEEDED) TLOG(DEBUG, "Got a working pair");
  p.state = TOVRIN_PAIR_SUCCEEDED;
  if (p.nomination_requested && !p.nominated) {
    TLOG(DEBUG, "Got a nominated pair");
    p.nominated = 1;
  }
  a->notes.changed = 1;
  return 0;
}

int process_error(tovrin_agent_t *a, const tovrin_stun_message_t *msg, tovrin_stun_entry_t *e) {
  TLOG(WARN, "Got STUN error binding response, code=%u", msg->error_code);
  if (e->type != TOVRIN_ENTRY_CHECK || msg->error_code != 487) return 0;
  // The request this answers carried sent_role: that role has to go. A role
  // already switched since (by a request of the peer) stays.
  if (e->sent_role != TOVRIN_ROLE_UNKNOWN && a->role == e->sent_role) {
    TLOG(WARN, "ICE role conflict");
    int32_t other = e->sent_role == TOVRIN_ROLE_CONTROLLING ? TOVRIN_ROLE_CONTROLLED : TOVRIN_ROLE_CONTROLLING;
    TLOG(DEBUG, "Switching roles to %s as requested", other == TOVRIN_ROLE_CONTROLLED ? "controlled" : "controlling");
    switch_role(a, other);
  }
  a->pairs[e->pair].state = TOVRIN_PAIR_PENDING;
  new_tie_breaker(a);
  e->finished = 0;
  agent_arm_entry(a, e, 0);
  a->notes.changed = 1;
  return 0;
}

}  // namespace

int agent_process_binding(tovrin_agent_t *a, const tovrin_stun_message_t *msg, tovrin_stun_entry_t *e,
                          const tovrin_address_t *source) {
  switch (msg->msg_class) {
    case STUN_CLASS_REQUEST:
      return process_request(a, msg, e, source);
    case STUN_CLASS_INDICATION:
      TLOG(TRACE, "Received STUN indication");
      return 0;
    case STUN_CLASS_SUCCESS:
      return process_success(a, msg, e);
    case STUN_CLASS_ERROR:
      return process_error(a, msg, e);
    default:
      TLOG(WARN, "Got STUN unexpected binding message, class=%u", msg->msg_class);
      return -1;
  }
}

int agent_send_stun_binding(tovrin_agent_t *a, tovrin_stun_entry_t *e, uint32_t msg_class, uint32_t error_code,
                            const uint8_t *transaction_id, const tovrin_address_t *mapped) {
  bool request = msg_class == STUN_CLASS_REQUEST;
  bool indication = msg_class == STUN_CLASS_INDICATION;
  TLOG(DEBUG, "Sending STUN binding %s", request ? "request" : indication ? "indication" : "response");
  tovrin_stun_message_t msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_class = msg_class;
  msg.msg_method = STUN_METHOD_BINDING;
  std::memcpy(msg.transaction_id, transaction_id ? transaction_id : e->transaction_id, 12);
  if (e->type == TOVRIN_ENTRY_CHECK && !indication) {
    if (request) {
      std::snprintf(msg.username, sizeof(msg.username), "%s:%s", a->remote.ice_ufrag, a->local.ice_ufrag);
      std::snprintf(msg.password, sizeof(msg.password), "%s", a->remote.ice_pwd);
      for (uint64_t i = 0; i < a->local.candidates_count; i++)
        if (a->local.candidates[i].priority > msg.priority) msg.priority = a->local.candidates[i].priority;
      if (msg.priority == 0) {
        // No local candidate yet: what a peer-reflexive one of ours would get.
        tovrin_ice_candidate_t prflx{};
        prflx.type = TOVRIN_CANDIDATE_PRFLX;
        prflx.component = 1;
        prflx.resolved.family = static_cast<uint32_t>(a->socket.family);
        tovrin_ice_compute_priority(&prflx);
        msg.priority = prflx.priority;
      }
      if (a->role == TOVRIN_ROLE_CONTROLLED)
        msg.ice_controlled = a->tie_breaker ? a->tie_breaker : 1;
      else
        msg.ice_controlling = a->tie_breaker ? a->tie_breaker : 1;
      e->sent_role = a->role == TOVRIN_ROLE_CONTROLLED ? TOVRIN_ROLE_CONTROLLED : TOVRIN_ROLE_CONTROLLING;
      const tovrin_candidate_pair_t &p = a->pairs[e->pair];
      msg.use_candidate = a->role == TOVRIN_ROLE_CONTROLLING && p.nomination_requested;
      if (p.local >= 0) {
        const tovrin_ice_candidate_t &lc = a->local.candidates[p.local];
        TLOG(INFO, "Sending stun binding request with network-cost %hu and network-id %hu", lc.network_cost,
             lc.network_id);
        msg.network_info = static_cast<uint32_t>(lc.network_cost) << 16 | lc.network_id;
      }
    } else {
      msg.error_code = error_code;
      std::snprintf(msg.password, sizeof(msg.password), "%s", a->local.ice_pwd);
      if (mapped) msg.mapped = *mapped;
    }
  }
  uint8_t out[STUN_MAX_MESSAGE];
  int n = stun_write(out, &msg);
  if (n <= 0) {
    TLOG(ERROR, "STUN message write failed");
    return -1;
  }
  int rc = send_datagram(a, out, static_cast<size_t>(n), e->address);
  if (rc != 0) {
    char text[64];
    TLOG(ERROR, "STUN message send failed (%d) to %s", rc, address_text(e->address, text, sizeof(text)));
    return -1;
  }
  TLOG(DEBUG, "STUN message send success");
  return 0;
}

// ------------------------------------------------------------------ host-driven

void tovrin_agent_own_step(tovrin_agent_t *a) {
  tovrin_connection_t *c = a->connection;
  if (c->transport != TOVRIN_TRANSPORT_UDP) return;
  {
    std::lock_guard guard(a->lock);
    // Direct connections never gather: their state stays new.
    if (a->ice_state == TOVRIN_ICE_NEW) return;
    double wake = 0;
    agent_add_remote_candidate(a);
    // The socket is the agent's: STUN stays here, the rest goes to the own
    // dispatcher. A bounded number of datagrams a step, read before the timer
    // step so that what waited in the socket counts as traffic.
    static thread_local uint8_t buffer[65536];
    for (int reads = 0; reads < 256 && a->socket.fd >= 0; reads++) {
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      ssize_t n = recvfrom(a->socket.fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&ss), &len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        continue;  // a queued ICMP error; the socket still works
      }
      tovrin_address_t from;
      tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&ss), &from);
      if (n > 0) agent_receive(a, buffer, static_cast<size_t>(n), &from, tovrin_now_ms());
    }
    agent_update_entries(a, tovrin_now_ms(), &wake);
  }
  agent_flush_notes(a);
}
