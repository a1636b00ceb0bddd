/*
 * Picks a uniform number below bound, which must be nonzero, with a per-thread engine.
 */
#include <random>

#include "zp/task/select.hpp"

namespace zp::task {

std::size_t random_below(std::size_t bound) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine);
}

}  // namespace zp::task
