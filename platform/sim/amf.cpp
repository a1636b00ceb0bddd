/*
 * Hands a test the settings, records and counters of the simulated AMF runtime. What lives in
 * AmfState is read under its lock and returned by value, so a result is a snapshot that later
 * encoder activity does not change. The live object count and the trace writers are kept outside
 * that state.
 */
#include "sim/amf.h"

#include "amf/amf.h"
#include "base/state.h"

namespace sim {

void set_amf_encoder_behaviour(AmfEncoderBehaviour behaviour) {
  zp::platform::with_lock(zp::platform::amf_state(),
                          [&](zp::platform::AmfState &s) { s.behaviour = std::move(behaviour); });
}

AmfEncoderBehaviour amf_encoder_behaviour() {
  return zp::platform::with_lock(zp::platform::amf_state(), [](zp::platform::AmfState &s) { return s.behaviour; });
}

std::vector<AmfComponentRecord> amf_components() {
  return zp::platform::with_lock(zp::platform::amf_state(), [](zp::platform::AmfState &s) { return s.records; });
}

std::size_t live_amf_object_count() { return zp::platform::amf_live_objects().load(); }

std::size_t amf_init_count() {
  return zp::platform::with_lock(zp::platform::amf_state(), [](zp::platform::AmfState &s) { return s.init_count; });
}

// Takes the writer list's own mutex, as the AMF state's lock does not cover it.
std::size_t amf_trace_writer_count() {
  auto &w = zp::platform::amf_trace_writers();
  std::lock_guard lock(w.mutex);
  return w.writers.size();
}

std::int32_t amf_trace_level() {
  return zp::platform::with_lock(zp::platform::amf_state(), [](zp::platform::AmfState &s) { return s.trace_level; });
}

void write_amf_trace(const std::string &message, bool null_message) {
  zp::platform::amf_write_trace(message, null_message);
}

}  // namespace sim
