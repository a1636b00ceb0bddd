// The runtime's error value for transport work and its two printed forms.
#include <gtest/gtest.h>

#include <string>

#include "zp/debug.hpp"
#include "zp/runtime/error.hpp"

namespace zp {
namespace {

struct FormCase {
  RuntimeError error;
  std::string debug;
  std::string display;
  ErrorKind kind;
};

TEST(RuntimeError, DebugDisplayAndSharedShape) {
  const FormCase cases[] = {
      {tovrin::Error::error_code(2), "Tovrin(ErrorCode(2))", "2", ErrorKind::Transport},
      {tovrin::Error::error_code(-1), "Tovrin(ErrorCode(-1))", "-1", ErrorKind::Transport},
      {tovrin::Error::invalid_config("name"), "Tovrin(InvalidConfig(\"name\"))", "name", ErrorKind::Transport},
      {tovrin::Error::already_initialized(), "Tovrin(AlreadyInitialized)", "AlreadyInitialized",
       ErrorKind::Transport},
      {tovrin::Error::unknown(), "Tovrin(UnknownError)", "UnknownError", ErrorKind::Transport},
      {RuntimeError::closed(), "Closed", "Closed", ErrorKind::Closed},
  };
  for (const FormCase &c : cases) {
    EXPECT_EQ(debug_string(c.error), c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.to_error().kind(), c.kind);
    EXPECT_EQ(c.error.to_error().message(), c.display);
  }
  EXPECT_EQ(RuntimeError(tovrin::Error::error_code(2)).to_error().code(), 2);
  // Printed inside other values through the shared printer.
  std::optional<RuntimeError> some = RuntimeError::closed();
  EXPECT_EQ(debug_string(some), "Some(Closed)");
}

}  // namespace
}  // namespace zp
