/* A small host application on the C interface. It starts the runtime, opens
 * a gateway connection, prints its connection id, then accepts (or rejects)
 * every connection request, or connects to a peer itself (--connect). Each
 * connected peer gets its handlers, a greeting on the user channel and has
 * its messages printed. A peer's stream request is accepted as a desktop
 * stream with the input level given (mouse and keyboard by default) and an
 * input filter that prints what it sees and blocks one key code
 * (--block-key), or rejected (--reject-stream). The stream keeps the
 * display's mode, or switches it to the listed mode closest to the peer's
 * request (--resolution closest) or to one of the size given (--resolution
 * WxH). With --host-fed WxH it accepts host-fed streams instead: source
 * kind 0 at that constant size, fed with numbered frames and a tone through
 * the C interface (host_feed.h). Runs until SIGINT or SIGTERM; without
 * ZP_REST_ORIGIN it only starts and stops the runtime. --help prints the
 * usage text on standard output and exits 0; an unknown option ends it at
 * once with the usage text on standard error and exit code 2.
 *
 *   sample-host [--key KEY] [--gateway URL] [--reject REASON] [--ports MIN-MAX]
 *               [--connect PEER_ID] [--channel NAME] [--message TEXT]
 *               [--log-level N] [--reject-stream REASON] [--input-level N]
 *               [--block-key CODE] [--resolution closest|WxH] [--host-fed WxH]
 *
 * The REST origin, STUN host and extra CA come from the runtime's settings
 * (ZP_REST_ORIGIN, ZP_STUN_HOST, ZP_EXTRA_CA_FILE); the key defaults to
 * ZP_API_KEY, then pk_demo. Every event is one line on standard output, and
 * log records too ("log WARN target: message"), for scripts/start and the
 * scenario tests. */
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_feed.h"
#include "zephane.h"

#define MAX_PEERS 64

static struct {
  const char *key;
  const char *gateway;
  const char *reject;
  const char *channel;
  const char *message;
  uint64_t connect_to;
  int connect;
  ZephanePeerConnectionOptions ports;
  uint32_t log_level;
  const char *reject_stream;
  uint32_t input_level;
  int block_key; /* -1: the filter blocks nothing */
  uint32_t resolution_kind; /* 0 keep, 1 closest to the request, 2 the size below */
  uint32_t width;
  uint32_t height;
  int host_fed;
} opt = {NULL, NULL, NULL, "chat", "hello from the sample host", 0, 0, {0, 0}, ZEPHANE_LOG_INFO,
         NULL, ZEPHANE_INPUT_MOUSE | ZEPHANE_INPUT_KEYBOARD, -1, 0, 0, 0, 0};

/* Frames the feed numbers 0 to this - 1. */
#define HOST_FEED_FRAMES 60

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static uint64_t connection_id;
static uint64_t greeted[MAX_PEERS];
static size_t greeted_count;

/* One whole line at a time: handlers run on several runtime threads. */
static void say(const char *format, ...) {
  static pthread_mutex_t out = PTHREAD_MUTEX_INITIALIZER;
  va_list args;
  va_start(args, format);
  pthread_mutex_lock(&out);
  vprintf(format, args);
  putchar('\n');
  fflush(stdout);
  pthread_mutex_unlock(&out);
  va_end(args);
}

static const char *level_name(uint32_t level) {
  switch (level) {
    case ZEPHANE_LOG_ERROR: return "ERROR";
    case ZEPHANE_LOG_WARN: return "WARN";
    case ZEPHANE_LOG_INFO: return "INFO";
    case ZEPHANE_LOG_DEBUG: return "DEBUG";
    default: return "TRACE";
  }
}

static void sink(uint32_t level, const char *target, const char *message) {
  say("log %s %s: %s", level_name(level), target, message);
}

static uint64_t peer_of(void *user_data) { return (uint64_t)(uintptr_t)user_data; }

/* Sends the greeting once per peer, as soon as its user channel exists. */
static void greet(uint64_t peer) {
  pthread_mutex_lock(&lock);
  for (size_t i = 0; i < greeted_count; i++) {
    if (greeted[i] == peer) {
      pthread_mutex_unlock(&lock);
      return;
    }
  }
  ZephaneResult r = zephane_peer_connection_data_channel_send(connection_id, peer, opt.channel,
                                                              (const uint8_t *)opt.message,
                                                              (uint32_t)strlen(opt.message),
                                                              ZEPHANE_CONTEXT_STANDALONE, 0);
  if (r == ZEPHANE_SUCCESS && greeted_count < MAX_PEERS) greeted[greeted_count++] = peer;
  pthread_mutex_unlock(&lock);
  if (r == ZEPHANE_SUCCESS) say("sent %" PRIu64 " %s %s", peer, opt.channel, opt.message);
  /* NoSuchChannel: the channel-opened handler tries again. */
}

static void on_state(void *user_data, uint32_t state) {
  const uint64_t peer = peer_of(user_data);
  say("state %" PRIu64 " %u", peer, state);
  if (state == 4) {
    uint32_t n = 0;
    zephane_connection_get_peers(connection_id, NULL, &n);
    say("peers %u", n);
  }
}

static void on_channel_opened(void *user_data, ZephaneDataChannelInfo info) {
  const uint64_t peer = peer_of(user_data);
  say("channel-opened %" PRIu64 " %s %u", peer, info.name, info.reliability);
  if (strcmp(info.name, opt.channel) == 0) greet(peer);
}

static void on_data(void *user_data, ZephaneDataChannelMessage m) {
  say("message %" PRIu64 " %s %u %.*s", peer_of(user_data), opt.channel, m.context, (int)m.length,
      (const char *)m.data);
}

/* Sees every input the stream's permissions let through, before injection. */
static uint8_t input_filter(void *user_data, const ZephaneInputFilterRecord *record) {
  (void)user_data;
  const ZephaneInputRecord *input = record->input;
  say("filter %" PRIu64 " %u kind %u", record->peer_id, record->stream_id, input->kind);
  if (input->kind == 7 && opt.block_key >= 0 && input->payload.keyboard.keycode == (uint32_t)opt.block_key) {
    say("filtered %" PRIu64 " key %u", record->peer_id, input->payload.keyboard.keycode);
    return 0;
  }
  return 1;
}

static void on_stream_join(void *user_data, uint64_t peer) {
  say("stream-join %u %" PRIu64, (uint32_t)(uintptr_t)user_data, peer);
  if (opt.host_fed) host_feed_joined((uint32_t)(uintptr_t)user_data);
}

static void on_stream_leave(void *user_data, uint64_t peer) {
  say("stream-leave %u %" PRIu64, (uint32_t)(uintptr_t)user_data, peer);
}

static void on_stream_close(void *user_data, uint32_t code) {
  say("stream-close %u %u", (uint32_t)(uintptr_t)user_data, code);
  if (opt.host_fed) host_feed_stop((uint32_t)(uintptr_t)user_data);
}

static void on_stream_accepted(void *user_data, uint32_t stream_id) {
  say("stream-accepted %" PRIu64 " %u", peer_of(user_data), stream_id);
  void *tag = (void *)(uintptr_t)stream_id;
  ZephanePeerHandler join = {tag, NULL, on_stream_join};
  ZephanePeerHandler leave = {tag, NULL, on_stream_leave};
  ZephaneCloseHandler close = {tag, NULL, on_stream_close};
  zephane_outbound_stream_set_peer_join_handler(stream_id, &join);
  zephane_outbound_stream_set_peer_leave_handler(stream_id, &leave);
  zephane_outbound_stream_set_close_handler(stream_id, &close);
  if (opt.host_fed) host_feed_start(stream_id, opt.width, opt.height, HOST_FEED_FRAMES, say);
}

static void on_stream_failed(void *user_data, uint32_t code) {
  say("stream-failed %" PRIu64 " %u", peer_of(user_data), code);
}

static void on_stream_request(void *user_data, ZephaneStreamRequestInfo info) {
  const uint64_t peer = peer_of(user_data);
  say("stream-request %" PRIu64 " %u %u", peer, info.requested_input_level, (unsigned)info.supports_app_isolation);
  if (opt.reject_stream) {
    ZephaneResult r = zephane_peer_connection_reject_stream_request(connection_id, peer, opt.reject_stream);
    say("stream-rejecting %" PRIu64 " %u", peer, r);
    return;
  }
  ZephaneStreamAcceptOptions accept;
  memset(&accept, 0, sizeof accept);
  accept.source_kind = opt.host_fed ? 0 : 1; /* the host's own frames, or the desktop */
  accept.input_level = opt.input_level;
  accept.input_filter.handler = input_filter;
  accept.resolution_kind = opt.resolution_kind;
  accept.constant_width = opt.width;
  accept.constant_height = opt.height;
  accept.completion.user_data = user_data;
  accept.completion.on_success = on_stream_accepted;
  accept.completion.on_error = on_stream_failed;
  ZephaneResult r = zephane_peer_connection_accept_stream_request(connection_id, peer, accept);
  say("stream-accepting %" PRIu64 " %u %u", peer, opt.input_level, r);
}

static void watch_peer(uint64_t peer) {
  void *tag = (void *)(uintptr_t)peer;
  ZephaneStreamRequestHandler stream = {tag, NULL, on_stream_request};
  zephane_peer_connection_set_stream_request_handler(connection_id, peer, stream);
  ZephaneStateChangeHandler state = {tag, NULL, on_state};
  ZephaneDataChannelOpenedHandler opened = {tag, NULL, on_channel_opened};
  ZephaneDataChannelDataHandler data = {tag, NULL, on_data};
  zephane_peer_connection_set_data_channel_opened_handler(connection_id, peer, opened);
  zephane_peer_connection_set_data_channel_data_handler(connection_id, peer, opt.channel, data);
  zephane_peer_connection_set_state_change_handler(connection_id, peer, state);
  say("ready %" PRIu64, peer);
}

static void on_accepted(void *user_data, uint64_t peer) {
  (void)user_data;
  say("new-peer %" PRIu64, peer);
  watch_peer(peer);
  greet(peer);
}

static void on_accept_error(void *user_data, uint32_t code) {
  say("accept-failed %" PRIu64 " %u", peer_of(user_data), code);
}

static void on_request(void *user_data, ZephaneConnectionRequestInfo info) {
  (void)user_data;
  say("request %" PRIu64 " %s", info.peer_id, info.external_id);
  if (opt.reject) {
    ZephaneResult r = zephane_connection_reject_request(connection_id, info.peer_id, opt.reject);
    say("rejected %" PRIu64 " %u", info.peer_id, r);
    return;
  }
  ZephaneAsyncCompletion64 done = {(void *)(uintptr_t)info.peer_id, NULL, on_accepted, on_accept_error};
  ZephaneResult r = zephane_connection_accept_request(connection_id, info.peer_id, opt.ports, done);
  say("accepting %" PRIu64 " %u-%u %u", info.peer_id, opt.ports.min_port, opt.ports.max_port, r);
}

static void on_channel_created(void *user_data, uint32_t value) {
  (void)value;
  const uint64_t peer = peer_of(user_data);
  say("channel-created %" PRIu64 " %s", peer, opt.channel);
  greet(peer);
}

static void on_channel_error(void *user_data, uint32_t code) {
  say("channel-failed %" PRIu64 " %u", peer_of(user_data), code);
}

static void on_connected(void *user_data, uint64_t value) {
  (void)value;
  const uint64_t peer = peer_of(user_data);
  say("connected %" PRIu64, peer);
  watch_peer(peer);
  ZephaneCreateDataChannelOptions channel = {connection_id, peer, opt.channel, 1,
                                             {user_data, NULL, on_channel_created, on_channel_error}};
  zephane_peer_connection_create_data_channel(channel);
}

static void on_connect_error(void *user_data, uint32_t code) {
  say("connect-failed %" PRIu64 " %u", peer_of(user_data), code);
}

static void on_connection(void *user_data, uint64_t id) {
  (void)user_data;
  pthread_mutex_lock(&lock);
  connection_id = id;
  pthread_mutex_unlock(&lock);
  ZephaneConnectionRequestHandler handler = {NULL, NULL, on_request};
  zephane_connection_set_connection_request_handler(id, handler);
  say("connection-id %" PRIu64, id);
  if (opt.connect) {
    ZephaneConnectToPeerOptions to = {id, opt.connect_to, opt.ports,
                                      {(void *)(uintptr_t)opt.connect_to, NULL, on_connected, on_connect_error}};
    ZephaneResult r = zephane_connection_connect_to_peer(to);
    say("connecting %" PRIu64 " %u", opt.connect_to, r);
  }
}

static void on_connection_error(void *user_data, uint32_t code) {
  (void)user_data;
  say("connection-failed %u", code);
}

static void print_usage(FILE *to) {
  fprintf(to,
          "usage: sample-host [--key KEY] [--gateway URL] [--reject REASON] [--ports MIN-MAX]\n"
          "                   [--connect PEER_ID] [--channel NAME] [--message TEXT] [--log-level N]\n"
          "                   [--reject-stream REASON] [--input-level N] [--block-key CODE]\n"
          "                   [--resolution closest|WxH] [--host-fed WxH]\n");
}

static int usage(void) {
  print_usage(stderr);
  return 2;
}

/* "closest", or a size such as 1280x720. */
static int parse_resolution(const char *value) {
  unsigned w = 0, h = 0;
  char end = 0;
  if (strcmp(value, "closest") == 0) {
    opt.resolution_kind = 1;
    return 1;
  }
  if (sscanf(value, "%ux%u%c", &w, &h, &end) != 2 || w == 0 || h == 0) return 0;
  opt.resolution_kind = 2;
  opt.width = w;
  opt.height = h;
  return 1;
}

int main(int argc, char **argv) {
  opt.key = getenv("ZP_API_KEY") ? getenv("ZP_API_KEY") : "pk_demo";
  static const char *const names[] = {
      "--key", "--gateway", "--reject", "--channel", "--message", "--log-level",
      "--reject-stream", "--input-level", "--block-key", "--connect", "--ports", "--resolution",
      "--host-fed",
  };
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      print_usage(stdout);
      return 0;
    }
    int known = 0;
    for (size_t n = 0; n < sizeof names / sizeof names[0]; n++) known |= strcmp(arg, names[n]) == 0;
    if (!known) {
      fprintf(stderr, "sample-host: unknown option %s\n", arg);
      return usage();
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "sample-host: %s needs a value\n", arg);
      return usage();
    }
    const char *value = argv[++i];
    if (strcmp(arg, "--key") == 0) opt.key = value;
    else if (strcmp(arg, "--gateway") == 0) opt.gateway = value;
    else if (strcmp(arg, "--reject") == 0) opt.reject = value;
    else if (strcmp(arg, "--channel") == 0) opt.channel = value;
    else if (strcmp(arg, "--message") == 0) opt.message = value;
    else if (strcmp(arg, "--log-level") == 0) opt.log_level = (uint32_t)strtoul(value, NULL, 10);
    else if (strcmp(arg, "--reject-stream") == 0) opt.reject_stream = value;
    else if (strcmp(arg, "--input-level") == 0) opt.input_level = (uint32_t)strtoul(value, NULL, 0);
    else if (strcmp(arg, "--block-key") == 0) opt.block_key = (int)strtol(value, NULL, 10);
    else if (strcmp(arg, "--resolution") == 0 || strcmp(arg, "--host-fed") == 0) {
      opt.host_fed |= strcmp(arg, "--host-fed") == 0;
      if (!parse_resolution(value) || (opt.host_fed && opt.resolution_kind != 2)) {
        fprintf(stderr, "sample-host: %s takes %s, not %s\n", arg, opt.host_fed ? "WxH" : "closest or WxH", value);
        return usage();
      }
    } else if (strcmp(arg, "--connect") == 0) {
      opt.connect = 1;
      opt.connect_to = strtoull(value, NULL, 10);
    } else if (strcmp(arg, "--ports") == 0) {
      unsigned lo = 0, hi = 0;
      if (sscanf(value, "%u-%u", &lo, &hi) != 2 || lo > 65535 || hi > 65535) return usage();
      opt.ports.min_port = (uint16_t)lo;
      opt.ports.max_port = (uint16_t)hi;
    } else {
      return usage();
    }
  }

  /* Signals are taken by sigwait below, on the main thread only. */
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);

  zephane_set_log_sink(sink);
  zephane_set_log_level(opt.log_level, NULL);
  ZephaneInitConfig config = {"zephane-sample-host/0.1"};
  ZephaneResult r = zephane_init(&config);
  if (r != ZEPHANE_SUCCESS) {
    fprintf(stderr, "zephane_init failed with %u\n", r);
    return 1;
  }
  say("zephane %s is running", zephane_version());
  /* Without a REST origin of its own the host would reach for the service
   * itself; the sample only ever talks to a local cloud. */
  const char *origin = getenv("ZP_REST_ORIGIN");
  if (origin == NULL || origin[0] == '\0') {
    say("ZP_REST_ORIGIN is not set: no gateway connection (scripts/start runs a local cloud)");
    zephane_shutdown();
    say("zephane shut down");
    return 0;
  }

  ZephaneConnectionOptions options = {opt.key, "sample-host", opt.gateway, 0,
                                      {NULL, NULL, on_connection, on_connection_error}};
  r = zephane_create_connection(&options);
  if (r != ZEPHANE_SUCCESS) say("create-connection %u", r);

  int signal_number = 0;
  while (sigwait(&stop, &signal_number) != 0) {
  }
  /* Its submissions hold the runtime, which the shut-down takes. */
  host_feed_stop_all();
  zephane_shutdown();
  say("zephane shut down");
  return 0;
}
