#pragma once
// The simulated ntdll: the OS version it reports, and its exports.
#include <mutex>

#include "sim/machine.h"
#include "win/ntdll.h"

namespace zp::platform {

struct OsState {
  std::mutex mutex;
  sim::OsVersion version;
  void restore_defaults();
};

OsState &os_state();

// Export of the simulated ntdll.dll, reached through GetProcAddress.
void RtlGetNtVersionNumbers(DWORD *major, DWORD *minor, DWORD *build);
// The parent process id and the rest of the basic information of a process
// handle (process family).
NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS info_class, PVOID info, ULONG length,
                                   ULONG *return_length);

}  // namespace zp::platform
