// The logging facade: what reaches the logger, and what a record costs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "zp/log.hpp"

namespace {

// Allocations made by the current thread while a count is open. Every
// operator new of this binary goes through here.
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;

class AllocCount {
 public:
  AllocCount() {
    t_allocations = 0;
    t_counting = true;
  }
  ~AllocCount() { t_counting = false; }
  std::size_t count() const { return t_allocations; }
};

}  // namespace

void *operator new(std::size_t n) {
  if (t_counting) ++t_allocations;
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace zp::log {
namespace {

// Keeps the last delivered record in fixed storage, so that delivering costs
// nothing but what the facade itself spends. Passes error to info, like the
// host's sink at its default level, while the facade is open to trace.
class LastRecord final : public Logger {
 public:
  bool enabled(Level level) const override { return level <= Level::Info; }
  void log(Level level, std::string_view target, std::string_view message) override {
    ++delivered;
    last_level = level;
    target_len = target.copy(target_buf, sizeof target_buf);
    message_len = message.copy(message_buf, sizeof message_buf);
  }
  void flush() override {}

  std::string_view target() const { return {target_buf, target_len}; }
  std::string_view message() const { return {message_buf, message_len}; }

  int delivered = 0;
  Level last_level{};
  char target_buf[64];
  std::size_t target_len = 0;
  char message_buf[2048];
  std::size_t message_len = 0;
};

LastRecord &installed() {
  static LastRecord *logger = [] {
    auto *l = new LastRecord();
    set_logger(l);
    set_max_level(static_cast<std::uint32_t>(Level::Trace));
    return l;
  }();
  return *logger;
}

TEST(Log, RecordBelowTheLoggersLevelIsNeitherFormattedNorAllocated) {
  LastRecord &logger = installed();
  const int before = logger.delivered;
  const std::string owned(100, 'x');
  std::size_t allocations;
  {
    AllocCount count;
    ZP_LOG_DEBUG("zp::test", "frame {} of {} from {:?}: {}", 7, 1u << 20, "peer", owned);
    ZP_LOG_TRACE("zp::test", "{:>600}", owned);
    allocations = count.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(logger.delivered, before);
}

TEST(Log, DeliveredRecordCarriesLevelTargetAndText) {
  LastRecord &logger = installed();
  struct Case {
    const char *name;
    Level level;
    std::size_t width;  // of the padded field, to reach past the stack buffer
    bool allocation_free;
  };
  const Case cases[] = {
      {"ordinary line", Level::Info, 3, true},
      {"error line", Level::Error, 3, true},
      {"line longer than the stack buffer", Level::Warn, 1500, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int before = logger.delivered;
    std::size_t allocations;
    {
      AllocCount count;
      write(c.level, "runtime::network", "peer {} sent {:>{}} bytes", 42u, 9, c.width);
      allocations = count.count();
    }
    ASSERT_EQ(logger.delivered, before + 1);
    EXPECT_EQ(logger.last_level, c.level);
    EXPECT_EQ(logger.target(), "runtime::network");
    EXPECT_EQ(logger.message(), "peer 42 sent " + std::string(c.width - 1, ' ') + "9 bytes");
    if (c.allocation_free) {
      EXPECT_EQ(allocations, 0u);
    }
  }
}

TEST(Log, ClosedFacadeDeliversNothingWhateverTheLogger) {
  LastRecord &logger = installed();
  const int before = logger.delivered;
  set_max_level(0);
  ZP_LOG_ERROR("zp::test", "dropped {}", 1);
  set_max_level(static_cast<std::uint32_t>(Level::Trace));
  ZP_LOG_ERROR("zp::test", "kept {}", 2);
  EXPECT_EQ(logger.delivered, before + 1);
  EXPECT_EQ(logger.message(), "kept 2");
}

}  // namespace
}  // namespace zp::log
