#include "zephane.h"

extern "C" const char *zephane_version(void) {
  // A string literal lives for the whole process, so the pointer is stable.
  static constexpr char kVersion[] = "0.5.0-beta.1";
  return kVersion;
}
