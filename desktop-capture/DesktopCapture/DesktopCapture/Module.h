#pragma once
// The engine's module object: the count of live engine objects and threads,
// the termination functions, and ModuleLock, the one critical section that
// guards the engine's process-wide caches. It is built at load, before
// anything else of the engine runs, and lives as long as the process (see
// Module.cpp).
#include "win/atl/atlbase.h"

namespace DesktopCapture {

class CDesktopCaptureModule : public CAtlModuleT<CDesktopCaptureModule> {};

// The process's module object, made on first use (and at load, so that it
// exists before the host's first call).
CDesktopCaptureModule &GetModule();

// ModuleLock: the module's critical section. Held only for short work that
// makes no COM calls and no waits.
CComCriticalSection &ModuleLock();

class CModuleLockGuard {
 public:
  CModuleLockGuard() { ModuleLock().Lock(); }
  ~CModuleLockGuard() { ModuleLock().Unlock(); }
  CModuleLockGuard(const CModuleLockGuard &) = delete;
  CModuleLockGuard &operator=(const CModuleLockGuard &) = delete;
};

// Appends a termination function under ModuleLock; E_OUTOFMEMORY when it
// cannot be kept.
HRESULT AddModuleTermFunc(_ATL_TERMFUNC function, DWORD_PTR argument);

}  // namespace DesktopCapture
