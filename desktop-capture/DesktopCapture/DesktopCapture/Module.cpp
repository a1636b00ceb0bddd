#include "DesktopCapture/Module.h"

#include "DesktopCapture/TimeSource.h"

namespace DesktopCapture {

CDesktopCaptureModule &GetModule() {
  static CDesktopCaptureModule module;
  return module;
}

CComCriticalSection &ModuleLock() { return GetModule().m_csStaticDataInitAndTypeInfo; }

HRESULT AddModuleTermFunc(_ATL_TERMFUNC function, DWORD_PTR argument) {
  return AtlModuleAddTermFunc(&GetModule(), function, argument);
}

namespace {

// Builds the module and the time source at load. Both are made on first use
// as well, so an engine static of another file that runs earlier still finds
// them; the time source goes first so that it outlives the module, whose
// termination may still read the time.
struct LoadTimeStart {
  LoadTimeStart() {
    GetTimeSource();
    GetModule();
  }
};
const LoadTimeStart load_time_start;

}  // namespace

}  // namespace DesktopCapture
