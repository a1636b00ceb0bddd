/*
 * Answers the Windows module calls from two sources: simulated system modules kept in the module
 * table, and real shared objects opened with dlopen. A load asks the table first and goes to the
 * host's loader only when no simulated module has the name; the handle it returns then decides
 * which path GetProcAddress and FreeLibrary take. Load counts for both kinds sit in the table
 * under its mutex, which is released before dlopen and dlclose run, since library code may call
 * back into these functions. Modules found by address are recorded separately, so that
 * GetModuleFileNameW can name them.
 */
#include "win/libloader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "base/fault.h"
#include "base/text.h"
#include "libloader/modules.h"
#include "win/user32.h"

namespace {

using namespace zp::platform;

// Names below 0x10000 are ordinals on Windows: only simulated modules
// export by ordinal.
bool is_ordinal(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000; }

// The file in `path`'s directory whose name equals its last part regardless
// of case; the path itself when it exists or nothing matches.
std::string case_blind(const std::string &path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return path;
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  // Only the last part is matched without case; the directory has to exist as spelt.
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) return path;
  std::string found = path;
  while (const dirent *entry = ::readdir(dir)) {
    if (iequals(entry->d_name, name)) {
      found = path.substr(0, slash + 1) + entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Handed to loaded libraries as their way to reach simulated exports. It takes the table's lock
// itself, which load_with_dlopen does not hold while it binds. A missing module or export gives
// null and sets no last error.
FARPROC resolve_import(const char *module_name, const char *name) {
  if (module_name == nullptr || name == nullptr) return nullptr;
  auto &table = module_table();
  std::lock_guard lock(table.mutex);
  auto *module = system_module_named(table, module_name);
  if (module == nullptr || !module->present) return nullptr;
  for (const auto &entry : module->exports) {
    if (entry.present && entry.name == name) return entry.address;
  }
  return nullptr;
}

// The shared object holding an address (the engine's .so for our own code):
// its base, as Windows gives a module's base. Its path is kept for
// GetModuleFileNameW; no load is counted.
HMODULE module_at_address(const void *address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto &table = module_table();
  std::lock_guard lock(table.mutex);
  // Keyed by base address, which is the handle GetModuleFileNameW will be asked about; a repeated
  // lookup overwrites the same entry.
  table.address_modules[info.dli_fbase] = info.dli_fname != nullptr ? info.dli_fname : "";
  return static_cast<HMODULE>(info.dli_fbase);
}

HMODULE load_with_dlopen(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  path = case_blind(path);
  // Outside the table's lock: the library's constructors may load others.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The export is optional, and a library without it loads as it is. Its constructors have already
  // run inside dlopen by this point, so they cannot count on bound imports.
  if (void *bind = dlsym(library, "zp_bind_imports")) {
    std::bit_cast<ZpBindImportsFn>(bind)(&resolve_import);
  }
  auto &table = module_table();
  std::lock_guard lock(table.mutex);
  // dlopen gives the same handle for a library already open and counts each open itself, so this
  // count mirrors the dlclose calls still owed.
  ++table.dl_loads[library];
  return static_cast<HMODULE>(library);
}

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR file_name, HANDLE reserved, DWORD) {
  {
    // What a failed load would have shown depends on it: tests read it back.
    auto &table = module_table();
    std::lock_guard lock(table.mutex);
    table.error_mode_at_last_load = GetThreadErrorMode();
  }
  // Comes after the error mode is recorded, so that an injected failure leaves it readable too.
  if (injected_failure("LoadLibraryExW")) return nullptr;
  if (file_name == nullptr || reserved != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto name = narrow(wide_view(file_name));
  if (!name || name->empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  {
    auto &table = module_table();
    std::lock_guard lock(table.mutex);
    if (auto *module = system_module_for(table, *name)) {
      // A simulated module that is absent fails here and does not fall through to a file of the
      // same name on the host.
      if (!module->present || (module->available != nullptr && !module->available())) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
      }
      ++module->load_count;
      return handle_of(*module);
    }
  }
  return load_with_dlopen(*name);
}

HMODULE LoadLibraryW(LPCWSTR file_name) { return LoadLibraryExW(file_name, nullptr, 0); }

HMODULE LoadLibraryA(LPCSTR file_name) {
  // The ANSI code page of the simulated machine is UTF-8.
  if (file_name == nullptr) return LoadLibraryExW(nullptr, nullptr, 0);
  const auto wide = widen(file_name);
  return LoadLibraryExW(wide.c_str(), nullptr, 0);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name) {
  if (injected_failure("GetProcAddress")) return nullptr;
  if (proc_name == nullptr) {  // ordinal 0
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  auto &table = module_table();
  std::lock_guard lock(table.mutex);
  // A null module is the executable, as on Windows.
  auto *system = module ? system_module_at(table, module) : &table.executable;
  if (system != nullptr) {
    const auto ordinal = reinterpret_cast<std::uintptr_t>(proc_name);
    for (const auto &entry : system->exports) {
      if (!entry.present) continue;
      // proc_name may be a small number and not a pointer, so it is compared as text only once
      // is_ordinal has ruled that out. An entry with ordinal 0 has none and is reached by name
      // alone.
      if (is_ordinal(proc_name) ? entry.ordinal != 0 && entry.ordinal == ordinal : entry.name == proc_name) {
        return entry.address;
      }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // Only handles that load_with_dlopen counted reach dlsym; an unknown one is refused first.
  if (!table.dl_loads.contains(module)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void *symbol = is_ordinal(proc_name) ? nullptr : dlsym(module, proc_name);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return std::bit_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  if (injected_failure("FreeLibrary")) return FALSE;
  auto &table = module_table();
  {
    std::lock_guard lock(table.mutex);
    if (auto *system = system_module_at(table, module)) {
      // The executable stays loaded whatever is asked.
      if (system == &table.executable) return TRUE;
      // Freeing a system module more often than it was loaded fails, but the module stays in the
      // table with its handle at any count.
      if (system->load_count == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
      }
      --system->load_count;
      return TRUE;
    }
    auto it = table.dl_loads.find(module);
    if (it == table.dl_loads.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    // Dropping the entry with the last count makes GetProcAddress refuse the handle before dlclose
    // runs.
    if (--it->second == 0) table.dl_loads.erase(it);
  }
  // Outside the lock: the library's destructors may free others.
  dlclose(module);
  return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR module_name) {
  if (injected_failure("GetModuleHandleA")) return nullptr;
  auto &table = module_table();
  std::lock_guard lock(table.mutex);
  if (module_name == nullptr) return handle_of(table.executable);
  // The system modules are mapped into every process, loaded or not.
  auto *module = system_module_for(table, module_name);
  if (module == nullptr || !module->present) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return handle_of(*module);
}

// A failure injected for GetModuleHandleA reaches the wide call too, since both end there.
HMODULE GetModuleHandleW(LPCWSTR module_name) {
  if (module_name == nullptr) return GetModuleHandleA(nullptr);
  const auto name = narrow(wide_view(module_name));
  if (!name) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return GetModuleHandleA(name->c_str());
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE *module) {
  if (injected_failure("GetModuleHandleExW")) return FALSE;
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  // With FROM_ADDRESS set, module_name is an address and not text, so it must not be read as a
  // string.
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    *module = GetModuleHandleW(module_name);
    if (*module == nullptr) return FALSE;
    // Without UNCHANGED_REFCOUNT a system module counts one more load.
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0) {
      auto &table = module_table();
      std::lock_guard lock(table.mutex);
      // FreeLibrary never lowers the executable's count, so none is added here.
      if (auto *system = system_module_at(table, *module); system != nullptr && system != &table.executable) {
        ++system->load_count;
      }
    }
    return TRUE;
  }
  *module = module_at_address(reinterpret_cast<const void *>(module_name));
  return *module != nullptr;
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR module_name, HMODULE *module) {
  if (injected_failure("GetModuleHandleExA")) return FALSE;
  // The narrow call adds no loads, so a caller has to say that it expects none by passing
  // UNCHANGED_REFCOUNT.
  if (module == nullptr || (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    if (module_name != nullptr) {  // names: only through GetModuleHandleA here
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    *module = GetModuleHandleA(nullptr);
    return *module != nullptr;
  }
  *module = module_at_address(module_name);
  return *module != nullptr;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR out, DWORD size) {
  if (injected_failure("GetModuleFileNameW")) return 0;
  std::string path;
  {
    auto &table = module_table();
    std::lock_guard lock(table.mutex);
    if (module == nullptr) {
      path = "/proc/self/exe";
    } else if (auto *system = system_module_at(table, module); system != nullptr && system != &table.executable) {
      // Without a usable SYSTEMROOT the bare file name stands in for the full path.
      path = system_path_of(*system).value_or(std::string(system->stem) + ".dll");
    } else if (auto it = table.address_modules.find(module); it != table.address_modules.end()) {
      path = it->second;
    } else {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
  }
  const auto wide = widen(path);
  // Has to come before size - 1, which would wrap round for a size of 0.
  if (out == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Too small: truncated and terminated, the size returned, as Windows does.
  const auto copied = std::min<std::size_t>(wide.size(), size - 1);
  std::copy_n(wide.data(), copied, out);
  out[copied] = 0;
  // A path of 10 characters with size 5 copies 4, puts the terminator at index 4 and returns 5;
  // with size 11 it fits and returns 10.
  if (copied < wide.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  return static_cast<DWORD>(copied);
}
