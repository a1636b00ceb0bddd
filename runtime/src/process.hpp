#pragma once
// Process settings of a running SDK: per-monitor DPI awareness, high priority,
// and keeping the system awake for as long as the runtime lives.

namespace zp {

// DPI awareness v2, high priority class, system required + away mode. Results
// are ignored, as a refused setting does not stop the SDK.
void configure_process();

// While it lives the keep-awake request of configure_process stands; its end
// hands the execution state back (ES_CONTINUOUS alone).
class KeepAwake {
 public:
  KeepAwake() = default;
  KeepAwake(const KeepAwake &) = delete;
  KeepAwake &operator=(const KeepAwake &) = delete;
  ~KeepAwake();
};

}  // namespace zp
