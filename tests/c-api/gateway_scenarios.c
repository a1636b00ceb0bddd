/*
 * Gateway connections made through the C interface against the real
 * runtime, one scenario per process (named on the command line). The local
 * cloud (its executable named by LOCAL_CLOUD, plain http and ws on
 * loopback) answers the REST calls and runs the gateway. Run inside
 * netns-run: starting the runtime starts mDNS on every interface.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include "zephane.h"

extern char **environ;

static int failures;

/* What the scenario waits for now: printed when the whole run outlasts its
 * safety net, so a hang says where it is. */
static const char *volatile g_step = "start";
#define STEP(text) (g_step = (text))
static void on_alarm(int sig) {
  (void)sig;
  const char *step = g_step;
  static const char prefix[] = "scenario still running after its safety net; waiting for: ";
  (void)!write(2, prefix, sizeof prefix - 1);
  (void)!write(2, step, strlen(step));
  (void)!write(2, "\n", 1);
  _exit(3);
}

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

#define KEY "pk_gateway_test"

/* ---------------------------------------------------------------- local cloud */

static pid_t g_cloud = -1;
static char g_rest[256], g_gateway[256];

static FILE *g_cloud_out;

/* The next line of the cloud's output that contains `fragment`; 0 when its
 * output ended first or the safety net of 60 s ran out (for the whole wait:
 * the cloud's other lines do not extend it). */
static int wait_cloud_line(const char *fragment, char *line, size_t size) {
  struct pollfd p = {fileno(g_cloud_out), POLLIN, 0};
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    /* Lines already buffered by stdio are read without polling. */
    while (1) {
      if (fgets(line, (int)size, g_cloud_out) == NULL) {
        if (feof(g_cloud_out)) return 0;
        clearerr(g_cloud_out);
        break;
      }
      line[strcspn(line, "\n")] = 0;
      if (strstr(line, fragment) != NULL) return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long left = 60000 - (long)(now.tv_sec - start.tv_sec) * 1000 - (now.tv_nsec - start.tv_nsec) / 1000000;
    if (left <= 0 || poll(&p, 1, (int)left) != 1) return 0;
  }
}

/* Starts the local cloud and reads the two addresses it prints. */
static int start_cloud(void) {
  const char *path = getenv("LOCAL_CLOUD");
  if (path == NULL) return 0;
  int fds[2];
  if (pipe(fds) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char *argv[] = {(char *)path, "--plain", "--key", KEY "=1:42", NULL};
  int spawned = posix_spawn(&g_cloud, path, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return 0;
  }
  g_cloud_out = fdopen(fds[0], "r");
  char line[256];
  if (!wait_cloud_line("rest ", line, sizeof line)) return 0;
  snprintf(g_rest, sizeof g_rest, "%s", line + 5);
  if (!wait_cloud_line("gateway ", line, sizeof line)) return 0;
  snprintf(g_gateway, sizeof g_gateway, "%s", line + 8);
  setenv("ZP_REST_ORIGIN", g_rest, 1);
  return 1;
}

/* Reads and drops the cloud's further output (every datagram), so that it
 * never blocks on a full pipe. */
static void *drain_output(void *arg) {
  (void)arg;
  char line[1024];
  while (fgets(line, sizeof line, g_cloud_out) != NULL) {
  }
  return NULL;
}
static void drain_cloud(void) {
  pthread_t drain;
  if (pthread_create(&drain, NULL, drain_output, NULL) == 0) pthread_detach(drain);
}

static void stop_cloud(void) {
  if (g_cloud > 0) {
    kill(g_cloud, SIGTERM);
    waitpid(g_cloud, NULL, 0);
    g_cloud = -1;
  }
}

/* ---------------------------------------------------------------- completions */

struct outcome {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  int done, released;
  int ok;
  uint64_t value;
  uint32_t error;
};
#define OUTCOME_INIT {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0, 0}

static void outcome_success(void *u, uint64_t v) {
  struct outcome *o = u;
  pthread_mutex_lock(&o->lock);
  ++o->done;
  o->ok = 1;
  o->value = v;
  pthread_cond_broadcast(&o->cond);
  pthread_mutex_unlock(&o->lock);
}
static void outcome_error(void *u, uint32_t code) {
  struct outcome *o = u;
  pthread_mutex_lock(&o->lock);
  ++o->done;
  o->ok = 0;
  o->error = code;
  pthread_cond_broadcast(&o->cond);
  pthread_mutex_unlock(&o->lock);
}
static void outcome_release(void *u) {
  struct outcome *o = u;
  pthread_mutex_lock(&o->lock);
  ++o->released;
  pthread_cond_broadcast(&o->cond);
  pthread_mutex_unlock(&o->lock);
}
static ZephaneAsyncCompletion64 completion(struct outcome *o) {
  ZephaneAsyncCompletion64 c = {o, outcome_release, outcome_success, outcome_error};
  return c;
}

/* Waits for the outcome and its release; the limit is a safety net only. */
static int wait_outcome(struct outcome *o) {
  struct timespec limit;
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += 60;
  pthread_mutex_lock(&o->lock);
  int timed_out = 0;
  while ((o->done == 0 || o->released == 0) && !timed_out)
    timed_out = pthread_cond_timedwait(&o->cond, &o->lock, &limit) == ETIMEDOUT;
  pthread_mutex_unlock(&o->lock);
  return !timed_out;
}

static ZephaneConnectionOptions connection_options(const char *external_id, const char *gateway_url,
                                                   struct outcome *o) {
  ZephaneConnectionOptions co;
  memset(&co, 0, sizeof co);
  co.api_key = KEY;
  co.external_id = external_id;
  co.gateway_url = gateway_url;
  co.skip_peer_id_cache = 1; /* a new peer id for each connection */
  co.completion = completion(o);
  return co;
}

static int init_runtime(void) {
  setenv("ZP_STUN_HOST", "127.0.0.1", 1);
  ZephaneInitConfig c = {"gateway-scenarios/1.0"};
  return zephane_init(&c) == ZEPHANE_SUCCESS;
}

/* ---------------------------------------------------------------- scenarios */

/* A gateway address that is not a URI fails before any REST request: the
 * REST origin here is a socket of our own, which sees no connection until a
 * well-formed address is given. */
static void scenario_create_not_a_uri(void) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  CHECK(bind(listener, (struct sockaddr *)&a, sizeof a) == 0 && listen(listener, 4) == 0 &&
        getsockname(listener, (struct sockaddr *)&a, &len) == 0);
  char origin[64];
  snprintf(origin, sizeof origin, "http://127.0.0.1:%u", (unsigned)ntohs(a.sin_port));
  setenv("ZP_REST_ORIGIN", origin, 1);
  CHECK(init_runtime());

  struct outcome refused = OUTCOME_INIT;
  ZephaneConnectionOptions co = connection_options("host", "not a uri", &refused);
  CHECK(zephane_create_connection(&co) == ZEPHANE_SUCCESS);
  CHECK(wait_outcome(&refused));
  CHECK(!refused.ok && refused.error == ZEPHANE_FAILURE);
  CHECK(accept(listener, NULL, NULL) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));

  /* The same with a well-formed address reaches the REST origin (which
   * never answers; shut-down ends the wait). */
  struct outcome asked = OUTCOME_INIT;
  co = connection_options("host", "ws://127.0.0.1:9/", &asked);
  CHECK(zephane_create_connection(&co) == ZEPHANE_SUCCESS);
  struct pollfd p = {listener, POLLIN, 0};
  CHECK(poll(&p, 1, 60000) == 1);
  int client = accept(listener, NULL, NULL);
  CHECK(client >= 0);
  if (client >= 0) close(client); /* the request fails: Failure */
  CHECK(wait_outcome(&asked));
  CHECK(!asked.ok && asked.error == ZEPHANE_FAILURE);
  zephane_shutdown();
  close(listener);
}

/* A gateway nobody answers at is no failure: the connection is created with
 * the peer id the cloud gave, is listed, and closes. */
static void scenario_create_unreachable_gateway(void) {
  CHECK(start_cloud());
  if (failures) return;
  drain_cloud();
  CHECK(init_runtime());

  struct outcome made = OUTCOME_INIT;
  ZephaneConnectionOptions co = connection_options("host", "ws://127.0.0.1:9/", &made);
  CHECK(zephane_create_connection(&co) == ZEPHANE_SUCCESS);
  CHECK(wait_outcome(&made));
  CHECK(made.ok && made.value == 1000); /* the cloud's first peer id */
  uint32_t len = 4;
  uint64_t ids[4];
  CHECK(zephane_connection_get_peers(made.value, ids, &len) == ZEPHANE_SUCCESS);
  CHECK(zephane_close_connection(made.value) == ZEPHANE_SUCCESS);
  CHECK(zephane_close_connection(made.value) == ZEPHANE_NO_SUCH_PEER);
  zephane_shutdown();
  stop_cloud();
}

/* Two connections of this host on the cloud's gateway: one connects to the
 * other, whose request handler accepts. The connect completes with 0, the
 * accept with the connecting side's id, and each side lists the other. */
static uint64_t g_acceptor;
static struct outcome g_accepted = OUTCOME_INIT;
static void accept_all(void *u, ZephaneConnectionRequestInfo info) {
  (void)u;
  ZephanePeerConnectionOptions none = {0, 0};
  CHECK(zephane_connection_accept_request(g_acceptor, info.peer_id, none, completion(&g_accepted)) ==
        ZEPHANE_SUCCESS);
}

static void scenario_connect_to_peer(void) {
  STEP("the local cloud's addresses");
  CHECK(start_cloud());
  if (failures) return;
  STEP("the runtime's start");
  CHECK(init_runtime());

  struct outcome a = OUTCOME_INIT, b = OUTCOME_INIT;
  STEP("the connector's connection");
  ZephaneConnectionOptions co = connection_options("connector", g_gateway, &a);
  CHECK(zephane_create_connection(&co) == ZEPHANE_SUCCESS);
  CHECK(wait_outcome(&a) && a.ok);
  STEP("the acceptor's connection");
  co = connection_options("acceptor", g_gateway, &b);
  CHECK(zephane_create_connection(&co) == ZEPHANE_SUCCESS);
  CHECK(wait_outcome(&b) && b.ok);
  g_acceptor = b.value;
  ZephaneConnectionRequestHandler handler = {NULL, NULL, accept_all};
  CHECK(zephane_connection_set_connection_request_handler(b.value, handler) == ZEPHANE_SUCCESS);

  /* Both links have joined the gateway before the request goes out. */
  char line[256], hello_a[64], hello_b[64];
  snprintf(hello_a, sizeof hello_a, "hello from peer %llu ", (unsigned long long)a.value);
  snprintf(hello_b, sizeof hello_b, "hello from peer %llu ", (unsigned long long)b.value);
  int seen_a = 0, seen_b = 0;
  STEP("both hellos at the gateway");
  while (!(seen_a && seen_b) && wait_cloud_line("hello from peer ", line, sizeof line)) {
    seen_a |= strstr(line, hello_a) != NULL;
    seen_b |= strstr(line, hello_b) != NULL;
  }
  CHECK(seen_a && seen_b);
  drain_cloud();

  struct outcome connected = OUTCOME_INIT;
  ZephaneConnectToPeerOptions o;
  memset(&o, 0, sizeof o);
  o.local_peer_id = a.value;
  o.their_peer_id = b.value;
  o.completion = completion(&connected);
  STEP("the connect's completion");
  CHECK(zephane_connection_connect_to_peer(o) == ZEPHANE_SUCCESS);
  CHECK(wait_outcome(&connected));
  CHECK(connected.ok && connected.value == 0);
  STEP("the accept's completion");
  CHECK(wait_outcome(&g_accepted));
  CHECK(g_accepted.ok && g_accepted.value == a.value);

  uint64_t ids[2] = {0, 0};
  uint32_t len = 2;
  CHECK(zephane_connection_get_peers(a.value, ids, &len) == ZEPHANE_SUCCESS && ids[0] == b.value);
  CHECK(zephane_connection_get_peers(b.value, ids, &len) == ZEPHANE_SUCCESS && ids[0] == a.value);
  len = 0;
  CHECK(zephane_connection_get_peers(a.value, NULL, &len) == ZEPHANE_BUFFER_TO_SMALL && len == 1);
  STEP("shut-down");
  zephane_shutdown();
  STEP("the local cloud's exit");
  stop_cloud();
}

struct scenario {
  const char *name;
  void (*run)(void);
};

static const struct scenario scenarios[] = {
    {"create_not_a_uri", scenario_create_not_a_uri},
    {"create_unreachable_gateway", scenario_create_unreachable_gateway},
    {"connect_to_peer", scenario_connect_to_peer},
};

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s scenario\n", argv[0]);
    return 2;
  }
  for (size_t i = 0; i < sizeof scenarios / sizeof scenarios[0]; ++i) {
    if (strcmp(argv[1], scenarios[i].name) == 0) {
      /* Below ctest's limit, so the report comes from here. */
      signal(SIGALRM, on_alarm);
      alarm(150);
      scenarios[i].run();
      stop_cloud();
      return failures == 0 ? 0 : 1;
    }
  }
  fprintf(stderr, "unknown scenario %s\n", argv[1]);
  return 2;
}
