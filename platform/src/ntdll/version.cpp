#include "ntdll/ntdll.h"

#include <type_traits>

#include "base/state.h"

namespace zp::platform {

namespace {
// Windows 10 22H2. Windows sets the upper bits of the build number (0xF for a
// free build); callers must mask them off.
constexpr sim::OsVersion k_default_version{10, 0, 19045 | 0xF0000000u};
}  // namespace

void OsState::restore_defaults() { version = k_default_version; }

OsState &os_state() { return machine_state<OsState>(); }

void RtlGetNtVersionNumbers(DWORD *major, DWORD *minor, DWORD *build) {
  auto &state = os_state();
  std::lock_guard lock(state.mutex);
  if (major) *major = state.version.major;
  if (minor) *minor = state.version.minor;
  if (build) *build = state.version.build;
}

static_assert(std::is_same_v<decltype(&RtlGetNtVersionNumbers), RtlGetNtVersionNumbersFn>);

}  // namespace zp::platform
