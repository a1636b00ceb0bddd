/*
 * A host program that loads libzephane.so and runs one scenario of the C
 * interface, named on the command line. Every scenario runs in a process of
 * its own: a process starts the runtime only once.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zephane.h"

/* Lines past this number are dropped, not written over older ones, so line_count stops at 256 and
   find_line sees the earliest lines. */
#define MAX_LINES 256

/* Texts are cut to 63 and 255 characters to leave room for the final zero. An expected message
   longer than that could not match in find_line. */
struct line {
  uint32_t level;
  char target[64];
  char message[256];
};

/* Guards g_lines and g_count, because the runtime may log from its own threads while a scenario
   reads them. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static struct line g_lines[MAX_LINES];
static int g_count;
static int g_second_sink_calls;

/* Copies both texts into the array, so nothing here depends on how long the caller's pointers stay
   valid. */
static void sink(uint32_t level, const char *target, const char *message) {
  pthread_mutex_lock(&g_lock);
  if (g_count < MAX_LINES) {
    g_lines[g_count].level = level;
    snprintf(g_lines[g_count].target, sizeof g_lines[0].target, "%s", target);
    snprintf(g_lines[g_count].message, sizeof g_lines[0].message, "%s", message);
    ++g_count;
  }
  pthread_mutex_unlock(&g_lock);
}

/* Counts the call and leaves g_lines alone. That lets scenario_log_sink_rules tell which of the
   two sinks received a line. */
static void second_sink(uint32_t level, const char *target, const char *message) {
  (void)level;
  (void)target;
  (void)message;
  pthread_mutex_lock(&g_lock);
  ++g_second_sink_calls;
  pthread_mutex_unlock(&g_lock);
}

/* Failed checks add up here and do not end the scenario; main turns the total into the exit
   status. */
static int failures;

/* The condition is evaluated once, so calls with side effects may stand inside it. The do/while
   form makes the macro a single statement, usable after an if without braces. */
#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                       \
    }                                                                   \
  } while (0)

/* Index of the first line with this level, target and message, or -1. */
static int find_line(uint32_t level, const char *target, const char *message) {
  /* Positions count from the last clear_lines, so a caller that expects 0 also checks that nothing
     was logged before the line. */
  int found = -1;
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < g_count && found < 0; ++i) {
    if (g_lines[i].level == level && strcmp(g_lines[i].target, target) == 0 &&
        strcmp(g_lines[i].message, message) == 0)
      found = i;
  }
  pthread_mutex_unlock(&g_lock);
  return found;
}

static int line_count(void) {
  pthread_mutex_lock(&g_lock);
  int n = g_count;
  pthread_mutex_unlock(&g_lock);
  return n;
}

/* Resetting the count is enough: the old texts stay in the array, but readers stop at g_count. */
static void clear_lines(void) {
  pthread_mutex_lock(&g_lock);
  g_count = 0;
  pthread_mutex_unlock(&g_lock);
}

static void dump_lines(void) {
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < g_count; ++i)
    fprintf(stderr, "  [%u %s] %s\n", g_lines[i].level, g_lines[i].target, g_lines[i].message);
  pthread_mutex_unlock(&g_lock);
}

/* The pointer is stored as given, NULL included, so the text must outlive the use of the returned
   record. */
static ZephaneInitConfig config(const char *user_agent) {
  ZephaneInitConfig c;
  c.user_agent = user_agent;
  return c;
}

/* Counts releases of handler records. Scenarios either set it to 0 or compare with a value taken
   beforehand, as it is never reset by itself. */
static int g_released;
static void count_release(void *user_data) {
  (void)user_data;
  ++g_released;
}
/* These stubs do nothing when called. They are there so that a record has non-null callbacks and
   gets past the callback check to the one being tested. */
static void on_success64(void *u, uint64_t v) { (void)u; (void)v; }
static void on_error(void *u, uint32_t c) { (void)u; (void)c; }
static void peer_handler(void *u, uint64_t p) { (void)u; (void)p; }

/* ---------------------------------------------------------------- */

/* Outbound-stream calls on a stream that does not exist: a null record is
 * refused before the lookup (3, nothing logged); every other check comes after
 * it (4 with its log line), and a refused record is released once. */
static uint8_t pass_all(void *u, const ZephaneInputFilterRecord *r) {
  (void)u;
  (void)r;
  return 1;
}

/* Stream 9 is never created, so each call below shows which check comes first: the one on the
   argument or the lookup of the stream. */
static void scenario_stream_checks(void) {
  zephane_set_log_sink(sink);
  ZephaneInitConfig c = config("host/1.0");
  CHECK(zephane_init(&c) == ZEPHANE_SUCCESS);
  const char *missing = "expected runtime.outbound_stream(stream_id) to be Some(), but it was None";
  ZephaneInputFilter filter = {NULL, count_release, pass_all};
  ZephanePeerHandler ph = {NULL, count_release, peer_handler};

  /* Drops the lines logged by the start, so that the exact counts and positions below hold. */
  clear_lines();
  CHECK(zephane_outbound_stream_set_input_filter(9, NULL) == ZEPHANE_INVALID_PARAMETER);
  CHECK(zephane_outbound_stream_set_peer_join_handler(9, NULL) == ZEPHANE_INVALID_PARAMETER);
  CHECK(line_count() == 0);

  g_released = 0;
  /* The record is complete, so the call gets as far as the lookup, fails there and must release
     the record before it returns. */
  CHECK(zephane_outbound_stream_set_input_filter(9, &filter) == ZEPHANE_NO_SUCH_STREAM);
  CHECK(g_released == 1);
  CHECK(zephane_outbound_stream_set_peer_leave_handler(9, &ph) == ZEPHANE_NO_SUCH_STREAM);
  CHECK(g_released == 2);

  /* The stream is looked up before the options are read. */
  ZephaneAudioSubmitOptions no_frames = {48000, 2, 0, 0, NULL};
  CHECK(zephane_outbound_stream_submit_video(9, NULL) == ZEPHANE_NO_SUCH_STREAM);
  CHECK(zephane_outbound_stream_submit_audio(9, NULL) == ZEPHANE_NO_SUCH_STREAM);
  CHECK(zephane_outbound_stream_submit_audio(9, &no_frames) == ZEPHANE_NO_SUCH_STREAM);
  CHECK(zephane_outbound_stream_get_peer_default_permissions(9, NULL) == ZEPHANE_NO_SUCH_STREAM);
  CHECK(zephane_outbound_stream_get_peer_permissions(9, 1, NULL) == ZEPHANE_NO_SUCH_STREAM);
  /* The value 0x80 is answered with the missing stream too, so no check of the permissions comes
     ahead of the lookup. */
  CHECK(zephane_outbound_stream_set_peer_default_permissions(9, 0x80) == ZEPHANE_NO_SUCH_STREAM);
  CHECK(zephane_outbound_stream_set_peer_permissions(9, 1, 0x80) == ZEPHANE_NO_SUCH_STREAM);
  /* Two refused handler records and the seven calls after them give 2 + 7 = 9 lines, one for each
     failed lookup. */
  CHECK(line_count() == 9);
  CHECK(find_line(1, "zephanesdk", missing) == 0);
  /* close of an unknown stream logs nothing. */
  CHECK(zephane_outbound_stream_close(9) == ZEPHANE_NO_SUCH_STREAM);
  CHECK(line_count() == 9);
  if (failures) dump_lines();
  zephane_shutdown();
}

/* The start and the shut-down must not change the version text or where it is stored. */
static void scenario_version_stable(void) {
  const char *before = zephane_version();
  /* Must be changed together with the library's version. */
  CHECK(strcmp(before, "0.5.0-beta.1") == 0);
  ZephaneInitConfig c = config("host/1.0");
  CHECK(zephane_init(&c) == ZEPHANE_SUCCESS);
  /* Compares the pointers, not the texts: a host may keep the pointer it got before the start. */
  CHECK(zephane_version() == before);
  zephane_shutdown();
  CHECK(zephane_version() == before);
}

/* The sink comes first, since nothing is logged before one is set. No shut-down follows because no
   runtime was started. */
static void scenario_init_null(void) {
  zephane_set_log_sink(sink);
  CHECK(zephane_init(NULL) == ZEPHANE_INVALID_PARAMETER);
  CHECK(find_line(1, "zephanesdk", "expected config to be Some(), but it was None") >= 0);
}

static void scenario_init_twice(void) {
  zephane_set_log_sink(sink);
  ZephaneInitConfig c = config(NULL); /* the empty user agent */
  CHECK(zephane_init(&c) == ZEPHANE_SUCCESS);
  /* Setting the sink has already logged a line of its own, so this one is looked for at any
     position. */
  CHECK(find_line(3, "runtime::runtime", "Initializing ZephaneSDK") >= 0);
  /* Without this the start's own lines would be counted against the second call, which has to be
     silent. */
  clear_lines();
  CHECK(zephane_init(&c) == ZEPHANE_FAILURE);
  CHECK(line_count() == 0); /* refused silently */
  /* The first runtime is still the one in use. */
  CHECK(zephane_outbound_stream_close(3) == ZEPHANE_NO_SUCH_STREAM);
  /* One shut-down is enough, as only the first call started a runtime. */
  zephane_shutdown();
}

static void scenario_invalid_user_agent(void) {
  zephane_set_log_sink(sink);
  /* The five letters of "agent" fill bytes 0 to 4, which puts the invalid byte at index 5, the
     position named in the message. 0xff occurs nowhere in valid UTF-8. */
  ZephaneInitConfig c = config("agent\xff");
  CHECK(zephane_init(&c) == ZEPHANE_INVALID_PARAMETER);
  CHECK(find_line(1, "zephanesdk", "invalid utf-8 sequence of 1 bytes from index 5") >= 0);
  /* Nothing was started: a valid start still works. */
  c = config("agent");
  /* A start refused for its arguments does not use up the single start a process has, unlike the
     one in scenario_init_after_shutdown. */
  CHECK(zephane_init(&c) == ZEPHANE_SUCCESS);
  zephane_shutdown();
}

/* Runs through the calls with the runtime gone. Arguments are filled in well enough that the
   missing runtime, not a null pointer, decides the answer; the last group then turns this round. */
static void scenario_after_shutdown(void) {
  ZephaneInitConfig c = config("host");
  CHECK(zephane_init(&c) == ZEPHANE_SUCCESS);
  zephane_shutdown();
  zephane_shutdown(); /* a second shut-down does nothing */
  /* Set only now, so the lines searched at the end come from calls made after the shut-down. */
  zephane_set_log_sink(sink);

  /* The length of 8 matches both peers and buf. */
  uint32_t len = 8, perms = 0;
  uint64_t peers[8];
  char buf[8];
  ZephaneConnectionOptions copts;
  memset(&copts, 0, sizeof copts);
  /* This key lacks the "pk_" prefix that scenario_connection_checks shows to be required, yet the
     answer below is the missing runtime: that check comes before the one on the prefix. */
  copts.api_key = "key";
  copts.external_id = "ext";
  copts.completion.on_success = on_success64;
  copts.completion.on_error = on_error;
  ZephanePeerHandler ph = {NULL, count_release, peer_handler};
  ZephaneAudioSubmitOptions audio;
  memset(&audio, 0, sizeof audio);
  ZephaneVideoSubmitOptions video;
  memset(&video, 0, sizeof video);

  CHECK(zephane_create_connection(&copts) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_close_connection(1) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_connection_reject_request(1, 2, "no") == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_connection_get_peers(1, peers, &len) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_peer_connection_get_external_id(1, 2, buf, &len) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_peer_connection_close(1, 2) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_peer_connection_reject_stream_request(1, 2, "no") == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_peer_connection_data_channel_send(1, 2, "c", (const uint8_t *)"x", 1, 1, 0) ==
        ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_outbound_stream_submit_video(3, &video) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_outbound_stream_submit_audio(3, &audio) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_outbound_stream_get_peer_default_permissions(3, &perms) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_outbound_stream_set_peer_default_permissions(3, 1) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_outbound_stream_get_peer_permissions(3, 2, &perms) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_outbound_stream_set_peer_permissions(3, 2, 1) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_outbound_stream_close(3) == ZEPHANE_RUNTIME_NOT_INITIALIZED);

  /* Handler setters release the record they refuse. */
  g_released = 0;
  CHECK(zephane_outbound_stream_set_peer_join_handler(3, &ph) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_outbound_stream_set_peer_leave_handler(3, &ph) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  /* One release for each of the two setters; the state-change setter below brings the total to 3. */
  CHECK(g_released == 2);
  /* The callback is NULL, but the record is still released, as release does not depend on it. */
  ZephaneStateChangeHandler sh = {NULL, count_release, NULL};
  CHECK(zephane_peer_connection_set_state_change_handler(1, 2, sh) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(g_released == 3);

  /* Argument checks that need no runtime come first. */
  CHECK(zephane_create_connection(NULL) == ZEPHANE_INVALID_PARAMETER);
  /* Everything else in the record stays valid, so the missing error callback alone changes the
     answer from the missing runtime to an invalid callback. */
  copts.completion.on_error = NULL;
  CHECK(zephane_create_connection(&copts) == ZEPHANE_INVALID_CALLBACK);
  CHECK(zephane_connection_get_peers(1, peers, NULL) == ZEPHANE_INVALID_PARAMETER);
  CHECK(zephane_peer_connection_get_external_id(1, 2, buf, NULL) == ZEPHANE_INVALID_PARAMETER);
  CHECK(zephane_outbound_stream_set_close_handler(3, NULL) == ZEPHANE_INVALID_PARAMETER);

  CHECK(find_line(1, "zephanesdk",
                  "expected ZephaneRuntime::instance() to be Ok, but it was RuntimeNotInitialized") >= 0);
}

/* Completion of an asynchronous call: returns 0 at once, then exactly one
 * callback on a worker thread, then release. */
static pthread_mutex_t g_done_lock = PTHREAD_MUTEX_INITIALIZER;
/* Signalled by the release functions only. Waiters hold g_done_lock and test
   g_released_after_callback, so a signal sent before the wait begins is not lost. */
static pthread_cond_t g_done_cond = PTHREAD_COND_INITIALIZER;
/* g_released_after_callback holds how many callbacks had run when release came. A scenario sets it
   to -1 to mean "not released yet". */
static int g_successes, g_errors, g_last_error, g_released_after_callback;

/* Does not wake the waiter: the scenario has to wait for the release, which comes later. */
static void async_success(void *u, uint64_t v) {
  (void)u;
  (void)v;
  pthread_mutex_lock(&g_done_lock);
  ++g_successes;
  pthread_mutex_unlock(&g_done_lock);
}
static void async_error(void *u, uint32_t code) {
  (void)u;
  pthread_mutex_lock(&g_done_lock);
  ++g_errors;
  g_last_error = (int)code;
  pthread_mutex_unlock(&g_done_lock);
}
/* Storing the sum records the order. After one error callback it is 0 + 1 = 1; a release that came
   too early would store 0. */
static void async_release(void *u) {
  (void)u;
  pthread_mutex_lock(&g_done_lock);
  g_released_after_callback = g_successes + g_errors;
  pthread_cond_signal(&g_done_cond);
  pthread_mutex_unlock(&g_done_lock);
}

/* Two ways to fail are compared: a bad record is refused by the return value, while a missing
   connection is reported through on_error after the call has returned success. */
static void scenario_async_completion(void) {
  zephane_set_log_sink(sink);
  ZephaneInitConfig c = config("host");
  CHECK(zephane_init(&c) == ZEPHANE_SUCCESS);
  ZephaneConnectToPeerOptions o;
  memset(&o, 0, sizeof o);
  o.local_peer_id = 77;
  o.their_peer_id = 78;
  o.completion.release = async_release;
  o.completion.on_success = async_success;
  o.completion.on_error = NULL;
  /* With no error callback there is no way to report a later failure, so the call itself is
     refused and neither callback runs. */
  CHECK(zephane_connection_connect_to_peer(o) == ZEPHANE_INVALID_CALLBACK);
  CHECK(g_released_after_callback == 0 && g_errors == 0 && g_successes == 0);

  /* Has to be set before the call: the release may come before the call returns, and a later reset
     would erase it and leave the loop below waiting for good. */
  g_released_after_callback = -1;
  o.completion.on_error = async_error;
  CHECK(zephane_connection_connect_to_peer(o) == ZEPHANE_SUCCESS);
  pthread_mutex_lock(&g_done_lock);
  while (g_released_after_callback < 0) pthread_cond_wait(&g_done_cond, &g_done_lock);
  pthread_mutex_unlock(&g_done_lock);
  CHECK(g_errors == 1 && g_successes == 0);
  CHECK(g_last_error == ZEPHANE_NO_SUCH_PEER); /* no connection 77 */
  CHECK(g_released_after_callback == 1);
  CHECK(find_line(1, "zephanesdk",
                  "expected runtime.connection(&local_peer_id) to be Some(), but it was None") >= 0);

  /* A required text that is not UTF-8 is refused before anything starts. */
  ZephaneConnectionOptions co;
  memset(&co, 0, sizeof co);
  /* This key is also without the "pk_" prefix, but the line expected below is about the text
     conversion, so that step comes first. */
  co.api_key = "key\xff";
  co.external_id = "ext";
  co.completion.on_success = async_success;
  co.completion.on_error = async_error;
  CHECK(zephane_create_connection(&co) == ZEPHANE_INVALID_PARAMETER);
  CHECK(find_line(1, "zephanesdk",
                  "expected c_str_to_owned(config.api_key) to be Some(), but it was None") >= 0);
  zephane_shutdown();
}

/* Gateway-connection and peer calls through the C interface, with no
 * connection made: the check order, the miss codes (11 against 12 where the
 * calls differ), the log lines, and release exactly where it is due. */
static void wait_released(int n) {
  /* n is compared with the number of callbacks seen at the last release, not with a number of
     releases. wait_released(0) therefore means: wait until the value is no longer -1. */
  pthread_mutex_lock(&g_done_lock);
  while (g_released_after_callback < n) pthread_cond_wait(&g_done_cond, &g_done_lock);
  pthread_mutex_unlock(&g_done_lock);
}

/* Counts the releases themselves, so that a second release of one record or a missing one shows
   up. */
static int g_release_calls;
static void counting_async_release(void *u) {
  (void)u;
  pthread_mutex_lock(&g_done_lock);
  ++g_release_calls;
  g_released_after_callback = g_successes + g_errors;
  pthread_cond_signal(&g_done_cond);
  pthread_mutex_unlock(&g_done_lock);
}

/* g_errors and g_release_calls are not reset between the steps, so the expected totals grow: 1 and
   1 after the create, 1 and 2 after the refused connect, 2 and 3 after the accept. A step added in
   between shifts the later numbers. */
static void scenario_connection_checks(void) {
  zephane_set_log_sink(sink);
  ZephaneInitConfig c = config("host/2.0");
  CHECK(zephane_init(&c) == ZEPHANE_SUCCESS);

  /* A key without the public-key prefix: 3, the check's message, and
   * nothing called back, release included. */
  ZephaneConnectionOptions co;
  memset(&co, 0, sizeof co);
  co.api_key = "sk_secret";
  co.external_id = "host";
  co.completion.on_success = async_success;
  co.completion.on_error = async_error;
  co.completion.release = counting_async_release;
  CHECK(zephane_create_connection(&co) == ZEPHANE_INVALID_PARAMETER);
  CHECK(find_line(1, "zephanesdk",
                  "expected ApiKey::try_from(api_key) to be Ok, but it was Invalid Zephane SDK public API key. "
                  "(A valid public API key starts with \"pk_\".)") >= 0);
  /* The prefix is now right, so the missing external id is what gets the call refused. */
  co.api_key = "pk_live";
  co.external_id = NULL;
  CHECK(zephane_create_connection(&co) == ZEPHANE_INVALID_PARAMETER);
  CHECK(find_line(1, "zephanesdk",
                  "expected c_str_to_owned(config.external_id) to be Some(), but it was None") >= 0);
  /* Neither refused create released its completion. The refused connect further down does release
     its own. */
  CHECK(g_release_calls == 0);

  /* A well-formed key starts the task; the REST origin (loopback, where
   * nothing listens) refuses, so it fails with 1, then release. */
  setenv("ZP_REST_ORIGIN", "http://127.0.0.1:9", 1);
  g_released_after_callback = -1;
  co.external_id = "host";
  /* A gateway address that is not UTF-8 does not make the call itself fail, as a bad key does; the
     failure arrives through on_error. */
  co.gateway_url = "\xff";
  CHECK(zephane_create_connection(&co) == ZEPHANE_SUCCESS);
  wait_released(0);
  /* The totals are exact, so a second callback or release seen by now would fail here. */
  CHECK(g_errors == 1 && g_last_error == ZEPHANE_FAILURE && g_release_calls == 1);

  /* Unknown connection: the sync calls answer 11 or 12 as each says. */
  int before = g_released;
  ZephaneConnectionRequestHandler rh = {NULL, count_release, NULL};
  CHECK(zephane_close_connection(42) == ZEPHANE_NO_SUCH_PEER);
  CHECK(zephane_connection_set_connection_request_handler(42, rh) == ZEPHANE_NO_SUCH_PEER);
  CHECK(g_released == before + 1);
  CHECK(zephane_connection_reject_request(42, 1, NULL) == ZEPHANE_NO_SUCH_CONNECTION);
  uint32_t len = 3;
  CHECK(zephane_connection_get_peers(42, NULL, &len) == ZEPHANE_NO_SUCH_CONNECTION);
  /* A failed lookup must leave the caller's length as it was. */
  CHECK(len == 3);
  CHECK(find_line(1, "zephanesdk", "expected runtime.connection(&PeerId::new(id)) to be Some(), but it was None") >= 0);
  /* Differs from the message above only in the expression it quotes, so both texts have to be
     matched word for word. */
  CHECK(find_line(1, "zephanesdk", "expected runtime.connection(&connection_id.into()) to be Some(), but it was None") >= 0);

  /* Connect: a backwards port range is refused at once with release. */
  ZephaneConnectToPeerOptions o;
  memset(&o, 0, sizeof o);
  o.local_peer_id = 42;
  /* 5000 is above 4000, so the range is empty. Connection 42 does not exist either, yet the answer
     is the invalid parameter: the range is checked before the lookup. */
  o.options.min_port = 5000;
  o.options.max_port = 4000;
  o.completion.on_success = async_success;
  o.completion.on_error = async_error;
  o.completion.release = counting_async_release;
  CHECK(zephane_connection_connect_to_peer(o) == ZEPHANE_INVALID_PARAMETER);
  /* One release from the failed create plus one here; g_errors stays at 1, because a refusal at
     once calls no error callback. */
  CHECK(g_release_calls == 2);
  CHECK(find_line(1, "zephanesdk", "expected options.options.port_range() to be Ok, but it was InvalidParameter") >= 0);

  /* Accept checks nothing at once: the unknown connection comes back as 12. */
  ZephanePeerConnectionOptions po = {0, 0};
  ZephaneAsyncCompletion64 ac = {NULL, counting_async_release, async_success, async_error};
  /* Set back to -1, or the value left by the create would let wait_released return at once. */
  g_released_after_callback = -1;
  CHECK(zephane_connection_accept_request(42, 7, po, ac) == ZEPHANE_SUCCESS);
  wait_released(0);
  CHECK(g_errors == 2 && g_last_error == ZEPHANE_NO_SUCH_CONNECTION && g_release_calls == 3);

  /* Peer calls on the unknown connection: 12, and a refused record released. */
  ZephaneStateChangeHandler sh = {NULL, count_release, NULL};
  /* Taken again, since the request handler above has already raised the count. */
  before = g_released;
  CHECK(zephane_peer_connection_set_state_change_handler(42, 1, sh) == ZEPHANE_NO_SUCH_CONNECTION);
  CHECK(g_released == before + 1);
  CHECK(zephane_peer_connection_close(42, 1) == ZEPHANE_NO_SUCH_CONNECTION);
  CHECK(zephane_peer_connection_data_channel_send(42, 1, "c", (const uint8_t *)"x", 1, 4, 0) ==
        ZEPHANE_NO_SUCH_CONNECTION);
  CHECK(zephane_peer_connection_reject_stream_request(42, 1, "no") == ZEPHANE_NO_SUCH_CONNECTION);
  CHECK(find_line(1, "zephanesdk", "expected runtime.connection(&local_peer_id) to be Some(), but it was None") >= 0);
  if (failures) dump_lines();
  zephane_shutdown();
}

/* A shut-down does not give the process a second start. Unlike the second start in
   scenario_init_twice, this refusal is logged. */
static void scenario_init_after_shutdown(void) {
  zephane_set_log_sink(sink);
  ZephaneInitConfig c = config("host");
  CHECK(zephane_init(&c) == ZEPHANE_SUCCESS);
  zephane_shutdown();
  CHECK(zephane_init(&c) == ZEPHANE_FAILURE);
  CHECK(find_line(1, "runtime::runtime", "Tovrin initialization failed: AlreadyInitialized") >= 0);
  /* The refused start must not leave a runtime behind; a running one would answer that there is no
     such stream. */
  CHECK(zephane_outbound_stream_close(0) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
}

/* A host that shut the SDK down in a completion callback calls it again
 * from its own thread before it leaves; a start in between is refused as
 * after any shut-down. Both shut-downs leave a process that exits cleanly.
 * The calls fail at once (no such connection), before any network. */
static void shutdown_in_callback(void *u, uint32_t code) {
  (void)u;
  (void)code;
  /* g_done_lock is not held during the shut-down. The count goes up only after it returns, so
     g_errors == 1 in the scenario also shows that the shut-down came back. */
  zephane_shutdown();
  pthread_mutex_lock(&g_done_lock);
  ++g_errors;
  pthread_mutex_unlock(&g_done_lock);
}

/* The body shared by two scenarios; accept chooses the call whose error callback shuts the SDK
   down. No connection 77 exists, so both calls end in that callback. */
static void shut_down_in_callback_of(int accept) {
  zephane_set_log_sink(sink);
  ZephaneInitConfig c = config("host");
  CHECK(zephane_init(&c) == ZEPHANE_SUCCESS);
  ZephaneAsyncCompletion64 completion = {NULL, async_release, async_success, shutdown_in_callback};
  g_released_after_callback = -1;
  if (accept) {
    ZephanePeerConnectionOptions none = {0, 0};
    CHECK(zephane_connection_accept_request(77, 78, none, completion) == ZEPHANE_SUCCESS);
  } else {
    ZephaneConnectToPeerOptions o;
    memset(&o, 0, sizeof o);
    o.local_peer_id = 77;
    o.their_peer_id = 78;
    o.completion = completion;
    CHECK(zephane_connection_connect_to_peer(o) == ZEPHANE_SUCCESS);
  }
  /* Waits for the release and not just the callback, so the completion is finished before the
     checks below. */
  pthread_mutex_lock(&g_done_lock);
  while (g_released_after_callback < 0) pthread_cond_wait(&g_done_cond, &g_done_lock);
  pthread_mutex_unlock(&g_done_lock);
  CHECK(g_errors == 1);
  /* The line must be absent: a completion callback does not count as being inside an SDK call. */
  CHECK(find_line(1, "zephanesdk", "zephane_shutdown must not be called from inside an SDK call") < 0);
  /* Used as a probe: with a running runtime the answer would be about the stream instead. */
  CHECK(zephane_outbound_stream_close(0) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
  CHECK(zephane_init(&c) == ZEPHANE_FAILURE);
  zephane_shutdown();
  CHECK(zephane_outbound_stream_close(0) == ZEPHANE_RUNTIME_NOT_INITIALIZED);
}
/* Split in two because each needs a process of its own: once shut down, the SDK cannot be started
   again. */
static void scenario_shutdown_in_connect_callback(void) { shut_down_in_callback_of(0); }
static void scenario_shutdown_in_accept_callback(void) { shut_down_in_callback_of(1); }

/* The variable is not set here, so whoever launches this scenario has to put
   ZP_OVERRIDE_UNSUPPORTED_OS in its environment, or the warning does not appear. */
static void scenario_override_os(void) {
  zephane_set_log_sink(sink);
  ZephaneInitConfig c = config("host");
  CHECK(zephane_init(&c) == ZEPHANE_SUCCESS);
  CHECK(find_line(2, "runtime::runtime",
                  "ZP_OVERRIDE_UNSUPPORTED_OS is set, ignoring incompatible os version.") >= 0);
  zephane_shutdown();
}

static void scenario_log_closed_before_sink(void) {
  /* The facade stays closed until the first sink call, whatever the level. */
  zephane_set_log_level(5, NULL);
  CHECK(zephane_init(NULL) == ZEPHANE_INVALID_PARAMETER);
  zephane_set_log_sink(sink);
  /* The error from the null config was logged while the facade was closed. It is lost, not held
     back for the sink, so only the sink's own line is counted. */
  CHECK(line_count() == 1);
  CHECK(find_line(3, "zephanesdk", "Logger initialized") == 0);
}

/* The steps build on each other, since level and sink carry over from one to the next. Calling
   with a null sink serves as the probe: at level 3 it logs one error and one information line. */
static void scenario_log_sink_rules(void) {
  zephane_set_log_sink(sink);
  CHECK(find_line(3, "zephanesdk", "Logger initialized") == 0);

  /* A null sink keeps the stored one, which hears about it. */
  clear_lines();
  zephane_set_log_sink(NULL);
  CHECK(find_line(1, "zephanesdk::logging", "Unsetting log sink is not supported") == 0);
  CHECK(find_line(3, "zephanesdk", "Logger initialized") == 1);

  /* Level 2 passes errors and warnings only. */
  clear_lines();
  /* Lower numbers are more severe: the probe's error at level 1 passes, its line at level 3 does
     not, which leaves a count of 1. */
  zephane_set_log_level(2, "ignored");
  zephane_set_log_sink(NULL);
  CHECK(line_count() == 1);
  CHECK(find_line(1, "zephanesdk::logging", "Unsetting log sink is not supported") == 0);

  /* Level 0 silences everything; a text that is not UTF-8 changes nothing. */
  clear_lines();
  zephane_set_log_level(0, NULL);
  /* The level is valid but the text is not, so the whole call is ignored. Had level 5 been taken,
     the probe below would log. */
  zephane_set_log_level(5, "\xc0\xaf");
  zephane_set_log_sink(NULL);
  CHECK(line_count() == 0);

  /* A second sink replaces the first for good. */
  zephane_set_log_level(3, NULL);
  /* The level was raised again first; at 0 the line that greets the new sink would be silenced and
     its count would stay 0. */
  zephane_set_log_sink(second_sink);
  CHECK(line_count() == 0);
  CHECK(g_second_sink_calls == 1);
  CHECK(zephane_init(NULL) == ZEPHANE_INVALID_PARAMETER);
  CHECK(line_count() == 0);
  /* One call for the greeting and one for the error of the null config make 2. */
  CHECK(g_second_sink_calls == 2);
}

struct scenario {
  const char *name;
  void (*run)(void);
};

/* A scenario can be run only if it is listed here, under the exact name given on the command line. */
static const struct scenario scenarios[] = {
    {"version_stable", scenario_version_stable},
    {"init_null", scenario_init_null},
    {"init_twice", scenario_init_twice},
    {"invalid_user_agent", scenario_invalid_user_agent},
    {"after_shutdown", scenario_after_shutdown},
    {"init_after_shutdown", scenario_init_after_shutdown},
    {"async_completion", scenario_async_completion},
    {"shutdown_in_connect_callback", scenario_shutdown_in_connect_callback},
    {"shutdown_in_accept_callback", scenario_shutdown_in_accept_callback},
    {"override_os", scenario_override_os},
    {"log_closed_before_sink", scenario_log_closed_before_sink},
    {"log_sink_rules", scenario_log_sink_rules},
    {"stream_checks", scenario_stream_checks},
    {"connection_checks", scenario_connection_checks},
};

/* Exit status 2 means that nothing was run, which keeps a wrong command line apart from a failed
   check. */
int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SCENARIO\n", argv[0]);
    return 2;
  }
  for (size_t i = 0; i < sizeof scenarios / sizeof scenarios[0]; ++i) {
    if (strcmp(argv[1], scenarios[i].name) == 0) {
      scenarios[i].run();
      if (failures) dump_lines();
      /* The count itself is not returned, because an exit status keeps only its low eight bits:
         256 failures would read as 0. */
      return failures ? 1 : 0;
    }
  }
  fprintf(stderr, "unknown scenario %s\n", argv[1]);
  return 2;
}
