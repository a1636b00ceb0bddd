#include "jorvo/copy.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Every length around the point where the long-run copy takes over, at every
// offset of source and destination within a cache line that matters to it:
// the bytes arrive exactly and nothing around them changes.
TEST(CopyBytes, CopiesExactlyAtEveryLengthAndOffset) {
  constexpr std::size_t kLengths[] = {0, 1, 31, 32, 33, 2047, 2048, 2049, 2079, 2080, 4096 + 31, 15'934};
  constexpr std::size_t kOffsets[] = {0, 1, 2, 15, 16, 31, 32, 33, 63};
  constexpr std::size_t kGuard = 96;
  for (std::size_t n : kLengths) {
    for (std::size_t from_at : kOffsets) {
      for (std::size_t to_at : kOffsets) {
        std::vector<std::uint8_t> from(from_at + n + kGuard);
        for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::uint8_t>(i * 131 + 7);
        std::vector<std::uint8_t> to(to_at + n + kGuard, 0xEE);
        jorvo::copy_bytes(to.data() + to_at, from.data() + from_at, n);
        for (std::size_t i = 0; i < to.size(); ++i) {
          const bool inside = i >= to_at && i < to_at + n;
          const std::uint8_t want = inside ? from[from_at + (i - to_at)] : 0xEE;
          if (to[i] != want) {
            ADD_FAILURE() << "length " << n << ", source offset " << from_at << ", destination offset " << to_at
                          << ": byte " << i << " is " << int(to[i]) << ", expected " << int(want);
            break;
          }
        }
      }
    }
  }
}

}  // namespace
