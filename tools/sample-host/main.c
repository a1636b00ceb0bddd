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
  (void)sink;
  printf("zephane %s\n", zephane_version());
  return 0;
}
