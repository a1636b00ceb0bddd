/* A minimal host application: installs a log sink, starts the runtime,
 * prints the version and shuts down again. */
#include <stdio.h>

#include "zephane.h"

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
  fprintf(stderr, "[%-5s %s] %s\n", level_name(level), target, message);
}

int main(void) {
  zephane_set_log_sink(sink);
  zephane_set_log_level(ZEPHANE_LOG_INFO, NULL);

  ZephaneInitConfig config = {"zephane-sample-host/0.1"};
  ZephaneResult r = zephane_init(&config);
  if (r != ZEPHANE_SUCCESS) {
    fprintf(stderr, "zephane_init failed with %u\n", r);
    return 1;
  }
  printf("zephane %s is running\n", zephane_version());
  zephane_shutdown();
  printf("zephane shut down\n");
  return 0;
}
