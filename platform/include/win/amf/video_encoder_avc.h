#pragma once
// The AMD H.264 encoder component and the property names and values the
// engine uses (our own declarations; see core.h).
#include "win/amf/component.h"

#define AMFVideoEncoderVCE_AVC L"AMFVideoEncoderVCE_AVC"

// Static properties (before Init).
#define AMF_VIDEO_ENCODER_PROFILE L"Profile"                       // int64: 66, 77, 100
#define AMF_VIDEO_ENCODER_PROFILE_LEVEL L"ProfileLevel"            // int64: 10 .. 52
#define AMF_VIDEO_ENCODER_MAX_NUM_REFRAMES L"MaxNumRefFrames"      // int64
#define AMF_VIDEO_ENCODER_QUALITY_PRESET L"QualityPreset"          // int64
#define AMF_VIDEO_ENCODER_LOWLATENCY_MODE L"LowLatencyInternal"    // bool
// Dynamic properties (also while encoding).
#define AMF_VIDEO_ENCODER_FRAMESIZE L"FrameSize"                   // size
#define AMF_VIDEO_ENCODER_FRAMERATE L"FrameRate"                   // rate
#define AMF_VIDEO_ENCODER_ENFORCE_HRD L"EnforceHRD"                // bool
#define AMF_VIDEO_ENCODER_IDR_PERIOD L"IDRPeriod"                  // int64, 0: one IDR only
#define AMF_VIDEO_ENCODER_B_PIC_PATTERN L"BPicturesPattern"        // int64
#define AMF_VIDEO_ENCODER_INTRA_REFRESH_NUM_MBS_PER_SLOT L"IntraRefreshMBsNumberPerSlot"  // int64
#define AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD L"RateControlMethod" // int64, below
#define AMF_VIDEO_ENCODER_TARGET_BITRATE L"TargetBitrate"          // int64, bit/s
#define AMF_VIDEO_ENCODER_PEAK_BITRATE L"PeakBitrate"              // int64, bit/s
#define AMF_VIDEO_ENCODER_VBV_BUFFER_SIZE L"VBVBufferSize"         // int64, bits
#define AMF_VIDEO_ENCODER_QP_I L"QPI"                              // int64
#define AMF_VIDEO_ENCODER_QP_P L"QPP"                              // int64
#define AMF_VIDEO_ENCODER_QP_B L"QPB"                              // int64
// Read-only after Init: the parameter sets (an AMFBuffer, Annex B).
#define AMF_VIDEO_ENCODER_EXTRADATA L"ExtraData"
// Per submitted surface.
#define AMF_VIDEO_ENCODER_FORCE_PICTURE_TYPE L"ForcePictureType"   // int64, below
// Per output buffer.
#define AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE L"OutputDataType"       // int64, below

enum AMF_VIDEO_ENCODER_PROFILE_ENUM {
  AMF_VIDEO_ENCODER_PROFILE_BASELINE = 66,
  AMF_VIDEO_ENCODER_PROFILE_MAIN = 77,
  AMF_VIDEO_ENCODER_PROFILE_HIGH = 100,
};

enum AMF_VIDEO_ENCODER_QUALITY_PRESET_ENUM {
  AMF_VIDEO_ENCODER_QUALITY_PRESET_BALANCED = 0,
  AMF_VIDEO_ENCODER_QUALITY_PRESET_SPEED = 1,
  AMF_VIDEO_ENCODER_QUALITY_PRESET_QUALITY = 2,
};

enum AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_ENUM {
  AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CONSTANT_QP = 0,
  AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR = 1,
  AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR = 2,
  AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_LATENCY_CONSTRAINED_VBR = 3,
};

enum AMF_VIDEO_ENCODER_PICTURE_TYPE_ENUM {
  AMF_VIDEO_ENCODER_PICTURE_TYPE_NONE = 0,
  AMF_VIDEO_ENCODER_PICTURE_TYPE_SKIP = 1,
  AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR = 2,
  AMF_VIDEO_ENCODER_PICTURE_TYPE_I = 3,
  AMF_VIDEO_ENCODER_PICTURE_TYPE_P = 4,
  AMF_VIDEO_ENCODER_PICTURE_TYPE_B = 5,
};

enum AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_ENUM {
  AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR = 0,
  AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_I = 1,
  AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P = 2,
  AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_B = 3,
};
