// Channels: creation with their options, closing, getters and the checks of
// tovrinSend in front of the transport's send path.
#include "channel.h"

#include <cstdio>
#include <cstring>

#include "alloc.h"
#include "clock.h"
#include "connection.h"
#include "containers.h"
#include "event.h"
#include "log.h"
#include "packet.h"
#include "own.h"
#include "sctp.h"

namespace {

uint64_t message_key_hash(const void *key, uint64_t length) { return hashmapDjb2Hash(key, length); }

void make_option_key(tovrin_channel_option_key_t *out, const char *key) {
  // Looked up for every packet: no formatted print.
  std::memset(out, 0, sizeof(*out));
  if (key) std::memcpy(out->key, key, strnlen(key, sizeof(out->key) - 1));
}

// Tells the peer that a channel exists: on WebRTC the OPEN of a channel made
// after the association came up (the earlier ones go out when it comes up);
// the own protocol's packets arrive with the own protocol.
void announce_to_peers(tovrin_channel_t *channel) {
  tovrin_connection_t *c = channel->connection;
  if (c->transport == TOVRIN_TRANSPORT_WEBRTC) {
    if (c->sctp) sctp_open_new_channel(c->sctp, channel);
    return;
  }
  std::lock_guard state(c->state_lock);
  tovrin_map_each_value<tovrin_peer_t *>(&c->peers, [&](tovrin_peer_t *peer) {
    tovrin_announce_channel(channel, &peer->remote);
  });
}
// Sends the closing message to every peer; false when there is no peer to tell.
bool send_channel_closed(tovrin_channel_t *channel) { return tovrin_send_channel_closed(channel); }
// WebRTC channels close by a DCEP close and the reset of our outgoing stream;
// the channel is closed at once (the peer's answering reset is not waited
// for), so this returns false. Channel-map and channel state locks held.
bool reset_webrtc_stream(tovrin_channel_t *channel) {
  tovrin_connection_t *c = channel->connection;
  if (c->sctp) sctp_close_channel(c->sctp, channel);
  return false;
}

}  // namespace

tovrin_channel_t *tovrin_create_channel_internal(tovrin_connection_t *connection, const char *name,
                                                 const tovrin_channel_option_t *options, int count) {
  auto *ch = tovrin_new<tovrin_channel_t>();
  ch->connection = connection;
  std::snprintf(ch->name, sizeof(ch->name), "%.127s", name ? name : "");
  hashmapNew(&ch->options, tovrin_container_alloc, tovrin_container_free, sizeof(tovrin_channel_option_key_t), 1,
             nullptr);
  for (int i = 0; options && i < count; i++) {
    tovrin_channel_option_key_t key;
    make_option_key(&key, options[i].key);
    hashmapAdd(&ch->options, &key, &options[i].value);
  }
  hashmapNew(&ch->held_back, tovrin_container_alloc, tovrin_container_free, sizeof(uint64_t), sizeof(void *),
             message_key_hash);
  linkedlistNew(&ch->events, tovrin_container_alloc, tovrin_container_free, sizeof(tovrin_event_t));
  ch->state = TOVRIN_CHANNEL_OPENING;
  return ch;
}

uint8_t *tovrin_channel_setting(tovrin_channel_t *channel, const char *key) {
  tovrin_channel_option_key_t k;
  make_option_key(&k, key);
  std::lock_guard guard(channel->state_lock);
  auto *value = static_cast<uint8_t *>(hashmapFind(&channel->options, &k));
  if (value) return value;
  uint8_t zero = 0;
  hashmapAdd(&channel->options, &k, &zero);
  return static_cast<uint8_t *>(hashmapFind(&channel->options, &k));
}

void tovrin_channel_set_state(tovrin_channel_t *channel, uint32_t state) {
  bool raise_close;
  {
    std::lock_guard guard(channel->state_lock);
    raise_close = state == TOVRIN_CHANNEL_CLOSED && channel->state != TOVRIN_CHANNEL_CLOSED;
    raise_close = raise_close || (state == TOVRIN_CHANNEL_OPEN && channel->state != TOVRIN_CHANNEL_OPEN);
    __atomic_store_n(&channel->state, state, __ATOMIC_RELEASE);
  }
  if (raise_close)
    tovrin_raise_channel_simple(channel,
                                state == TOVRIN_CHANNEL_CLOSED ? TOVRIN_EVENT_CHANNEL_CLOSE : TOVRIN_EVENT_CHANNEL_OPEN);
}

uint16_t tovrin_close_channel_internal(tovrin_channel_t *channel) {
  if (channel->id == TOVRIN_CHANNEL_INTERNAL_RELIABLE || channel->id == TOVRIN_CHANNEL_INTERNAL_UNRELIABLE)
    return channel->id;
  bool closed_now = false;
  {
    // The map lock comes before a channel's locks everywhere.
    std::lock_guard maps(channel->connection->channel_lock);
    std::lock_guard guard(channel->state_lock);
    if (channel->state == TOVRIN_CHANNEL_CLOSED || channel->state == TOVRIN_CHANNEL_CLOSING) return channel->id;
    TLOG(INFO, "Closing channel '%s'", channel->name);
    if (channel->connection->transport == TOVRIN_TRANSPORT_WEBRTC) {
      closed_now = !reset_webrtc_stream(channel);
    } else {
      channel->state = TOVRIN_CHANNEL_CLOSING;
      channel->closing_since = tovrin_now_ms();
      // With no peer to answer, waiting for an echo would only run into the time-out.
      closed_now = !send_channel_closed(channel);
    }
  }
  if (closed_now) tovrin_channel_set_state(channel, TOVRIN_CHANNEL_CLOSED);
  return channel->id;
}

void tovrin_free_channel(tovrin_channel_t *channel) {
  tovrin_map_each_value<tovrin_packet_t *>(&channel->held_back, tovrin_packet_free);
  hashmapDelete(&channel->held_back);
  hashmapDelete(&channel->options);
  tovrin_own_channel_free(channel);
  tovrin_free_event_queue(&channel->events);
  tovrin_delete(channel);
}

int tovrin_send_message(tovrin_channel_t *channel, const void *data, uint64_t length) {
  tovrin_connection_t *c = channel->connection;
  if (c->transport == TOVRIN_TRANSPORT_WEBRTC && c->sctp)
    return sctp_send_user(c->sctp, channel, data, static_cast<size_t>(length));
  if (c->transport == TOVRIN_TRANSPORT_WEBRTC) {
    TLOG(ERROR, "no transport to send on channel '%s'", channel->name);
    return 1;
  }
  return tovrin_send_own(channel, static_cast<const uint8_t *>(data), length);
}

extern "C" {

tovrin_channel_t *tovrinCreateChannel(tovrin_connection_t *connection, const char *name,
                                      const tovrin_channel_option_t *options, int option_count) {
  if (!connection || !name) return nullptr;
  tovrin_channel_t *channel;
  {
    std::lock_guard state(connection->state_lock);
    std::lock_guard maps(connection->channel_lock);
    // Ids 0xFFFE and 0xFFFF belong to the internal channels.
    if (connection->next_channel_id >= TOVRIN_CHANNEL_INTERNAL_UNRELIABLE) {
      TLOG(ERROR, "no channel id left on this connection");
      return nullptr;
    }
    channel = tovrin_create_channel_internal(connection, name, options, option_count);
    // Nobody else sees the channel yet.
    channel->id = connection->next_channel_id;
    // WebRTC: once the association is up, a stream id of our DTLS role's parity.
    if (connection->transport == TOVRIN_TRANSPORT_WEBRTC && connection->sctp &&
        !sctp_assign_new_channel_id(connection->sctp, channel)) {
      TLOG(ERROR, "no stream id left on this connection");
      tovrin_free_channel(channel);
      return nullptr;
    }
    connection->next_channel_id++;
    std::lock_guard chl(channel->state_lock);
    hashmapAdd(&connection->channels, &channel->id, &channel);
    connection->stats.channels_created++;
  }
  announce_to_peers(channel);
  return channel;
}

int tovrinCloseChannel(tovrin_channel_t *channel) {
  if (!channel || tovrinChannelState(channel) >= TOVRIN_CHANNEL_CLOSING) {
    TLOG(DEBUG, "channel not open");
    return 1;
  }
  std::lock_guard state(channel->connection->state_lock);
  tovrin_close_channel_internal(channel);
  return 0;
}

void tovrinChannelSetUserPointer(tovrin_channel_t *channel, void *user) {
  if (!channel) return;
  // Waits for a running callback of this channel: its owner may free the record next.
  std::lock_guard guard(channel->event_lock);
  channel->user = user;
}

void *tovrinChannelGetUserPointer(tovrin_channel_t *channel) { return channel ? channel->user : nullptr; }

uint32_t tovrinChannelState(tovrin_channel_t *channel) {
  if (!channel) return TOVRIN_CHANNEL_CLOSED;
  std::lock_guard guard(channel->state_lock);
  return channel->state;
}

const char *tovrinChannelName(tovrin_channel_t *channel) { return channel ? channel->name : nullptr; }

int tovrinChannelIsReliable(tovrin_channel_t *channel) {
  return channel && *tovrin_channel_setting(channel, "reliable") != 0;
}

int tovrinChannelIsOrdered(tovrin_channel_t *channel) {
  return channel && *tovrin_channel_setting(channel, "ordered") != 0;
}

int tovrinChannelGetFecMode(tovrin_channel_t *channel) {
  return channel ? static_cast<int>(*tovrin_channel_setting(channel, "fec")) : 0;
}

// The SCTP record is made with a WebRTC connection and freed when it closes,
// as for tovrinSend: a caller asks while it holds the channel.
uint64_t tovrinChannelBufferedAmount(tovrin_channel_t *channel) {
  if (!channel) return 0;
  tovrin_connection_t *c = channel->connection;
  if (c->transport != TOVRIN_TRANSPORT_WEBRTC || !c->sctp) return 0;
  return sctp_buffered_amount(c->sctp);
}

uint64_t tovrinChannelBufferLimit(tovrin_channel_t *channel) {
  if (!channel) return UINT64_MAX;
  tovrin_connection_t *c = channel->connection;
  if (c->transport != TOVRIN_TRANSPORT_WEBRTC || !c->sctp) return UINT64_MAX;
  return sctp_buffer_cap(c->sctp);
}

int tovrinConnectionSetBufferLimit(tovrin_connection_t *connection, uint64_t bytes) {
  if (!connection || connection->transport != TOVRIN_TRANSPORT_WEBRTC || !connection->sctp) return 1;
  sctp_set_buffer_cap(connection->sctp, bytes);
  return 0;
}

int tovrinSend(tovrin_channel_t *channel, const void *data, uint64_t length) {
  if (!channel || !data) {
    TLOG(ERROR, "invalid input");
    return 1;
  }
  // Lock-free reads: a sender must not wait for a connection's state lock.
  if (__atomic_load_n(&channel->state, __ATOMIC_ACQUIRE) != TOVRIN_CHANNEL_OPEN ||
      __atomic_load_n(&channel->connection->state, __ATOMIC_ACQUIRE) != TOVRIN_CONNECTION_CONNECTED) {
    TLOG(ERROR, "not connected");
    return 2;
  }
  return tovrin_send_message(channel, data, length);
}

}  // extern "C"
