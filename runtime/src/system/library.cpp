#include "system/library.hpp"

#include <fmt/format.h>

#include "zp/text.hpp"
#include "win/libloader.h"

namespace zp::system {

void Library::Free::operator()(HINSTANCE__ *module) const { FreeLibrary(module); }

Library::~Library() = default;

std::variant<Library, LibraryError> Library::load(const std::string &name) {
  const std::u16string wide = text::utf8_to_utf16(name);
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, 0);
  if (module == nullptr) {
    return LibraryError{fmt::format("LoadLibraryExW failed for {} (error {})", name, GetLastError())};
  }
  return Library(module);
}

std::variant<FARPROC, LibraryError> Library::symbol(const char *name) const {
  FARPROC proc = GetProcAddress(module_.get(), name);
  if (proc == nullptr) {
    return LibraryError{fmt::format("GetProcAddress failed for {} (error {})", name, GetLastError())};
  }
  return proc;
}

}  // namespace zp::system
