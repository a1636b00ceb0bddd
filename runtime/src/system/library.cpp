#include "system/library.hpp"

#include "win/libloader.h"
#include "zp/text.hpp"

namespace zp::system {

namespace {

// The error of a failed call: the system's last error as the cause, or a
// message saying that the system gave none.
Error call_failed(const char *call, DWORD code) {
  if (code == ERROR_SUCCESS) {
    return Error(ErrorKind::Platform, std::string(call) + " failed, but system did not report the error");
  }
  return Error(ErrorKind::Platform, std::string(call) + " failed")
      .caused_by(Error(ErrorKind::Platform, "system error " + std::to_string(code), code));
}

}  // namespace

void Library::Free::operator()(HINSTANCE__ *module) const { FreeLibrary(module); }

Library::~Library() = default;

Result<Library> Library::load(const std::string &name) {
  if (name.find('\0') != std::string::npos || text::utf8_error(name)) {
    return Error(ErrorKind::InvalidInput, "Library name is not a NUL-free UTF-8 text");
  }
  const std::u16string wide = text::utf8_to_utf16(name);
  // No "insert a disk" or missing-file box may stop the host for a user.
  DWORD previous = 0;
  const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != FALSE;
  SetLastError(ERROR_SUCCESS);
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, 0);
  const DWORD code = GetLastError();
  if (mode_set) SetThreadErrorMode(previous, nullptr);
  if (module == nullptr) return call_failed("LoadLibraryExW", code);
  return Library(module);
}

Result<FARPROC> Library::symbol(std::string_view name) const {
  if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  if (name.find('\0') != std::string_view::npos) {
    return Error(ErrorKind::InvalidInput, "Function name holds a NUL byte");
  }
  const std::string terminated(name);
  SetLastError(ERROR_SUCCESS);
  FARPROC proc = GetProcAddress(module_.get(), terminated.c_str());
  if (proc == nullptr) return call_failed("GetProcAddress", GetLastError());
  return proc;
}

}  // namespace zp::system
