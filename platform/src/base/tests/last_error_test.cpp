#include <gtest/gtest.h>

#include <thread>

#include "win/types.h"

namespace {

// Each thread has its own last error, as on Windows: a failure on the window
// thread must not overwrite what another thread is about to read.
TEST(LastError, EachThreadHasItsOwn) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD other_before = 1;
  std::thread([&] {
    other_before = GetLastError();
    SetLastError(ERROR_INVALID_HANDLE);
  }).join();
  EXPECT_EQ(other_before, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
