#pragma once
// The AMD HEVC encoder component and the property names and values the
// engine uses (our own declarations; see core.h). Its rate-control methods
// are numbered unlike the H.264 component's.
#include "win/amf/component.h"

#define AMFVideoEncoder_HEVC L"AMFVideoEncoderHW_HEVC"

// Static properties (before Init).
#define AMF_VIDEO_ENCODER_HEVC_PROFILE_LEVEL L"HevcProfileLevel"     // int64
#define AMF_VIDEO_ENCODER_HEVC_QUALITY_PRESET L"HevcQualityPreset"   // int64, below
#define AMF_VIDEO_ENCODER_HEVC_LOWLATENCY_MODE L"LowLatencyInternal" // int64 0 or 1
// Dynamic properties (also while encoding).
#define AMF_VIDEO_ENCODER_HEVC_FRAMESIZE L"HevcFrameSize"            // size
#define AMF_VIDEO_ENCODER_HEVC_FRAMERATE L"HevcFrameRate"            // rate
#define AMF_VIDEO_ENCODER_HEVC_ENFORCE_HRD L"HevcEnforceHRD"         // bool
#define AMF_VIDEO_ENCODER_HEVC_GOP_SIZE L"HevcGOPSize"               // int64, 0: one IDR only
#define AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD L"HevcRateControlMethod"  // int64, below
#define AMF_VIDEO_ENCODER_HEVC_TARGET_BITRATE L"HevcTargetBitrate"   // int64, bit/s
#define AMF_VIDEO_ENCODER_HEVC_PEAK_BITRATE L"HevcPeakBitrate"       // int64, bit/s
#define AMF_VIDEO_ENCODER_HEVC_VBV_BUFFER_SIZE L"HevcVBVBufferSize"  // int64, bits
#define AMF_VIDEO_ENCODER_HEVC_QP_I L"HevcQP_I"                      // int64
#define AMF_VIDEO_ENCODER_HEVC_QP_P L"HevcQP_P"                      // int64
// Read-only after Init: VPS, SPS and PPS (an AMFBuffer, Annex B).
#define AMF_VIDEO_ENCODER_HEVC_EXTRADATA L"HevcExtraData"
// Per submitted surface.
#define AMF_VIDEO_ENCODER_HEVC_FORCE_PICTURE_TYPE L"HevcForcePictureType"  // int64, below
// Per output buffer.
#define AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE L"HevcOutputDataType"      // int64, below

enum AMF_VIDEO_ENCODER_HEVC_QUALITY_PRESET_ENUM {
  AMF_VIDEO_ENCODER_HEVC_QUALITY_PRESET_QUALITY = 0,
  AMF_VIDEO_ENCODER_HEVC_QUALITY_PRESET_BALANCED = 5,
  AMF_VIDEO_ENCODER_HEVC_QUALITY_PRESET_SPEED = 10,
};

enum AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_ENUM {
  AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_CONSTANT_QP = 0,
  AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_LATENCY_CONSTRAINED_VBR = 1,
  AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR = 2,
  AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_CBR = 3,
};

enum AMF_VIDEO_ENCODER_HEVC_PICTURE_TYPE_ENUM {
  AMF_VIDEO_ENCODER_HEVC_PICTURE_TYPE_NONE = 0,
  AMF_VIDEO_ENCODER_HEVC_PICTURE_TYPE_SKIP = 1,
  AMF_VIDEO_ENCODER_HEVC_PICTURE_TYPE_IDR = 2,
  AMF_VIDEO_ENCODER_HEVC_PICTURE_TYPE_I = 3,
  AMF_VIDEO_ENCODER_HEVC_PICTURE_TYPE_P = 4,
};

enum AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE_ENUM {
  AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE_IDR = 0,
  AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE_I = 1,
  AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE_P = 2,
};
