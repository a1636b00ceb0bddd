#include "fixture.h"
#include "win/libloader.h"
#include "win/user32.h"

namespace {

using Injection = Machine;

// The injection calls are user32 exports looked up at run time.
TEST_F(Injection, User32ExportsExist) {
  HMODULE user32 = LoadLibraryA("user32.dll");
  ASSERT_NE(user32, nullptr);
  auto mouse = reinterpret_cast<InjectMouseInputFn>(GetProcAddress(user32, "InjectMouseInput"));
  auto keyboard = reinterpret_cast<InjectKeyboardInputFn>(GetProcAddress(user32, "InjectKeyboardInput"));
  auto init = reinterpret_cast<InitializePointerDeviceInjectionFn>(
      GetProcAddress(user32, "InitializePointerDeviceInjection"));
  auto pointer = reinterpret_cast<InjectPointerInputFn>(GetProcAddress(user32, "InjectPointerInput"));
  ASSERT_TRUE(mouse && keyboard && init && pointer);
  const int input[4] = {};
  EXPECT_TRUE(mouse(input, 1));
  EXPECT_TRUE(keyboard(input, 1));
  HANDLE device = init(2, 10, FALSE, 1);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(pointer(device, input, 1));
  EXPECT_FALSE(pointer(nullptr, input, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(FreeLibrary(user32));
}

}  // namespace
