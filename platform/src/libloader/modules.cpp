#include "libloader/modules.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/state.h"
#include "base/text.h"
#include "ntdll/ntdll.h"
#include "processenv/environment.h"
#include "user32/injection.h"
#include "win/setupapi.h"

namespace zp::platform {

namespace {

template <typename Fn>
FARPROC address_of(Fn fn) {
  return reinterpret_cast<FARPROC>(fn);
}

std::vector<SystemModule> default_modules() {
  return {
      {"ntdll", {{"RtlGetNtVersionNumbers", address_of(&RtlGetNtVersionNumbers), true}}},
      {"user32",
       {{"InjectMouseInput", address_of(&InjectMouseInput), true},
        {"InjectKeyboardInput", address_of(&InjectKeyboardInput), true},
        {"InitializePointerDeviceInjection", address_of(&InitializePointerDeviceInjection), true},
        {"InjectPointerInput", address_of(&InjectPointerInput), true}}},
      // Reached by modules loaded from files (driver installers), through
      // their bound imports.
      {"newdev", {{"DiInstallDriverA", address_of(&DiInstallDriverA), true}}},
  };
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// A directory as Windows compares it: either slash, repeated or trailing
// separators folded.
std::string canonical_directory(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (is_separator(c)) {
      if (out.empty() || out.back() != '\\') out.push_back('\\');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::optional<std::string> system_directory() {
  const auto root = environment_value(u"SYSTEMROOT");
  if (!root) return std::nullopt;
  auto utf8 = narrow(*root);
  if (!utf8) return std::nullopt;
  return canonical_directory(*utf8 + "\\System32");
}

}  // namespace

void ModuleTable::restore_defaults() {
  auto defaults = default_modules();
  error_mode_at_last_load = 0;
  if (system.empty()) {
    system = std::move(defaults);
    return;
  }
  for (std::size_t i = 0; i < system.size(); ++i) {
    system[i].present = true;
    system[i].exports = std::move(defaults[i].exports);
  }
}

ModuleTable &module_table() { return machine_state<ModuleTable>(); }

SystemModule *system_module_named(ModuleTable &table, std::string_view file_name) {
  for (auto &module : table.system) {
    const bool without_extension = file_name.find('.') == std::string_view::npos &&
                                   iequals(file_name, module.stem);
    const bool with_extension = file_name.size() == module.stem.size() + 4 &&
                                iequals(file_name.substr(0, module.stem.size()), module.stem) &&
                                iequals(file_name.substr(module.stem.size()), ".dll");
    if (without_extension || with_extension) return &module;
  }
  return nullptr;
}

SystemModule *system_module_for(ModuleTable &table, std::string_view name) {
  const auto slash = name.find_last_of("\\/");
  if (slash == std::string_view::npos) return system_module_named(table, name);
  const auto directory = system_directory();
  if (!directory || !iequals(canonical_directory(name.substr(0, slash)), *directory)) {
    return nullptr;
  }
  return system_module_named(table, name.substr(slash + 1));
}

HMODULE handle_of(SystemModule &module) { return reinterpret_cast<HMODULE>(&module); }

SystemModule *system_module_at(ModuleTable &table, HMODULE handle) {
  if (handle == handle_of(table.executable)) return &table.executable;
  for (auto &module : table.system) {
    if (handle == handle_of(module)) return &module;
  }
  return nullptr;
}

}  // namespace zp::platform
