/*
 * Lays out the binary interface to a hardware video encoder: structures, version words, GUIDs and
 * a table of function pointers. The caller obtains the table from the module's one export, opens a
 * session on a Direct3D device, queries capabilities and a preset, and initialises the encoder.
 * Each frame then goes from an input buffer or a registered and mapped texture through
 * nvEncEncodePicture into a bitstream buffer, which is locked, read and unlocked. The encoder
 * handle from the open call ties all later calls together, and nvEncDestroyEncoder comes last.
 * Static assertions pin many sizes and offsets, which depend on 8-byte pointers.
 */
#pragma once
// The hardware encoder runtime of the simulated NVIDIA adapter ("nvEncodeAPI64.dll",
// API 6.0): its function table, the parameter structures the engine fills and
// reads, their version words, GUIDs and the numbers it uses. Only the fields
// the engine names carry names; the rest is reserved space that keeps every
// structure at its published size and each named field at its place, since
// the engine copies whole structures and byte ranges of them (the first 104
// bytes of the initialisation parameters, rate control from byte 40 and the
// H.264 or HEVC part from byte 168 of the configuration).
#include <cstddef>
#include <cstdint>

#include "win/types.h"

// ---- Statuses: 0 is success; the values are this stand-in's own. ----
enum NVENCSTATUS : std::int32_t {
  // Test for this value by name rather than by sign: the error codes are positive, so a check for
  // a negative result would miss them all.
  NV_ENC_SUCCESS = 0,
  NV_ENC_ERR_NO_ENCODE_DEVICE = 1,
  NV_ENC_ERR_UNSUPPORTED_DEVICE = 2,
  NV_ENC_ERR_INVALID_ENCODERDEVICE = 3,
  NV_ENC_ERR_INVALID_DEVICE = 4,
  NV_ENC_ERR_DEVICE_NOT_EXIST = 5,
  NV_ENC_ERR_INVALID_PTR = 6,
  NV_ENC_ERR_INVALID_EVENT = 7,
  NV_ENC_ERR_INVALID_PARAM = 8,
  NV_ENC_ERR_INVALID_CALL = 9,
  NV_ENC_ERR_OUT_OF_MEMORY = 10,
  NV_ENC_ERR_ENCODER_NOT_INITIALIZED = 11,
  NV_ENC_ERR_UNSUPPORTED_PARAM = 12,
  // Expected when a lock is tried with doNotWait set and the output is not ready; the caller can
  // try again later.
  NV_ENC_ERR_LOCK_BUSY = 13,
  NV_ENC_ERR_NOT_ENOUGH_BUFFER = 14,
  NV_ENC_ERR_INVALID_VERSION = 15,
  NV_ENC_ERR_MAP_FAILED = 16,
  // Not a failure: the encoder has taken the frame but has no output yet, so the bitstream buffer
  // must not be read until a later call succeeds.
  NV_ENC_ERR_NEED_MORE_INPUT = 17,
  NV_ENC_ERR_ENCODER_BUSY = 18,
  NV_ENC_ERR_EVENT_NOT_REGISTERD = 19,
  NV_ENC_ERR_GENERIC = 20,
  NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY = 21,
  NV_ENC_ERR_UNIMPLEMENTED = 22,
  NV_ENC_ERR_RESOURCE_REGISTER_FAILED = 23,
  NV_ENC_ERR_RESOURCE_NOT_REGISTERED = 24,
  NV_ENC_ERR_RESOURCE_NOT_MAPPED = 25,
};

// ---- Version words: API 6 in the low bits, the structure version from bit
// 16, 0x7 in the top nibble, and the top bit for the large structures. ----
inline constexpr std::uint32_t NVENCAPI_VERSION = 6;
// Worked out, 0x70020006 is 0x7 << 28 | 2 << 16 | 6. The caller stores the word in the structure's
// version field before the call.
inline constexpr std::uint32_t NV_ENCODE_API_FUNCTION_LIST_VER = 0x70020006;
// Several structures share the word 0x70010006, so a matching version does not prove that the
// right structure was passed.
inline constexpr std::uint32_t NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER = 0x70010006;
inline constexpr std::uint32_t NV_ENC_CAPS_PARAM_VER = 0x70010006;
inline constexpr std::uint32_t NV_ENC_CREATE_INPUT_BUFFER_VER = 0x70010006;
inline constexpr std::uint32_t NV_ENC_CREATE_BITSTREAM_BUFFER_VER = 0x70010006;
inline constexpr std::uint32_t NV_ENC_EVENT_PARAMS_VER = 0x70010006;
inline constexpr std::uint32_t NV_ENC_LOCK_BITSTREAM_VER = 0x70010006;
inline constexpr std::uint32_t NV_ENC_LOCK_INPUT_BUFFER_VER = 0x70010006;
inline constexpr std::uint32_t NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER = 0x70010006;
inline constexpr std::uint32_t NV_ENC_RC_PARAMS_VER = 0x70010006;
inline constexpr std::uint32_t NV_ENC_REGISTER_RESOURCE_VER = 0x70030006;
inline constexpr std::uint32_t NV_ENC_MAP_INPUT_RESOURCE_VER = 0x70040006;
// With the top bit added, 0x70010006 becomes 0xF0010006. Dropping that bit yields a different
// word, although API and structure version still agree.
inline constexpr std::uint32_t NV_ENC_RECONFIGURE_PARAMS_VER = 0xF0010006;
inline constexpr std::uint32_t NV_ENC_PRESET_CONFIG_VER = 0xF0040006;
inline constexpr std::uint32_t NV_ENC_PIC_PARAMS_VER = 0xF0040006;
inline constexpr std::uint32_t NV_ENC_INITIALIZE_PARAMS_VER = 0xF0050006;
inline constexpr std::uint32_t NV_ENC_CONFIG_VER = 0xF0060006;

// ---- GUIDs ----
inline constexpr GUID NV_ENC_CODEC_H264_GUID = {
    0x6BC82762, 0x4E63, 0x4CA4, {0xAA, 0x85, 0x1E, 0x50, 0xF3, 0x21, 0xF6, 0xBF}};
inline constexpr GUID NV_ENC_CODEC_HEVC_GUID = {
    0x790CDC88, 0x4522, 0x4D7B, {0x94, 0x25, 0xBD, 0xA9, 0x97, 0x5F, 0x76, 0x03}};
// Codec, profile and preset identifiers are all plain GUIDs, so the compiler cannot catch a
// mix-up: codecs go in encodeGUID, profiles in profileGUID and presets in presetGUID.
inline constexpr GUID NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID = {
    0xBFD6F8E7, 0x233C, 0x4341, {0x8B, 0x3E, 0x48, 0x18, 0x52, 0x38, 0x03, 0xF4}};
inline constexpr GUID NV_ENC_H264_PROFILE_BASELINE_GUID = {
    0x0727BCAA, 0x78C4, 0x4C83, {0x8C, 0x2F, 0xEF, 0x3D, 0xFF, 0x26, 0x7C, 0x6A}};
inline constexpr GUID NV_ENC_H264_PROFILE_MAIN_GUID = {
    0x60B5C1D4, 0x67FE, 0x4790, {0x94, 0xD5, 0xC4, 0x72, 0x6D, 0x7B, 0x6E, 0x6D}};
inline constexpr GUID NV_ENC_H264_PROFILE_HIGH_GUID = {
    0xE7CBC309, 0x4F7A, 0x4B89, {0xAF, 0x2A, 0xD5, 0x37, 0xC9, 0x2B, 0xE3, 0x10}};
inline constexpr GUID NV_ENC_H264_PROFILE_HIGH_444_GUID = {
    0x7AC663CB, 0xA598, 0x4960, {0xB8, 0x44, 0x33, 0x9B, 0x26, 0x1A, 0x7D, 0x52}};
inline constexpr GUID NV_ENC_HEVC_PROFILE_MAIN_GUID = {
    0xB514C39A, 0xB55B, 0x40FA, {0x87, 0x8F, 0xF1, 0x25, 0x3B, 0x4D, 0xFD, 0xEC}};
inline constexpr GUID NV_ENC_PRESET_LOW_LATENCY_HP_GUID = {
    0x67082A44, 0x4BAD, 0x48FA, {0x98, 0xEA, 0x93, 0x05, 0x6D, 0x15, 0x0A, 0x58}};

// ---- Enumerations (only the values the engine uses) ----
enum NV_ENC_DEVICE_TYPE : std::uint32_t { NV_ENC_DEVICE_TYPE_DIRECTX = 0 };
enum NV_ENC_INPUT_RESOURCE_TYPE : std::uint32_t { NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX = 0 };
enum NV_ENC_MEMORY_HEAP : std::uint32_t { NV_ENC_MEMORY_HEAP_SYSMEM_CACHED = 2 };

// Each real format is a single bit (NV12 is bit 0, ARGB bit 24), and zero means that no format has
// been set.
enum NV_ENC_BUFFER_FORMAT : std::uint32_t {
  NV_ENC_BUFFER_FORMAT_UNDEFINED = 0,
  NV_ENC_BUFFER_FORMAT_NV12 = 0x1,
  NV_ENC_BUFFER_FORMAT_ARGB = 0x1000000,
};

// The numbers have gaps and are passed as they are in capsToQuery, so new entries need explicit
// values.
enum NV_ENC_CAPS : std::uint32_t {
  NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES = 1,
  NV_ENC_CAPS_LEVEL_MAX = 13,
  NV_ENC_CAPS_LEVEL_MIN = 14,
  NV_ENC_CAPS_WIDTH_MAX = 16,
  NV_ENC_CAPS_HEIGHT_MAX = 17,
  NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE = 19,
  NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE = 20,
  NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK = 23,
  NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING = 24,
  NV_ENC_CAPS_SUPPORT_INTRA_REFRESH = 25,
  NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT = 30,
};

// The nonzero modes are single bits, so a set of supported modes fits one mask: VBR and CBR
// together give 0x3. CONSTQP is 0 and cannot be found with a bit test.
enum NV_ENC_PARAMS_RC_MODE : std::uint32_t {
  NV_ENC_PARAMS_RC_CONSTQP = 0x0,
  NV_ENC_PARAMS_RC_VBR = 0x1,
  NV_ENC_PARAMS_RC_CBR = 0x2,
  NV_ENC_PARAMS_RC_VBR_MINQP = 0x4,
  NV_ENC_PARAMS_RC_2_PASS_QUALITY = 0x8,
  NV_ENC_PARAMS_RC_2_PASS_FRAMESIZE_CAP = 0x10,
  NV_ENC_PARAMS_RC_2_PASS_VBR = 0x20,
};

enum NV_ENC_PARAMS_FRAME_FIELD_MODE : std::uint32_t { NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME = 1 };
enum NV_ENC_MV_PRECISION : std::uint32_t { NV_ENC_MV_PRECISION_QUARTER_PEL = 3 };
enum NV_ENC_PIC_STRUCT : std::uint32_t { NV_ENC_PIC_STRUCT_FRAME = 1 };
// P is 0, so a zeroed lock structure already reads as a P frame; look at pictureType only after
// the lock has succeeded.
enum NV_ENC_PIC_TYPE : std::uint32_t { NV_ENC_PIC_TYPE_P = 0, NV_ENC_PIC_TYPE_IDR = 3 };

// encodePicFlags of NV_ENC_PIC_PARAMS.
inline constexpr std::uint32_t NV_ENC_PIC_FLAG_FORCEIDR = 0x2;
// Sent to end the stream, so that the encoder gives out the frames it still holds. It is a
// separate bit from FORCEIDR, and the two can be combined by OR.
inline constexpr std::uint32_t NV_ENC_PIC_FLAG_EOS = 0x8;

// Opaque handles the runtime hands out.
using NV_ENC_INPUT_PTR = void *;
using NV_ENC_OUTPUT_PTR = void *;
using NV_ENC_REGISTERED_PTR = void *;

// ---- Parameter structures ----

struct NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
  // The fields before the padding take 28 bytes; 253 words bring that to 1040 and 64 pointers to
  // 1552.
  std::uint32_t version;
  NV_ENC_DEVICE_TYPE deviceType;
  void *device;  // the ID3D11Device
  void *reserved;
  std::uint32_t apiVersion;
  std::uint32_t reserved1[253];
  void *reserved2[64];
};
static_assert(sizeof(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS) == 1552);

// One query asks for one capability; the answer arrives through the separate capsVal pointer of
// nvEncGetEncodeCaps, not in this structure.
struct NV_ENC_CAPS_PARAM {
  std::uint32_t version;
  NV_ENC_CAPS capsToQuery;
  std::uint32_t reserved[62];
};
static_assert(sizeof(NV_ENC_CAPS_PARAM) == 256);

// Quantiser values per picture type, used by the constant-QP mode; a lower value means finer
// quality and more bits.
struct NV_ENC_QP {
  std::uint32_t qpInterP;
  std::uint32_t qpInterB;
  std::uint32_t qpIntra;
};

// It carries its own version word although it is nested in NV_ENC_CONFIG. Named fields end at byte
// 32, and 24 reserved words make up the 128 bytes that put the codec part at byte 168 of the
// configuration.
struct NV_ENC_RC_PARAMS {
  std::uint32_t version;
  NV_ENC_PARAMS_RC_MODE rateControlMode;
  NV_ENC_QP constQP;
  std::uint32_t averageBitRate;
  std::uint32_t maxBitRate;
  std::uint32_t vbvBufferSize;
  std::uint32_t reserved[24];
};
static_assert(sizeof(NV_ENC_RC_PARAMS) == 128);

struct NV_ENC_CONFIG_H264_VUI_PARAMETERS {
  std::uint32_t reserved0[12];
  // Sits at byte 48 here, hence at byte 120 of the H.264 part and byte 112 of the HEVC part.
  std::uint32_t bitstreamRestrictionFlag;
  std::uint32_t reserved[15];
};
static_assert(sizeof(NV_ENC_CONFIG_H264_VUI_PARAMETERS) == 112);

// The engine's key/value record carries the first 200 bytes of it.
struct NV_ENC_CONFIG_H264 {
  // The bit widths add up to 32, so the flags fill exactly one word. Naming another flag means
  // splitting a reserved run without changing the sum: outputAUD must stay bit 6,
  // enableIntraRefresh bit 10 and repeatSPSPPS bit 12.
  std::uint32_t reservedBits0 : 6;
  std::uint32_t outputAUD : 1;
  std::uint32_t reservedBits7 : 2;
  std::uint32_t outputRecoveryPointSEI : 1;
  std::uint32_t enableIntraRefresh : 1;
  std::uint32_t reservedBits11 : 1;
  // Repeats the parameter sets within the stream, so a decoder that joins late can start without
  // receiving them separately.
  std::uint32_t repeatSPSPPS : 1;
  std::uint32_t reservedBits13 : 3;
  std::uint32_t useConstrainedIntraPred : 1;
  std::uint32_t reservedBitFields : 15;
  std::uint32_t reserved1[1];
  std::uint32_t idrPeriod;
  std::uint32_t reserved2[10];
  // The period and the count matter only with enableIntraRefresh set: a refresh wave starts every
  // period frames and is spread over count frames.
  std::uint32_t intraRefreshPeriod;
  std::uint32_t intraRefreshCnt;
  std::uint32_t maxNumRefFrames;
  std::uint32_t reserved3[2];
  NV_ENC_CONFIG_H264_VUI_PARAMETERS h264VUIParameters;
  std::uint32_t reserved4[2];
  // Follows the H.264 numbering, 1 for 4:2:0 and 3 for 4:4:4. It ends at byte 196, so a 200-byte
  // copy includes it and one reserved word.
  std::uint32_t chromaFormatIDC;
  std::uint32_t reserved5[271];
  void *reserved6[64];
};
static_assert(offsetof(NV_ENC_CONFIG_H264, h264VUIParameters) == 72);
static_assert(offsetof(NV_ENC_CONFIG_H264, chromaFormatIDC) == 192);
static_assert(sizeof(NV_ENC_CONFIG_H264) == 1792);

using NV_ENC_CONFIG_HEVC_VUI_PARAMETERS = NV_ENC_CONFIG_H264_VUI_PARAMETERS;

// The engine's key/value record carries its first 176 bytes (up to the end
// of the VUI parameters).
struct NV_ENC_CONFIG_HEVC {
  std::uint32_t level;  // 0: autoselect
  std::uint32_t tier;
  std::uint32_t minCUSize;
  std::uint32_t maxCUSize;
  std::uint32_t useConstrainedIntraPred : 1;
  std::uint32_t disableDeblockAcrossSliceBoundary : 1;
  std::uint32_t outputBufferingPeriodSEI : 1;
  std::uint32_t outputPictureTimingSEI : 1;
  std::uint32_t outputAUD : 1;
  std::uint32_t enableLTR : 1;
  std::uint32_t disableSPSPPS : 1;
  std::uint32_t repeatSPSPPS : 1;
  std::uint32_t enableIntraRefresh : 1;
  // Two bits hold 0 to 3; this uses bits 9 and 10 of the flag word, which the 21 reserved bits
  // then complete to 32.
  std::uint32_t chromaFormatIDC : 2;
  std::uint32_t reservedBitFields : 21;
  std::uint32_t idrPeriod;
  std::uint32_t intraRefreshPeriod;
  std::uint32_t intraRefreshCnt;
  std::uint32_t maxNumRefFramesInDPB;
  std::uint32_t ltrNumFrames;
  std::uint32_t vpsId;
  std::uint32_t spsId;
  std::uint32_t ppsId;
  std::uint32_t sliceMode;
  std::uint32_t sliceModeData;
  // Stored less one, so 0 means a single temporal layer.
  std::uint32_t maxTemporalLayersMinus1;
  NV_ENC_CONFIG_HEVC_VUI_PARAMETERS hevcVUIParameters;
  std::uint32_t reserved1[218];
  void *reserved2[64];
};
static_assert(offsetof(NV_ENC_CONFIG_HEVC, idrPeriod) == 20);
static_assert(offsetof(NV_ENC_CONFIG_HEVC, maxNumRefFramesInDPB) == 32);
static_assert(offsetof(NV_ENC_CONFIG_HEVC, hevcVUIParameters) == 64);
static_assert(offsetof(NV_ENC_CONFIG_HEVC, reserved1) == 176);
static_assert(sizeof(NV_ENC_CONFIG_HEVC) == 1560);

// Nothing in the union tells which member is live; that follows from the encodeGUID in the
// initialisation parameters. The H.264 member sets the size, and the HEVC member leaves the last
// 232 bytes unused.
union NV_ENC_CODEC_CONFIG {
  NV_ENC_CONFIG_H264 h264Config;
  NV_ENC_CONFIG_HEVC hevcConfig;
  std::uint32_t reserved[448];
};
static_assert(sizeof(NV_ENC_CODEC_CONFIG) == 1792);

struct NV_ENC_CONFIG {
  std::uint32_t version;
  GUID profileGUID;
  // The codec part holds a separate idrPeriod, so a change to the GOP length has to consider both.
  std::uint32_t gopLength;  // 0xFFFFFFFF: infinite
  // The distance between P frames: 1 gives no B-frames, 2 puts one B-frame between them.
  std::int32_t frameIntervalP;
  std::uint32_t reserved0;
  NV_ENC_PARAMS_FRAME_FIELD_MODE frameFieldMode;
  NV_ENC_MV_PRECISION mvPrecision;
  NV_ENC_RC_PARAMS rcParams;
  NV_ENC_CODEC_CONFIG encodeCodecConfig;
};
static_assert(offsetof(NV_ENC_CONFIG, rcParams) == 40);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig) == 168);
static_assert(sizeof(NV_ENC_CONFIG) == 1960);

struct NV_ENC_INITIALIZE_PARAMS {
  std::uint32_t version;
  GUID encodeGUID;
  GUID presetGUID;
  std::uint32_t encodeWidth;
  std::uint32_t encodeHeight;
  std::uint32_t darWidth;
  std::uint32_t darHeight;
  // The rate is a fraction, so 30000 over 1001 expresses 29.97 frames per second exactly; the
  // denominator must not be zero.
  std::uint32_t frameRateNum;
  std::uint32_t frameRateDen;
  std::uint32_t enableEncodeAsync;
  // Leaves the choice of picture types to the encoder. The caller can still demand an IDR through
  // encodePicFlags.
  std::uint32_t enablePTD;
  std::uint32_t reserved0[2];
  void *reserved1;
  // Lies at byte 88, inside the first 104 bytes. Copying that range copies only the pointer, so
  // both copies refer to one configuration, which must outlive their use.
  NV_ENC_CONFIG *encodeConfig;
  // The upper limit for later size changes through nvEncReconfigureEncoder, so it must be chosen
  // when the encoder is initialised.
  std::uint32_t maxEncodeWidth;
  std::uint32_t maxEncodeHeight;
  std::uint32_t reserved2[298];
  void *reserved3[64];
};
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, maxEncodeHeight) + 4 == 104);
static_assert(sizeof(NV_ENC_INITIALIZE_PARAMS) == 1808);

// The nested parameters need their own version word as well. Four bytes of padding follow version,
// because the nested structure holds pointers and aligns to 8.
struct NV_ENC_RECONFIGURE_PARAMS {
  std::uint32_t version;
  NV_ENC_INITIALIZE_PARAMS reInitEncodeParams;
  std::uint32_t resetEncoder : 1;  // bit 0 of the flag word
  std::uint32_t forceIDR : 1;      // bit 1
  std::uint32_t reserved : 30;
};
static_assert(offsetof(NV_ENC_RECONFIGURE_PARAMS, reInitEncodeParams) == 8);

// Set both version and presetCfg.version before asking for a preset. The returned configuration is
// then a base to adjust and to point encodeConfig at.
struct NV_ENC_PRESET_CONFIG {
  std::uint32_t version;
  NV_ENC_CONFIG presetCfg;
  std::uint32_t reserved1[255];
  void *reserved2[64];
};

struct NV_ENC_CREATE_INPUT_BUFFER {
  std::uint32_t version;
  std::uint32_t width;
  std::uint32_t height;
  NV_ENC_MEMORY_HEAP memoryHeap;
  NV_ENC_BUFFER_FORMAT bufferFmt;
  std::uint32_t reserved;
  // The handle to pass as inputBuffer when encoding; it is not an address to write pixels to.
  // Those go through bufferDataPtr while the buffer is locked.
  NV_ENC_INPUT_PTR inputBuffer;  // out
  void *pSysMemBuffer;
  std::uint32_t reserved1[57];
  void *reserved2[63];
};
static_assert(sizeof(NV_ENC_CREATE_INPUT_BUFFER) == 776);

// Has the same 776 bytes as the input-buffer structure but a different layout, with its handle at
// byte 16 instead of 24.
struct NV_ENC_CREATE_BITSTREAM_BUFFER {
  std::uint32_t version;
  std::uint32_t size;
  NV_ENC_MEMORY_HEAP memoryHeap;
  std::uint32_t reserved;
  NV_ENC_OUTPUT_PTR bitstreamBuffer;  // out
  void *bitstreamBufferPtr;
  std::uint32_t reserved1[58];
  void *reserved2[64];
};
static_assert(sizeof(NV_ENC_CREATE_BITSTREAM_BUFFER) == 776);

// Used for both registering and unregistering. An event has to be registered before a picture
// names it as completionEvent, and should stay open until it is unregistered.
struct NV_ENC_EVENT_PARAMS {
  std::uint32_t version;
  std::uint32_t reserved;
  void *completionEvent;  // a kernel event handle
  std::uint32_t reserved1[253];
  void *reserved2[64];
};
static_assert(sizeof(NV_ENC_EVENT_PARAMS) == 1544);

struct NV_ENC_LOCK_INPUT_BUFFER {
  std::uint32_t version;
  std::uint32_t doNotWait : 1;
  std::uint32_t reservedBitFields : 31;
  NV_ENC_INPUT_PTR inputBuffer;
  void *bufferDataPtr;  // out
  // Bytes from one row to the next, which may exceed the visible width. Row y starts at
  // bufferDataPtr + y * pitch, so copy row by row unless both pitches agree.
  std::uint32_t pitch;  // out
  std::uint32_t reserved1[251];
  void *reserved2[64];
};
static_assert(sizeof(NV_ENC_LOCK_INPUT_BUFFER) == 1544);

struct NV_ENC_LOCK_BITSTREAM {
  std::uint32_t version;
  // When set, a lock returns at once instead of blocking until the picture is finished.
  std::uint32_t doNotWait : 1;
  std::uint32_t reservedBitFields : 31;
  void *outputBitstream;
  std::uint32_t *reserved0;
  std::uint32_t reserved1[3];
  std::uint32_t bitstreamSizeInBytes;  // out
  std::uint64_t outputTimeStamp;       // out
  std::uint64_t outputDuration;        // out
  // Usable only between lock and unlock, and for bitstreamSizeInBytes bytes; copy the data out
  // before calling nvEncUnlockBitstream.
  void *bitstreamBufferPtr;            // out
  NV_ENC_PIC_TYPE pictureType;         // out
  std::uint32_t reserved2;
  std::uint32_t frameAvgQP;  // out
  std::uint32_t frameSatd;   // out
  std::uint32_t reserved3[238];
  void *reserved4[64];
};
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, outputTimeStamp) == 40);
static_assert(sizeof(NV_ENC_LOCK_BITSTREAM) == 1544);

struct NV_ENC_SEQUENCE_PARAM_PAYLOAD {
  std::uint32_t version;
  std::uint32_t inBufferSize;
  std::uint32_t spsId;
  std::uint32_t ppsId;
  void *spsppsBuffer;
  // Must point to caller storage: the length written comes back through it, while inBufferSize
  // gives the capacity of spsppsBuffer beforehand.
  std::uint32_t *outSPSPPSPayloadSize;
  std::uint32_t reserved[250];
  void *reserved2[64];
};
static_assert(sizeof(NV_ENC_SEQUENCE_PARAM_PAYLOAD) == 1544);

// Registration happens once per texture and mapping around each use. Unmap before unregistering,
// and unregister before the texture is released.
struct NV_ENC_REGISTER_RESOURCE {
  std::uint32_t version;
  NV_ENC_INPUT_RESOURCE_TYPE resourceType;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t pitch;
  std::uint32_t subResourceIndex;
  void *resourceToRegister;                  // the ID3D11Texture2D
  NV_ENC_REGISTERED_PTR registeredResource;  // out
  NV_ENC_BUFFER_FORMAT bufferFormat;
  std::uint32_t reserved1[248];
  void *reserved2[62];
};
static_assert(sizeof(NV_ENC_REGISTER_RESOURCE) == 1536);

struct NV_ENC_MAP_INPUT_RESOURCE {
  std::uint32_t version;
  std::uint32_t subResourceIndex;
  void *inputResource;
  NV_ENC_REGISTERED_PTR registeredResource;
  // This handle, not registeredResource, becomes the picture's inputBuffer and is what
  // nvEncUnmapInputResource takes. Keep it mapped until the encoder has finished with the picture.
  NV_ENC_INPUT_PTR mappedResource;       // out
  NV_ENC_BUFFER_FORMAT mappedBufferFmt;  // out
  std::uint32_t reserved1[251];
  void *reserved2[63];
};
static_assert(sizeof(NV_ENC_MAP_INPUT_RESOURCE) == 1544);

struct NV_ENC_PIC_PARAMS {
  std::uint32_t version;
  std::uint32_t inputWidth;
  std::uint32_t inputHeight;
  std::uint32_t inputPitch;
  std::uint32_t encodePicFlags;  // NV_ENC_PIC_FLAG_*
  std::uint32_t reserved0;
  // Returned as outputTimeStamp with the matching bitstream, which lets the caller pair output
  // with its frame when output lags behind input.
  std::uint64_t inputTimeStamp;
  std::uint64_t inputDuration;
  NV_ENC_INPUT_PTR inputBuffer;
  NV_ENC_OUTPUT_PTR outputBitstream;
  // For asynchronous encoding, signalled when outputBitstream can be locked; the encoder must have
  // been initialised with enableEncodeAsync.
  void *completionEvent;
  NV_ENC_BUFFER_FORMAT bufferFmt;
  NV_ENC_PIC_STRUCT pictureStruct;
  std::uint32_t reserved1[286];
  void *reserved2[60];
};
static_assert(offsetof(NV_ENC_PIC_PARAMS, inputTimeStamp) == 24);

// ---- The function table NvEncodeAPICreateInstance fills (2552 bytes). ----
// Entries the engine never calls keep their slot as a plain pointer.
struct NV_ENCODE_API_FUNCTION_LIST {
  std::uint32_t version;
  std::uint32_t reserved;
  void *nvEncOpenEncodeSession;
  // The list queries work in pairs: get the count, allocate that many entries, then fetch them
  // with the array size and read back how many were written.
  NVENCSTATUS (*nvEncGetEncodeGUIDCount)(void *encoder, std::uint32_t *count);
  NVENCSTATUS (*nvEncGetEncodeProfileGUIDCount)
  (void *encoder, GUID encodeGUID, std::uint32_t *count);
  NVENCSTATUS (*nvEncGetEncodeProfileGUIDs)
  (void *encoder, GUID encodeGUID, GUID *guids, std::uint32_t guidArraySize,
   std::uint32_t *guidCount);
  NVENCSTATUS (*nvEncGetEncodeGUIDs)
  (void *encoder, GUID *guids, std::uint32_t guidArraySize, std::uint32_t *guidCount);
  NVENCSTATUS (*nvEncGetInputFormatCount)
  (void *encoder, GUID encodeGUID, std::uint32_t *inputFmtCount);
  NVENCSTATUS (*nvEncGetInputFormats)
  (void *encoder, GUID encodeGUID, NV_ENC_BUFFER_FORMAT *inputFmts, std::uint32_t inputFmtArraySize,
   std::uint32_t *inputFmtCount);
  NVENCSTATUS (*nvEncGetEncodeCaps)
  (void *encoder, GUID encodeGUID, NV_ENC_CAPS_PARAM *capsParam, int *capsVal);
  NVENCSTATUS (*nvEncGetEncodePresetCount)
  (void *encoder, GUID encodeGUID, std::uint32_t *presetGUIDCount);
  NVENCSTATUS (*nvEncGetEncodePresetGUIDs)
  (void *encoder, GUID encodeGUID, GUID *presetGUIDs, std::uint32_t guidArraySize,
   std::uint32_t *presetGUIDCount);
  NVENCSTATUS (*nvEncGetEncodePresetConfig)
  (void *encoder, GUID encodeGUID, GUID presetGUID, NV_ENC_PRESET_CONFIG *presetConfig);
  NVENCSTATUS (*nvEncInitializeEncoder)(void *encoder, NV_ENC_INITIALIZE_PARAMS *params);
  NVENCSTATUS (*nvEncCreateInputBuffer)(void *encoder, NV_ENC_CREATE_INPUT_BUFFER *params);
  NVENCSTATUS (*nvEncDestroyInputBuffer)(void *encoder, NV_ENC_INPUT_PTR inputBuffer);
  NVENCSTATUS (*nvEncCreateBitstreamBuffer)(void *encoder, NV_ENC_CREATE_BITSTREAM_BUFFER *params);
  NVENCSTATUS (*nvEncDestroyBitstreamBuffer)(void *encoder, NV_ENC_OUTPUT_PTR bitstreamBuffer);
  NVENCSTATUS (*nvEncEncodePicture)(void *encoder, NV_ENC_PIC_PARAMS *params);
  NVENCSTATUS (*nvEncLockBitstream)(void *encoder, NV_ENC_LOCK_BITSTREAM *params);
  NVENCSTATUS (*nvEncUnlockBitstream)(void *encoder, NV_ENC_OUTPUT_PTR bitstreamBuffer);
  NVENCSTATUS (*nvEncLockInputBuffer)(void *encoder, NV_ENC_LOCK_INPUT_BUFFER *params);
  NVENCSTATUS (*nvEncUnlockInputBuffer)(void *encoder, NV_ENC_INPUT_PTR inputBuffer);
  void *nvEncGetEncodeStats;
  NVENCSTATUS (*nvEncGetSequenceParams)(void *encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD *params);
  NVENCSTATUS (*nvEncRegisterAsyncEvent)(void *encoder, NV_ENC_EVENT_PARAMS *params);
  NVENCSTATUS (*nvEncUnregisterAsyncEvent)(void *encoder, NV_ENC_EVENT_PARAMS *params);
  NVENCSTATUS (*nvEncMapInputResource)(void *encoder, NV_ENC_MAP_INPUT_RESOURCE *params);
  NVENCSTATUS (*nvEncUnmapInputResource)(void *encoder, NV_ENC_INPUT_PTR mappedInput);
  NVENCSTATUS (*nvEncDestroyEncoder)(void *encoder);
  void *nvEncInvalidateRefFrames;
  // The one typed entry that takes no encoder handle, since it creates the handle and returns it
  // through encoder.
  NVENCSTATUS (*nvEncOpenEncodeSessionEx)
  (NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS *params, void **encoder);
  NVENCSTATUS (*nvEncRegisterResource)(void *encoder, NV_ENC_REGISTER_RESOURCE *params);
  NVENCSTATUS (*nvEncUnregisterResource)(void *encoder, NV_ENC_REGISTERED_PTR registeredResource);
  NVENCSTATUS (*nvEncReconfigureEncoder)(void *encoder, NV_ENC_RECONFIGURE_PARAMS *params);
  void *reserved1;
  void *reserved2[284];
};
static_assert(sizeof(NV_ENCODE_API_FUNCTION_LIST) == 2552);

// The module's one export, reached with GetProcAddress("NvEncodeAPICreateInstance").
using PNVENCODEAPICREATEINSTANCE = NVENCSTATUS (*)(NV_ENCODE_API_FUNCTION_LIST *functionList);
