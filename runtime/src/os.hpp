#pragma once
// The operating-system gate of start-up.
#include <optional>
#include <string>

namespace zp {

inline constexpr char kOverrideUnsupportedOs[] = "ZP_OVERRIDE_UNSUPPORTED_OS";

// An environment variable as the platform reports it; nothing when unset or
// not valid Unicode.
std::optional<std::string> env_var(const char *name);

// Windows 10 build 16299 or later. Nothing when the version could not be read
// (no SYSTEMROOT, no ntdll, no RtlGetNtVersionNumbers).
std::optional<bool> is_os_supported();

// The override passes any system (with a warning); otherwise the system must
// be supported. Logs as start-up expects.
bool check_os_supported();

}  // namespace zp
