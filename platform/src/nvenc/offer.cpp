// The default offer lives with the runtime, which falls back on it: the
// control face depends on the runtime, never the other way round.
#include "sim/nvenc.h"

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

NvencAdapter hevc_nvenc_adapter() {
  NvencAdapter a = default_nvenc_adapter();
  a.codecs.push_back(NV_ENC_CODEC_HEVC_GUID);
  a.hevc_profiles = {NV_ENC_HEVC_PROFILE_MAIN_GUID};
  return a;
}

}  // namespace sim
