// The shared error value and result type.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zp/debug.hpp"
#include "zp/error.hpp"
#include "zp/result.hpp"

namespace zp {
namespace {

// The display form joins only the messages, while the debug form nests the whole cause and shows
// the optional code as Some or None.
TEST(Error, DisplayAndDebugFormsFollowTheCauseChain) {
  Error e = Error(ErrorKind::Platform, "LoadLibraryW(user32.dll) failed", 126)
                .caused_by(Error(ErrorKind::NotFound, "module not found"));
  EXPECT_EQ(e.display(), "LoadLibraryW(user32.dll) failed: module not found");
  EXPECT_EQ(debug_string(e),
            "Error { kind: Platform, message: \"LoadLibraryW(user32.dll) failed\", code: Some(126), "
            "cause: Some(Error { kind: NotFound, message: \"module not found\", code: None, cause: None }) }");
  // Copies share the cause and compare equal through it.
  Error copy = e;
  EXPECT_EQ(copy, e);
  // Kind, message and code all match here, so only the missing cause makes the two differ.
  EXPECT_NE(copy, Error(ErrorKind::Platform, "LoadLibraryW(user32.dll) failed", 126));
}

// The move-only unique_ptr proves that value() on an rvalue hands the content out, since a copy
// would not compile.
TEST(Result, HoldsValueOrErrorAndMovesEitherOut) {
  Result<std::unique_ptr<int>> ok(std::make_unique<int>(5));
  ASSERT_TRUE(ok);
  std::unique_ptr<int> v = std::move(ok).value();
  EXPECT_EQ(*v, 5);

  Result<std::unique_ptr<int>> failed(Error("no"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no");

  // With no value to hold, a default-constructed Result<void> means success.
  Result<void> done;
  EXPECT_TRUE(done);
  Result<void> refused(Error(ErrorKind::Closed, "gone"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::move(refused).error().kind(), ErrorKind::Closed);
}

}  // namespace
}  // namespace zp
