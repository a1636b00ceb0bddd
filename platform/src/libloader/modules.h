#pragma once
// The simulated system modules and the record of loaded modules.
#include <cstddef>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace zp::platform {

struct Export {
  std::string_view name;
  FARPROC address;
  bool present;
};

struct SystemModule {
  std::string_view stem;  // file name without ".dll"; empty for the executable
  std::vector<Export> exports;
  bool present = true;
  std::size_t load_count = 0;  // LoadLibrary calls not yet matched by FreeLibrary
};

struct ModuleTable {
  std::mutex mutex;
  SystemModule executable;
  std::vector<SystemModule> system;  // never resized: handles point into it
  std::map<void *, std::size_t> dl_loads;  // dlopen handle -> loads not yet freed
  DWORD error_mode_at_last_load = 0;       // the loading thread's, for sim
  void restore_defaults();  // modules and exports back; load counts kept
};

ModuleTable &module_table();

// The system module a file name (no directory) designates: "ntdll",
// "ntdll.dll", any case; a name with another extension or a trailing dot
// designates none. nullptr when none, removed ones included.
SystemModule *system_module_named(ModuleTable &table, std::string_view file_name);

// The system module that a name or path given to LoadLibrary designates: a
// bare file name, or a path in <SYSTEMROOT>\System32. nullptr when none.
SystemModule *system_module_for(ModuleTable &table, std::string_view name);

HMODULE handle_of(SystemModule &module);
// The module a handle designates, or nullptr when it is no system module.
SystemModule *system_module_at(ModuleTable &table, HMODULE handle);

}  // namespace zp::platform
