#include "alloc_watch.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

AllocWatch::AllocWatch() {
  g_largest = 0;
  g_watching = true;
}
AllocWatch::~AllocWatch() { g_watching = false; }
std::size_t AllocWatch::largest() const { return g_largest; }

void* operator new(std::size_t n) {
  if (g_watching && n > g_largest) g_largest = n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Our operator new above takes its memory from malloc, so free is its match;
// GCC cannot see that through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
