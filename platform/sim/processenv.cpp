#include <stdexcept>

#include "base/text.h"
#include "processenv/environment.h"
#include "sim/machine.h"

namespace sim {

void set_default_env(const std::string &name, std::optional<std::string> value) {
  using namespace zp::platform;
  if (name.empty() || name.find('=') != std::string::npos) {
    throw std::invalid_argument("not an environment variable name: " + name);
  }
  auto &defaults = environment_defaults();
  std::lock_guard lock(defaults.mutex);
  auto &values = defaults.values;
  std::erase_if(values, [&](const auto &entry) { return iequals(entry.first, name); });
  if (value) values.emplace_back(name, std::move(*value));
}

}  // namespace sim
