#pragma once
// Input injection exports of the simulated user32.dll, reached through
// GetProcAddress. They accept well-formed calls; nothing is injected yet.
#include "win/user32.h"

namespace zp::platform {

BOOL InjectMouseInput(const void *inputs, UINT count);
BOOL InjectKeyboardInput(const void *inputs, UINT count);
HANDLE InitializePointerDeviceInjection(DWORD pointer_type, UINT max_count, BOOL reserved,
                                        DWORD mode);
BOOL InjectPointerInput(HANDLE device, const void *inputs, UINT count);

}  // namespace zp::platform
