// Events: delivered at once to a registered callback, else queued on the
// object for the poll functions.
#include "event.h"

#include <cstdio>
#include <cstring>

#include "alloc.h"
#include "channel.h"
#include "connection.h"
#include "log.h"

namespace {

// Routes events from the dispatch functions to application callbacks or into a per-object queue.
// Each connection and channel carries its own callback set, queue and event_lock, and the lock is
// held while a callback is chosen and run, or the event queued. Setting callbacks goes through
// deliver_queued, which drains whatever the new set accepts; the poll functions take the oldest
// remaining event instead. Payloads are raw bytes whose layout depends on the event type, so
// raisers, callback calls and tovrinFreeEvent must agree on offsets. Only a channel message owns
// heap data, which is freed after its callback or left to whoever polled it.
void *payload_pointer(const tovrin_event_t *event) {
  void *p;
  std::memcpy(&p, event->payload, sizeof(p));
  return p;
}

// Copies bytes out instead of casting the address, so any offset works whatever the alignment of
// T. There is no bounds check: offset plus sizeof(T) must stay inside the payload.
template <class T>
T payload_at(const tovrin_event_t *event, size_t offset) {
  T v;
  std::memcpy(&v, event->payload + offset, sizeof(v));
  return v;
}

// The text lies inside the event record itself, so the pointer is good only as long as that
// record; a callback that wants to keep the text must copy it.
const char *payload_text(const tovrin_event_t *event) { return reinterpret_cast<const char *>(event->payload); }

// Calls the connection callback of the event's type (with invoke false only
// says whether there is one); false when none is set.
bool call_connection(tovrin_connection_t *c, const tovrin_event_t *e, bool invoke = true) {
  const tovrin_connection_callbacks_t &cb = c->callbacks;
  switch (e->type) {
    case TOVRIN_EVENT_MTU_CHANGE:
      if (!cb.on_mtu_change) return false;
      if (invoke) cb.on_mtu_change(c, payload_at<uint16_t>(e, 0));
      return true;
    case TOVRIN_EVENT_PING_RESPONSE:
      if (!cb.on_ping_response) return false;
      // Layout: the text starts at byte 0 and the 64-bit value sits at byte 128, so the text with
      // its terminator has to fit in the first 128 bytes.
      if (invoke) cb.on_ping_response(c, payload_text(e), payload_at<uint64_t>(e, 128));
      return true;
    case TOVRIN_EVENT_DATA_CHANNEL:
      if (!cb.on_data_channel) return false;
      if (invoke) cb.on_data_channel(c, static_cast<tovrin_channel_t *>(payload_pointer(e)));
      return true;
    case TOVRIN_EVENT_CONNECTION_STATE:
      if (!cb.on_connection_change) return false;
      if (invoke) cb.on_connection_change(c, payload_at<uint32_t>(e, 0));
      return true;
    case TOVRIN_EVENT_ICE_STATE:
      if (!cb.on_ice_state_change) return false;
      if (invoke) cb.on_ice_state_change(c, payload_at<uint32_t>(e, 0));
      return true;
    case TOVRIN_EVENT_ICE_CANDIDATE:
      if (!cb.on_ice_candidate) return false;
      if (invoke) cb.on_ice_candidate(c, payload_text(e));
      return true;
    default:
      return false;
  }
}

// Channel counterpart of call_connection with the same contract: false means no callback took the
// event and the caller still has to queue it or leave it queued.
bool call_channel(tovrin_channel_t *ch, const tovrin_event_t *e, bool invoke = true) {
  const tovrin_channel_callbacks_t &cb = ch->callbacks;
  switch (e->type) {
    case TOVRIN_EVENT_CHANNEL_CLOSE:
      if (!cb.on_close) return false;
      if (invoke) cb.on_close(ch);
      return true;
    case TOVRIN_EVENT_CHANNEL_ERROR:
      if (!cb.on_error) return false;
      if (invoke) cb.on_error(ch, static_cast<const char *>(payload_pointer(e)));
      return true;
    case TOVRIN_EVENT_CHANNEL_MESSAGE:
      if (!cb.on_message) return false;
      // The data pointer comes first and the length right behind it, at byte 8 where pointers are
      // 8 bytes wide. The data is released once the callback returns, so the callback must copy
      // what it wants to keep.
      if (invoke) cb.on_message(ch, payload_pointer(e), payload_at<uint64_t>(e, sizeof(void *)));
      return true;
    case TOVRIN_EVENT_CHANNEL_OPEN:
      if (!cb.on_open) return false;
      if (invoke) cb.on_open(ch);
      return true;
    case TOVRIN_EVENT_BUFFERED_AMOUNT_LOW:
      if (!cb.on_buffered_amount_low) return false;
      if (invoke) cb.on_buffered_amount_low(ch);
      return true;
    default:
      return false;
  }
}

// A range test, so it relies on the connection types being numbered without foreign values in
// between; a new type outside the range would be logged as unknown.
bool known_connection_type(uint32_t t) { return t >= TOVRIN_EVENT_MTU_CHANGE && t <= TOVRIN_EVENT_ICE_CANDIDATE; }
bool known_channel_type(uint32_t t) {
  return (t >= TOVRIN_EVENT_CHANNEL_CLOSE && t <= TOVRIN_EVENT_CHANNEL_OPEN) || t == TOVRIN_EVENT_BUFFERED_AMOUNT_LOW;
}

// Returns an all-zero event when the queue is empty. Otherwise the record is copied out before its
// node goes, and a message's data passes to the caller, who releases it with tovrinFreeEvent.
// Event lock held.
tovrin_event_t pop_event(tovrin_linkedlist_t *queue) {
  tovrin_event_t result;
  std::memset(&result, 0, sizeof(result));
  if (queue->first) {
    std::memcpy(&result, queue->first->data, sizeof(result));
    linkedlistRemove(queue, queue->first);
  }
  return result;
}

// Hands queued events to callbacks set after they were raised, oldest
// first: an event raised between an object's creation and the setting of its
// callbacks (a channel that opens at once, say) would otherwise never reach
// them. Events no callback takes stay queued for the poll functions. Event
// lock held; each event leaves the queue before its callback runs, which may
// poll or dispatch in turn.
template <class Object, class Call>
void deliver_queued(Object *object, Call call) {
  for (;;) {
    // The search restarts at the front on every pass, since the previous callback may have changed
    // the queue and no node pointer survives that. With open, message, close queued and only
    // on_message set, the first pass skips open and delivers message, the second finds nothing and
    // returns; open and close stay in order.
    tovrin_linkedlist_node_t *n = object->events.first;
    while (n && !call(object, static_cast<tovrin_event_t *>(n->data), false)) n = n->next;
    if (!n) return;
    tovrin_event_t event;
    std::memcpy(&event, n->data, sizeof(event));
    linkedlistRemove(&object->events, n);
    // The flag is spelled out because call is a function pointer here, and default arguments do
    // not apply through one.
    call(object, &event, true);
    tovrinFreeEvent(&event);
  }
}

}  // namespace

void tovrin_dispatch_connection_event(tovrin_connection_t *connection, tovrin_event_t *event) {
  // The setters hold this same lock while they store a callback and drain the queue, so an event
  // is either queued in time to be drained or sees the new callback; it cannot fall between the
  // two.
  std::lock_guard guard(connection->event_lock);
  event->handle = connection;
  // An unknown type is still queued, so a poll can return it, but no callback will ever take it.
  if (!known_connection_type(event->type)) {
    linkedlistAddBack(&connection->events, event);
    TLOG(ERROR, "Passed unknown connection event");
    return;
  }
  if (call_connection(connection, event))
    tovrinFreeEvent(event);
  else
    linkedlistAddBack(&connection->events, event);
}

void tovrin_dispatch_channel_event(tovrin_channel_t *channel, tovrin_event_t *event) {
  std::lock_guard guard(channel->event_lock);
  event->handle = channel;
  if (!known_channel_type(event->type)) {
    linkedlistAddBack(&channel->events, event);
    TLOG(WARN, "Passed unknown channel event");
    return;
  }
  // True means the callback has already run, so the message data can go; on false the queue takes
  // over the payload and it must not be freed here.
  if (call_channel(channel, event))
    tovrinFreeEvent(event);
  else
    linkedlistAddBack(&channel->events, event);
}

void tovrin_free_event_queue(tovrin_linkedlist_t *queue) {
  // A list without an allocator is left untouched.
  if (!queue->alloc) return;
  // Payloads go first, while the nodes that lead to them still exist. No lock is taken here, so
  // the caller must make sure nobody else is using the queue.
  for (tovrin_linkedlist_node_t *n = queue->first; n; n = n->next) tovrinFreeEvent(static_cast<tovrin_event_t *>(n->data));
  linkedlistClear(queue);
}

void tovrin_raise_connection_u32(tovrin_connection_t *connection, uint32_t type, uint32_t value) {
  tovrin_event_t event;
  std::memset(&event, 0, sizeof(event));
  event.type = type;
  // Stored at offset 0, where call_connection reads the state values back.
  std::memcpy(event.payload, &value, sizeof(value));
  tovrin_dispatch_connection_event(connection, &event);
}

void tovrin_raise_connection_text(tovrin_connection_t *connection, uint32_t type, const char *text) {
  tovrin_event_t event;
  std::memset(&event, 0, sizeof(event));
  event.type = type;
  // Text longer than the payload is cut to fit and still terminated, which payload_text depends
  // on. The "%s" keeps percent signs in the text from being read as format directives.
  std::snprintf(reinterpret_cast<char *>(event.payload), sizeof(event.payload), "%s", text);
  tovrin_dispatch_connection_event(connection, &event);
}

void tovrin_raise_channel_simple(tovrin_channel_t *channel, uint32_t type) {
  tovrin_event_t event;
  // The payload stays zero, so an error event raised this way hands on_error a null text.
  std::memset(&event, 0, sizeof(event));
  event.type = type;
  tovrin_dispatch_channel_event(channel, &event);
}

extern "C" {

void tovrinConnectionEventCallbacks(tovrin_connection_t *connection, const tovrin_connection_callbacks_t *callbacks) {
  if (!connection || !callbacks) return;
  std::lock_guard guard(connection->event_lock);
  // Replaces the whole set: a member left null in the argument unregisters that callback, and its
  // events are queued from then on.
  connection->callbacks = *callbacks;
  deliver_queued(connection, call_connection);
}

// Each setter changes one field and leaves the others alone. Storing and draining happen under one
// lock, and a null cb unregisters, after which events of that type wait for the poll functions.
#define TOVRIN_CONNECTION_SETTER(name, field, type)         \
  void name(tovrin_connection_t *connection, type cb) {     \
    if (!connection) return;                                \
    std::lock_guard guard(connection->event_lock);          \
    connection->callbacks.field = cb;                       \
    deliver_queued(connection, call_connection);            \
  }

TOVRIN_CONNECTION_SETTER(tovrinSetMTUChangeCallback, on_mtu_change, tovrin_mtu_change_cb)
TOVRIN_CONNECTION_SETTER(tovrinSetPingResponseCallback, on_ping_response, tovrin_ping_response_cb)
TOVRIN_CONNECTION_SETTER(tovrinSetDataChannelCallback, on_data_channel, tovrin_data_channel_cb)
TOVRIN_CONNECTION_SETTER(tovrinSetConnectionChangeCallback, on_connection_change, tovrin_connection_change_cb)
TOVRIN_CONNECTION_SETTER(tovrinSetIceStateChangeCallback, on_ice_state_change, tovrin_ice_state_change_cb)
TOVRIN_CONNECTION_SETTER(tovrinSetIceCandidateCallback, on_ice_candidate, tovrin_ice_candidate_cb)

void tovrinChannelEventCallbacks(tovrin_channel_t *channel, const tovrin_channel_callbacks_t *callbacks) {
  if (!channel || !callbacks) return;
  std::lock_guard guard(channel->event_lock);
  channel->callbacks = *callbacks;
  deliver_queued(channel, call_channel);
}

#define TOVRIN_CHANNEL_SETTER(name, field, type)   \
  void name(tovrin_channel_t *channel, type cb) {  \
    if (!channel) return;                          \
    std::lock_guard guard(channel->event_lock);    \
    channel->callbacks.field = cb;                 \
    deliver_queued(channel, call_channel);         \
  }

TOVRIN_CHANNEL_SETTER(tovrinSetChannelOpenCallback, on_open, tovrin_channel_open_cb)
TOVRIN_CHANNEL_SETTER(tovrinSetChannelErrorCallback, on_error, tovrin_channel_error_cb)
TOVRIN_CHANNEL_SETTER(tovrinSetChannelMessageCallback, on_message, tovrin_channel_message_cb)
TOVRIN_CHANNEL_SETTER(tovrinSetChannelCloseCallback, on_close, tovrin_channel_close_cb)

tovrin_event_t tovrinPollConnection(tovrin_connection_t *connection) {
  // A null connection gives the same all-zero event as an empty queue.
  if (!connection) {
    tovrin_event_t none;
    std::memset(&none, 0, sizeof(none));
    return none;
  }
  bool threaded;
  {
    std::lock_guard state(connection->state_lock);
    threaded = connection->thread_running;
  }
  // ICE of an own transport first, without the state lock (the agent lock
  // comes before it).
  if (!threaded) tovrin_agent_own_step(&connection->agent);
  {
    std::lock_guard state(connection->state_lock);
    // Checked again because the state lock was released in between and the thread may have started
    // meanwhile; the step must not run beside it.
    if (!connection->thread_running) tovrin_host_driven_step(connection);
  }
  // Taken only after the step, with the state lock released, so an event the step queues can be
  // returned by this same call.
  std::lock_guard guard(connection->event_lock);
  return pop_event(&connection->events);
}

// Only takes from the queue; unlike tovrinPollConnection it drives no connection work.
tovrin_event_t tovrinPollChannel(tovrin_channel_t *channel) {
  if (!channel) {
    tovrin_event_t none;
    std::memset(&none, 0, sizeof(none));
    return none;
  }
  std::lock_guard guard(channel->event_lock);
  return pop_event(&channel->events);
}

void tovrinFreeEvent(tovrin_event_t *event) {
  // Other types own nothing on the heap; the pointers in data channel and error events are not
  // released here.
  if (!event || event->type != TOVRIN_EVENT_CHANNEL_MESSAGE) return;
  void *data = payload_pointer(event);
  if (data) tovrin_free(data);
  // Clearing the pointer makes a second call on the same record harmless; the length behind it is
  // left as it was.
  std::memset(event->payload, 0, sizeof(void *));
}

}  // extern "C"
