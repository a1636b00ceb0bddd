// The channel record and the functions the other parts of the library call
// on it.
#pragma once

#include <cstdint>

#include "threading.h"
#include "tovrin.h"

struct tovrin_channel_option_key_t {
  char key[32];
};

struct tovrin_channel_t {
  tovrin_connection_t *connection = nullptr;
  uint16_t id = 0;
  char name[128]{};
  tovrin_hashmap_t options{};   // 32-byte key -> u8
  uint32_t state = TOVRIN_CHANNEL_OPENING;
  tovrin_hashmap_t held_back{};  // u64 -> tovrin_packet_t*
  tovrin_channel_callbacks_t callbacks{};
  tovrin_linkedlist_t events{};  // of tovrin_event_t
  double closing_since = 0;
  void *user = nullptr;
  // WebRTC: made by us (we send its OPEN; a peer's OPEN may not take it
  // over), and whether that OPEN went out. Under the channel-map lock.
  uint8_t local = 0;
  uint8_t open_sent = 0;
  // Own protocol: reassembly and held-back messages (tovrin_own_channel_t),
  // under the connection's channel-map lock.
  void *own = nullptr;
  tovrin::Mutex state_lock{true};
  tovrin::Mutex event_lock{true};
};

constexpr uint16_t TOVRIN_CHANNEL_INTERNAL_RELIABLE = 0xFFFF;
constexpr uint16_t TOVRIN_CHANNEL_INTERNAL_UNRELIABLE = 0xFFFE;
constexpr double TOVRIN_CHANNEL_CLOSE_TIMEOUT_MS = 15000.0;

tovrin_channel_t *tovrin_create_channel_internal(tovrin_connection_t *connection, const char *name,
                                                 const tovrin_channel_option_t *options, int count);
uint8_t *tovrin_channel_setting(tovrin_channel_t *channel, const char *key);
uint16_t tovrin_close_channel_internal(tovrin_channel_t *channel);
void tovrin_channel_set_state(tovrin_channel_t *channel, uint32_t state);
void tovrin_free_channel(tovrin_channel_t *channel);
int tovrin_send_message(tovrin_channel_t *channel, const void *data, uint64_t length);
