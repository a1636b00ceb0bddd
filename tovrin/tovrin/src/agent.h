// The ICE agent of a connection: candidate pairs, the STUN transactions that
// check them and ask STUN servers, role conflicts, selection and nomination,
// keep-alives, and the sorting of received datagrams.
//
// Locks. The agent lock (plain) guards the descriptions, pairs, entries, role,
// deadline and the queues below. The library never holds the agent lock and
// the connection's state lock at once, in either order:
// - the exported calls that touch the agent (tovrinGetLocalDescription,
//   tovrinSetRemoteDescription, tovrinGatherCandidates,
//   tovrinAddRemoteCandidate) take the agent lock alone, and the state lock
//   only after releasing it;
// - the agent thread notes under the agent lock what it has to tell the
//   connection (events, the failed state, the start signal at selection) and
//   agent_flush_notes delivers it after the lock is released, so callbacks
//   run with no agent lock held and may call back into the connection;
// - the connection thread takes the agent lock (STUN servers, stopping the
//   agent) only outside the state lock.
// A host callback that runs under the state lock (a connection-state event)
// may still call in and take the agent lock: nobody waits for the state lock
// while holding the agent lock, so that cannot deadlock. Taken inside the
// agent lock, and never the other way round: the resolver lock, the mDNS
// name-map lock, the socket queue lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "ice.h"
#include "socket.h"
#include "stun.h"
#include "threading.h"
#include "tovrin.h"

constexpr int TOVRIN_MAX_STUN_SERVERS = 8;
constexpr int TOVRIN_REMOTE_CANDIDATE_LINE = 256;
constexpr int TOVRIN_MAX_PAIRS = 16;
constexpr int TOVRIN_MAX_ENTRIES = 24;
constexpr int TOVRIN_MAX_MDNS_REQUESTS = 16;
constexpr int TOVRIN_DATAGRAMS_PER_STEP = 256;

// Milliseconds.
constexpr double TOVRIN_ENTRY_SPACING = 50;
constexpr double TOVRIN_FIRST_TIMEOUT = 500;
constexpr int TOVRIN_REQUESTS = 5;
constexpr double TOVRIN_KEEPALIVE = 25000;
constexpr double TOVRIN_NO_TRAFFIC = 5000;
constexpr double TOVRIN_WAKEUP = 1000;
// How long the controlling side waits, after its first working pair, for a
// higher-priority check still in flight before it nominates what works: a
// peer's unreachable candidate (its loopback, say) keeps its check going for
// fifteen seconds, longer than the peer waits for a nomination.
constexpr double TOVRIN_NOMINATION_WAIT = 300;

enum tovrin_pair_state : uint32_t {
  TOVRIN_PAIR_PENDING = 0,
  TOVRIN_PAIR_SUCCEEDED = 1,
  TOVRIN_PAIR_FAILED = 2,
  TOVRIN_PAIR_CANCELLED = 3,
};

enum tovrin_entry_type : uint32_t {
  TOVRIN_ENTRY_SERVER = 0,
  TOVRIN_ENTRY_CHECK = 1,
};

// Candidates are referred to by their index in the local or remote
// description: both only grow while pairs refer to them.
struct tovrin_candidate_pair_t {
  int32_t local = -1;  // none until a check succeeds
  int32_t remote = -1;
  uint64_t priority = 0;
  uint32_t state = TOVRIN_PAIR_PENDING;
  uint8_t nominated = 0;
  uint8_t nomination_requested = 0;
};

struct tovrin_stun_entry_t {
  uint32_t type = TOVRIN_ENTRY_SERVER;
  int32_t pair = -1;
  tovrin_address_t address{};
  uint8_t transaction_id[12]{};
  double next = 0;  // 0: not scheduled
  double timeout = 0;
  int32_t retransmissions = 0;
  uint8_t finished = 0;
  // The role our last request carried: a 487 answers that request.
  int32_t sent_role = 0;
};

// A remote .local candidate waiting for its mDNS answer, and the answer.
struct tovrin_mdns_request_t {
  tovrin_ice_candidate_t candidate;
  uint64_t generation;
  uint8_t resolved;  // result only: 1 resolved, 0 not
};

struct tovrin_agent_t {
  int32_t ice_state = TOVRIN_ICE_NEW;
  tovrin_ice_description_t local{};
  tovrin_ice_description_t remote{};
  int32_t role = TOVRIN_ROLE_UNKNOWN;
  tovrin_candidate_pair_t pairs[TOVRIN_MAX_PAIRS]{};
  int32_t ordered[TOVRIN_MAX_PAIRS]{};  // pair indices, highest priority first
  int32_t selected = -1;
  uint64_t pair_count = 0;
  tovrin_stun_entry_t entries[TOVRIN_MAX_ENTRIES]{};
  uint64_t entry_count = 0;
  double deadline = 0;  // no-traffic deadline; 0 unset
  double valid_since = 0;  // when a pair first worked (controlling: the nomination wait); 0 none yet
  uint8_t gathering_done = 0;
  tovrin_address_t stun_servers[TOVRIN_MAX_STUN_SERVERS]{};
  int32_t stun_server_count = 0;  // written under the state lock; read atomically before it
  uint64_t tie_breaker = 0;
  tovrin_connection_t *connection = nullptr;
  tovrin_socket_t socket;
  tovrin_address_t selected_remote{};  // the first selected pair's remote address: DTLS talks to it
  tovrin::Cond cond;
  tovrin::Mutex lock{false};
  tovrin::thrd_t thread = nullptr;
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> stop{0};
  tovrin_linkedlist_t pending_candidates{};  // of 256-byte lines
  uint8_t remote_end_of_candidates = 0;
  uint8_t has_datagrams = 0;  // set by the socket thread under the agent lock
  // The socket thread has set has_datagrams since the agent last cleared it:
  // its next batches need neither the agent lock nor a signal.
  std::atomic<uint8_t> datagrams_signalled{0};

  // Set once the first pair is selected; the connection thread waits for it
  // without taking the agent lock.
  std::atomic<uint8_t> complete{0};
  // Broadcast after every agent step that changed a pair, for waiters other
  // than the agent thread (which waits on cond).
  tovrin::Cond progress;

  // Noted under the agent lock, delivered by agent_flush_notes without it.
  struct Notes {
    uint8_t ice_complete = 0;
    uint8_t failed = 0;
    uint8_t changed = 0;
    int candidate_lines = 0;
    char lines[TOVRIN_MAX_STUN_SERVERS][1024]{};
  } notes;
  uint8_t failure_noted = 0;

  // Remote .local candidates: the resolver thread asks mDNS without any agent
  // lock and hands back the answers; the agent makes their pairs.
  uint64_t remote_generation = 0;  // a new remote description drops older answers
  tovrin::Mutex resolver_lock{false};
  tovrin::Cond resolver_cond;
  tovrin::thrd_t resolver = nullptr;
  uint8_t resolver_stop = 0;  // under resolver_lock
  tovrin_mdns_request_t requests[TOVRIN_MAX_MDNS_REQUESTS]{};  // under resolver_lock
  int request_count = 0;
  tovrin_mdns_request_t answers[TOVRIN_MAX_MDNS_REQUESTS]{};  // under the agent lock
  int answer_count = 0;
  // Remote names of this description queued, being resolved, or answered and
  // not yet applied (under the agent lock): each may still bring a pair, so
  // the check list stays open while any is out.
  int names_outstanding = 0;
};

// Where a datagram that is not STUN goes.
enum tovrin_datagram_route { TOVRIN_ROUTE_DROP = 0, TOVRIN_ROUTE_DTLS = 1, TOVRIN_ROUTE_OWN = 2 };

int tovrin_agent_thread(void *agent);
// Starts the agent thread (joining an old one first). 0 started.
int tovrin_agent_start(tovrin_agent_t *agent);
// Stops and joins the agent thread; its return code, or -1 when none ran.
int tovrin_agent_stop(tovrin_agent_t *agent);
// Stops the mDNS resolver thread of the agent, if one runs.
void tovrin_agent_stop_resolver(tovrin_agent_t *agent);

// The steps below run with the agent lock held.
// One step of the agent thread: new remote candidates, what the socket thread
// queued (at most TOVRIN_DATAGRAMS_PER_STEP), then the timer step.
void tovrin_agent_step(tovrin_agent_t *agent, uint8_t *buffer, double *wake);
void agent_add_remote_candidate(tovrin_agent_t *agent);
void agent_handle_datagram(tovrin_agent_t *agent, uint8_t *buffer);
// One received datagram (what agent_handle_datagram does for each).
void agent_receive(tovrin_agent_t *agent, uint8_t *data, size_t length, const tovrin_address_t *from, double now);
tovrin_datagram_route agent_route_datagram(tovrin_agent_t *agent, const uint8_t *data, size_t length,
                                           const tovrin_address_t *from);
int agent_gather_stun_servers(tovrin_agent_t *agent);
int agent_send_stun_binding(tovrin_agent_t *agent, tovrin_stun_entry_t *entry, uint32_t msg_class, uint32_t error_code,
                            const uint8_t *transaction_id, const tovrin_address_t *mapped);
void agent_update_entries(tovrin_agent_t *agent, double now, double *next_wakeup);
int agent_verify_stun_message(tovrin_agent_t *agent, uint8_t *raw, size_t length, const tovrin_stun_message_t *msg);
int agent_dispatch_stun_message(tovrin_agent_t *agent, const tovrin_stun_message_t *msg,
                                const tovrin_address_t *source);
int agent_process_binding(tovrin_agent_t *agent, const tovrin_stun_message_t *msg, tovrin_stun_entry_t *entry,
                          const tovrin_address_t *source);
int agent_add_local_reflexive_candidate(tovrin_agent_t *agent, int32_t type, const tovrin_address_t *mapped,
                                        uint32_t network_info);
int agent_add_remote_reflexive_candidate(tovrin_agent_t *agent, uint32_t priority, const tovrin_address_t *source,
                                         uint32_t network_info);
// A pair for the remote candidate at this index. 0, or -1 when 16 pairs exist.
int agent_add_candidate_pair(tovrin_agent_t *agent, int32_t remote_index);
void agent_arm_entry(tovrin_agent_t *agent, tovrin_stun_entry_t *entry, double delay);
void agent_update_gathering_done(tovrin_agent_t *agent);
void agent_update_pair_priorities(tovrin_agent_t *agent);
void agent_update_ordered_pairs(tovrin_agent_t *agent);
// Takes a parsed remote candidate: a .local one not yet known goes to the
// resolver; others join the remote description with a pair. 0, -1 dropped.
int agent_take_remote_candidate(tovrin_agent_t *agent, const tovrin_ice_candidate_t *candidate, const char *line);
// Forgets the remote description's pairs and checks (a new description).
void agent_reset_remote(tovrin_agent_t *agent);
// A user send went out on the selected pair: its keep-alive waits 25 s again.
void agent_note_send(tovrin_agent_t *agent);

// Without the agent lock: delivers what the steps noted.
void agent_flush_notes(tovrin_agent_t *agent);

// UDP own transport behind ICE, with no agent thread (host-driven, or the own
// connection thread): runs the timer step and reads the socket, STUN for the
// agent and the rest for the own dispatcher. Called without the state lock
// (the agent lock comes first).
void tovrin_agent_own_step(tovrin_agent_t *agent);
