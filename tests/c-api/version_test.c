/*
 * Checks that repeated version calls return one same, non-null pointer and the expected text.
 */
#include <stdio.h>
#include <string.h>

#include "zephane.h"

int main(void) {
  const char *a = zephane_version();
  const char *b = zephane_version();
  if (a == NULL || a != b || strcmp(a, "0.5.0-beta.1") != 0) {
    fprintf(stderr, "unexpected version %s\n", a ? a : "(null)");
    return 1;
  }
  return 0;
}
