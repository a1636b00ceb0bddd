#include "DesktopCapture/MessageModules.h"

#include <cstddef>
#include <string>
#include <unordered_map>

#include "DesktopCapture/Module.h"
#include "win/kernel32/text.h"

namespace DesktopCapture {

namespace {

WCHAR Upper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// h = h * 33 + character over the upper-cased name, on 32 bits.
struct NameHash {
  std::size_t operator()(const std::u16string &name) const {
    std::uint32_t h = 0;
    for (WCHAR c : name) h = h * 33 + Upper(c);
    return h;
  }
};
struct NameEqual {
  bool operator()(const std::u16string &a, const std::u16string &b) const {
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
  }
};
using ModuleCache = std::unordered_map<std::u16string, HMODULE, NameHash, NameEqual>;

// Guarded by ModuleLock; created at first use, deleted at module termination.
ModuleCache *g_cache = nullptr;

CStringW FormatMessageText(DWORD flags, const void *source, DWORD message_id) {
  WCHAR *buffer = nullptr;
  const DWORD length = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, source,
                                      message_id, 0, reinterpret_cast<WCHAR *>(&buffer), 0, nullptr);
  CStringW text;
  if (length != 0 && buffer != nullptr) text = CStringW(buffer, static_cast<int>(length));
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

}  // namespace

HMODULE LoadMessageModule(const WCHAR *name) {
  if (name == nullptr) AtlThrow(E_FAIL);
  {
    CModuleLockGuard lock;
    try {
      if (g_cache == nullptr) {
        g_cache = new ModuleCache(17);
        if (FAILED(AddModuleTermFunc(&FreeMessageModules, 0))) {
          delete g_cache;
          g_cache = nullptr;
          AtlThrow(E_OUTOFMEMORY);
        }
      }
      if (const auto it = g_cache->find(name); it != g_cache->end()) return it->second;
      HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
      if (module != nullptr) g_cache->emplace(name, module);
      return module;
    } catch (const std::bad_alloc &) {
      AtlThrow(E_OUTOFMEMORY);
    }
  }
}

void FreeMessageModules(DWORD_PTR) {
  CModuleLockGuard lock;
  if (g_cache == nullptr) return;
  for (const auto &[name, module] : *g_cache) FreeLibrary(module);
  delete g_cache;
  g_cache = nullptr;
}

CStringW GetModuleMessageText(HMODULE module, DWORD message_id) {
  if (module == nullptr) return {};
  return FormatMessageText(FORMAT_MESSAGE_FROM_HMODULE, module, message_id);
}

CStringW GetSystemMessageText(DWORD message_id) { return FormatMessageText(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, message_id); }

}  // namespace DesktopCapture
