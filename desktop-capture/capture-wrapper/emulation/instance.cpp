/*
 * Keeps one engine root for the whole process behind a mutex. The first call creates it and gives
 * it the executable's directory and a local time stamp; only after that succeeds is it stored, so
 * a failure keeps nothing and the next call starts over.
 */
#include "emulation/instance.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "DesktopCapture/DesktopCapture.h"
#include "emulation/failure.hpp"
#include "win/com/oleauto.h"
#include "win/kernel32/time.h"
#include "win/libloader.h"
#include "win/wil/result.h"

namespace zp::capture::emulation {
namespace {

std::mutex g_lock;
CComPtr<DesktopCapture::IDesktopCapture> g_root;

// A BSTR from UTF-16, failing as out of memory.
CComBSTR Allocated(const std::u16string &text) {
  CComBSTR made;
  made.Attach(SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size())));
  if (made.m_str == nullptr) THROW_HR(E_OUTOFMEMORY);
  return made;
}

}  // namespace

CComPtr<DesktopCapture::IDesktopCapture> desktop_capture_instance() {
  std::lock_guard lock(g_lock);
  if (!g_root) {
    CComPtr<DesktopCapture::IDesktopCapture> root;
    THROW_IF_FAILED(DesktopCapture::CDesktopCapture::CreateInstance(nullptr, DesktopCapture::IDesktopCapture::iid,
                                                                    reinterpret_cast<void **>(&root)));
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char stamp[32];
    // Zero padding keeps the width fixed, so stamps sort by time: 7:08:09 becomes 070809.
    std::snprintf(stamp, sizeof stamp, "%04u%02u%02u-%02u%02u%02u", unsigned{now.wYear}, unsigned{now.wMonth},
                  unsigned{now.wDay}, unsigned{now.wHour}, unsigned{now.wMinute}, unsigned{now.wSecond});
    const std::u16string stamp16(stamp, stamp + std::char_traits<char>::length(stamp));
    WCHAR path[260] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, 260);
    // A length of 260 means the path was cut to fit; 259 characters are then kept, without the
    // terminator.
    std::u16string directory(path, length < 260 ? length : 259);
    if (const auto slash = directory.find_last_of(u"\\/"); slash != std::u16string::npos) directory.resize(slash);
    // The engine takes both values and keeps neither.
    Check(root->SetHostEnvironment(Allocated(directory), 0, Allocated(stamp16)), 47);
    g_root = root;
  }
  return g_root;
}

void release_desktop_capture_instance() {
  // The reference is moved out under the lock but released after it, so an engine teardown does
  // not run with g_lock held.
  CComPtr<DesktopCapture::IDesktopCapture> released;
  {
    std::lock_guard lock(g_lock);
    released.Attach(g_root.Detach());
  }
}

}  // namespace zp::capture::emulation
