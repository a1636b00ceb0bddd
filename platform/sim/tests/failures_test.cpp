#include <functional>
#include <stdexcept>
#include <string>

#include "fixture.h"
#include "win/libloader.h"
#include "win/process.h"
#include "win/processenv.h"
#include "win/user32.h"

namespace {

LRESULT procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcA(window, message, wparam, lparam);
}

BOOL count_monitor(HMONITOR, HDC, RECT *, LPARAM) { return TRUE; }

WNDCLASSEXA test_class(const char *name) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = procedure;
  wc.lpszClassName = name;
  return wc;
}

struct FailCase {
  const char *function;
  std::function<bool()> call_failed;  // makes the call; true when it failed
};

using Failures = Machine;

TEST_F(Failures, ArmedCallsFailThenRecover) {
  int mouse[3] = {};
  int classes = 0;
  const FailCase cases[] = {
      {"LoadLibraryExW",
       [] {
         HMODULE module = LoadLibraryA("ntdll.dll");
         return module == nullptr || !FreeLibrary(module);
       }},
      {"GetProcAddress",
       [] {
         HMODULE module = LoadLibraryA("ntdll.dll");
         const bool failed = GetProcAddress(module, "RtlGetNtVersionNumbers") == nullptr;
         FreeLibrary(module);
         return failed;
       }},
      {"GetEnvironmentVariableW", [] { return GetEnvironmentVariableW(u"WINDIR", nullptr, 0) == 0; }},
      {"SetThreadExecutionState", [] { return SetThreadExecutionState(ES_CONTINUOUS) == 0; }},
      {"SystemParametersInfoW", [&] { return !SystemParametersInfoW(SPI_GETMOUSE, 0, mouse, 0); }},
      {"EnumDisplayMonitors", [] { return !EnumDisplayMonitors(nullptr, nullptr, count_monitor, 0); }},
      {"RegisterClassExA",
       [&] {
         const std::string name = "zp-platform-test.fail" + std::to_string(classes++);
         const auto wc = test_class(name.c_str());
         return RegisterClassExA(&wc) == 0;
       }},
      {"CreateWindowExA",
       [] {
         static const auto wc = test_class("zp-platform-test.create");
         RegisterClassExA(&wc);  // once per machine; later calls find it registered
         HWND window = CreateWindowExA(0, wc.lpszClassName, "", WS_POPUP, 0, 0, 0, 0, nullptr,
                                       nullptr, nullptr, nullptr);
         return window == nullptr || !DestroyWindow(window);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.function);
    sim::fail_call(c.function, ERROR_NOT_ENOUGH_MEMORY, 2);
    for (int i = 0; i < 2; ++i) {
      SetLastError(0);
      EXPECT_TRUE(c.call_failed());
      EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    }
    EXPECT_FALSE(c.call_failed());
  }
}

TEST_F(Failures, DisarmResetAndUnknownNames) {
  sim::fail_call("SetThreadExecutionState", ERROR_ACCESS_DENIED, 5);
  sim::fail_call("SetThreadExecutionState", ERROR_ACCESS_DENIED, 0);
  EXPECT_NE(SetThreadExecutionState(ES_CONTINUOUS), 0u);

  sim::fail_call("LoadLibraryExW", ERROR_ACCESS_DENIED, 5);
  sim::reset();
  HMODULE module = LoadLibraryW(u"ntdll");
  EXPECT_NE(module, nullptr);
  FreeLibrary(module);

  EXPECT_THROW(sim::fail_call("LoadLibraryExQ", ERROR_ACCESS_DENIED), std::invalid_argument);
}

}  // namespace
