// The log sink: the host's only view of the SDK's log records.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "checks.hpp"
#include "zp/text.hpp"

namespace zp::abi {

namespace {

class ZephaneLogger final : public log::Logger {
 public:
  bool enabled(log::Level level) const override {
    return sink_.load(std::memory_order_acquire) != nullptr &&
           static_cast<std::uint32_t>(level) <= level_.load(std::memory_order_relaxed);
  }

  void log(log::Level level, std::string_view target, std::string_view message) override {
    ZephaneLogSink sink = sink_.load(std::memory_order_acquire);
    if (sink == nullptr || static_cast<std::uint32_t>(level) > level_.load(std::memory_order_relaxed))
      return;
    // NUL-terminated copies: the host sees them only during the call.
    const std::string t(target);
    const std::string m(message);
    sink(static_cast<std::uint32_t>(level), t.c_str(), m.c_str());
  }

  void flush() override {}

  std::atomic<ZephaneLogSink> sink_{nullptr};
  std::atomic<std::uint32_t> level_{3};
};

ZephaneLogger &logger() {
  static ZephaneLogger *l = new ZephaneLogger();  // outlives every thread that logs
  return *l;
}

std::once_flag g_register_once;

}  // namespace

}  // namespace zp::abi

extern "C" void zephane_set_log_sink(ZephaneLogSink sink) {
  using namespace zp::abi;
  guarded_void("zephane_set_log_sink", [&] {
    std::call_once(g_register_once, [] {
      zp::log::set_logger(&logger());
      zp::log::set_max_level(static_cast<std::uint32_t>(zp::log::Level::Trace));
    });
    if (sink != nullptr) {
      logger().sink_.store(sink, std::memory_order_release);
    } else {
      ZP_LOG_ERROR("zephanesdk::logging", "Unsetting log sink is not supported");
    }
    ZP_LOG_INFO(kTarget, "Logger initialized");
  });
}

extern "C" void zephane_set_log_level(uint32_t level, const char *text) {
  using namespace zp::abi;
  guarded_void("zephane_set_log_level", [&] {
    // The text carries nothing; only its encoding is checked.
    if (text != nullptr && zp::text::utf8_error(std::string_view(text, std::strlen(text)))) return;
    logger().level_.store(level, std::memory_order_relaxed);
  });
}
