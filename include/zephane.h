#ifndef ZEPHANE_H
#define ZEPHANE_H

/*
 * Zephane host SDK: the C interface of libzephane.so.
 *
 * Every function that returns a status returns a ZephaneResult. Objects are
 * named by ids and looked up again on every call. Texts passed in are copied
 * during the call and must be UTF-8; texts handed out are static (the version)
 * or valid only during the callback that receives them.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZEPHANE_API __attribute__((visibility("default")))
#else
#define ZEPHANE_API
#endif

typedef uint32_t ZephaneResult;

enum {
  ZEPHANE_SUCCESS = 0,
  ZEPHANE_FAILURE = 1,
  ZEPHANE_PEER_NOT_CAPABLE_OF_APP_ISOLATION = 2,
  ZEPHANE_INVALID_PARAMETER = 3,
  ZEPHANE_NO_SUCH_STREAM = 4,
  ZEPHANE_NOT_BYOFB = 5,
  ZEPHANE_BYOFB_SESSION_NOT_READY = 6,
  ZEPHANE_NO_ENCODER_VARIANT = 7,
  ZEPHANE_INVALID_TEXTURE_FORMAT = 8,
  ZEPHANE_INVALID_CALLBACK = 9,
  ZEPHANE_RUNTIME_NOT_INITIALIZED = 10,
  ZEPHANE_NO_SUCH_PEER = 11,
  ZEPHANE_NO_SUCH_CONNECTION = 12,
  ZEPHANE_BUFFER_TO_SMALL = 13,
  ZEPHANE_NO_SUCH_CHANNEL = 14
};

/* Log levels handed to the sink and accepted by zephane_set_log_level. */
enum {
  ZEPHANE_LOG_ERROR = 1,
  ZEPHANE_LOG_WARN = 2,
  ZEPHANE_LOG_INFO = 3,
  ZEPHANE_LOG_DEBUG = 4,
  ZEPHANE_LOG_TRACE = 5
};

/* Input permission bits. ALL leaves out CLIPBOARD. */
enum {
  ZEPHANE_INPUT_GAMEPAD_PORT1 = 0x01,
  ZEPHANE_INPUT_GAMEPAD_PORT2 = 0x02,
  ZEPHANE_INPUT_GAMEPAD_PORT3 = 0x04,
  ZEPHANE_INPUT_GAMEPAD_PORT4 = 0x08,
  ZEPHANE_INPUT_MOUSE = 0x10,
  ZEPHANE_INPUT_KEYBOARD = 0x20,
  ZEPHANE_INPUT_CLIPBOARD = 0x40,
  ZEPHANE_INPUT_ALL = 0x3F
};

/* Message context kinds of data channel messages. */
enum {
  ZEPHANE_CONTEXT_STANDALONE = 1,
  ZEPHANE_CONTEXT_REQUEST = 2,
  ZEPHANE_CONTEXT_RESPONSE = 3
};

typedef void (*ZephaneReleaseFn)(void *user_data);
typedef void (*ZephaneErrorFn)(void *user_data, uint32_t code);

/*
 * Completion of an asynchronous call: exactly one of on_success / on_error
 * runs on a runtime worker thread, then release (if set).
 */
typedef struct ZephaneAsyncCompletion64 {
  void *user_data;
  ZephaneReleaseFn release;
  void (*on_success)(void *user_data, uint64_t value);
  ZephaneErrorFn on_error;
} ZephaneAsyncCompletion64;

typedef struct ZephaneAsyncCompletion32 {
  void *user_data;
  ZephaneReleaseFn release;
  void (*on_success)(void *user_data, uint32_t value);
  ZephaneErrorFn on_error;
} ZephaneAsyncCompletion32;

/* ---- start-up, shut-down, logging ---- */

typedef struct ZephaneInitConfig {
  const char *user_agent; /* may be NULL: the empty text */
} ZephaneInitConfig;

typedef void (*ZephaneLogSink)(uint32_t level, const char *target, const char *message);

ZEPHANE_API const char *zephane_version(void);
/* Blocks its caller; inside a handler or completion callback it is refused
 * with ZEPHANE_FAILURE.
 * Heap: two seconds after peers or streams end, and at most once a minute,
 * the SDK hands the free pages of the process's heap back to the system
 * (glibc's malloc_trim(0)) on a thread of its own. That walks each of
 * glibc's arenas under its lock, so a host thread allocating meanwhile may
 * wait while its arena is trimmed: on a heap of 1 GiB over 16 arenas one
 * trim took about 0.75 s of CPU, some 50 ms an arena, and a thread waited
 * up to 24 ms (bench/runtime/trim_bench). A host that sets
 * ZEPHANE_MALLOC_TRIM=0 in its environment before zephane_init keeps its
 * heap to itself; what ended peers freed then stays in the arenas. */
ZEPHANE_API ZephaneResult zephane_init(const ZephaneInitConfig *config);
/* On a host thread it returns once the streams have stopped (it waits at
 * most 5 s), also when the SDK was shut down already. Inside a handler or
 * completion callback it returns without waiting: the streams stop on the
 * SDK's threads right after, so a host that shut down there calls it again
 * from a thread of its own before it leaves main. A zephane_init after it
 * fails with ZEPHANE_FAILURE: the SDK starts once a process. */
ZEPHANE_API void zephane_shutdown(void);
ZEPHANE_API void zephane_set_log_sink(ZephaneLogSink sink);
ZEPHANE_API void zephane_set_log_level(uint32_t level, const char *text);

/* ---- gateway connections ---- */

typedef struct ZephaneConnectionOptions {
  const char *api_key;
  const char *external_id;
  const char *gateway_url; /* NULL: the built-in gateway */
  uint8_t skip_peer_id_cache;
  ZephaneAsyncCompletion64 completion; /* on_success: the connection id */
} ZephaneConnectionOptions;

typedef struct ZephanePeerConnectionOptions {
  uint16_t min_port;
  uint16_t max_port;
} ZephanePeerConnectionOptions;

typedef struct ZephaneConnectToPeerOptions {
  uint64_t local_peer_id;
  uint64_t their_peer_id;
  ZephanePeerConnectionOptions options;
  ZephaneAsyncCompletion64 completion; /* on_success: 0 */
} ZephaneConnectToPeerOptions;

typedef struct ZephaneConnectionRequestInfo {
  uint64_t peer_id;
  const char *external_id;
} ZephaneConnectionRequestInfo;

typedef struct ZephaneConnectionRequestHandler {
  void *user_data;
  ZephaneReleaseFn release;
  void (*handler)(void *user_data, ZephaneConnectionRequestInfo info);
} ZephaneConnectionRequestHandler;

ZEPHANE_API ZephaneResult zephane_create_connection(const ZephaneConnectionOptions *options);
ZEPHANE_API ZephaneResult zephane_close_connection(uint64_t connection_id);
ZEPHANE_API ZephaneResult zephane_connection_connect_to_peer(ZephaneConnectToPeerOptions options);
ZEPHANE_API ZephaneResult zephane_connection_set_connection_request_handler(
    uint64_t connection_id, ZephaneConnectionRequestHandler handler);
/* on_success: the peer id once it is connected. */
ZEPHANE_API ZephaneResult zephane_connection_accept_request(uint64_t connection_id, uint64_t peer_id,
                                                            ZephanePeerConnectionOptions options,
                                                            ZephaneAsyncCompletion64 completion);
ZEPHANE_API ZephaneResult zephane_connection_reject_request(uint64_t connection_id, uint64_t peer_id,
                                                            const char *reason);
ZEPHANE_API ZephaneResult zephane_connection_get_peers(uint64_t connection_id, uint64_t *peers,
                                                       uint32_t *peers_length);

/* ---- peer connections ---- */

typedef struct ZephaneStreamRequestInfo {
  uint32_t requested_input_level;
  bool supports_app_isolation;
} ZephaneStreamRequestInfo;

typedef struct ZephaneDataChannelInfo {
  const char *name;
  uint32_t reliability; /* 0 unreliable, 1 reliable */
} ZephaneDataChannelInfo;

typedef struct ZephaneDataChannelMessage {
  const uint8_t *data;
  uint64_t length;
  uint32_t context;
  uint32_t sync_key;
} ZephaneDataChannelMessage;

typedef struct ZephaneStateChangeHandler {
  void *user_data;
  ZephaneReleaseFn release;
  void (*handler)(void *user_data, uint32_t state);
} ZephaneStateChangeHandler;

typedef struct ZephaneStreamRequestHandler {
  void *user_data;
  ZephaneReleaseFn release;
  void (*handler)(void *user_data, ZephaneStreamRequestInfo info);
} ZephaneStreamRequestHandler;

typedef struct ZephaneDataChannelOpenedHandler {
  void *user_data;
  ZephaneReleaseFn release;
  void (*handler)(void *user_data, ZephaneDataChannelInfo info);
} ZephaneDataChannelOpenedHandler;

typedef struct ZephaneDataChannelDataHandler {
  void *user_data;
  ZephaneReleaseFn release;
  void (*handler)(void *user_data, ZephaneDataChannelMessage message);
} ZephaneDataChannelDataHandler;

/* ---- input records handed to input filters and handlers ---- */

typedef struct ZephaneTouchPenPointerInfo {
  uint32_t pointer_id;
  uint32_t frame_id;
  uint32_t pointer_flags;
  int32_t x;
  int32_t y;
} ZephaneTouchPenPointerInfo;

typedef struct ZephaneTouchAbsolute {
  ZephaneTouchPenPointerInfo pointer_info;
  uint32_t touch_mask;
  int32_t contact_left;
  int32_t contact_top;
  int32_t contact_right;
  int32_t contact_bottom;
  uint32_t orientation;
  uint32_t pressure;
} ZephaneTouchAbsolute;

typedef struct ZephaneInputRecord {
  uint32_t kind; /* 1..12 */
  union {
    struct {
      uint32_t buttons;
      uint8_t left_trigger;
      uint8_t right_trigger;
      int16_t left_thumb_x;
      int16_t left_thumb_y;
      int16_t right_thumb_x;
      int16_t right_thumb_y;
      uint8_t slot;
    } gamepad_report;
    struct {
      uint8_t port;
      uint16_t left_motor_speed;
      uint16_t right_motor_speed;
    } gamepad_rumble;
    struct { int32_t x, y; } mouse_absolute;
    struct { int32_t dx, dy; } mouse_relative;
    struct { uint32_t action, button; } mouse_click;
    struct { uint32_t axis; int32_t delta; } mouse_scroll;
    struct { uint32_t action, keycode; } keyboard;
    struct { const char *input_string; } logical_input;
    struct { const ZephaneTouchAbsolute *touches; uint64_t count; } touches_absolute;
    struct {
      uint32_t pointer_id, frame_id, pointer_flags;
      int32_t x, y;
      uint32_t pen_flags, pen_mask, pressure, rotation;
      int32_t tilt_x, tilt_y;
    } pen_absolute;
    struct { uint32_t width, height; } viewport_resize;
    struct { const char *text; } set_clipboard_text;
    uint64_t raw[6];
  } payload;
} ZephaneInputRecord;

typedef struct ZephaneStreamInput {
  uint64_t peer_id;
  ZephaneInputRecord input;
} ZephaneStreamInput;

typedef struct ZephaneInputFilterRecord {
  uint64_t peer_id;
  uint8_t stream_id;
  const ZephaneInputRecord *input;
  const uint8_t *text;
  uint64_t text_length;
} ZephaneInputFilterRecord;

/* Answers 1 to let the input pass, 0 to block it. */
typedef struct ZephaneInputFilter {
  void *user_data;
  ZephaneReleaseFn release;
  uint8_t (*handler)(void *user_data, const ZephaneInputFilterRecord *record);
} ZephaneInputFilter;

typedef struct ZephaneStreamAcceptOptions {
  uint32_t source_kind;   /* 0 host frames, 1 desktop, 2+ app isolation */
  uint32_t input_level;   /* permission bits within 0x7F */
  ZephaneInputFilter input_filter; /* handler NULL: no filter */
  const uint32_t *process_ids;
  uint64_t process_count;
  uint32_t resolution_kind; /* 0 keep, 1 closest to the request, 2+ constant */
  uint32_t constant_width;
  uint32_t constant_height;
  ZephaneAsyncCompletion32 completion; /* on_success: the stream id */
} ZephaneStreamAcceptOptions;

typedef struct ZephaneCreateDataChannelOptions {
  uint64_t local_peer_id;
  uint64_t their_peer_id;
  const char *name;
  uint32_t reliable;
  ZephaneAsyncCompletion32 completion; /* on_success: 0 */
} ZephaneCreateDataChannelOptions;

ZEPHANE_API ZephaneResult zephane_peer_connection_set_state_change_handler(
    uint64_t connection_id, uint64_t peer_id, ZephaneStateChangeHandler handler);
ZEPHANE_API ZephaneResult zephane_peer_connection_set_stream_request_handler(
    uint64_t connection_id, uint64_t peer_id, ZephaneStreamRequestHandler handler);
ZEPHANE_API ZephaneResult zephane_peer_connection_set_data_channel_opened_handler(
    uint64_t connection_id, uint64_t peer_id, ZephaneDataChannelOpenedHandler handler);
ZEPHANE_API ZephaneResult zephane_peer_connection_set_data_channel_data_handler(
    uint64_t connection_id, uint64_t peer_id, const char *channel_name,
    ZephaneDataChannelDataHandler handler);
ZEPHANE_API ZephaneResult zephane_peer_connection_get_external_id(uint64_t connection_id,
                                                                 uint64_t peer_id, char *external_id,
                                                                 uint32_t *external_id_len);
ZEPHANE_API ZephaneResult zephane_peer_connection_close(uint64_t connection_id, uint64_t peer_id);
ZEPHANE_API ZephaneResult zephane_peer_connection_accept_stream_request(
    uint64_t connection_id, uint64_t peer_id, ZephaneStreamAcceptOptions options);
ZEPHANE_API ZephaneResult zephane_peer_connection_reject_stream_request(uint64_t connection_id,
                                                                       uint64_t peer_id,
                                                                       const char *reason);
ZEPHANE_API ZephaneResult zephane_peer_connection_create_data_channel(
    ZephaneCreateDataChannelOptions options);
ZEPHANE_API ZephaneResult zephane_peer_connection_data_channel_send(
    uint64_t connection_id, uint64_t peer_id, const char *channel_name, const uint8_t *data,
    uint32_t length, uint32_t context, uint32_t sync_key);

/* ---- outbound streams ---- */

/* A host-fed stream's frame: copied into the stream's host texture (B8G8R8A8,
 * one mip level, no array, one sample, at the stream's size) under both
 * textures' keyed mutexes, waited for without a time-out: a host that holds
 * its own texture's mutex blocks its submission. Success once copied;
 * ByofbSessionNotReady before the engine made the host texture or after it
 * stopped; InvalidTextureFormat for another description; Failure when the
 * copy cannot be made (a texture of another adapter: the host texture cannot
 * be opened there), logged under "runtime::capture". The call's reference is
 * released in every case; the host keeps its own. */
typedef struct ZephaneVideoSubmitOptions {
  uint64_t reserved;
  void *texture; /* an ID3D11Texture2D */
} ZephaneVideoSubmitOptions;

/* A host-fed stream's audio: integer PCM (16-bit, or 32-bit with sample_kind
 * nonzero), interleaved, its format announced with every submission.
 * InvalidParameter without frames, channels, sample rate or samples, and for
 * a format the engine cannot be told of: a frame (channels x sample size) of
 * more than 65,535 bytes (more than 16,383 channels of 4-byte samples or
 * 32,767 of 16-bit ones), or more than 4,294,967,295 bytes a second; logged
 * under "zephanesdk::zephane_stream". Success also when the engine has not
 * started its audio yet (the samples are dropped), and when its pipeline has
 * taken no audio for seconds: it keeps the newest three seconds, dropping
 * the oldest samples to make room, with a warning under "runtime::capture"
 * when such a stall begins. Failure when the engine refuses the format or
 * the samples, logged under "runtime::capture". */
typedef struct ZephaneAudioSubmitOptions {
  uint32_t sample_rate;
  uint16_t channels;
  uint64_t frames;
  uint8_t sample_kind; /* nonzero: 4-byte samples, 0: 16-bit samples */
  const void *samples;
} ZephaneAudioSubmitOptions;

typedef struct ZephanePeerHandler {
  void *user_data;
  ZephaneReleaseFn release;
  void (*handler)(void *user_data, uint64_t peer_id);
} ZephanePeerHandler;

typedef struct ZephaneCloseHandler {
  void *user_data;
  ZephaneReleaseFn release;
  void (*handler)(void *user_data, uint32_t code);
} ZephaneCloseHandler;

typedef struct ZephaneInputHandler {
  void *user_data;
  ZephaneReleaseFn release;
  void (*handler)(void *user_data, const ZephaneStreamInput *input);
} ZephaneInputHandler;

ZEPHANE_API ZephaneResult zephane_outbound_stream_submit_video(
    uint32_t stream_id, const ZephaneVideoSubmitOptions *options);
ZEPHANE_API ZephaneResult zephane_outbound_stream_submit_audio(
    uint32_t stream_id, const ZephaneAudioSubmitOptions *options);
ZEPHANE_API ZephaneResult zephane_outbound_stream_set_peer_join_handler(
    uint32_t stream_id, const ZephanePeerHandler *handler);
ZEPHANE_API ZephaneResult zephane_outbound_stream_set_peer_leave_handler(
    uint32_t stream_id, const ZephanePeerHandler *handler);
ZEPHANE_API ZephaneResult zephane_outbound_stream_set_close_handler(
    uint32_t stream_id, const ZephaneCloseHandler *handler);
ZEPHANE_API ZephaneResult zephane_outbound_stream_set_input_handler(
    uint32_t stream_id, const ZephaneInputHandler *handler);
ZEPHANE_API ZephaneResult zephane_outbound_stream_set_input_filter(
    uint32_t stream_id, const ZephaneInputFilter *filter);
ZEPHANE_API ZephaneResult zephane_outbound_stream_get_peer_default_permissions(uint32_t stream_id,
                                                                              uint32_t *out);
ZEPHANE_API ZephaneResult zephane_outbound_stream_set_peer_default_permissions(uint32_t stream_id,
                                                                              uint32_t permissions);
ZEPHANE_API ZephaneResult zephane_outbound_stream_get_peer_permissions(uint32_t stream_id,
                                                                      uint64_t peer_id,
                                                                      uint32_t *out);
ZEPHANE_API ZephaneResult zephane_outbound_stream_set_peer_permissions(uint32_t stream_id,
                                                                      uint64_t peer_id,
                                                                      uint32_t permissions);
ZEPHANE_API ZephaneResult zephane_outbound_stream_close(uint32_t stream_id);

#ifdef __cplusplus
}
#endif

#endif
