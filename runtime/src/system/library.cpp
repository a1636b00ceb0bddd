#include "system/library.hpp"

#include <fmt/format.h>

#include "zp/text.hpp"
#include "win/libloader.h"

namespace zp::system {

void Library::Free::operator()(HINSTANCE__ *module) const { FreeLibrary(module); }

Library::~Library() = default;

Result<Library> Library::load(const std::string &name) {
  const std::u16string wide = text::utf8_to_utf16(name);
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, 0);
  if (module == nullptr) {
    const DWORD code = GetLastError();
    return Error(ErrorKind::Platform, fmt::format("LoadLibraryExW failed for {} (error {})", name, code), code);
  }
  return Library(module);
}

Result<FARPROC> Library::symbol(const char *name) const {
  FARPROC proc = GetProcAddress(module_.get(), name);
  if (proc == nullptr) {
    const DWORD code = GetLastError();
    return Error(ErrorKind::Platform, fmt::format("GetProcAddress failed for {} (error {})", name, code), code);
  }
  return proc;
}

}  // namespace zp::system
