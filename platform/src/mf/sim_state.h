#pragma once
// What the control face sets and reads back of Media Foundation.
#include <map>
#include <mutex>
#include <vector>

#include "base/state.h"
#include "sim/machine.h"

namespace zp::platform::mf {

struct MfSimState {
  std::mutex mutex;
  std::vector<std::pair<LUID, std::vector<sim::HardwareEncoder>>> encoders;
  std::vector<std::pair<GUID, GUID>> refused_inputs;  // transform CLSID, input subtype
  Recent<sim::TransformTypeSet> types_set;
  void restore_defaults() {
    encoders.clear();
    refused_inputs.clear();
    types_set.clear();
  }
};

MfSimState &mf_sim_state();

}  // namespace zp::platform::mf
