#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/mapped_memory.h"

namespace {

namespace mm = zp::platform::mapped_memory;

bool mapped(const void *p) {
  unsigned char resident = 0;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (mincore(const_cast<void *>(p), page, &resident) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

// A freed frame is kept for the next of its size while the device still has
// others in use; once the last one goes, so does everything kept, and an idle
// host holds none of it.
TEST(MappedMemory, FreedBlocksServeTheNextWhileOthersLiveAndGoWithTheLast) {
  constexpr std::size_t kFrame = 1280 * 720 * 4;
  void *held = mm::allocate(kFrame);
  void *first = mm::allocate(kFrame);
  std::memset(first, 1, kFrame);
  mm::deallocate(first, kFrame);
  EXPECT_TRUE(mapped(first));
  void *again = mm::allocate(kFrame);
  EXPECT_EQ(again, first);
  void *other = mm::allocate(2 * kFrame);
  mm::deallocate(other, 2 * kFrame);
  mm::deallocate(again, kFrame);
  EXPECT_TRUE(mapped(first));
  EXPECT_TRUE(mapped(other));

  mm::deallocate(held, kFrame);
  EXPECT_FALSE(mapped(held));
  EXPECT_FALSE(mapped(first));
  EXPECT_FALSE(mapped(other));
}

}  // namespace
