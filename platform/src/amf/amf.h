#pragma once
// The simulated AMD encoder runtime: the module's exports, and the state the
// control face reads (behaviour, every component's log, the trace writers).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/amf.h"
#include "win/amf/factory.h"

namespace zp::platform {

// "AMFInit" and "AMFQueryVersion", the module's exports.
amf::AMF_RESULT amf_init(amf::amf_uint64 version, amf::AMFFactory **factory);
amf::AMF_RESULT amf_query_version(amf::amf_uint64 *version);

// Whether the module loads now: some adapter has the AMD encoder.
bool amf_runtime_available();

// What the runtime answers to AMFQueryVersion: 1.4.29.0.
inline constexpr amf::amf_uint64 k_amf_runtime_version = amf::AMF_MAKE_FULL_VERSION(1, 4, 29, 0);

struct AmfState {
  std::mutex mutex;
  sim::AmfEncoderBehaviour behaviour;
  std::vector<sim::AmfComponentRecord> records;
  std::uint64_t generation = 0;  // raised by each restore
  std::size_t init_count = 0;
  std::int32_t trace_level = amf::AMF_TRACE_WARNING;
  void restore_defaults();
};
AmfState &amf_state();

// Objects alive; kept across a restore (callers still hold them).
std::atomic<std::size_t> &amf_live_objects();

// The writers, under a lock of their own that a write holds while it calls
// them, so that an unregistered writer is never called again. Kept across a
// restore: live owners unregister them.
struct AmfTraceWriters {
  std::mutex mutex;
  std::map<std::wstring, amf::AMFTraceWriter *> writers;
  void restore_defaults() {}
};
AmfTraceWriters &amf_trace_writers();

}  // namespace zp::platform

namespace zp::platform {
// sim::write_amf_trace.
void amf_write_trace(const std::string &message, bool null_message);
}  // namespace zp::platform
