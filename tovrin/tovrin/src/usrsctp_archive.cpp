// Every association gets stream tables of megabytes (4 MiB out, 2.5 MiB in,
// for 65,535 streams each way), touched throughout. Left to glibc, the first
// such block freed raises its mapping threshold for the whole process to that
// size: from then on every block below it, in every thread's arena, comes from
// the arenas, which keep up to twice that at their tops. Large blocks are
// therefore mapped here and unmapped when freed, as glibc does before its
// threshold moves, and glibc only sees blocks it keeps on its heaps anyway.
#include "usrsctp_archive.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

// Declared in the header, inside extern "C".
const in6_addr tovrin_in6addr_any = IN6ADDR_ANY_INIT;

#ifdef TOVRIN_USRSCTP_SHARED

// Linked with the shared library, which calls glibc's heap itself. Sizes no
// block can have are refused here as with the archive (a sanitizer's heap
// would end the process instead).
extern "C" {
void *tovrin_usrsctp_malloc(std::size_t size) { return size > SIZE_MAX / 2 ? nullptr : std::malloc(size); }
void *tovrin_usrsctp_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / 2 / size) return nullptr;
  return std::calloc(count, size);
}
void tovrin_usrsctp_free(void *p) { std::free(p); }
}

#else

namespace {

// In front of every block: whether it was mapped, and its mapped length.
// Sixteen bytes keep malloc's alignment.
struct alignas(16) Header {
  std::size_t mapped_length;  // 0: from the heap
};
static_assert(sizeof(Header) == 16);

// glibc maps blocks from 128 KiB at its default threshold; below that it
// keeps them on its heaps without moving the threshold.
constexpr std::size_t kMappedFrom = 128 * 1024 - 2 * sizeof(Header);

void *finish(void *block, std::size_t mapped_length) {
  auto *header = static_cast<Header *>(block);
  header->mapped_length = mapped_length;
  return header + 1;
}

void *allocate(std::size_t size, bool zeroed) {
  if (size > SIZE_MAX - 2 * sizeof(Header) - 4096) return nullptr;
  if (size >= kMappedFrom) {
    const std::size_t length = size + sizeof(Header);
    void *block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Fresh mappings are zero already.
    return block == MAP_FAILED ? nullptr : finish(block, length);
  }
  void *block = zeroed ? std::calloc(1, size + sizeof(Header)) : std::malloc(size + sizeof(Header));
  return block ? finish(block, 0) : nullptr;
}

}  // namespace

extern "C" {

void *tovrin_usrsctp_malloc(std::size_t size) { return allocate(size, false); }

void *tovrin_usrsctp_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return allocate(count * size, true);
}

void tovrin_usrsctp_free(void *p) {
  if (p == nullptr) return;
  Header *header = static_cast<Header *>(p) - 1;
  if (header->mapped_length != 0) {
    munmap(header, header->mapped_length);
  } else {
    std::free(header);
  }
}

}  // extern "C"

#endif
