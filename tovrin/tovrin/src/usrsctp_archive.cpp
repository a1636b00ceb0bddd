// Every association gets stream tables of megabytes (4 MiB out, 2.5 MiB in,
// for 65,535 streams each way), touched throughout. Left to glibc, the first
// such block freed raises its mapping threshold for the whole process to that
// size (zp/large_memory.hpp), so usrsctp's heap calls go to the library's
// allocator of large blocks.
#include "usrsctp_archive.h"

#include <cstdint>
#include <cstdlib>

#include "zp/large_memory.hpp"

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

// The one allocator of large blocks, with the header that lets usrsctp free
// without a size.
extern "C" {
void *tovrin_usrsctp_malloc(std::size_t size) { return zp::large_memory::allocate_unsized(size); }
void *tovrin_usrsctp_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return zp::large_memory::allocate_unsized(count * size, true);
}
void tovrin_usrsctp_free(void *p) { zp::large_memory::deallocate_unsized(p); }
}

#endif
