#include <algorithm>
#include <stdexcept>

#include "base/state.h"
#include "libloader/modules.h"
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

DWORD error_mode_at_last_load() {
  return with_lock(module_table(), [](ModuleTable &t) { return t.error_mode_at_last_load; });
}

}  // namespace sim
