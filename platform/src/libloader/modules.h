#pragma once
// The simulated system modules and the record of loaded modules.
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace zp::platform {

struct Export {
  std::string_view name;
  FARPROC address;
  bool present;
  WORD ordinal = 0;  // 0: found by name only
};

// What a version resource holds.
struct VersionInfo {
  std::uint64_t file_version = 0;     // four 16-bit parts, most significant first
  std::uint64_t product_version = 0;
  DWORD translation = 0x04B00409;     // language 0x0409, code page 1200, as read from the block
  std::map<std::u16string, std::u16string> strings;  // StringFileInfo names and values
};

// A simulated module's mapped image: the handle points at it. Only the
// headers are there (DOS header, PE signature, file header with its
// TimeDateStamp, the start of the optional header).
inline constexpr std::size_t k_image_size = 0x200;
struct Image {
  alignas(16) std::array<BYTE, k_image_size> bytes{};
};

struct SystemModule {
  std::string_view stem;  // file name without ".dll"; empty for the executable
  std::vector<Export> exports;
  bool present = true;
  std::size_t load_count = 0;  // LoadLibrary calls not yet matched by FreeLibrary
  std::unique_ptr<Image> image;           // made once, never moved: the handle
  DWORD time_date_stamp = 0;
  std::optional<VersionInfo> version;
  std::map<DWORD, std::u16string> messages;  // the message table, by message id
  // Null: loads whenever present. Otherwise also asked at each load (the
  // vendor runtimes load only on a machine with their adapter).
  bool (*available)() = nullptr;
};

// Writes the module's headers into its image.
void write_image(SystemModule &module);

struct ModuleTable {
  std::mutex mutex;
  SystemModule executable;
  std::vector<SystemModule> system;  // never resized: handles point into it
  std::map<void *, std::size_t> dl_loads;  // dlopen handle -> loads not yet freed
  std::map<std::string, VersionInfo> file_versions;  // by lower-case path (sim::set_file_version)
  std::map<void *, std::string> address_modules;     // GetModuleHandleExW FROM_ADDRESS: base -> path
  DWORD error_mode_at_last_load = 0;       // the loading thread's, for sim
  void restore_defaults();  // modules and exports back; load counts kept
};

ModuleTable &module_table();

// The system module a file name (no directory) designates: "ntdll",
// "ntdll.dll", any case; a name with another extension or a trailing dot
// designates none. nullptr when none, removed ones included.
SystemModule *system_module_named(ModuleTable &table, std::string_view file_name);

// The full path of a system module: <SYSTEMROOT>\System32\<stem>.dll.
std::optional<std::string> system_path_of(const SystemModule &module);

// The version of a file: a system module's by name or path, else one that
// sim::set_file_version registered. Lock held.
const VersionInfo *version_of(ModuleTable &table, std::string_view path);

// The system module that a name or path given to LoadLibrary designates: a
// bare file name, or a path in <SYSTEMROOT>\System32. nullptr when none.
SystemModule *system_module_for(ModuleTable &table, std::string_view name);

HMODULE handle_of(SystemModule &module);
// The module a handle designates, or nullptr when it is no system module.
SystemModule *system_module_at(ModuleTable &table, HMODULE handle);

}  // namespace zp::platform
