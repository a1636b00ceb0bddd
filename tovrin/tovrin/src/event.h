// Raising events on connections and channels: a registered callback takes
// them at once, else they are queued for the poll functions.
#pragma once

#include <cstdint>

#include "tovrin.h"

static_assert(sizeof(tovrin_event_t) == 1040, "event record is 1040 bytes");

void tovrin_dispatch_connection_event(tovrin_connection_t *connection, tovrin_event_t *event);
void tovrin_dispatch_channel_event(tovrin_channel_t *channel, tovrin_event_t *event);
// Frees the payloads of every queued event and the queue itself.
void tovrin_free_event_queue(tovrin_linkedlist_t *queue);
// Convenience raisers.
void tovrin_raise_connection_u32(tovrin_connection_t *connection, uint32_t type, uint32_t value);
void tovrin_raise_connection_text(tovrin_connection_t *connection, uint32_t type, const char *text);
void tovrin_raise_channel_simple(tovrin_channel_t *channel, uint32_t type);
