#pragma once
// Installs a log sink that keeps every line it hears.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zp::testing {

struct LogLine {
  std::uint32_t level;
  std::string target;
  std::string message;
  bool operator==(const LogLine &) const = default;
};

class LogCapture {
 public:
  LogCapture();  // installs the sink at level 5
  std::vector<LogLine> lines() const;
  bool contains(const LogLine &line) const;
  void clear();
};

}  // namespace zp::testing
