#pragma once
// Control face of the simulated NVIDIA encoder runtime ("nvEncodeAPI64.dll"):
// what each adapter's encoder offers, what every encoder was asked (each
// parameter structure copied at the call), how many are open, and a worker a
// test can hold to release completions in an order of its choosing. Included
// by sim/machine.h; reset() restores the defaults and forgets the log.
//
// Any entry of the function table (and NvEncodeAPICreateInstance) fails with
// sim::fail_call(name, status): the entry returns that NVENCSTATUS.
// sim::remove_module("nvEncodeAPI64") and sim::remove_export work as for the
// system modules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "win/nvenc/nvencodeapi.h"

namespace sim {

struct NvencPreset {
  GUID guid;
  NV_ENC_PARAMS_RC_MODE rate_control;  // presetCfg.rcParams.rateControlMode of its preset configuration
};

// What one adapter's encoder offers. The default: H.264 only (autoselect,
// Baseline, Main, High, High 4:4:4 profiles), NV12 and ARGB inputs, the
// low-latency high-performance preset with constant bitrate, and the caps
// default_nvenc_adapter() lists (any other caps number reads 0). HEVC is
// there only when `codecs` lists NV_ENC_CODEC_HEVC_GUID (hevc_nvenc_adapter());
// it shares the input formats, presets and caps.
struct NvencAdapter {
  std::vector<GUID> codecs;
  std::vector<GUID> h264_profiles;
  std::vector<GUID> hevc_profiles;  // the default offer's: none
  std::vector<NV_ENC_BUFFER_FORMAT> input_formats;
  std::vector<NvencPreset> presets;
  std::map<std::uint32_t, int> caps;  // NV_ENC_CAPS number -> value
};
NvencAdapter default_nvenc_adapter();
// The default offer with HEVC added: H.264 then HEVC, HEVC's one profile Main.
NvencAdapter hevc_nvenc_adapter();
// The encoder of the adapter at this index of sim::adapters(); an encoder
// takes its adapter's offer when it is opened. Adapters never set keep the
// default. Whether an adapter has the encoder at all is sim::Adapter::nvenc.
void set_nvenc_adapter(std::size_t adapter, NvencAdapter offer);
NvencAdapter nvenc_adapter(std::size_t adapter);

// One call an encoder saw, with the status it answered.
struct NvencCall {
  std::string entry;   // "nvEncInitializeEncoder", ...
  NVENCSTATUS status;
  std::vector<std::uint8_t> params;     // the parameter structure as passed; empty when none
  std::optional<NV_ENC_CONFIG> config;  // *encodeConfig at the call (initialise, reconfigure)
  const void *handle = nullptr;         // the buffer or resource argument of entries taking one
  template <typename T>
  T as() const {
    T value{};
    std::memcpy(&value, params.data(), params.size() < sizeof(T) ? params.size() : sizeof(T));
    return value;
  }
};

struct NvencEncoder {
  void *handle;         // as nvEncOpenEncodeSessionEx gave it
  std::size_t adapter;  // index in sim::adapters()
  bool open;
  // In order, the opening call first. A long-running encoder's log holds its
  // first 32 calls, then its latest 32 reconfigurations and latest 96 other
  // calls; calls_dropped counts the calls it no longer holds.
  std::vector<NvencCall> calls;
  std::size_t calls_dropped = 0;
};
// Every encoder opened since reset(), in opening order; the position is the
// encoder's number below. Closed encoders older than the last 16 opened have
// an empty log: a process that runs for days keeps only recent ones.
std::vector<NvencEncoder> nvenc_encoders();
std::size_t open_nvenc_encoder_count();

// The worker: one per encoder, encoding submissions (EncodePicture calls,
// end-of-stream ones included) in order and then completing them (the
// bitstream becomes lockable, the completion event is set). Paused, it
// completes nothing: complete_nvenc_submission encodes in order up to the
// submission (numbered from 0 since the encoder opened) and completes that
// one only, so completions can come in any order; resume completes what was
// encoded, in order, and lets the worker go on. Unknown encoders or
// submissions not yet made answer false, and so do closed encoders.
bool pause_nvenc_worker(std::size_t encoder);
std::size_t nvenc_submission_count(std::size_t encoder);
bool complete_nvenc_submission(std::size_t encoder, std::size_t submission);
bool resume_nvenc_worker(std::size_t encoder);

}  // namespace sim
