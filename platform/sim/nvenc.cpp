#include "sim/nvenc.h"

#include "base/state.h"
#include "nvenc/nvenc.h"

namespace sim {

NvencAdapter default_nvenc_adapter() {
  NvencAdapter a;
  a.codecs = {NV_ENC_CODEC_H264_GUID};
  a.h264_profiles = {NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID, NV_ENC_H264_PROFILE_BASELINE_GUID,
                     NV_ENC_H264_PROFILE_MAIN_GUID, NV_ENC_H264_PROFILE_HIGH_GUID,
                     NV_ENC_H264_PROFILE_HIGH_444_GUID};
  a.input_formats = {NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_BUFFER_FORMAT_ARGB};
  a.presets = {{NV_ENC_PRESET_LOW_LATENCY_HP_GUID, NV_ENC_PARAMS_RC_CBR}};
  a.caps = {
      {NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES, 0x3F},
      {NV_ENC_CAPS_LEVEL_MAX, 51},
      {NV_ENC_CAPS_LEVEL_MIN, 10},
      {NV_ENC_CAPS_WIDTH_MAX, 4096},
      {NV_ENC_CAPS_HEIGHT_MAX, 4096},
      {NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE, 1},
      {NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE, 1},
      {NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK, 0},
      {NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING, 1},
      {NV_ENC_CAPS_SUPPORT_INTRA_REFRESH, 0},
      {NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT, 1},
  };
  return a;
}

void set_nvenc_adapter(std::size_t adapter, NvencAdapter offer) {
  zp::platform::with_lock(zp::platform::nvenc_state(),
                          [&](zp::platform::NvencState &s) { s.adapters[adapter] = std::move(offer); });
}

NvencAdapter nvenc_adapter(std::size_t adapter) {
  return zp::platform::with_lock(zp::platform::nvenc_state(), [&](zp::platform::NvencState &s) {
    auto it = s.adapters.find(adapter);
    return it != s.adapters.end() ? it->second : default_nvenc_adapter();
  });
}

std::vector<NvencEncoder> nvenc_encoders() {
  return zp::platform::with_lock(zp::platform::nvenc_state(),
                                 [](zp::platform::NvencState &s) { return s.records; });
}

std::size_t open_nvenc_encoder_count() {
  return zp::platform::with_lock(zp::platform::nvenc_state(),
                                 [](zp::platform::NvencState &s) { return s.open.size(); });
}

bool pause_nvenc_worker(std::size_t encoder) {
  auto e = zp::platform::nvenc_encoder_at(encoder);
  return e && zp::platform::nvenc_pause(*e);
}

std::size_t nvenc_submission_count(std::size_t encoder) {
  auto e = zp::platform::nvenc_encoder_at(encoder);
  return e ? zp::platform::nvenc_submissions(*e) : 0;
}

bool complete_nvenc_submission(std::size_t encoder, std::size_t submission) {
  auto e = zp::platform::nvenc_encoder_at(encoder);
  return e && zp::platform::nvenc_complete(*e, submission);
}

bool resume_nvenc_worker(std::size_t encoder) {
  auto e = zp::platform::nvenc_encoder_at(encoder);
  return e && zp::platform::nvenc_resume(*e);
}

}  // namespace sim
