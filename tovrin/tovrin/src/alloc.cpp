// The replaceable allocator pair: the standard heap until tovrinDebugMemory
// puts other functions in its slots.
#include "alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "tovrin.h"

namespace {

std::atomic<tovrin_alloc_fn> g_alloc{&std::malloc};
std::atomic<tovrin_free_fn> g_free{&std::free};

}  // namespace

void *tovrin_alloc(size_t size) {
  void *result = g_alloc.load()(size ? size : 1);
  TOVRIN_ASSERT(result);
  std::memset(result, 0, size);
  return result;
}

void tovrin_free(void *ptr) {
  TOVRIN_ASSERT(ptr);
  g_free.load()(ptr);
}

void tovrin_reset_allocator() {
  g_alloc = &std::malloc;
  g_free = &std::free;
}

void *tovrin_container_alloc(size_t size) { return tovrin_alloc(size); }
void tovrin_container_free(void *ptr) { tovrin_free(ptr); }

extern "C" {

void tovrinDebugMemory(tovrin_alloc_fn alloc, tovrin_free_fn free_fn) {
  g_alloc = alloc ? alloc : &std::malloc;
  g_free = free_fn ? free_fn : &std::free;
}

}  // extern "C"
