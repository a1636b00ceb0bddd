// A stand-in for the transport library's flat interface, for the wrapper's
// unit tests: it records what the wrapper hands over, answers as a test sets
// it up, and raises events the way the library does (the object's event
// lock held around the callback). Channels are freed with their connection,
// so a wrapper that touches one afterwards trips AddressSanitizer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovrin.h"

struct tovrin_channel_t {
  std::recursive_mutex event_lock;
  void *user = nullptr;
  tovrin_channel_callbacks_t callbacks{};
  std::string name;
  std::vector<std::pair<std::string, uint8_t>> options;
  int option_count = 0;
  int send_rc = 0;
  std::vector<std::vector<uint8_t>> sent;
  // What tovrinChannelBufferedAmount and tovrinChannelBufferLimit answer.
  uint64_t buffered = 0;
  uint64_t limit = UINT64_MAX;
};

struct tovrin_connection_t {
  std::recursive_mutex event_lock;
  void *user = nullptr;
  tovrin_connection_callbacks_t callbacks{};
  uint16_t min_port = 0, max_port = 0;
  int family = 0, transport = 0;
  std::vector<std::string> stun_servers;
  std::vector<std::string> remote_descriptions;
  std::vector<std::string> remote_candidates;
  int call_rc = 0;  // answer of set-remote, add-candidate and gather
  std::string local_description;
  int description_rc = 0;  // when non-zero, returned instead of the length
  uint32_t state = 0;
  std::vector<tovrin_channel_t *> channels;
};

namespace fake {

struct Library {
  std::mutex lock;
  int init_rc = 0;
  int init_calls = 0;
  int term_calls = 0;
  int log_level = -1;
  tovrin_log_handler_t log_handler = nullptr;
  bool refuse_connections = false;
  bool refuse_channels = false;
  // Filled by tovrinCloseConnection: where and with which user pointer.
  std::thread::id closed_on;
  void *user_at_close = reinterpret_cast<void *>(1);
  int closes = 0;
};
Library &library();

// Events raised as the library raises them: under the object's event lock,
// through the registered table.
void raise_mtu(tovrin_connection_t *c, uint16_t mtu);
void raise_ping(tovrin_connection_t *c, const char *host, uint64_t rtt);
void raise_data_channel(tovrin_connection_t *c, tovrin_channel_t *channel);
void raise_connection_state(tovrin_connection_t *c, uint32_t state);
void raise_ice_state(tovrin_connection_t *c, uint32_t state);
void raise_candidate(tovrin_connection_t *c, const char *line);
void raise_open(tovrin_channel_t *ch);
void raise_error(tovrin_channel_t *ch, const char *text);
void raise_message(tovrin_channel_t *ch, const void *data, uint64_t length);
void raise_close(tovrin_channel_t *ch);
void raise_buffered_amount_low(tovrin_channel_t *ch);

// A channel the remote opened on c (owned by c, as the library's are).
tovrin_channel_t *remote_channel(tovrin_connection_t *c, const char *name);

}  // namespace fake
