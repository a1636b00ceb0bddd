/*
 * Answers the basic-information query on a process handle by checking an armed failure, the class,
 * the length, the handle and its access rights in that order, then reporting the process's own id
 * and its parent's.
 */
#include <cstring>
#include <type_traits>

#include "base/fault.h"
#include "ntdll/ntdll.h"
#include "process/process.h"

namespace zp::platform {

NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS info_class, PVOID info, ULONG length,
                                   ULONG *return_length) {
  if (const auto armed = injected_status("NtQueryInformationProcess")) return static_cast<NTSTATUS>(*armed);
  if (info_class != ProcessBasicInformation) return STATUS_INVALID_INFO_CLASS;
  // The length must match exactly, so a larger buffer is refused too.
  if (length != sizeof(PROCESS_BASIC_INFORMATION) || info == nullptr) return STATUS_INFO_LENGTH_MISMATCH;
  const auto found = process_of_handle(process);
  if (!found) return STATUS_INVALID_HANDLE;
  // Either query right is enough.
  if ((found->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0) {
    return STATUS_ACCESS_DENIED;
  }
  PROCESS_BASIC_INFORMATION basic{};
  basic.ExitStatus = 259;  // STILL_ACTIVE
  basic.AffinityMask = 1;
  basic.BasePriority = 8;
  basic.UniqueProcessId = found->process_id;
  basic.InheritedFromUniqueProcessId = found->parent_id;
  // The caller's buffer is written only here, after every check has passed.
  std::memcpy(info, &basic, sizeof(basic));
  if (return_length != nullptr) *return_length = sizeof(basic);
  return STATUS_SUCCESS;
}

static_assert(std::is_same_v<decltype(&NtQueryInformationProcess), NtQueryInformationProcessFn>);

}  // namespace zp::platform
