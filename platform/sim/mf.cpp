#include "base/state.h"
#include "mf/queues.h"
#include "mf/sim_state.h"
#include "sim/machine.h"

using namespace zp::platform;

namespace sim {

void set_hardware_encoders(LUID adapter, std::vector<HardwareEncoder> encoders) {
  with_lock(mf::mf_sim_state(), [&](mf::MfSimState &s) {
    for (auto &entry : s.encoders) {
      if (entry.first == adapter) {
        entry.second = std::move(encoders);
        return;
      }
    }
    s.encoders.emplace_back(adapter, std::move(encoders));
  });
}

int media_startup_count() { return mf::startup_count(); }

std::size_t media_wait_threads_started() { return mf::wait_threads_started(); }

void set_media_worker_idle_life(std::chrono::milliseconds life) { mf::set_worker_idle_life(life); }

std::size_t media_workers() { return mf::workers(); }

void wait_media_queues_idle() { mf::wait_until_idle(); }

void refuse_transform_input(const GUID &clsid, const GUID &subtype) {
  with_lock(mf::mf_sim_state(), [&](mf::MfSimState &s) { s.refused_inputs.emplace_back(clsid, subtype); });
}

std::vector<TransformTypeSet> transform_types_set() {
  return with_lock(mf::mf_sim_state(), [](mf::MfSimState &s) { return s.types_set.copy(); });
}

}  // namespace sim
