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

namespace {

// The error mode is per thread too, and only the documented bits are taken.
TEST(ThreadErrorMode, PerThreadAndOnlyKnownBits) {
  DWORD old = 7;
  ASSERT_TRUE(SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old));
  EXPECT_EQ(old, 0u);
  DWORD other = 1;
  std::thread([&] { other = GetThreadErrorMode(); }).join();
  EXPECT_EQ(other, 0u);

  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(SetThreadErrorMode(0x4, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetThreadErrorMode(), SEM_FAILCRITICALERRORS);
  ASSERT_TRUE(SetThreadErrorMode(0, &old));
  EXPECT_EQ(old, SEM_FAILCRITICALERRORS);
}

}  // namespace
