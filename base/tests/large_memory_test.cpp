// The allocator of large blocks at its edges: which sizes are mapped and
// which go to the heap, that a mapped block really goes back to the system,
// and the header of the blocks freed without a size.
#include "zp/large_memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// A sanitizer's heap answers which blocks are its own; glibc's tells a
// block's usable size (and must be asked of its own blocks only).
extern "C" int __sanitizer_get_ownership(const volatile void *p) __attribute__((weak));

namespace zp::large_memory {
namespace {

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

bool page_aligned(const void *p) { return reinterpret_cast<std::uintptr_t>(p) % kPage == 0; }

// Whether the page at p is mapped at all: mincore refuses a range with an
// unmapped page.
bool mapped(const void *p) {
  unsigned char resident = 0;
  if (mincore(const_cast<void *>(p), kPage, &resident) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

bool from_heap(const void *p, std::size_t bytes) {
  if (__sanitizer_get_ownership != nullptr) return __sanitizer_get_ownership(p) != 0;
  return malloc_usable_size(const_cast<void *>(p)) >= bytes;
}

bool sanitized_heap() { return __sanitizer_get_ownership != nullptr; }

struct Case {
  std::size_t bytes;
  bool mapped;
};

TEST(LargeMemory, SizedBlocksFromTheThresholdAreMappedAndUnmappedWhenFreed) {
  for (const Case c : {Case{1, false}, Case{kMappedFrom - 1, false}, Case{kMappedFrom, true},
                       Case{kMappedFrom + 1, true}, Case{4 << 20, true}}) {
    SCOPED_TRACE(c.bytes);
    for (const bool nothrow : {false, true}) {
      [[maybe_unused]] const std::size_t glibc_maps_before = mallinfo2().hblks;
      auto *p = static_cast<std::uint8_t *>(nothrow ? try_allocate(c.bytes) : allocate(c.bytes));
      ASSERT_NE(p, nullptr);
      std::memset(p, 0xA5, c.bytes);
      if (c.mapped) {
        EXPECT_TRUE(page_aligned(p));
        if (sanitized_heap()) {
          EXPECT_FALSE(from_heap(p, c.bytes));
        }
        deallocate(p, c.bytes);
        EXPECT_FALSE(mapped(p));
      } else {
        EXPECT_TRUE(from_heap(p, c.bytes));
        // glibc keeps it on its heap: it mapped nothing for it, so freeing
        // it cannot move glibc's threshold.
        if (!sanitized_heap()) {
          EXPECT_EQ(mallinfo2().hblks, glibc_maps_before);
        }
        deallocate(p, c.bytes);
      }
    }
  }
}

TEST(LargeMemory, NoMemoryIsAnErrorOrNull) {
  const std::size_t impossible = SIZE_MAX / 2 + 1;
  EXPECT_EQ(try_allocate(impossible), nullptr);
  EXPECT_THROW(allocate(impossible), std::bad_alloc);
  EXPECT_EQ(allocate_unsized(impossible), nullptr);
  EXPECT_EQ(allocate_unsized(SIZE_MAX, true), nullptr);
  deallocate(nullptr, kMappedFrom);
  deallocate_unsized(nullptr);
}

TEST(LargeMemory, BlocksFreedWithoutASizeCarryTheirLengthInFront) {
  const std::size_t first_mapped = kMappedFrom - kHeaderBytes;
  for (const Case c : {Case{0, false}, Case{1, false}, Case{first_mapped - 1, false}, Case{first_mapped, true},
                       Case{3 << 20, true}}) {
    for (const bool zeroed : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.bytes << (zeroed ? " zeroed" : ""));
      auto *p = static_cast<std::uint8_t *>(allocate_unsized(c.bytes, zeroed));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
      if (zeroed) {
        std::size_t nonzero = 0;
        for (std::size_t i = 0; i < c.bytes; ++i) nonzero += p[i] != 0;
        EXPECT_EQ(nonzero, 0u);
      }
      std::memset(p, 0x5A, c.bytes);
      const std::uint8_t *block = p - kHeaderBytes;
      std::size_t length = 0;
      std::memcpy(&length, block, sizeof length);
      if (c.mapped) {
        EXPECT_TRUE(page_aligned(block));
        EXPECT_EQ(length, c.bytes + kHeaderBytes);
        deallocate_unsized(p);
        EXPECT_FALSE(mapped(block));
      } else {
        EXPECT_EQ(length, 0u);
        EXPECT_TRUE(from_heap(block, c.bytes + kHeaderBytes));
        deallocate_unsized(p);
      }
    }
  }
}

}  // namespace
}  // namespace zp::large_memory
