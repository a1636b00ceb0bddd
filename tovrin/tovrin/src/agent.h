// The ICE agent record of a connection. The agent's thread and checks come
// with the agent itself; the connection already owns its descriptions, its
// STUN server list, its socket and its wake-up condition.
#pragma once

#include <atomic>
#include <cstdint>

#include "ice.h"
#include "socket.h"
#include "threading.h"
#include "tovrin.h"

constexpr int TOVRIN_MAX_STUN_SERVERS = 8;
constexpr int TOVRIN_REMOTE_CANDIDATE_LINE = 256;

struct tovrin_agent_t {
  int32_t ice_state = TOVRIN_ICE_NEW;
  tovrin_ice_description_t local{};
  tovrin_ice_description_t remote{};
  int32_t role = TOVRIN_ROLE_UNKNOWN;
  tovrin_address_t stun_servers[TOVRIN_MAX_STUN_SERVERS]{};
  int32_t stun_server_count = 0;  // written under the state lock; read atomically before it
  uint64_t tie_breaker = 0;
  tovrin_connection_t *connection = nullptr;
  tovrin_socket_t socket;
  tovrin_address_t selected_remote{};
  tovrin::Cond cond;
  tovrin::Mutex lock{false};
  tovrin::thrd_t thread = nullptr;
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> stop{0};
  tovrin_linkedlist_t pending_candidates{};  // of 256-byte lines
  uint8_t remote_end_of_candidates = 0;
  uint8_t has_datagrams = 0;  // set by the socket thread under the agent lock
};
