/*
 * Declares the contract between a host and a media transform: abstract interfaces, the structures
 * they fill, and the flags and GUIDs they take. The host settles formats with SetInputType and
 * SetOutputType, reads the stream infos to size its buffers, then alternates ProcessInput and
 * ProcessOutput, while ProcessMessage marks start, drain and flush. Encoder settings travel
 * separately through ICodecAPI as a property GUID with a VARIANT. The order of the virtual methods
 * fixes the vtable slots, so callers and implementers must be built from the same order.
 */
#pragma once
// The transform interface and its structures.
#include "win/mf/mfobjects.h"

// The hns prefix counts 100-nanosecond units, so a latency of 333,333 is about one frame at 30
// frames per second. The cb fields are byte counts.
struct MFT_INPUT_STREAM_INFO {
  LONGLONG hnsMaxLatency;
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbMaxLookahead;
  DWORD cbAlignment;
};

// Read this after the output type is set, and again after a format change, because the needed
// buffer size depends on the type.
struct MFT_OUTPUT_STREAM_INFO {
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbAlignment;
};

// The caller fills dwStreamID and, unless the transform supplies its own samples, pSample;
// dwStatus and pEvents come back from ProcessOutput. A returned pEvents belongs to the caller, who
// must release it even when ignoring the events.
struct MFT_OUTPUT_DATA_BUFFER {
  DWORD dwStreamID;
  IMFSample *pSample;
  DWORD dwStatus;
  IMFCollection *pEvents;
};

enum MFT_MESSAGE_TYPE : DWORD {
  MFT_MESSAGE_COMMAND_FLUSH = 0,
  // Drain asks for the output still owed for input already taken, while flush discards that input.
  // Ending a stream with a flush would lose its last frames.
  MFT_MESSAGE_COMMAND_DRAIN = 1,
  // The message parameter carries an interface pointer here, which is why ProcessMessage takes a
  // ULONG_PTR: a DWORD would cut off the upper half of a 64-bit pointer.
  MFT_MESSAGE_SET_D3D_MANAGER = 2,
  MFT_MESSAGE_DROP_SAMPLES = 3,
  MFT_MESSAGE_COMMAND_TICK = 4,
  MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
  MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
  MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
  MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
  MFT_MESSAGE_COMMAND_MARKER = 0x20000000,
};

inline constexpr DWORD MFT_SET_TYPE_TEST_ONLY = 0x1;
inline constexpr DWORD MFT_INPUT_STATUS_ACCEPT_DATA = 0x1;
inline constexpr DWORD MFT_OUTPUT_STATUS_SAMPLE_READY = 0x1;
inline constexpr DWORD MFT_OUTPUT_DATA_BUFFER_INCOMPLETE = 0x01000000;
inline constexpr DWORD MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE = 0x100;
inline constexpr DWORD MFT_OUTPUT_DATA_BUFFER_STREAM_END = 0x200;
// This value is both bits above together (0x100 | 0x200 = 0x300), so a plain test for 0x100 also
// matches it. Mask dwStatus with 0x300 and compare for equality to tell the three apart.
inline constexpr DWORD MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE = 0x300;
inline constexpr DWORD MFT_INPUT_STREAM_WHOLE_SAMPLES = 0x1;
inline constexpr DWORD MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2;
inline constexpr DWORD MFT_INPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4;
// These share their numbers with the input flags but belong to the dwFlags of
// MFT_OUTPUT_STREAM_INFO.
inline constexpr DWORD MFT_OUTPUT_STREAM_WHOLE_SAMPLES = 0x1;
inline constexpr DWORD MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2;
inline constexpr DWORD MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4;
// With this flag the caller leaves pSample null and receives the transform's sample. With
// CAN_PROVIDE either side may supply it; with neither, the caller must allocate cbSize bytes
// first.
inline constexpr DWORD MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
inline constexpr DWORD MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES = 0x200;
inline constexpr DWORD MFT_PROCESS_OUTPUT_STATUS_NEW_STREAMS = 0x100;
inline constexpr DWORD MFT_PROCESS_OUTPUT_REGENERATE_LAST_OUTPUT = 0x2;

// Transform attributes and the stream identifier of transform events
// (published values).
inline constexpr GUID MF_TRANSFORM_ASYNC = {0xF81A699A, 0x649A, 0x497D, {0x8C, 0x73, 0x29, 0xF8, 0xFE, 0xD6, 0xAD, 0x7A}};
// An asynchronous transform refuses normal use until the host sets this attribute to a nonzero
// value, so it comes before the types are set.
inline constexpr GUID MF_TRANSFORM_ASYNC_UNLOCK = {0xE5666D6B, 0x3422, 0x4EB6, {0xA4, 0x21, 0xDA, 0x7D, 0xB1, 0xF8, 0xE2, 0x07}};
inline constexpr GUID MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE = {0x53476A11, 0x3F13, 0x49FB, {0xAC, 0x42, 0xEE, 0x27, 0x33, 0xC9, 0x67, 0x41}};
inline constexpr GUID MF_SA_D3D11_AWARE = {0x206B4FC8, 0xFCF9, 0x4C51, {0xAF, 0xE3, 0x97, 0x64, 0x36, 0x9E, 0x33, 0xA0}};
inline constexpr GUID MF_EVENT_MFT_INPUT_STREAM_ID = {0xF29C2CCA, 0x7AE6, 0x42D2, {0xB2, 0x84, 0xBF, 0x83, 0x7C, 0xC8, 0x74, 0xE2}};

// The protected, non-virtual destructor makes delete through an interface pointer a compile error;
// lifetime goes through AddRef and Release.
struct IMFTransform : IUnknown {
  static constexpr IID iid = {0xBF94C121, 0x5B05, 0x4E6F, {0x80, 0x00, 0xBA, 0x59, 0x89, 0x61, 0x41, 0x4D}};
  virtual HRESULT GetStreamLimits(DWORD *input_min, DWORD *input_max, DWORD *output_min, DWORD *output_max) = 0;
  virtual HRESULT GetStreamCount(DWORD *inputs, DWORD *outputs) = 0;
  virtual HRESULT GetStreamIDs(DWORD input_size, DWORD *input_ids, DWORD output_size, DWORD *output_ids) = 0;
  virtual HRESULT GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO *info) = 0;
  virtual HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO *info) = 0;
  virtual HRESULT GetAttributes(IMFAttributes **attributes) = 0;
  virtual HRESULT GetInputStreamAttributes(DWORD stream, IMFAttributes **attributes) = 0;
  virtual HRESULT GetOutputStreamAttributes(DWORD stream, IMFAttributes **attributes) = 0;
  virtual HRESULT DeleteInputStream(DWORD stream) = 0;
  virtual HRESULT AddInputStreams(DWORD count, DWORD *ids) = 0;
  virtual HRESULT GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) = 0;
  virtual HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) = 0;
  // With MFT_SET_TYPE_TEST_ONLY in flags the type is checked but not applied, so the current type
  // stays in force.
  virtual HRESULT SetInputType(DWORD stream, IMFMediaType *type, DWORD flags) = 0;
  virtual HRESULT SetOutputType(DWORD stream, IMFMediaType *type, DWORD flags) = 0;
  virtual HRESULT GetInputCurrentType(DWORD stream, IMFMediaType **type) = 0;
  virtual HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType **type) = 0;
  virtual HRESULT GetInputStatus(DWORD stream, DWORD *flags) = 0;
  virtual HRESULT GetOutputStatus(DWORD *flags) = 0;
  virtual HRESULT SetOutputBounds(LONGLONG lower, LONGLONG upper) = 0;
  virtual HRESULT ProcessEvent(DWORD stream, IMFMediaEvent *event) = 0;
  virtual HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) = 0;
  virtual HRESULT ProcessInput(DWORD stream, IMFSample *sample, DWORD flags) = 0;
  // The call covers count entries of buffers, one per output stream. Per-stream results land in
  // each entry's dwStatus, while status reports on the call as a whole.
  virtual HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers, DWORD *status) = 0;

 protected:
  ~IMFTransform() = default;
};

// Reached with QueryInterface on the transform's object. The VARIANT's type tag must suit the
// property, since the signatures cannot enforce it.
struct ICodecAPI : IUnknown {
  static constexpr IID iid = {0x901DB4C7, 0x31CE, 0x41A2, {0x85, 0xDC, 0x8F, 0xA0, 0xBF, 0x41, 0xB8, 0xDA}};
  virtual HRESULT IsSupported(const GUID *api) = 0;
  virtual HRESULT IsModifiable(const GUID *api) = 0;
  virtual HRESULT GetParameterRange(const GUID *api, VARIANT *min, VARIANT *max, VARIANT *step) = 0;
  virtual HRESULT GetParameterValues(const GUID *api, VARIANT **values, ULONG *count) = 0;
  virtual HRESULT GetDefaultValue(const GUID *api, VARIANT *value) = 0;
  virtual HRESULT GetValue(const GUID *api, VARIANT *value) = 0;
  virtual HRESULT SetValue(const GUID *api, VARIANT *value) = 0;
  virtual HRESULT RegisterForEvent(const GUID *api, LONG_PTR user_data) = 0;
  virtual HRESULT UnregisterForEvent(const GUID *api) = 0;
  virtual HRESULT SetAllDefaults() = 0;
  virtual HRESULT SetValueWithNotify(const GUID *api, VARIANT *value, GUID **changed, ULONG *count) = 0;
  virtual HRESULT SetAllDefaultsWithNotify(GUID **changed, ULONG *count) = 0;
  virtual HRESULT GetAllSettings(IStream *stream) = 0;
  virtual HRESULT SetAllSettings(IStream *stream) = 0;
  virtual HRESULT SetAllSettingsWithNotify(IStream *stream, GUID **changed, ULONG *count) = 0;

 protected:
  ~ICodecAPI() = default;
};

// Codec-API properties (published values).
inline constexpr GUID CODECAPI_AVEncCommonRateControlMode = {0x1C0608E9, 0x370C, 0x4710, {0x8A, 0x58, 0xCB, 0x61, 0x81, 0xC4, 0x24, 0x23}};
inline constexpr GUID CODECAPI_AVEncCommonMeanBitRate = {0xF7222374, 0x2144, 0x4815, {0xB5, 0x50, 0xA3, 0x7F, 0x8E, 0x12, 0xEE, 0x52}};
// A ceiling for modes that let the rate vary around the mean, so it should not be below the mean
// bit rate.
inline constexpr GUID CODECAPI_AVEncCommonMaxBitRate = {0x9651EAE4, 0x39B9, 0x4EBF, {0x85, 0xEF, 0xD7, 0xF4, 0x44, 0xEC, 0x74, 0x65}};
inline constexpr GUID CODECAPI_AVEncCommonQuality = {0xFCBF57A3, 0x7EA5, 0x4B0C, {0x96, 0x44, 0x69, 0xB4, 0x0C, 0x39, 0xC3, 0x91}};
inline constexpr GUID CODECAPI_AVEncCommonQualityVsSpeed = {0x98332DF8, 0x03CD, 0x476B, {0x89, 0xFA, 0x3F, 0x9E, 0x44, 0x2D, 0xEC, 0x9F}};
inline constexpr GUID CODECAPI_AVEncH264CABACEnable = {0xEE6CAD62, 0xD305, 0x4248, {0xA5, 0x0E, 0xE1, 0xB2, 0x55, 0xF7, 0xCA, 0xF8}};
inline constexpr GUID CODECAPI_AVEncMPVDefaultBPictureCount = {0x8D390AAC, 0xDC5C, 0x4200, {0xB5, 0x7F, 0x81, 0x4D, 0x04, 0xBA, 0xBA, 0xB2}};
inline constexpr GUID CODECAPI_AVEncMPVGOPSize = {0x95F31B26, 0x95A4, 0x41AA, {0x93, 0x03, 0x24, 0x6A, 0x7F, 0xC6, 0xEE, 0xF1}};
inline constexpr GUID CODECAPI_AVLowLatencyMode = {0x9C27891A, 0xED7A, 0x40E1, {0x88, 0xE8, 0xB2, 0x27, 0x27, 0xA0, 0x24, 0xEE}};
inline constexpr GUID CODECAPI_AVEncVideoForceKeyFrame = {0x398C1B98, 0x8353, 0x475A, {0x9E, 0xF2, 0x8F, 0x26, 0x5D, 0x26, 0x03, 0x45}};
inline constexpr GUID CODECAPI_AVEncMPVProfile = {0xDABB534A, 0x1D99, 0x4284, {0x97, 0x5A, 0xD9, 0x0E, 0x22, 0x39, 0xBA, 0xA1}};
inline constexpr GUID CODECAPI_AVEncMPVLevel = {0x6EE40C40, 0xA60C, 0x41EF, {0x8F, 0x50, 0x37, 0xC2, 0x24, 0x9E, 0x2C, 0xB3}};
