#include "base/state.h"
#include "d3d11/graphics.h"
#include "schedule/schedule.h"
#include "sim/machine.h"

namespace sim {

using namespace zp::platform;

void set_input_desktop_secure(bool secure) {
  with_lock(schedule_state(), [&](ScheduleState &s) { s.input_desktop_secure = secure; });
  // A switch to the secure desktop ends every duplication, even once it is over.
  if (secure) lose_all_duplications();
}

std::size_t open_desktop_count() {
  return with_lock(schedule_state(), [](ScheduleState &s) { return s.open_desktops.size(); });
}

ThreadSchedule thread_schedule(DWORD thread_id) {
  return with_lock(schedule_state(), [&](ScheduleState &s) {
    auto it = s.threads.find(thread_id);
    return it == s.threads.end() ? ThreadSchedule{} : it->second;
  });
}

}  // namespace sim
