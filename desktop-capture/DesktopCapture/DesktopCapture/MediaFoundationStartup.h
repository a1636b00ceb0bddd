#pragma once
// Keeps Media Foundation started, and a library loaded beside it, for as long
// as the owner lives: every exit path, a raised failure included, shuts
// down only what was actually started.
#include "win/libloader.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

class CMediaFoundationStartup {
 public:
  CMediaFoundationStartup() = default;
  // Takes over a finished MFStartup's result and, optionally, a loaded module.
  explicit CMediaFoundationStartup(HRESULT startup, HMODULE module = nullptr) noexcept
      : startup_(startup), module_(module) {}
  CMediaFoundationStartup(const CMediaFoundationStartup &) = delete;
  CMediaFoundationStartup &operator=(const CMediaFoundationStartup &) = delete;
  ~CMediaFoundationStartup() { Reset(); }

  // Calls MFStartup (after giving back what was held) and keeps its result.
  HRESULT Startup(DWORD flags = MFSTARTUP_FULL) {
    Reset();
    startup_ = MFStartup(MF_VERSION, flags);
    return startup_;
  }

  // The module is freed with the guard; one held before is freed now.
  void SetModule(HMODULE module) noexcept {
    if (module_ != nullptr && module_ != module) FreeLibrary(module_);
    module_ = module;
  }

  HRESULT GetStartupResult() const noexcept { return startup_; }
  HMODULE GetModule() const noexcept { return module_; }

  void Reset() noexcept {
    if (SUCCEEDED(startup_)) MFShutdown();
    startup_ = E_FAIL;
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
  }

 private:
  // A failed result by default, so an unused guard shuts nothing down.
  HRESULT startup_ = E_FAIL;
  HMODULE module_ = nullptr;
};

}  // namespace DesktopCapture
