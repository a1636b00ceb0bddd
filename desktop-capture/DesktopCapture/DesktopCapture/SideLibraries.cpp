/*
 * Finds a library next to the engine's own module, loads it and makes a root object from its class
 * factory, without any registration. A caller checks the name, builds the path from it and then
 * creates the instance; the path step does not check the name itself. The resulting module and
 * object can be kept in an entry that tears them down in the right order.
 */
#include "DesktopCapture/SideLibraries.h"

#include <vector>

#include "win/libloader.h"

namespace DesktopCapture {

// Takes over the module handle, while the object gets a reference of the entry's own; the caller's
// reference stays with the caller.
SideLibraryEntry::SideLibraryEntry(HMODULE module, IDesktopCapture *object) : m_module(module), m_object(object) {}

SideLibraryEntry::~SideLibraryEntry() {
  m_object.Release();
  if (m_module != nullptr) (void)FreeLibrary(m_module);
}

bool IsBareLibraryName(const std::u16string &name) {
  if (name.empty()) return false;
  for (const char16_t c : name) {
    if (c == u'\0' || c == u'\\' || c == u'/' || c == u':') return false;
  }
  return name.find(u"..") == std::u16string::npos;
}

std::u16string EngineModulePath() {
  HMODULE module = nullptr;
  // Any address in the engine's code names the module holding it.
  static const int anchor = 0;
  // The reference count is left unchanged, so the handle is borrowed and must not be freed.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&anchor), &module)) {
    return {};
  }
  std::vector<WCHAR> path(1024);
  const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  // 0 is a failure; a full buffer is a truncated path.
  if (length == 0 || length >= path.size()) return {};
  return std::u16string(path.data(), length);
}

std::u16string SideLibraryPath(const std::u16string &name) {
  const std::u16string module = EngineModulePath();
  const auto separator = module.find_last_of(u"\\/");
  if (separator == std::u16string::npos) return {};
  return module.substr(0, separator + 1) + name;
}

bool CreateSideInstance(const std::u16string &path, HMODULE &module, CComPtr<IDesktopCapture> &object) {
  module = nullptr;
  object.Release();
  HMODULE loaded = LoadLibraryW(path.c_str());
  if (loaded == nullptr) return false;
  CComPtr<IDesktopCapture> made;
  {
    const auto get_class_object = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(loaded, "DllGetClassObject"));
    CComPtr<IClassFactory> factory;
    if (get_class_object != nullptr &&
        SUCCEEDED(get_class_object(CLSID_DesktopCapture, IClassFactory::iid, reinterpret_cast<void **>(&factory))) &&
        factory) {
      if (FAILED(factory->CreateInstance(nullptr, IID_IDesktopCapture, reinterpret_cast<void **>(&made)))) {
        made.Release();
      }
    }
  }  // the factory goes before the library may be freed
  if (!made) {
    (void)FreeLibrary(loaded);
    return false;
  }
  module = loaded;
  // The outputs are filled at the very end, so a failed call leaves both empty.
  object = std::move(made);
  return true;
}

}  // namespace DesktopCapture
