#pragma once
// The transform interface and its structures.
#include "win/mf/mfobjects.h"

struct MFT_INPUT_STREAM_INFO {
  LONGLONG hnsMaxLatency;
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbMaxLookahead;
  DWORD cbAlignment;
};

struct MFT_OUTPUT_STREAM_INFO {
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbAlignment;
};

struct MFT_OUTPUT_DATA_BUFFER {
  DWORD dwStreamID;
  IMFSample *pSample;
  DWORD dwStatus;
  IMFCollection *pEvents;
};

enum MFT_MESSAGE_TYPE : DWORD {
  MFT_MESSAGE_COMMAND_FLUSH = 0,
  MFT_MESSAGE_COMMAND_DRAIN = 1,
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
inline constexpr DWORD MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE = 0x300;
inline constexpr DWORD MFT_INPUT_STREAM_WHOLE_SAMPLES = 0x1;
inline constexpr DWORD MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2;
inline constexpr DWORD MFT_INPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4;
inline constexpr DWORD MFT_OUTPUT_STREAM_WHOLE_SAMPLES = 0x1;
inline constexpr DWORD MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2;
inline constexpr DWORD MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4;
inline constexpr DWORD MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
inline constexpr DWORD MFT_PROCESS_OUTPUT_STATUS_NEW_STREAMS = 0x100;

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
  virtual HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers, DWORD *status) = 0;

 protected:
  ~IMFTransform() = default;
};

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
