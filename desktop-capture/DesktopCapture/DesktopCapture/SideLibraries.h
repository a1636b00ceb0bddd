#pragma once
// Root objects made by other copies of the engine that lie as libraries in
// the engine's own folder: the name check, the engine's module path, and
// the load through the library's class object.
#include <string>

#include "DesktopCapture/IDesktopCapture.h"
#include "win/atl/atlbase.h"

namespace DesktopCapture {

// A loaded library and the root object made from it. The object's code
// lives in the library: the object goes first, then the library.
class SideLibraryEntry {
 public:
  SideLibraryEntry(HMODULE module, IDesktopCapture *object);
  ~SideLibraryEntry();
  SideLibraryEntry(const SideLibraryEntry &) = delete;
  SideLibraryEntry &operator=(const SideLibraryEntry &) = delete;

 private:
  HMODULE m_module;
  CComPtr<IDesktopCapture> m_object;
};

// A plain file name: not empty, no NUL inside, no folder separator, drive
// or stream colon, and no "..". Anything else could reach a library outside
// the engine's folder.
bool IsBareLibraryName(const std::u16string &name);

// The full path of the engine's own module file; empty when it cannot be
// had.
std::u16string EngineModulePath();

// The bare name in the engine module's folder; empty when the folder
// cannot be had.
std::u16string SideLibraryPath(const std::u16string &name);

// Loads the library, asks its "DllGetClassObject" for the root object's
// class object and makes a root object. On success the caller owns the
// module (to free after the object) and the object's reference; on any
// failure everything obtained is released, the library freed, and false
// returned.
bool CreateSideInstance(const std::u16string &path, HMODULE &module, CComPtr<IDesktopCapture> &object);

}  // namespace DesktopCapture
