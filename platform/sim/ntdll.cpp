#include "base/state.h"
#include "ntdll/ntdll.h"
#include "sim/machine.h"

namespace sim {

using zp::platform::os_state;
using zp::platform::OsState;
using zp::platform::with_lock;

void set_os_version(OsVersion version) {
  with_lock(os_state(), [&](OsState &s) { s.version = version; });
}

OsVersion os_version() {
  return with_lock(os_state(), [](OsState &s) { return s.version; });
}

}  // namespace sim
