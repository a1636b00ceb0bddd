#pragma once
// ntdll has no import library entry we use: RtlGetNtVersionNumbers is looked
// up at run time with GetProcAddress. This is its shape.
#include "win/types.h"

using RtlGetNtVersionNumbersFn = void (*)(DWORD *major, DWORD *minor, DWORD *build);

// NtQueryInformationProcess, looked up the same way. Only the basic
// information class is answered.
using NTSTATUS = LONG;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

enum PROCESSINFOCLASS { ProcessBasicInformation = 0 };
struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  PVOID PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);
// The handle needs PROCESS_QUERY_INFORMATION or PROCESS_QUERY_LIMITED_INFORMATION.
using NtQueryInformationProcessFn = NTSTATUS (*)(HANDLE process, PROCESSINFOCLASS info_class, PVOID info,
                                                 ULONG length, ULONG *return_length);
