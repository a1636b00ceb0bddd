#pragma once
// Message texts: the system's table and the message tables of the few DLLs
// that hold the texts of Media Foundation, licensing and DXGI codes. Those
// DLLs are loaded once per process as data files and kept until the module
// terminates.
#include "win/atl/atlstr.h"
#include "win/libloader.h"

namespace DesktopCapture {

// The cached handle of "mferror.dll", "slc.dll" or "kernel32.dll" (names
// compare without case), loading it on a miss; null when it cannot be loaded
// (not cached: the next call tries again). A null name throws E_FAIL.
HMODULE LoadMessageModule(const WCHAR *name);

// The module termination function: frees every cached module and the cache.
void FreeMessageModules(DWORD_PTR unused);

// The untrimmed text of a message id in a module's table; empty when the
// module is null or has no such message.
CStringW GetModuleMessageText(HMODULE module, DWORD message_id);

// The untrimmed system message of an id; empty when the system has none.
CStringW GetSystemMessageText(DWORD message_id);

}  // namespace DesktopCapture
