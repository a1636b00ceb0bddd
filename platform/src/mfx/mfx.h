#pragma once
// The simulated Intel media runtime: the state the control face reads and
// restores (settings, every session's log, the open sessions).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/mfx.h"
#include "win/mfx.h"

namespace zp::platform {

struct MfxRuntimeSession;

struct MfxState {
  // Held for every call: the runtime does its work inside the call (there is
  // no GPU to wait for), so one lock keeps sessions, sync points and the log
  // consistent.
  std::recursive_mutex mutex;
  mfxVersion version{};
  bool encoder_rgb4 = true;
  std::size_t init_count = 0;
  std::vector<sim::MfxSession> records;  // every session opened since the last restore
  // Open sessions by handle; kept across a restore (callers still hold them).
  std::map<void *, std::unique_ptr<MfxRuntimeSession>> open;
  std::uint64_t generation = 0;  // raised by each restore
  void restore_defaults();
};

MfxState &mfx_state();

}  // namespace zp::platform
