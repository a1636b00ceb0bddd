#include "DesktopCapture/Module.h"

#include "DesktopCapture/TimeSource.h"

namespace DesktopCapture {

// Made on first use and never destroyed, so its termination functions do
// not run at exit: after a shutdown from a handler the runtime's workers
// outlive main, and they still release engine objects (each unlocks the
// module) and take ModuleLock while the statics are torn down. What the
// termination would free, the process's end frees.
CDesktopCaptureModule &GetModule() {
  static auto *module = new CDesktopCaptureModule;
  return *module;
}

CComCriticalSection &ModuleLock() { return GetModule().m_csStaticDataInitAndTypeInfo; }

HRESULT AddModuleTermFunc(_ATL_TERMFUNC function, DWORD_PTR argument) {
  return AtlModuleAddTermFunc(&GetModule(), function, argument);
}

namespace {

// Builds the module and the time source at load. Both are made on first use
// as well, so an engine static of another file that runs earlier still finds
// them.
struct LoadTimeStart {
  LoadTimeStart() {
    GetTimeSource();
    GetModule();
  }
};
const LoadTimeStart load_time_start;

}  // namespace

}  // namespace DesktopCapture
