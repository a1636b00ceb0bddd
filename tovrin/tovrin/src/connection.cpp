// Connection objects: creation with their sockets and locks, state changes,
// closing, statistics, STUN servers and queued remote candidates.
#include "connection.h"

#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "alloc.h"
#include "channel.h"
#include "clock.h"
#include "containers.h"
#include "crypto.h"
#include "dtls.h"
#include "event.h"
#include "ice.h"
#include "log.h"
#include "mdns.h"
#include "own.h"
#include "packet.h"
#include "sctp.h"
#include "socket.h"

namespace {

const char kIceAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const char *const kStateNames[] = {"new", "connecting", "connected", "disconnected", "failed"};

uint64_t channel_id_hash(const void *key, uint64_t) {
  uint16_t id;
  std::memcpy(&id, key, sizeof(id));
  return id;
}

// ICE credentials: each character indexed by the low six bits of a random byte.
void random_ice_text(char *out, size_t count) {
  for (size_t i = 0; i < count; i++) {
    unsigned char byte = 0;
    RAND_bytes(&byte, 1);
    out[i] = kIceAlphabet[byte & 0x3F];
  }
  out[count] = 0;
}

void make_internal_channel(tovrin_connection_t *c, const char *name, uint16_t id, uint8_t reliable_ordered) {
  const tovrin_channel_option_t options[] = {{"ordered", reliable_ordered}, {"reliable", reliable_ordered}};
  tovrin_channel_t *ch = tovrin_create_channel_internal(c, name, options, 2);
  ch->id = id;
  ch->state = TOVRIN_CHANNEL_OPEN;
  hashmapAdd(&c->channels, &id, &ch);
}

// Channels whose state is not closed; one closing longer than its time-out counts as closed.
int count_unclosed_channels(tovrin_connection_t *c) {
  int count = 0;
  double now = tovrin_now_ms();
  std::lock_guard guard(c->channel_lock);
  tovrin_map_each_value<tovrin_channel_t *>(&c->channels, [&](tovrin_channel_t *ch) {
    std::lock_guard chl(ch->state_lock);
    if (ch->state == TOVRIN_CHANNEL_CLOSED) return;
    if (ch->state == TOVRIN_CHANNEL_CLOSING && now - ch->closing_since >= TOVRIN_CHANNEL_CLOSE_TIMEOUT_MS) return;
    count++;
  });
  return count;
}

// The own protocol's key pair and cipher, and its receive buffer.
bool create_crypto_context(tovrin_connection_t *c) {
  c->crypto = tovrin_crypto_new();
  if (c->transport != TOVRIN_TRANSPORT_WEBRTC) c->receive = tovrin_packet_new(TOVRIN_RECEIVE_BUFFER);
  return c->crypto != nullptr;
}
void free_crypto_context(tovrin_connection_t *c) {
  tovrin_crypto_free(static_cast<tovrin_crypto_t *>(c->crypto));
  c->crypto = nullptr;
  tovrin_packet_free(c->receive);
  c->receive = nullptr;
}
// SCTP packets go out through DTLS.
int sctp_output(void *connection, const uint8_t *data, size_t length) {
  return dtls_send(static_cast<tovrin_connection_t *>(connection), data, length);
}
// Decrypted packets come in from DTLS; 1 (not ready yet) makes DTLS keep them.
int sctp_receiver(tovrin_connection_t *, const uint8_t *data, size_t length, void *sctp) {
  return sctp_input(static_cast<tovrin_sctp_t *>(sctp), data, length);
}
// A connection whose DTLS record cannot be made is still created; its
// description then has no fingerprint and DTLS fails at start.
void init_webrtc_records(tovrin_connection_t *c) {
  if (dtls_init(c) != 0) TLOG(ERROR, "failed to set up DTLS for the connection");
  c->sctp = sctp_new(c);
  c->sctp->output = sctp_output;
  c->sctp->output_context = c;
}
// SCTP's clean-up goes first (free_sctp_record): until it is done SCTP may
// still send through DTLS.
void cleanup_webrtc_records(tovrin_connection_t *c) { dtls_cleanup(c); }
// Waits for usrsctp's callbacks in the record, which may want the state lock:
// called without it.
void free_sctp_record(tovrin_connection_t *c) {
  dtls_set_receiver(c, nullptr, nullptr);
  sctp_free(c->sctp);
  c->sctp = nullptr;
}
void send_connection_closed(tovrin_connection_t *c) {
  std::lock_guard state(c->state_lock);
  if (c->socket.remote.family == TOVRIN_AF_NONE || !tovrin_find_peer(c, &c->socket.remote)) return;
  uint8_t closed = TOVRIN_PACKET_CONNECTION_CLOSED;
  tovrin_send_control(c, &c->socket.remote, &closed, 1);
  tovrin_own_flush(c);
}

// Own transports started threaded: the host-driven step in a loop, waiting
// (without the state lock) until the socket is readable or 5 ms pass.
int gather_stun_servers(tovrin_connection_t *c);
int own_connection_thread(tovrin_connection_t *c) {
  if (!c->direct) gather_stun_servers(c);
  while (!c->stop.load()) {
    int fd;
    tovrin_agent_own_step(&c->agent);
    {
      std::lock_guard state(c->state_lock);
      tovrin_own_host_step(c);
      fd = c->socket.fd;
    }
    pollfd pfd{fd, POLLIN, 0};
    poll(&pfd, fd >= 0 ? 1 : 0, 5);
  }
  TLOG(DEBUG, "Leaving tovrin thread");
  return 0;
}
// SCTP: its thread, start handshake and state arrive with it.
enum class Started { Yes, No, Absent };
// The largest message the remote takes: its a=max-message-size (RFC 8841:
// 64 KiB when absent, no limit when 0), never more than our buffers hold.
uint64_t remote_max_message(const tovrin_ice_description_t &remote) {
  if (!remote.has_max_message_size) return TOVRIN_SCTP_DEFAULT_REMOTE_MAX;
  if (remote.max_message_size == 0 || remote.max_message_size > TOVRIN_SCTP_MAX_MESSAGE)
    return TOVRIN_SCTP_MAX_MESSAGE;
  return remote.max_message_size;
}

// Connects the association and waits (the state lock released) up to 10 s
// for it to come up; a stop request ends the wait at once.
Started start_sctp(tovrin_connection_t *c) {
  tovrin_sctp_t *sctp = c->sctp;
  if (!sctp) return Started::Absent;
  // The remote description is the agent's: read without the state lock.
  c->state_lock.unlock();
  {
    std::lock_guard guard(c->agent.lock);
    const tovrin_ice_description_t &remote = c->agent.remote;
    sctp->port = remote.sctp_port ? remote.sctp_port : 5000;
    sctp->remote_max_message = remote_max_message(remote);
  }
  // Fixed since DTLS started: our stream ids' parity (RFC 8832).
  sctp->dtls_client = dtls_role(c) == TOVRIN_DTLS_CLIENT;
  dtls_set_receiver(c, sctp_receiver, sctp);
  TLOG(INFO, "SCTP thread starting");
  int rc = sctp_start(sctp);
  bool up = rc == 0 && sctp_wait_up(sctp, 10000, &c->stop);
  c->state_lock.lock();
  if (rc != 0) {
    TLOG(ERROR, "SCTP transport failed to connect!");
    return Started::No;
  }
  if (!up) {
    if (!c->stop.load()) TLOG(ERROR, "SCTP association did not come up");
    return Started::No;
  }
  TLOG(INFO, "SCTP thread successfully started");
  return Started::Yes;
}
uint32_t sctp_state(tovrin_connection_t *c) { return c->sctp ? ::sctp_state(c->sctp) : 0; }
// Without the state lock: DTLS may be inside the receiver.
void stop_sctp(tovrin_connection_t *c) {
  if (!c->sctp) return;
  dtls_set_receiver(c, nullptr, nullptr);
  sctp_stop(c->sctp);
}
// Wakes the connection thread out of its wait for the association.
void wake_sctp_wait(tovrin_connection_t *c) {
  if (c->sctp) sctp_wake(c->sctp);
}

// What DTLS needs of the ICE agent when the first pair is selected. Takes
// the agent lock: call it without the state lock.
struct DtlsStart {
  int32_t role;
  char fingerprint[TOVRIN_DTLS_FINGERPRINT + 1];
  tovrin_address_t remote;
};
void read_dtls_start(tovrin_connection_t *c, DtlsStart *out) {
  tovrin_agent_t &a = c->agent;
  std::lock_guard guard(a.lock);
  out->role = dtls_choose_role(a.local.setup, a.remote.setup, a.role);
  std::snprintf(out->fingerprint, sizeof(out->fingerprint), "%s", a.remote.fingerprint);
  out->remote = a.selected_remote;
}

// Starts DTLS towards the selected pair and waits (state lock held, released
// while waiting) for its handshake: at most 10 s, ended at once by a stop
// request or a failed handshake. True when DTLS is connected.
bool start_dtls(tovrin_connection_t *c) {
  DtlsStart how;
  c->state_lock.unlock();
  read_dtls_start(c, &how);
  c->state_lock.lock();
  if (c->stop.load()) return false;
  if (dtls_start(c, how.role, how.fingerprint, &how.remote) != 0) return false;
  bool done = tovrin::cnd_wait_for(&c->cond, &c->state_lock, 10000, [&] {
    uint32_t s = dtls_state(c);
    return s == TOVRIN_CONNECTION_CONNECTED || s == TOVRIN_CONNECTION_DISCONNECTED ||
           s == TOVRIN_CONNECTION_FAILED || c->stop.load();
  });
  if (c->stop.load()) {
    TLOG(DEBUG, "Stop requested while waiting for the DTLS handshake");
    return false;
  }
  if (!done) TLOG(ERROR, "DTLS handshake did not finish in time");
  return dtls_state(c) == TOVRIN_CONNECTION_CONNECTED;
}

// DTLS or SCTP closed or failed: the connection follows.
void mirror_layer_states(tovrin_connection_t *c) {
  uint32_t d = dtls_state(c), s = sctp_state(c);
  if (d == TOVRIN_CONNECTION_DISCONNECTED || d == TOVRIN_CONNECTION_FAILED) tovrin_set_connection_state(c, d);
  if (s == TOVRIN_CONNECTION_DISCONNECTED || s == TOVRIN_CONNECTION_FAILED) tovrin_set_connection_state(c, s);
}

// The ICE agent takes the remote candidate at this index as a candidate pair;
// 0 taken. Agent lock held.
int add_candidate_pair(tovrin_connection_t *c, int32_t remote_index) {
  return agent_add_candidate_pair(&c->agent, remote_index);
}

// One STUN-server transaction per configured server. Takes the agent lock;
// call it without the state lock.
int gather_stun_servers(tovrin_connection_t *c) {
  std::lock_guard guard(c->agent.lock);
  int rc = agent_gather_stun_servers(&c->agent);
  tovrin::cnd_signal(&c->agent.cond);
  return rc;
}

bool state_is(tovrin_connection_t *c, uint32_t state) { return __atomic_load_n(&c->state, __ATOMIC_ACQUIRE) == state; }

// WebRTC: socket thread, ICE agent, then DTLS and SCTP, each start waited for
// at most 10 s (a stop request ends every wait at once); then the 10 ms watch.
int connection_thread(void *arg) {
  auto *c = static_cast<tovrin_connection_t *>(arg);
  if (c->transport != TOVRIN_TRANSPORT_WEBRTC) return own_connection_thread(c);
  tovrin_agent_t &agent = c->agent;
  tovrin_packet_t *packet = tovrin_packet_new(65535);
  // Before the state lock: the agent lock is never taken inside it.
  if (!c->direct) gather_stun_servers(c);

  c->state_lock.lock();
  bool ok = true;
  bool socket_started = false;
  {
    socket_started = true;
    if (tovrin_socket_thread_start(&c->socket_thread) != 0)
      ok = false;
    else
      tovrin_set_connection_state(c, TOVRIN_CONNECTION_CONNECTING);
  }
  if (ok && tovrin_agent_start(&agent) != 0) ok = false;
  if (ok) {
    bool done = tovrin::cnd_wait_for(&c->cond, &c->state_lock, 10000, [&] {
      return agent.complete.load() || c->stop.load() || state_is(c, TOVRIN_CONNECTION_FAILED);
    });
    if (c->stop.load()) {
      TLOG(DEBUG, "Stop requested while waiting for the ICE agent");
    } else if (!done) {
      TLOG(ERROR, "ICE agent selected no pair in time");
      ok = false;
    } else if (!agent.complete.load() || state_is(c, TOVRIN_CONNECTION_FAILED)) {
      // Failed is final, also when a pair came to work after the failure.
      ok = false;
    }
  }
  if (ok && !c->stop.load()) {
    if (!start_dtls(c)) {
      ok = false;
    } else {
      tovrin_set_connection_state(c, TOVRIN_CONNECTION_CONNECTED);
      if (start_sctp(c) == Started::No) ok = false;
    }
  }
  if (!ok) {
    // A layer that failed to start fails the connection, not only ends it.
    if (!c->stop.load()) mirror_layer_states(c);
    c->stop = 1;
  }
  while (!c->stop.load()) {
    mirror_layer_states(c);
    if (c->state == TOVRIN_CONNECTION_FAILED) {
      c->stop = 1;
      break;
    }
    tovrin::cnd_timedwait(&c->cond, &c->state_lock, 10);
  }
  c->state_lock.unlock();

  TLOG(DEBUG, "Leaving tovrin thread");
  tovrin_packet_free(packet);
  if (!state_is(c, TOVRIN_CONNECTION_FAILED)) tovrin_set_connection_state(c, TOVRIN_CONNECTION_DISCONNECTED);
  stop_sctp(c);
  dtls_stop(c);
  if (agent.thread) tovrin_agent_stop(&agent);
  if (socket_started) tovrin_socket_thread_stop(&c->socket_thread);
  return 0;
}

}  // namespace

bool tovrin_connection_active(tovrin_connection_t *c) {
  return (c->state == TOVRIN_CONNECTION_CONNECTING || c->state == TOVRIN_CONNECTION_CONNECTED) && !c->stop.load();
}

void tovrin_host_driven_step(tovrin_connection_t *connection) { tovrin_own_host_step(connection); }

int tovrin_start_connection_thread(tovrin_connection_t *c) {
  c->state_lock.lock();
  if (c->thread_running) {
    // The old thread ends on the stop request; its end takes the state lock.
    c->thread_running = 0;
    c->stop = 1;
    tovrin::cnd_broadcast(&c->cond);
    wake_sctp_wait(c);
    tovrin::thrd_t old = c->thread;
    c->thread = nullptr;
    c->state_lock.unlock();
    int code = 0;
    if (tovrin::thrd_join(old, &code) != tovrin::THRD_SUCCESS) {
      TLOG(ERROR, "failed to shut down existing ice agent thread");
      return 1;
    }
    TLOG(INFO, "successfully closed old ice agent thread to start new one (return code: %d)", code);
    c->state_lock.lock();
  }
  c->stop = 0;
  int rc = tovrin::thrd_create(&c->thread, connection_thread, c);
  if (rc != tovrin::THRD_SUCCESS) {
    c->thread = nullptr;
    c->state_lock.unlock();
    TLOG(CRITICAL, "thrd_create for agent failed, error=%d", rc);
    return 1;
  }
  c->thread_running = 1;
  c->state_lock.unlock();
  return 0;
}

void tovrin_set_connection_state(tovrin_connection_t *connection, uint32_t state) {
  std::lock_guard guard(connection->state_lock);
  if (connection->state == state) return;
  __atomic_store_n(&connection->state, state, __ATOMIC_RELEASE);
  tovrin_raise_connection_u32(connection, TOVRIN_EVENT_CONNECTION_STATE, state);
  if (state < 5) TLOG(DEBUG, "connection state changed to %s", kStateNames[state]);
}

extern "C" {

tovrin_connection_t *tovrinCreateConnection(uint16_t min_port, uint16_t max_port, int family, int transport) {
  auto *c = tovrin_new<tovrin_connection_t>();
  c->stats.min_rtt_ms = 2147483647;
  c->family = family == TOVRIN_AF_IPV4 ? TOVRIN_AF_IPV4 : TOVRIN_AF_IPV6;
  c->transport = static_cast<uint32_t>(transport);
  hashmapNew(&c->peers, tovrin_container_alloc, tovrin_container_free, sizeof(tovrin_address_t), sizeof(void *),
             tovrin_address_hash);
  hashmapNew(&c->channels, tovrin_container_alloc, tovrin_container_free, sizeof(uint16_t), sizeof(void *),
             channel_id_hash);
  linkedlistNew(&c->events, tovrin_container_alloc, tovrin_container_free, sizeof(tovrin_event_t));
  make_internal_channel(c, "_tovrinInternalReliable", TOVRIN_CHANNEL_INTERNAL_RELIABLE, 1);
  make_internal_channel(c, "_tovrinInternalUnreliable", TOVRIN_CHANNEL_INTERNAL_UNRELIABLE, 0);

  tovrin_agent_t &agent = c->agent;
  agent.connection = c;
  random_ice_text(agent.local.ice_ufrag, 8);
  random_ice_text(agent.local.ice_pwd, 32);
  agent.local.setup = TOVRIN_SETUP_ACTPASS;
  agent.local.sctp_port = 5000;
  TLOG(DEBUG, "Created local description (ufrag: %s)", agent.local.ice_ufrag);
  linkedlistNew(&agent.pending_candidates, tovrin_container_alloc, tovrin_container_free,
                TOVRIN_REMOTE_CANDIDATE_LINE);
  RAND_bytes(reinterpret_cast<unsigned char *>(&agent.tie_breaker), sizeof(agent.tie_breaker));

  // A failed agent socket is only logged: later sends and gathering fail on it.
  tovrin_open_socket(&agent.socket, min_port, max_port, c->family, TOVRIN_TRANSPORT_UDP);
  if (transport == TOVRIN_TRANSPORT_UDP) {
    c->socket = agent.socket;
  } else {
    uint16_t port = agent.socket.local.port;
    if (tovrin_open_socket(&c->socket, port, port, c->family, static_cast<uint32_t>(transport)) != 0) {
      TLOG(ERROR, "failed to open main transport socket (is it blocked?)");
      tovrinCloseConnection(c);
      return nullptr;
    }
  }
  if (!create_crypto_context(c)) {
    TLOG(ERROR, "failed to open crypto context");
    tovrinCloseConnection(c);
    return nullptr;
  }
  if (transport == TOVRIN_TRANSPORT_WEBRTC) {
    tovrin_socket_thread_t &st = c->socket_thread;
    st.connection = c;
    st.socket = &agent.socket;
    linkedlistNew(&st.queue, tovrin_container_alloc, tovrin_container_free, sizeof(tovrin_packet_t *));
    st.queue_lock = tovrin_new<tovrin::Mutex>();
    init_webrtc_records(c);
  }
  return c;
}

void tovrinCloseConnection(tovrin_connection_t *c) {
  if (!c) {
    TLOG(WARN, "invalid input");
    return;
  }
  int total = 0;
  bool own = c->transport != TOVRIN_TRANSPORT_WEBRTC;
  {
    // Own transports send the closing messages under the state lock: it comes first.
    if (own) c->state_lock.lock();
    std::lock_guard guard(c->channel_lock);
    tovrin_map_each_value<tovrin_channel_t *>(&c->channels, [&](tovrin_channel_t *ch) {
      tovrin_close_channel_internal(ch);
      total++;
    });
  }
  if (own) c->state_lock.unlock();
  TLOG(INFO, "Waiting for %d channels to close", total - 2);
  // A host-driven connection moves only in the host's poll: nothing answers
  // while this waits, so it does not wait.
  bool waits = !own || c->thread_running;
  if (total > 2 && waits) {
    do {
      tovrin::thrd_sleep(4);
    } while (count_unclosed_channels(c) > 2);
  }

  c->state_lock.lock();
  if (c->thread_running) {
    c->stop = 1;
    // Wakes the connection thread out of its start waits and its watch.
    tovrin::cnd_broadcast(&c->cond);
    wake_sctp_wait(c);
    tovrin::thrd_t thread = c->thread;
    c->state_lock.unlock();
    int code = 0;
    if (tovrin::thrd_join(thread, &code) == tovrin::THRD_SUCCESS) {
      c->thread = nullptr;
      c->thread_running = 0;
      TLOG(INFO, "Shutdown tovrin thread, thread return code: %d", code);
    } else {
      TLOG(ERROR, "Failed to join tovrin connection thread");
    }
    c->state_lock.lock();
  }
  c->state_lock.unlock();
  tovrin_agent_stop_resolver(&c->agent);
  if (c->transport == TOVRIN_TRANSPORT_WEBRTC) free_sctp_record(c);
  c->state_lock.lock();
  if (c->transport == TOVRIN_TRANSPORT_WEBRTC) {
    cleanup_webrtc_records(c);
    tovrin_socket_thread_t &st = c->socket_thread;
    tovrin_socket_thread_stop(&st);
    if (st.queue_lock) {
      while (st.queue.first) {
        tovrin_packet_free(*static_cast<tovrin_packet_t **>(st.queue.first->data));
        linkedlistRemove(&st.queue, st.queue.first);
      }
      tovrin_delete(st.queue_lock);
      st.queue_lock = nullptr;
    }
  }
  // The .local names made for our host candidates die with the connection;
  // the responder would answer for them for ever.
  for (uint64_t i = 0; i < c->agent.local.candidates_count; i++) {
    const tovrin_ice_candidate_t &cand = c->agent.local.candidates[i];
    if (cand.type == TOVRIN_CANDIDATE_HOST && std::strstr(cand.hostname, ".local"))
      mdns_unregister_name(cand.hostname);
  }
  c->state_lock.unlock();

  if (c->transport != TOVRIN_TRANSPORT_WEBRTC && tovrin_connection_active(c)) send_connection_closed(c);
  tovrin_free_peers(c);
  hashmapDelete(&c->peers);
  {
    std::lock_guard guard(c->channel_lock);
    tovrin_map_each_value<tovrin_channel_t *>(&c->channels, tovrin_free_channel);
    hashmapDelete(&c->channels);
  }
  tovrin_free_event_queue(&c->events);
  tovrin_close_socket(&c->socket);
  if (c->transport != TOVRIN_TRANSPORT_UDP) tovrin_close_socket(&c->agent.socket);
  free_crypto_context(c);
  if (c->agent.pending_candidates.alloc) linkedlistClear(&c->agent.pending_candidates);
  tovrin_delete(c);
}

uint32_t tovrinConnectionState(tovrin_connection_t *connection) {
  if (!connection) return TOVRIN_CONNECTION_NEW;
  std::lock_guard guard(connection->state_lock);
  return connection->state;
}

void tovrinConnectionSetUserPointer(tovrin_connection_t *connection, void *user) {
  if (connection) connection->user = user;
}

void *tovrinConnectionGetUserPointer(tovrin_connection_t *connection) {
  return connection ? connection->user : nullptr;
}

tovrin_session_stats_t tovrinSessionStats(tovrin_connection_t *connection) {
  tovrin_session_stats_t stats{};
  if (!connection) return stats;
  std::lock_guard guard(connection->state_lock);
  return connection->stats;
}

void tovrinAddStunServer(tovrin_connection_t *connection, const char *address) {
  if (!connection || !address) return;
  tovrin_agent_t &agent = connection->agent;
  auto refuse_when_full = [&] {
    // The count is written under the state lock only; the early test reads it without.
    if (__atomic_load_n(&agent.stun_server_count, __ATOMIC_ACQUIRE) < TOVRIN_MAX_STUN_SERVERS) return false;
    TLOG(ERROR, "tovrinAddStunServer() failed, maximum number of stun servers (%d) already provided!",
         TOVRIN_MAX_STUN_SERVERS);
    return true;
  };
  if (refuse_when_full()) return;
  std::lock_guard guard(connection->state_lock);
  // Again under the lock: concurrent callers may all have passed the first test.
  if (refuse_when_full()) return;
  tovrin_address_t parsed;
  tovrin_address_parse(&parsed, TOVRIN_AF_IPV4, address);
  if (parsed.family == TOVRIN_AF_NONE) {
    TLOG(WARN, "tovrinSetStunServer() failed; is the provided address valid? (%s)", address);
    return;
  }
  int32_t count = agent.stun_server_count;
  std::memcpy(&agent.stun_servers[count], &parsed, sizeof(parsed));
  __atomic_store_n(&agent.stun_server_count, count + 1, __ATOMIC_RELEASE);
}

int tovrinAddRemoteCandidate(tovrin_connection_t *connection, const char *candidate) {
  TLOG(INFO, "tovrinAddRemoteCandidate(connection: <redacted>, sdp: \"%s\")", candidate ? candidate : "(null)");
  if (!connection || !candidate) return -1;
  tovrin_agent_t &agent = connection->agent;
  std::lock_guard guard(agent.lock);
  if (candidate[0] == 0 || (candidate[0] == ' ' && candidate[1] == 0)) {
    agent.remote_end_of_candidates = 1;
  } else {
    char line[TOVRIN_REMOTE_CANDIDATE_LINE] = {0};
    std::snprintf(line, sizeof(line), "%.255s", candidate);
    linkedlistAddBack(&agent.pending_candidates, line);
  }
  tovrin::cnd_signal(&agent.cond);
  return 0;
}

// The descriptions, pairs and role belong to the ICE agent: these calls take
// the agent lock, and never while holding the state lock (the agent thread
// never holds both either; see agent.h for the order).
int tovrinGetLocalDescription(tovrin_connection_t *connection, char *buffer, int size) {
  if (!connection || !buffer) return 1;
  std::lock_guard guard(connection->agent.lock);
  int n = tovrin_sdp_write(connection, buffer, size);
  if (connection->agent.role == TOVRIN_ROLE_UNKNOWN) {
    TLOG(DEBUG, "Assuming controlling mode");
    connection->agent.role = TOVRIN_ROLE_CONTROLLING;
  }
  return n;
}

int tovrinSetRemoteDescription(tovrin_connection_t *connection, const char *sdp) {
  if (!connection || !sdp) return -1;
  tovrin_agent_t &agent = connection->agent;
  std::lock_guard guard(agent.lock);
  // Checks that came before this description taught us peer-reflexive
  // candidates and were answered at once; those pairs stay, and their own
  // checks go out now that the credentials are known.
  std::vector<tovrin_ice_candidate_t> learnt;
  if (!agent.remote.ice_pwd[0]) {
    for (uint64_t i = 0; i < agent.pair_count; i++) {
      const tovrin_ice_candidate_t &rc = agent.remote.candidates[agent.pairs[i].remote];
      if (rc.type == TOVRIN_CANDIDATE_PRFLX) learnt.push_back(rc);
    }
  }
  tovrin_ice_clear_description(&agent.remote);
  agent_reset_remote(&agent);
  // .local names the mDNS cache does not know are resolved in the background;
  // their pairs come with the answers.
  tovrin_ice_candidate_t unresolved[TOVRIN_ICE_MAX_CANDIDATES];
  int unresolved_count = 0;
  char line[1024];
  size_t length = 0;
  for (const char *p = sdp; *p; p++) {
    if (*p == '\r') continue;
    if (*p == '\n') {
      line[length] = 0;
      tovrin_ice_candidate_t pending;
      if (length && tovrin_sdp_parse_line(line, &agent.remote, &pending) == 2 &&
          unresolved_count < TOVRIN_ICE_MAX_CANDIDATES)
        unresolved[unresolved_count++] = pending;
      length = 0;
      continue;
    }
    if (length < sizeof(line) - 1) line[length++] = *p;  // the rest of a longer line is dropped
  }
  tovrin_ice_sort_candidates(&agent.remote);
  TLOG(DEBUG, "Parsed remote description (ufrag: %s, candidates: %llu)", agent.remote.ice_ufrag,
       static_cast<unsigned long long>(agent.remote.candidates_count));
  if (!agent.remote.ice_ufrag[0] || !agent.remote.ice_pwd[0]) {
    TLOG(ERROR, "Failed to parse remote SDP description");
    return -1;
  }
  for (uint64_t i = 0; i < agent.remote.candidates_count; i++)
    if (add_candidate_pair(connection, static_cast<int32_t>(i)) != 0) return -1;
  // A signalled candidate for the same address keeps its own pair.
  for (const tovrin_ice_candidate_t &rc : learnt)
    agent_add_remote_reflexive_candidate(&agent, rc.priority, &rc.resolved,
                                         static_cast<uint32_t>(rc.network_cost) << 16 | rc.network_id);
  for (int i = 0; i < unresolved_count; i++) agent_take_remote_candidate(&agent, &unresolved[i], unresolved[i].hostname);
  if (agent.role == TOVRIN_ROLE_UNKNOWN) {
    TLOG(DEBUG, "Assuming controlled mode");
    agent.role = TOVRIN_ROLE_CONTROLLED;
  }
  tovrin::cnd_signal(&agent.cond);
  return 0;
}

int tovrinGatherCandidates(tovrin_connection_t *connection) {
  if (!connection) return -1;
  tovrin_agent_t &agent = connection->agent;
  // The candidate lines are raised after the agent lock is released, so that
  // a callback may call back into the connection.
  struct Line {
    char text[1024];
  };
  Line *lines = static_cast<Line *>(tovrin_alloc(sizeof(Line) * TOVRIN_ICE_MAX_CANDIDATES));
  if (!lines) return -1;
  int line_count = 0;
  bool controlling = false;
  {
    std::lock_guard guard(agent.lock);
    if (state_is(connection, TOVRIN_CONNECTION_CONNECTING) || state_is(connection, TOVRIN_CONNECTION_CONNECTED) ||
        agent.ice_state == TOVRIN_ICE_GATHERING) {
      TLOG(ERROR, "Started candidates gathering twice");
      tovrin_free(lines);
      return -1;
    }
    agent.ice_state = TOVRIN_ICE_GATHERING;
    agent.complete = 0;
    // A new run of the agent: an earlier failure does not carry over.
    agent.failure_noted = 0;
    agent.deadline = 0;
    agent.valid_since = 0;
    tovrin_host_address_t entries[TOVRIN_MAX_HOST_ADDRESSES];
    int found = tovrin_gather_host_candidates(connection, entries);
    if (found < 0)
      TLOG(ERROR, "Failed to gather local host candidates");
    else if (found == 0)
      TLOG(WARN, "No local host candidates gathered");
    int usable = found < 0 ? 0 : found > TOVRIN_MAX_HOST_ADDRESSES ? TOVRIN_MAX_HOST_ADDRESSES : found;
    TLOG(TRACE, "Adding %d local host candidates", usable);
    for (int i = 0; i < usable; i++) {
      // Gathering again (a restarted connection) keeps the candidates it has.
      bool known = false;
      for (uint64_t k = 0; k < agent.local.candidates_count; k++)
        if (std::memcmp(&agent.local.candidates[k].resolved, &entries[i].address, sizeof(tovrin_address_t)) == 0)
          known = true;
      if (known) continue;
      tovrin_ice_candidate_t candidate;
      if (tovrin_ice_create_candidate(TOVRIN_CANDIDATE_HOST, &entries[i], &candidate) != 0) {
        TLOG(ERROR, "Failed to create host candidate");
        continue;
      }
      if (tovrin_ice_add_candidate(&candidate, &agent.local) != 0)
        TLOG(ERROR, "Failed to add candidate to local description");
    }
    tovrin_ice_sort_candidates(&agent.local);
    for (uint64_t i = 0; i < agent.local.candidates_count; i++) {
      char *text = lines[line_count].text;
      if (tovrin_sdp_write_candidate(&agent.local.candidates[i], text) < 0) {
        TLOG(ERROR, "Failed to generate SDP for local candidate");
        continue;
      }
      TLOG(DEBUG, "Gathered host candidate: %s", text);
      line_count++;
    }
    if (agent.role == TOVRIN_ROLE_UNKNOWN) {
      TLOG(DEBUG, "Assuming controlling mode");
      agent.role = TOVRIN_ROLE_CONTROLLING;
    }
    controlling = agent.role == TOVRIN_ROLE_CONTROLLING;
  }
  tovrin_raise_connection_u32(connection, TOVRIN_EVENT_ICE_STATE, TOVRIN_ICE_GATHERING);
  for (int i = 0; i < line_count; i++) tovrin_raise_connection_text(connection, TOVRIN_EVENT_ICE_CANDIDATE, lines[i].text);
  tovrin_free(lines);
  bool host_driven;
  {
    std::lock_guard guard(connection->state_lock);
    connection->direct = 0;
    host_driven = connection->host_driven;
    if (connection->transport == TOVRIN_TRANSPORT_TCP && controlling &&
        listen(connection->socket.fd, SOMAXCONN) != 0) {
      TLOG(ERROR, "listen() failed: %d", errno);
      return -1;
    }
  }
  if (host_driven) return gather_stun_servers(connection);
  return tovrin_start_connection_thread(connection);
}

}  // extern "C"
