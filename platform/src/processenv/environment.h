#pragma once
// The environment a Windows process of the simulated machine sees.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zp::platform {

struct EnvironmentDefaults {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> values;  // name, UTF-8 value
  void restore_defaults();
};

EnvironmentDefaults &environment_defaults();

// The value of `name` (names ignore case): the real process environment
// first, then the machine's defaults; nullopt when neither has it.
std::optional<std::u16string> environment_value(std::u16string_view name);

}  // namespace zp::platform
