// The operating-system gate of start-up, on the simulated machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "os.hpp"
#include "sim/machine.h"
#include "win/types.h"
#include "zp/log.hpp"

namespace zp {
namespace {

// The level is held as a number so expected lines can use plain literals such as 1 or 2. Equality
// needs all three fields to match.
struct LogLine {
  std::uint32_t level;
  std::string target;
  std::string message;
  bool operator==(const LogLine &) const = default;
};

// Keeps every record the facade delivers.
class Capture final : public log::Logger {
 public:
  bool enabled(log::Level) const override { return true; }
  void log(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({static_cast<std::uint32_t>(level), std::string(target), std::string(message)});
  }
  void flush() override {}
  // Leaves the list empty, so the next call returns only what was logged in between.
  std::vector<LogLine> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Installs the logger on the first call and returns the same one afterwards. It is never deleted,
// so the facade's pointer stays valid until the process ends.
Capture &capture() {
  static Capture *c = [] {
    auto *c = new Capture();
    log::set_logger(c);
    log::set_max_level(5);
    return c;
  }();
  return *c;
}

bool logged(const std::vector<LogLine> &lines, const LogLine &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class Runtime : public ::testing::Test {
 protected:
  // Environment variables and captured lines outlive a test, so both are cleared here; an override
  // left set would open the gate in the next test.
  void SetUp() override {
    sim::reset();
    unsetenv(kOverrideUnsupportedOs);
    unsetenv("SYSTEMROOT");
    capture().take();
  }
};

// ---------------------------------------------------------------- OS gate

struct GateCase {
  DWORD major, build;
  bool supported;
};

class OsGate : public Runtime, public ::testing::WithParamInterface<GateCase> {};

TEST_P(OsGate, AcceptsWindows10Build16299AndLater) {
  const GateCase c = GetParam();
  sim::set_os_version({c.major, 0, c.build});
  EXPECT_EQ(check_os_supported(), c.supported);
  const LogLine refusal{1, "runtime::runtime", "Unsupported OS detected, cowardly refusing to operate."};
  // Checked both ways: the refusal is logged for a refused build and absent for an accepted one.
  EXPECT_EQ(logged(capture().take(), refusal), !c.supported);
}

// Only the low 16 bits of the build count: 0x00010000 | 16298 is 81834 as a whole, but its low
// half is 16298, one short of 16299.
INSTANTIATE_TEST_SUITE_P(Builds, OsGate,
                         ::testing::Values(GateCase{10, 16298, false}, GateCase{10, 16299, true},
                                           GateCase{10, 0xF0000000u | 19045, true},
                                           // the upper 16 bits are flags, not build
                                           GateCase{10, 0x00010000u | 16298, false},
                                           GateCase{6, 0xF0000000u | 9600, false},
                                           GateCase{11, 22000, true}));

TEST_F(Runtime, GateFailsSilentlyWhenTheVersionCannotBeRead) {
  const std::vector<std::function<void()>> breakages = {
      [] { sim::set_default_env("SYSTEMROOT", std::nullopt); },
      [] { sim::remove_module("ntdll.dll"); },
      [] { sim::remove_export("ntdll.dll", "RtlGetNtVersionNumbers"); },
  };
  for (const auto &breakage : breakages) {
    // Each breakage starts from a whole machine, so it alone must make the check fail.
    sim::reset();
    breakage();
    EXPECT_FALSE(check_os_supported());
  }
  EXPECT_TRUE(capture().take().empty());
}

TEST_F(Runtime, OverrideMustBeUnicodeToCount) {
  // This build is refused by itself, so a true result below can only come from the override. The
  // byte 0xff never occurs in valid UTF-8.
  sim::set_os_version({10, 0, 16298});
  setenv(kOverrideUnsupportedOs, "\xff", 1);
  EXPECT_FALSE(check_os_supported());
  setenv(kOverrideUnsupportedOs, "", 1);
  EXPECT_TRUE(check_os_supported());
  EXPECT_TRUE(logged(capture().take(), {2, "runtime::runtime",
                            "ZP_OVERRIDE_UNSUPPORTED_OS is set, ignoring incompatible os version."}));
}

}  // namespace
}  // namespace zp
