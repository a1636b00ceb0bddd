#include <mutex>

#include "advapi32/hive.h"
#include "amf/amf.h"
#include "audioclient/audio.h"
#include "base/fault.h"
#include "base/state.h"
#include "com/com.h"
#include "d3d11/graphics.h"
#include "d3d12/runtime.h"
#include "dwrite/layout.h"
#include "gdi32/regions.h"
#include "kernel32/clock.h"
#include "kernel32/kernel.h"
#include "libloader/modules.h"
#include "mf/queues.h"
#include "mf/sim_state.h"
#include "mfx/mfx.h"
#include "ntdll/ntdll.h"
#include "nvenc/nvenc.h"
#include "process/process.h"
#include "processenv/environment.h"
#include "schedule/schedule.h"
#include "setupapi/device_state.h"
#include "sim/machine.h"
#include "user32/display.h"
#include "user32/injection.h"
#include "user32/window_state.h"
#include "wic/imaging.h"

namespace {

template <typename State>
void restore(State &state) {
  zp::platform::with_lock(state, [](State &s) { s.restore_defaults(); });
}

}  // namespace

namespace sim {

void reset() {
  using namespace zp::platform;
  // First: its threads wait on kernel handles and call COM objects.
  restore(mf::platform_reset());
  restore(mf::mf_sim_state());
  restore(os_state());
  restore(environment_defaults());
  restore(module_table());
  restore(process_state());
  restore(mouse_state());
  restore(monitor_state());
  restore(graphics_state());
  restore(d3d12::state());
  restore(dwrite::dwrite_state());
  restore(region_state());
  restore(audio::audio_state());
  restore(input_state());
  restore(window_state());
  restore(registry());
  restore(com_state());
  restore(schedule_state());
  restore(device_state());
  restore(kernel());
  restore(clock_state());
  restore(nvenc_state());
  restore(amf_state());
  restore(mfx_state());
  restore(wic_state());
  restore(failure_table());
}

}  // namespace sim
