#include <algorithm>
#include <stdexcept>

#include "base/state.h"
#include "base/text.h"
#include "libloader/modules.h"
#include "ntdll/ntdll.h"
#include "processenv/environment.h"
#include "sim/machine.h"

namespace {

using namespace zp::platform;

SystemModule &known_module(ModuleTable &table, const std::string &name) {
  auto *module = system_module_named(table, name);
  if (module == nullptr) throw std::invalid_argument("no simulated module " + name);
  return *module;
}

}  // namespace

namespace sim {

void set_os_version(OsVersion version) {
  with_lock(os_state(), [&](OsState &s) { s.version = version; });
}

OsVersion os_version() {
  return with_lock(os_state(), [](OsState &s) { return s.version; });
}

void set_default_env(const std::string &name, std::optional<std::string> value) {
  if (name.empty() || name.find('=') != std::string::npos) {
    throw std::invalid_argument("not an environment variable name: " + name);
  }
  auto &defaults = environment_defaults();
  std::lock_guard lock(defaults.mutex);
  auto &values = defaults.values;
  std::erase_if(values, [&](const auto &entry) { return iequals(entry.first, name); });
  if (value) values.emplace_back(name, std::move(*value));
}

void remove_module(const std::string &name) {
  with_lock(module_table(), [&](ModuleTable &t) { known_module(t, name).present = false; });
}

void remove_export(const std::string &module, const std::string &export_name) {
  auto &table = module_table();
  std::lock_guard lock(table.mutex);
  auto &exports = known_module(table, module).exports;
  auto it = std::find_if(exports.begin(), exports.end(),
                         [&](const Export &entry) { return entry.name == export_name; });
  if (it == exports.end()) throw std::invalid_argument("no export " + export_name + " in " + module);
  it->present = false;
}

std::size_t module_load_count(const std::string &name) {
  return with_lock(module_table(), [&](ModuleTable &t) { return known_module(t, name).load_count; });
}

}  // namespace sim
