#pragma once
// Control face of the simulated AMD encoder runtime ("amfrt64.dll"): how its
// H.264 and HEVC encoders behave, what every component was asked (each property set,
// Init, submission, drain and poll with the result it answered), live object
// counts, and trace lines sent to the registered writers on a thread of the
// runtime. Included by sim/machine.h; reset() restores the defaults and
// forgets the log (objects still held keep working).
//
// The module loads only while some adapter of sim::adapters() has
// sim::Adapter::amf_encoder; components are made only on a context whose
// device's adapter has it (else AMF_ENCODER_NOT_PRESENT).
//
// sim::fail_call(name, result) makes the named call answer that AMF_RESULT
// without doing anything: "AMFInit", "AMFQueryVersion",
// "AMFFactory::CreateContext", "AMFFactory::CreateComponent",
// "AMFFactory::GetTrace", "AMFContext::InitDX11",
// "AMFContext::CreateSurfaceFromDX11Native", "AMFComponent::Init",
// "AMFComponent::SubmitInput", "AMFComponent::QueryOutput",
// "AMFComponent::Drain", "AMFComponent::SetProperty",
// "AMFComponent::GetProperty".
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "win/amf/video_encoder_avc.h"
#include "win/amf/video_encoder_hevc.h"

namespace sim {

struct AmfEncoderBehaviour {
  // Submitted frames whose outputs were not yet taken: one more is refused
  // with AMF_INPUT_FULL.
  std::size_t input_capacity = 3;
  // Init answers AMF_ENCODER_NOT_PRESENT while "LowLatencyInternal" is true.
  bool refuse_low_latency = false;
  // Values of "RateControlMethod" SetProperty refuses (AMF_NOT_SUPPORTED).
  std::set<std::int64_t> refused_rate_control_methods;
  // QueryOutput answers AMF_REPEAT while held, whatever is ready.
  bool hold_outputs = false;
  // The HEVC component "AMFVideoEncoderHW_HEVC" exists (on the adapters that
  // have the encoder); off, creating it answers AMF_NOT_SUPPORTED. Its
  // "HevcRateControlMethod" takes refused_rate_control_methods too.
  bool hevc = false;
};
void set_amf_encoder_behaviour(AmfEncoderBehaviour behaviour);
AmfEncoderBehaviour amf_encoder_behaviour();

// One value as the log keeps it.
struct AmfValue {
  amf::AMF_VARIANT_TYPE type = amf::AMF_VARIANT_EMPTY;
  bool b = false;
  std::int64_t i = 0;
  double d = 0;
  amf::AMFSize size{0, 0};
  amf::AMFRate rate{0, 0};
  std::string text;  // strings; an interface's value is not kept
};

// One call a component saw.
struct AmfCall {
  // "SetProperty", "Init", "SubmitInput", "Drain", "QueryOutput" (only
  // polls that answered a buffer or AMF_EOF), "Terminate". A surface's
  // properties are not logged; SubmitInput records its pts.
  std::string call;
  std::string name;       // the property's name, UTF-8
  AmfValue value;         // SetProperty's value
  std::int64_t a = 0;     // Init: format; SubmitInput: the surface's pts
  std::int64_t b = 0;     // Init: width
  std::int64_t c = 0;     // Init: height
  amf::AMF_RESULT result = amf::AMF_OK;
};

struct AmfComponentRecord {
  std::size_t adapter;  // index in sim::adapters()
  std::string id;       // "AMFVideoEncoderVCE_AVC" or "AMFVideoEncoderHW_HEVC"
  bool alive;
  std::vector<AmfCall> calls;
};
// Every component created since reset(), in creation order.
std::vector<AmfComponentRecord> amf_components();
// Contexts, components, surfaces and buffers not yet released by everyone.
std::size_t live_amf_object_count();
// Successful AMFInit calls since reset().
std::size_t amf_init_count();
// Writers registered with the runtime's trace now.
std::size_t amf_trace_writer_count();
// The runtime's trace level as last set.
std::int32_t amf_trace_level();
// Sends one trace line (a null message when `null_message`) to every
// registered writer, from a thread of the runtime; returns when all wrote.
void write_amf_trace(const std::string &message, bool null_message = false);

}  // namespace sim
