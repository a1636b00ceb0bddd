#include "fake_tovrin.hpp"

#include <cstdio>
#include <cstring>

namespace fake {

Library &library() {
  static Library l;
  return l;
}

#define RAISE_CONNECTION(field, ...)           \
  std::lock_guard g(c->event_lock);            \
  if (c->callbacks.field) c->callbacks.field(__VA_ARGS__)
#define RAISE_CHANNEL(field, ...)              \
  std::lock_guard g(ch->event_lock);           \
  if (ch->callbacks.field) ch->callbacks.field(__VA_ARGS__)

void raise_mtu(tovrin_connection_t *c, uint16_t mtu) { RAISE_CONNECTION(on_mtu_change, c, mtu); }
void raise_ping(tovrin_connection_t *c, const char *host, uint64_t rtt) {
  RAISE_CONNECTION(on_ping_response, c, host, rtt);
}
void raise_data_channel(tovrin_connection_t *c, tovrin_channel_t *channel) {
  RAISE_CONNECTION(on_data_channel, c, channel);
}
void raise_connection_state(tovrin_connection_t *c, uint32_t state) {
  RAISE_CONNECTION(on_connection_change, c, state);
}
void raise_ice_state(tovrin_connection_t *c, uint32_t state) { RAISE_CONNECTION(on_ice_state_change, c, state); }
void raise_candidate(tovrin_connection_t *c, const char *line) { RAISE_CONNECTION(on_ice_candidate, c, line); }
void raise_open(tovrin_channel_t *ch) { RAISE_CHANNEL(on_open, ch); }
void raise_error(tovrin_channel_t *ch, const char *text) { RAISE_CHANNEL(on_error, ch, text); }
void raise_message(tovrin_channel_t *ch, const void *data, uint64_t length) {
  RAISE_CHANNEL(on_message, ch, data, length);
}
void raise_close(tovrin_channel_t *ch) { RAISE_CHANNEL(on_close, ch); }
void raise_buffered_amount_low(tovrin_channel_t *ch) { RAISE_CHANNEL(on_buffered_amount_low, ch); }

tovrin_channel_t *remote_channel(tovrin_connection_t *c, const char *name) {
  auto *ch = new tovrin_channel_t();
  ch->name = name;
  c->channels.push_back(ch);
  return ch;
}

}  // namespace fake

extern "C" {

int tovrinInit(void) {
  std::lock_guard g(fake::library().lock);
  fake::library().init_calls++;
  return fake::library().init_rc;
}
void tovrinTerm(void) {
  std::lock_guard g(fake::library().lock);
  fake::library().term_calls++;
}
void tovrinSetLogLevel(int level) { fake::library().log_level = level; }
void tovrinSetLogHandler(tovrin_log_handler_t handler) { fake::library().log_handler = handler; }

tovrin_connection_t *tovrinCreateConnection(uint16_t min_port, uint16_t max_port, int family, int transport) {
  if (fake::library().refuse_connections) return nullptr;
  auto *c = new tovrin_connection_t();
  c->min_port = min_port;
  c->max_port = max_port;
  c->family = family;
  c->transport = transport;
  return c;
}

void tovrinCloseConnection(tovrin_connection_t *c) {
  {
    std::lock_guard g(fake::library().lock);
    fake::library().closed_on = std::this_thread::get_id();
    fake::library().user_at_close = c->user;
    fake::library().closes++;
  }
  for (tovrin_channel_t *ch : c->channels) delete ch;
  delete c;
}

uint32_t tovrinConnectionState(tovrin_connection_t *c) { return c->state; }
void tovrinConnectionSetUserPointer(tovrin_connection_t *c, void *user) { c->user = user; }
void *tovrinConnectionGetUserPointer(tovrin_connection_t *c) { return c->user; }

int tovrinGetLocalDescription(tovrin_connection_t *c, char *buffer, int size) {
  if (c->description_rc != 0) return c->description_rc;
  std::snprintf(buffer, static_cast<size_t>(size), "%s", c->local_description.c_str());
  return static_cast<int>(c->local_description.size());
}
int tovrinSetRemoteDescription(tovrin_connection_t *c, const char *sdp) {
  c->remote_descriptions.emplace_back(sdp);
  return c->call_rc;
}
int tovrinGatherCandidates(tovrin_connection_t *c) { return c->call_rc; }
int tovrinAddRemoteCandidate(tovrin_connection_t *c, const char *candidate) {
  c->remote_candidates.emplace_back(candidate);
  return c->call_rc;
}
void tovrinAddStunServer(tovrin_connection_t *c, const char *address) { c->stun_servers.emplace_back(address); }

void tovrinConnectionEventCallbacks(tovrin_connection_t *c, const tovrin_connection_callbacks_t *callbacks) {
  std::lock_guard g(c->event_lock);
  c->callbacks = *callbacks;
}

tovrin_channel_t *tovrinCreateChannel(tovrin_connection_t *c, const char *name, const tovrin_channel_option_t *options,
                                      int option_count) {
  if (fake::library().refuse_channels) return nullptr;
  auto *ch = new tovrin_channel_t();
  ch->name = name;
  ch->option_count = option_count;
  for (int i = 0; i < option_count; i++) ch->options.emplace_back(options[i].key, options[i].value);
  c->channels.push_back(ch);
  return ch;
}

void tovrinChannelSetUserPointer(tovrin_channel_t *ch, void *user) {
  std::lock_guard g(ch->event_lock);
  ch->user = user;
}
void *tovrinChannelGetUserPointer(tovrin_channel_t *ch) { return ch->user; }
const char *tovrinChannelName(tovrin_channel_t *ch) { return ch->name.c_str(); }
int tovrinChannelIsReliable(tovrin_channel_t *ch) {
  for (auto &[key, value] : ch->options)
    if (key == "reliable") return value;
  return 0;
}
int tovrinSend(tovrin_channel_t *ch, const void *data, uint64_t length) {
  if (data == nullptr) return 1;
  if (ch->send_rc != 0) return ch->send_rc;
  auto *p = static_cast<const uint8_t *>(data);
  ch->sent.emplace_back(p, p + length);
  return 0;
}

int tovrinConnectionSetBufferLimit(tovrin_connection_t *c, uint64_t bytes) {
  for (tovrin_channel_t *ch : c->channels) ch->limit = bytes;
  return c->transport == 3 ? 0 : 1;
}
uint64_t tovrinChannelBufferedAmount(tovrin_channel_t *ch) { return ch->buffered; }
uint64_t tovrinChannelBufferLimit(tovrin_channel_t *ch) { return ch->limit; }

void tovrinChannelEventCallbacks(tovrin_channel_t *ch, const tovrin_channel_callbacks_t *callbacks) {
  std::lock_guard g(ch->event_lock);
  ch->callbacks = *callbacks;
}

}  // extern "C"
