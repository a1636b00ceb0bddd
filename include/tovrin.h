#ifndef TOVRIN_H
#define TOVRIN_H

/* Flat C interface of the peer transport library.
 *
 * Handles are opaque and made and freed only by the library; each carries one
 * user pointer. Functions return small integers (0 success) or NULL. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TOVRIN_EXPORT __attribute__((visibility("default")))
#else
#define TOVRIN_EXPORT
#endif

/* ------------------------------------------------------------------------ */
/* Containers. They store copies of fixed-size elements in memory the caller */
/* provides and allocate through the functions they are given. No locks.    */

typedef void *(*tovrin_alloc_fn)(size_t size);
typedef void (*tovrin_free_fn)(void *ptr);

typedef struct tovrin_vector_t {
  void *data;
  uint64_t size;
  uint64_t capacity;
  uint64_t element_size;
  tovrin_alloc_fn alloc;
  tovrin_free_fn free;
} tovrin_vector_t;

typedef struct tovrin_linkedlist_node_t {
  struct tovrin_linkedlist_node_t *next;
  struct tovrin_linkedlist_node_t *prev;
  void *data;
} tovrin_linkedlist_node_t;

typedef struct tovrin_linkedlist_t {
  tovrin_linkedlist_node_t *first;
  tovrin_linkedlist_node_t *last;
  uint64_t size;
  uint64_t element_size;
  tovrin_alloc_fn alloc;
  tovrin_free_fn free;
} tovrin_linkedlist_t;

typedef uint64_t (*tovrin_hash_fn)(const void *key, uint64_t length);

typedef struct tovrin_hashmap_t {
  tovrin_vector_t buckets; /* elements are tovrin_vector_t of key+value records */
  uint64_t size;
  uint64_t key_size;
  uint64_t value_size;
  tovrin_alloc_fn alloc;
  tovrin_free_fn free;
  tovrin_hash_fn hash;
} tovrin_hashmap_t;

typedef struct tovrin_hashmap_iterator_t {
  tovrin_hashmap_t *map;
  uint64_t index;        /* record within the bucket */
  uint64_t bucket;       /* bucket index */
  uint64_t bucket_count; /* bucket count when the iterator was made */
} tovrin_hashmap_iterator_t;

typedef struct tovrin_hashmap_pair_t {
  void *key;
  void *value;
} tovrin_hashmap_pair_t;

TOVRIN_EXPORT tovrin_vector_t *vectorNew(tovrin_vector_t *vec, tovrin_alloc_fn alloc, tovrin_free_fn free_fn,
                                         uint64_t element_size);
TOVRIN_EXPORT void vectorDelete(tovrin_vector_t *vec);
TOVRIN_EXPORT uint64_t vectorSize(const tovrin_vector_t *vec);
TOVRIN_EXPORT int vectorEmpty(const tovrin_vector_t *vec);
TOVRIN_EXPORT void vectorAdd(tovrin_vector_t *vec, const void *element);
TOVRIN_EXPORT int vectorResize(tovrin_vector_t *vec, uint64_t capacity);
TOVRIN_EXPORT int vectorRemove(tovrin_vector_t *vec, uint64_t index);
TOVRIN_EXPORT int vectorRemoveSwap(tovrin_vector_t *vec, uint64_t index);
TOVRIN_EXPORT void *vectorGet(const tovrin_vector_t *vec, uint64_t index);
TOVRIN_EXPORT int vectorCopy(const tovrin_vector_t *src, tovrin_vector_t *dst);
TOVRIN_EXPORT void vectorClear(tovrin_vector_t *vec);

TOVRIN_EXPORT tovrin_linkedlist_t *linkedlistNew(tovrin_linkedlist_t *list, tovrin_alloc_fn alloc,
                                                 tovrin_free_fn free_fn, uint64_t element_size);
TOVRIN_EXPORT void linkedlistClear(tovrin_linkedlist_t *list);
TOVRIN_EXPORT uint64_t linkedlistSize(const tovrin_linkedlist_t *list);
TOVRIN_EXPORT int linkedlistEmpty(const tovrin_linkedlist_t *list);
TOVRIN_EXPORT tovrin_linkedlist_node_t *linkedlistAddFront(tovrin_linkedlist_t *list, const void *element);
TOVRIN_EXPORT tovrin_linkedlist_node_t *linkedlistAddBack(tovrin_linkedlist_t *list, const void *element);
TOVRIN_EXPORT tovrin_linkedlist_node_t *linkedlistAddAfter(tovrin_linkedlist_t *list, tovrin_linkedlist_node_t *node,
                                                           const void *element);
TOVRIN_EXPORT tovrin_linkedlist_node_t *linkedlistAddBefore(tovrin_linkedlist_t *list, tovrin_linkedlist_node_t *node,
                                                            const void *element);
TOVRIN_EXPORT void linkedlistRemove(tovrin_linkedlist_t *list, tovrin_linkedlist_node_t *node);

TOVRIN_EXPORT tovrin_hashmap_t *hashmapNew(tovrin_hashmap_t *map, tovrin_alloc_fn alloc, tovrin_free_fn free_fn,
                                           uint64_t key_size, uint64_t value_size, tovrin_hash_fn hash);
TOVRIN_EXPORT void hashmapDelete(tovrin_hashmap_t *map);
TOVRIN_EXPORT void hashmapClear(tovrin_hashmap_t *map);
TOVRIN_EXPORT uint64_t hashmapSize(const tovrin_hashmap_t *map);
TOVRIN_EXPORT int hashmapEmpty(const tovrin_hashmap_t *map);
TOVRIN_EXPORT tovrin_vector_t *hashmapGetBucket(const tovrin_hashmap_t *map, uint64_t hash);
TOVRIN_EXPORT int hashmapAdd(tovrin_hashmap_t *map, const void *key, const void *value);
TOVRIN_EXPORT void hashmapRehash(tovrin_hashmap_t *map, uint64_t bucket_count);
TOVRIN_EXPORT int hashmapKeyCompare(const tovrin_hashmap_t *map, const void *a, const void *b);
TOVRIN_EXPORT int hashmapRemove(tovrin_hashmap_t *map, const void *key);
TOVRIN_EXPORT void *hashmapFind(const tovrin_hashmap_t *map, const void *key);
TOVRIN_EXPORT void hashmapFindIterator(tovrin_hashmap_iterator_t *out, tovrin_hashmap_t *map, const void *key);
TOVRIN_EXPORT void hashmapIteratorStart(tovrin_hashmap_iterator_t *out, tovrin_hashmap_t *map);
TOVRIN_EXPORT int hashmapIteratorEnd(const tovrin_hashmap_iterator_t *it);
TOVRIN_EXPORT void hashmapIteratorNext(tovrin_hashmap_iterator_t *out, tovrin_hashmap_iterator_t *it);
TOVRIN_EXPORT void hashmapIteratorGet(tovrin_hashmap_pair_t *out, const tovrin_hashmap_iterator_t *it);
TOVRIN_EXPORT int hashmapIteratorRemove(tovrin_hashmap_iterator_t *it);
TOVRIN_EXPORT uint64_t hashmapDjb2Hash(const void *key, uint64_t length);

/* ------------------------------------------------------------------------ */
/* Set-up, allocator, logging, random.                                      */

/* Log levels: 0 TRACE, 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 CRITICAL, 6 NONE. */
typedef void (*tovrin_log_handler_t)(int level, const char *line);

/* 0 success, 1 already initialised, 2 socket layer failed, 3 crypto failed. */
TOVRIN_EXPORT int tovrinInit(void);
TOVRIN_EXPORT void tovrinTerm(void);
/* NULL puts back the standard heap function for that slot. */
TOVRIN_EXPORT void tovrinDebugMemory(tovrin_alloc_fn alloc, tovrin_free_fn free_fn);
TOVRIN_EXPORT void tovrinSetLogLevel(int level);
TOVRIN_EXPORT void tovrinSetLogHandler(tovrin_log_handler_t handler);
TOVRIN_EXPORT const char *tovrinGetLogLevelName(int level);
TOVRIN_EXPORT void *tovrinRand(void *buffer, int length);
TOVRIN_EXPORT void tovrinRandomString(const char *alphabet, uint8_t alphabet_length, char *out, size_t size);
TOVRIN_EXPORT uint32_t tovrinRand32(void);
TOVRIN_EXPORT uint64_t tovrinRand64(void);

/* ------------------------------------------------------------------------ */
/* Connections and channels.                                                */

typedef struct tovrin_connection_t tovrin_connection_t;
typedef struct tovrin_channel_t tovrin_channel_t;

typedef enum tovrin_transport {
  TOVRIN_TRANSPORT_UDP = 0,
  TOVRIN_TRANSPORT_TCP = 1,
  TOVRIN_TRANSPORT_SCTP = 2,
  TOVRIN_TRANSPORT_WEBRTC = 3
} tovrin_transport;

/* Address family argument of tovrinCreateConnection. */
enum { TOVRIN_FAMILY_DEFAULT = 1, TOVRIN_FAMILY_IPV4 = 2, TOVRIN_FAMILY_IPV6 = 3 };

typedef enum tovrin_connection_state {
  TOVRIN_CONNECTION_NEW = 0,
  TOVRIN_CONNECTION_CONNECTING = 1,
  TOVRIN_CONNECTION_CONNECTED = 2,
  TOVRIN_CONNECTION_DISCONNECTED = 3,
  TOVRIN_CONNECTION_FAILED = 4
} tovrin_connection_state;

typedef enum tovrin_ice_state {
  TOVRIN_ICE_NEW = 0,
  TOVRIN_ICE_GATHERING = 1,
  TOVRIN_ICE_COMPLETE = 2
} tovrin_ice_state;

typedef enum tovrin_channel_state {
  TOVRIN_CHANNEL_OPENING = 0,
  TOVRIN_CHANNEL_OPEN = 1,
  TOVRIN_CHANNEL_CLOSING = 2,
  TOVRIN_CHANNEL_CLOSED = 3
} tovrin_channel_state;

typedef enum tovrin_fec_mode { TOVRIN_FEC_NONE = 0, TOVRIN_FEC_REED_SOLOMON = 1, TOVRIN_FEC_CONVOLUTIONAL = 2 } tovrin_fec_mode;

/* Keys in use: "reliable", "ordered", "fec", "reliability_param". */
typedef struct tovrin_channel_option_t {
  const char *key;
  uint8_t value;
} tovrin_channel_option_t;

typedef struct tovrin_session_stats_t {
  uint64_t bytes_sent;
  uint64_t bytes_received;
  uint64_t packets_sent;
  uint64_t packets_received;
  uint64_t channels_created;
  uint64_t channels_opened_by_peer;
  uint64_t reserved;
  uint64_t reliable_packets_dropped;
  uint64_t usable_mtu;
  uint64_t min_rtt_ms; /* 2147483647 until measured */
} tovrin_session_stats_t;

TOVRIN_EXPORT tovrin_connection_t *tovrinCreateConnection(uint16_t min_port, uint16_t max_port, int family,
                                                          int transport);
TOVRIN_EXPORT void tovrinCloseConnection(tovrin_connection_t *connection);
TOVRIN_EXPORT uint32_t tovrinConnectionState(tovrin_connection_t *connection);
TOVRIN_EXPORT void tovrinConnectionSetUserPointer(tovrin_connection_t *connection, void *user);
TOVRIN_EXPORT void *tovrinConnectionGetUserPointer(tovrin_connection_t *connection);
/* Returns the full length of the description (also when cut), -1 on failure,
 * 1 for a NULL connection or buffer. */
TOVRIN_EXPORT int tovrinGetLocalDescription(tovrin_connection_t *connection, char *buffer, int size);
TOVRIN_EXPORT int tovrinSetRemoteDescription(tovrin_connection_t *connection, const char *sdp);
TOVRIN_EXPORT int tovrinGatherCandidates(tovrin_connection_t *connection);
/* An empty line or a single blank marks the end of the remote candidates. */
TOVRIN_EXPORT int tovrinAddRemoteCandidate(tovrin_connection_t *connection, const char *candidate);
TOVRIN_EXPORT void tovrinAddStunServer(tovrin_connection_t *connection, const char *address);
TOVRIN_EXPORT tovrin_session_stats_t tovrinSessionStats(tovrin_connection_t *connection);

TOVRIN_EXPORT tovrin_channel_t *tovrinCreateChannel(tovrin_connection_t *connection, const char *name,
                                                    const tovrin_channel_option_t *options, int option_count);
TOVRIN_EXPORT int tovrinCloseChannel(tovrin_channel_t *channel);
TOVRIN_EXPORT void tovrinChannelSetUserPointer(tovrin_channel_t *channel, void *user);
TOVRIN_EXPORT void *tovrinChannelGetUserPointer(tovrin_channel_t *channel);
TOVRIN_EXPORT uint32_t tovrinChannelState(tovrin_channel_t *channel);
TOVRIN_EXPORT const char *tovrinChannelName(tovrin_channel_t *channel);
TOVRIN_EXPORT int tovrinChannelIsReliable(tovrin_channel_t *channel);
TOVRIN_EXPORT int tovrinChannelIsOrdered(tovrin_channel_t *channel);
TOVRIN_EXPORT int tovrinChannelGetFecMode(tovrin_channel_t *channel);
/* 0 sent, 1 invalid input, 2 not connected, else the transport's failure code. */
TOVRIN_EXPORT int tovrinSend(tovrin_channel_t *channel, const void *data, uint64_t length);
/* The bytes of messages waiting in the send buffer of the channel's connection
 * for the transport to take them (WebRTC: those usrsctp could not take yet;
 * the connection's channels share it); 0 for NULL and for the own transports,
 * which buffer nothing. */
TOVRIN_EXPORT uint64_t tovrinChannelBufferedAmount(tovrin_channel_t *channel);
/* How many bytes that buffer holds before tovrinSend refuses a message;
 * UINT64_MAX where a send is never refused for want of room (also for NULL). */
TOVRIN_EXPORT uint64_t tovrinChannelBufferLimit(tovrin_channel_t *channel);
/* Sets that limit for a WebRTC connection (16 MiB at creation): 0, or 1 for
 * NULL or another transport. */
TOVRIN_EXPORT int tovrinConnectionSetBufferLimit(tovrin_connection_t *connection, uint64_t bytes);

/* Direct connections of the own transports (0-2) and host-driven mode. */
TOVRIN_EXPORT int tovrinSetSingleThreaded(tovrin_connection_t *connection, uint8_t host_driven);
TOVRIN_EXPORT int tovrinDirectConnect(tovrin_connection_t *connection, const char *address);
TOVRIN_EXPORT int tovrinListen(tovrin_connection_t *connection);
TOVRIN_EXPORT void tovrinPing(tovrin_connection_t *connection);
TOVRIN_EXPORT void tovrinDebugDropPercentPackets(int percent);
TOVRIN_EXPORT uint32_t tovrinReliablesInTransit(tovrin_connection_t *connection);
TOVRIN_EXPORT uint32_t tovrinReliablesAcknowledged(tovrin_connection_t *connection);
TOVRIN_EXPORT uint16_t tovrinGetMTU(tovrin_connection_t *connection);
TOVRIN_EXPORT int tovrinTogglePMTUD(tovrin_connection_t *connection, uint8_t on);

/* ------------------------------------------------------------------------ */
/* Events. Delivered at once to a registered callback, else queued for the  */
/* poll functions.                                                          */

typedef enum tovrin_event_type {
  TOVRIN_EVENT_NONE = 0,
  TOVRIN_EVENT_CHANNEL_CLOSE = 1,
  TOVRIN_EVENT_CHANNEL_ERROR = 2,
  TOVRIN_EVENT_CHANNEL_MESSAGE = 3,
  TOVRIN_EVENT_CHANNEL_OPEN = 4,
  TOVRIN_EVENT_MTU_CHANGE = 5,
  TOVRIN_EVENT_PING_RESPONSE = 6,
  TOVRIN_EVENT_DATA_CHANNEL = 7,
  TOVRIN_EVENT_CONNECTION_STATE = 8,
  TOVRIN_EVENT_ICE_STATE = 9,
  TOVRIN_EVENT_ICE_CANDIDATE = 10,
  TOVRIN_EVENT_BUFFERED_AMOUNT_LOW = 11
} tovrin_event_type;

/* Payload by type: 2 a const char* (owned by the library); 3 a pointer to the
 * message bytes (owned by the event) then a u64 length; 5 a u16 MTU; 6 the
 * address text in 128 bytes then a u64 round trip in ms; 7 a channel pointer;
 * 8 and 9 a u32 state; 10 a NUL-terminated candidate line. */
typedef struct tovrin_event_t {
  uint32_t type;
  void *handle;
  uint8_t payload[1024];
} tovrin_event_t;

typedef void (*tovrin_mtu_change_cb)(tovrin_connection_t *connection, uint16_t mtu);
typedef void (*tovrin_ping_response_cb)(tovrin_connection_t *connection, const char *address, uint64_t rtt_ms);
typedef void (*tovrin_data_channel_cb)(tovrin_connection_t *connection, tovrin_channel_t *channel);
typedef void (*tovrin_connection_change_cb)(tovrin_connection_t *connection, uint32_t state);
typedef void (*tovrin_ice_state_change_cb)(tovrin_connection_t *connection, uint32_t state);
typedef void (*tovrin_ice_candidate_cb)(tovrin_connection_t *connection, const char *candidate);

typedef struct tovrin_connection_callbacks_t {
  tovrin_mtu_change_cb on_mtu_change;
  tovrin_ping_response_cb on_ping_response;
  tovrin_data_channel_cb on_data_channel;
  tovrin_connection_change_cb on_connection_change;
  tovrin_ice_state_change_cb on_ice_state_change;
  tovrin_ice_candidate_cb on_ice_candidate;
} tovrin_connection_callbacks_t;

typedef void (*tovrin_channel_open_cb)(tovrin_channel_t *channel);
typedef void (*tovrin_channel_error_cb)(tovrin_channel_t *channel, const char *error);
typedef void (*tovrin_channel_message_cb)(tovrin_channel_t *channel, const void *data, uint64_t length);
typedef void (*tovrin_channel_close_cb)(tovrin_channel_t *channel);
typedef void (*tovrin_buffered_amount_low_cb)(tovrin_channel_t *channel);

typedef struct tovrin_channel_callbacks_t {
  tovrin_channel_open_cb on_open;
  tovrin_channel_error_cb on_error;
  tovrin_channel_message_cb on_message;
  tovrin_channel_close_cb on_close;
  tovrin_buffered_amount_low_cb on_buffered_amount_low;
} tovrin_channel_callbacks_t;

TOVRIN_EXPORT void tovrinConnectionEventCallbacks(tovrin_connection_t *connection,
                                                  const tovrin_connection_callbacks_t *callbacks);
TOVRIN_EXPORT void tovrinSetMTUChangeCallback(tovrin_connection_t *connection, tovrin_mtu_change_cb cb);
TOVRIN_EXPORT void tovrinSetPingResponseCallback(tovrin_connection_t *connection, tovrin_ping_response_cb cb);
TOVRIN_EXPORT void tovrinSetDataChannelCallback(tovrin_connection_t *connection, tovrin_data_channel_cb cb);
TOVRIN_EXPORT void tovrinSetConnectionChangeCallback(tovrin_connection_t *connection, tovrin_connection_change_cb cb);
TOVRIN_EXPORT void tovrinSetIceStateChangeCallback(tovrin_connection_t *connection, tovrin_ice_state_change_cb cb);
TOVRIN_EXPORT void tovrinSetIceCandidateCallback(tovrin_connection_t *connection, tovrin_ice_candidate_cb cb);

TOVRIN_EXPORT void tovrinChannelEventCallbacks(tovrin_channel_t *channel, const tovrin_channel_callbacks_t *callbacks);
TOVRIN_EXPORT void tovrinSetChannelOpenCallback(tovrin_channel_t *channel, tovrin_channel_open_cb cb);
TOVRIN_EXPORT void tovrinSetChannelErrorCallback(tovrin_channel_t *channel, tovrin_channel_error_cb cb);
TOVRIN_EXPORT void tovrinSetChannelMessageCallback(tovrin_channel_t *channel, tovrin_channel_message_cb cb);
TOVRIN_EXPORT void tovrinSetChannelCloseCallback(tovrin_channel_t *channel, tovrin_channel_close_cb cb);

TOVRIN_EXPORT tovrin_event_t tovrinPollConnection(tovrin_connection_t *connection);
TOVRIN_EXPORT tovrin_event_t tovrinPollChannel(tovrin_channel_t *channel);
TOVRIN_EXPORT void tovrinFreeEvent(tovrin_event_t *event);

/* ------------------------------------------------------------------------ */
/* WebSocket client: one thread per connected client; ws:// over TCP,      */
/* wss:// over TLS with the server's certificate verified. Callbacks run on */
/* the client's thread with its lock held; they may send but must not close */
/* the client.                                                              */

typedef struct tovrin_websocket_t tovrin_websocket_t;

typedef void (*tovrin_websocket_opened_cb)(tovrin_websocket_t *ws);
/* reason is empty when the close carried none. */
typedef void (*tovrin_websocket_closed_cb)(tovrin_websocket_t *ws, const char *reason, uint16_t code);
/* is_text 1 for text, 0 for binary; frames longer than 65,535 bytes arrive in
 * several calls. */
typedef void (*tovrin_websocket_message_cb)(tovrin_websocket_t *ws, int is_text, const void *data, uint16_t size);
/* The opening handshake failed; text says why. */
typedef void (*tovrin_websocket_error_cb)(tovrin_websocket_t *ws, const char *text);

TOVRIN_EXPORT tovrin_websocket_t *tovrinCreateWebsocket(void);
/* Stops and joins the client's thread and frees it: 0, or -1 for NULL. */
TOVRIN_EXPORT int tovrinCloseWebsocket(tovrin_websocket_t *ws);
/* 1 when the connection thread runs (also when it already ran), -1 when
 * nothing was started. */
TOVRIN_EXPORT int tovrinWebsocketConnect(tovrin_websocket_t *ws, const char *url);
/* type 1 text, else binary. 0 sent, 1 not open, 2 too large, 3 no buffer,
 * 5 text not UTF-8, -1 invalid arguments. */
TOVRIN_EXPORT int tovrinWebsocketSend(tovrin_websocket_t *ws, int type, const void *data, uint16_t length);
TOVRIN_EXPORT void tovrinWebsocketOpenedCallback(tovrin_websocket_t *ws, tovrin_websocket_opened_cb cb);
TOVRIN_EXPORT void tovrinWebsocketClosedCallback(tovrin_websocket_t *ws, tovrin_websocket_closed_cb cb);
TOVRIN_EXPORT void tovrinWebsocketMessageCallback(tovrin_websocket_t *ws, tovrin_websocket_message_cb cb);
TOVRIN_EXPORT void tovrinWebsocketErrorCallback(tovrin_websocket_t *ws, tovrin_websocket_error_cb cb);
TOVRIN_EXPORT void tovrinWebsocketSetUserPointer(tovrin_websocket_t *ws, void *user);
TOVRIN_EXPORT void *tovrinWebsocketGetUserPointer(tovrin_websocket_t *ws);
/* A response header of the last opening handshake (names compared exactly,
 * at most 63 characters), or NULL. Valid until the next handshake or close. */
TOVRIN_EXPORT const char *tovrinWebsocketGetHeaderValue(tovrin_websocket_t *ws, const char *name);
/* Adds a request header to every later opening handshake. */
TOVRIN_EXPORT void tovrinWebsocketSetHeaderValue(tovrin_websocket_t *ws, const char *name, const char *value);

#ifdef __cplusplus
}
#endif

#endif
