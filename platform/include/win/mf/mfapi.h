#pragma once
// Media Foundation's functions and the published GUIDs and constants our
// code uses. Work-queue calls need MFStartup; creating objects does not.
#include "win/mf/dxgi_manager.h"
#include "win/mf/mfidl.h"
#include "win/mf/mftransform.h"

// ---- start and shut down ----
inline constexpr ULONG MF_VERSION = 0x00020070;
inline constexpr DWORD MFSTARTUP_NOSOCKET = 0x1;
inline constexpr DWORD MFSTARTUP_LITE = 0x1;
inline constexpr DWORD MFSTARTUP_FULL = 0x0;
// Counted: the platform runs from the first start to the matching last
// shutdown. A version other than MF_VERSION gives MF_E_BAD_STARTUP_VERSION.
HRESULT MFStartup(ULONG version, DWORD flags = MFSTARTUP_FULL);
HRESULT MFShutdown();

// ---- attributes, media types ----
HRESULT MFCreateAttributes(IMFAttributes **attributes, UINT32 initial_size);
HRESULT MFCreateMediaType(IMFMediaType **type);
// From a WAVEFORMATEX or WAVEFORMATEXTENSIBLE (cbSize >= 22): the subtype is
// the tag's ({tag-0000-0010-8000-00AA00389B71}) or the SubFormat.
HRESULT MFCreateAudioMediaType(const WAVEFORMATEX *format, IMFAudioMediaType **type);
// RGB32, ARGB32 (4 bytes per pixel) and NV12 (rows rounded up to even).
HRESULT MFCalculateImageSize(REFGUID subtype, UINT32 width, UINT32 height, UINT32 *size);
// (a * b + d) / c over a 128-bit intermediate, truncated toward zero.
LONGLONG MFllMulDiv(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG d);

// ---- samples and buffers ----
HRESULT MFCreateSample(IMFSample **sample);
HRESULT MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer **buffer);
// A buffer over a texture's subresource (B8G8R8A8 or NV12, top-down only:
// bottom_up TRUE is refused). It answers IMFDXGIBuffer and IMF2DBuffer; its
// current length is 0 until set. Lock gives a contiguous copy of the
// subresource (rows of width x bytes per pixel, NV12's chroma after its
// luma), written back into the texture at Unlock.
HRESULT MFCreateDXGISurfaceBuffer(REFIID riid, IUnknown *surface, UINT subresource, BOOL bottom_up,
                                  IMFMediaBuffer **buffer);
// A sample that calls its allocator back when the last outside reference
// goes: on the releasing thread, through the pointer SetAllocator was given,
// after its owner was cleared (so the allocator may hand it out again).
HRESULT MFCreateTrackedSample(IMFTrackedSample **sample);

// ---- events ----
HRESULT MFCreateEventQueue(IMFMediaEventQueue **queue);
HRESULT MFCreateMediaEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT *value,
                           IMFMediaEvent **event);
inline constexpr MediaEventType MEUnknown = 0;
inline constexpr MediaEventType MEError = 1;
inline constexpr MediaEventType MEExtendedType = 2;
inline constexpr MediaEventType MENonFatalError = 3;
inline constexpr MediaEventType MESessionTopologySet = 101;
inline constexpr MediaEventType MESessionStarted = 103;
inline constexpr MediaEventType MESessionStopped = 105;
inline constexpr MediaEventType MESessionClosed = 106;
inline constexpr MediaEventType MESessionEnded = 107;
inline constexpr MediaEventType MESessionTopologyStatus = 111;
inline constexpr MediaEventType MESourceStarted = 201;
inline constexpr MediaEventType MEStreamStarted = 202;
inline constexpr MediaEventType MENewStream = 205;
inline constexpr MediaEventType MEUpdatedStream = 206;
inline constexpr MediaEventType MESourceStopped = 207;
inline constexpr MediaEventType MEStreamStopped = 208;
inline constexpr MediaEventType MESourcePaused = 209;
inline constexpr MediaEventType MEStreamPaused = 210;
inline constexpr MediaEventType MEEndOfPresentation = 211;
inline constexpr MediaEventType MEEndOfStream = 212;
inline constexpr MediaEventType MEMediaSample = 213;
inline constexpr MediaEventType MEStreamSinkStarted = 301;
inline constexpr MediaEventType MEStreamSinkStopped = 302;
inline constexpr MediaEventType MEStreamSinkPaused = 303;
inline constexpr MediaEventType MEStreamSinkRequestSample = 305;
inline constexpr MediaEventType MEStreamSinkMarker = 306;
inline constexpr MediaEventType METransformNeedInput = 601;
inline constexpr MediaEventType METransformHaveOutput = 602;
inline constexpr MediaEventType METransformDrainComplete = 603;
inline constexpr MediaEventType MEEncodingParameters = 803;

// ---- asynchronous results and work queues ----
using MFWORKITEM_KEY = UINT64;
inline constexpr DWORD MFASYNC_CALLBACK_QUEUE_UNDEFINED = 0x00000000;
inline constexpr DWORD MFASYNC_CALLBACK_QUEUE_STANDARD = 0x00000001;
inline constexpr DWORD MFASYNC_CALLBACK_QUEUE_RT = 0x00000002;
inline constexpr DWORD MFASYNC_CALLBACK_QUEUE_IO = 0x00000003;
inline constexpr DWORD MFASYNC_CALLBACK_QUEUE_TIMER = 0x00000004;
inline constexpr DWORD MFASYNC_CALLBACK_QUEUE_MULTITHREADED = 0x00000005;
inline constexpr DWORD MFASYNC_CALLBACK_QUEUE_LONG_FUNCTION = 0x00000007;
inline constexpr DWORD MFASYNC_FAST_IO_PROCESSING_CALLBACK = 0x00000001;
inline constexpr DWORD MFASYNC_SIGNAL_CALLBACK = 0x00000002;
inline constexpr DWORD MFASYNC_BLOCKING_CALLBACK = 0x00000004;
inline constexpr DWORD MFASYNC_REPLY_CALLBACK = 0x00000008;

HRESULT MFCreateAsyncResult(IUnknown *object, IMFAsyncCallback *callback, IUnknown *state, IMFAsyncResult **result);
// Puts the result's callback on the queue its GetParameters names.
HRESULT MFInvokeCallback(IMFAsyncResult *result);
HRESULT MFPutWorkItem(DWORD queue, IMFAsyncCallback *callback, IUnknown *state);
HRESULT MFPutWorkItemEx(DWORD queue, IMFAsyncResult *result);
// A private multithreaded queue; locked once.
HRESULT MFAllocateWorkQueue(DWORD *queue);
// A queue that runs its items one at a time, in order, on its parent's threads.
HRESULT MFAllocateSerialWorkQueue(DWORD parent, DWORD *queue);
HRESULT MFLockWorkQueue(DWORD queue);
HRESULT MFUnlockWorkQueue(DWORD queue);
// One multithreaded queue per name, counted: each call locks it once more.
HRESULT MFLockSharedWorkQueue(LPCWSTR name, LONG base_priority, DWORD *task_id, DWORD *queue);
// Runs the result's callback once, when the handle is signalled (the wait
// consumes an auto-reset event or timer), on the queue its GetParameters
// names.
HRESULT MFPutWaitingWorkItem(HANDLE handle, LONG priority, IMFAsyncResult *result, MFWORKITEM_KEY *key);
// A negative time-out -n runs the item after n ms.
HRESULT MFScheduleWorkItem(IMFAsyncCallback *callback, IUnknown *state, INT64 timeout, MFWORKITEM_KEY *key);
HRESULT MFScheduleWorkItemEx(IMFAsyncResult *result, INT64 timeout, MFWORKITEM_KEY *key);
// An item not yet dispatched never runs; an unknown or spent key fails.
HRESULT MFCancelWorkItem(MFWORKITEM_KEY key);

// ---- clocks ----
// 100-ns system time on the performance counter's scale.
MFTIME MFGetSystemTime();
HRESULT MFCreateSystemTimeSource(IMFPresentationTimeSource **source);
HRESULT MFCreatePresentationClock(IMFPresentationClock **clock);
// IMFShutdown::Shutdown of the object, when it has one.
HRESULT MFShutdownObject(IUnknown *object);

// ---- topology and descriptors ----
HRESULT MFCreateTopology(IMFTopology **topology);
HRESULT MFCreateTopologyNode(MF_TOPOLOGY_TYPE type, IMFTopologyNode **node);
HRESULT MFCreateCollection(IMFCollection **collection);
HRESULT MFCreateStreamDescriptor(DWORD id, DWORD type_count, IMFMediaType **types, IMFStreamDescriptor **descriptor);
HRESULT MFCreatePresentationDescriptor(DWORD count, IMFStreamDescriptor **streams,
                                       IMFPresentationDescriptor **descriptor);
HRESULT MFCreateSimpleTypeHandler(IMFMediaTypeHandler **handler);

// ---- enumeration ----
struct MFT_REGISTER_TYPE_INFO {
  GUID guidMajorType;
  GUID guidSubtype;
};
inline constexpr UINT32 MFT_ENUM_FLAG_SYNCMFT = 0x1;
inline constexpr UINT32 MFT_ENUM_FLAG_ASYNCMFT = 0x2;
inline constexpr UINT32 MFT_ENUM_FLAG_HARDWARE = 0x4;
inline constexpr UINT32 MFT_ENUM_FLAG_SORTANDFILTER = 0x40;
inline constexpr UINT32 MFT_ENUM_FLAG_ALL = 0x3F;
// The adapter's transforms (sim::set_hardware_encoders) whose output type
// matches; an array from CoTaskMemAlloc (null when none) the caller frees.
HRESULT MFTEnum2(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO *input_type,
                 const MFT_REGISTER_TYPE_INFO *output_type, IMFAttributes *attributes, IMFActivate ***activates,
                 UINT32 *count);
// No capture device is simulated: none is listed.
HRESULT MFEnumDeviceSources(IMFAttributes *attributes, IMFActivate ***activates, UINT32 *count);

// ---- GUIDs ----
constexpr GUID mf_fourcc_guid(DWORD code) {
  return {code, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
inline constexpr GUID MFMediaType_Audio = mf_fourcc_guid(0x73647561);
inline constexpr GUID MFMediaType_Video = mf_fourcc_guid(0x73646976);
inline constexpr GUID MFAudioFormat_PCM = mf_fourcc_guid(WAVE_FORMAT_PCM);
inline constexpr GUID MFAudioFormat_Float = mf_fourcc_guid(WAVE_FORMAT_IEEE_FLOAT);
inline constexpr GUID MFAudioFormat_AAC = mf_fourcc_guid(0x1610);
inline constexpr GUID MFAudioFormat_MP3 = mf_fourcc_guid(0x0055);
inline constexpr GUID MFAudioFormat_Opus = mf_fourcc_guid(0x704F);
inline constexpr GUID MFVideoFormat_RGB32 = mf_fourcc_guid(22);
inline constexpr GUID MFVideoFormat_ARGB32 = mf_fourcc_guid(21);
inline constexpr GUID MFVideoFormat_NV12 = mf_fourcc_guid(0x3231564E);
inline constexpr GUID MFVideoFormat_H264 = mf_fourcc_guid(0x34363248);
inline constexpr GUID MFVideoFormat_HEVC = mf_fourcc_guid(0x43564548);

inline constexpr GUID MF_MT_MAJOR_TYPE = {0x48EBA18E, 0xF8C9, 0x4687, {0xBF, 0x11, 0x0A, 0x74, 0xC9, 0xF9, 0x6A, 0x8F}};
inline constexpr GUID MF_MT_SUBTYPE = {0xF7E34C9A, 0x42E8, 0x4714, {0xB7, 0x4B, 0xCB, 0x29, 0xD7, 0x2C, 0x35, 0xE5}};
inline constexpr GUID MF_MT_ALL_SAMPLES_INDEPENDENT = {0xC9173739, 0x5E56, 0x461C, {0xB7, 0x13, 0x46, 0xFB, 0x99, 0x5C, 0xB9, 0x5F}};
inline constexpr GUID MF_MT_FIXED_SIZE_SAMPLES = {0xB8EBEFAF, 0xB718, 0x4E04, {0xB0, 0xA9, 0x11, 0x67, 0x75, 0xE3, 0x32, 0x1B}};
inline constexpr GUID MF_MT_COMPRESSED = {0x3AFD0CEE, 0x18F2, 0x4BA5, {0xA1, 0x10, 0x8B, 0xEA, 0x50, 0x2E, 0x1F, 0x92}};
inline constexpr GUID MF_MT_SAMPLE_SIZE = {0xDAD3AB78, 0x1990, 0x408B, {0xBC, 0xE2, 0xEB, 0xA6, 0x73, 0xDA, 0xCC, 0x10}};
inline constexpr GUID MF_MT_USER_DATA = {0xB6BC765F, 0x4C3B, 0x40A4, {0xBD, 0x51, 0x25, 0x35, 0xB6, 0x6F, 0xE0, 0x9D}};
inline constexpr GUID MF_MT_FRAME_SIZE = {0x1652C33D, 0xD6B2, 0x4012, {0xB8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xA3, 0x7D}};
inline constexpr GUID MF_MT_FRAME_RATE = {0xC459A2E8, 0x3D2C, 0x4E44, {0xB1, 0x32, 0xFE, 0xE5, 0x15, 0x6C, 0x7B, 0xB0}};
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO = {0xC6376A1E, 0x8D0A, 0x4027, {0xBE, 0x45, 0x6D, 0x9A, 0x0A, 0xD3, 0x9B, 0xB6}};
inline constexpr GUID MF_MT_INTERLACE_MODE = {0xE2724BB8, 0xE676, 0x4806, {0xB4, 0xB2, 0xA8, 0xD6, 0xEF, 0xB4, 0x4C, 0xCD}};
inline constexpr GUID MF_MT_DEFAULT_STRIDE = {0x644B4E48, 0x1E02, 0x4516, {0xB0, 0xEB, 0xC0, 0x1C, 0xA9, 0xD4, 0x9A, 0xC6}};
inline constexpr GUID MF_MT_AVG_BITRATE = {0x20332624, 0xFB0D, 0x4D9E, {0xBD, 0x0D, 0xCB, 0xF6, 0x78, 0x6C, 0x10, 0x2E}};
// MF_MT_VIDEO_PROFILE and MF_MT_VIDEO_LEVEL are the same attributes.
inline constexpr GUID MF_MT_MPEG2_PROFILE = {0xAD76A80B, 0x2D5C, 0x4E0B, {0xB3, 0x75, 0x64, 0xE5, 0x20, 0x13, 0x70, 0x36}};
inline constexpr GUID MF_MT_MPEG_SEQUENCE_HEADER = {0x3C036DE7, 0x3AD0, 0x4C9E, {0x92, 0x16, 0xEE, 0x6D, 0x6A, 0xC2, 0x1C, 0xB3}};
inline constexpr GUID MF_MT_MPEG2_LEVEL = {0x96F66574, 0x11C5, 0x4015, {0x86, 0x66, 0xBF, 0xF5, 0x16, 0x43, 0x6D, 0xA7}};
inline constexpr GUID MF_MT_AUDIO_NUM_CHANNELS = {0x37E48BF5, 0x645E, 0x4C5B, {0x89, 0xDE, 0xAD, 0xA9, 0xE2, 0x9B, 0x69, 0x6A}};
inline constexpr GUID MF_MT_AUDIO_SAMPLES_PER_SECOND = {0x5FAEEAE7, 0x0290, 0x4C31, {0x9E, 0x8A, 0xC5, 0x34, 0xF6, 0x8D, 0x9D, 0xBA}};
inline constexpr GUID MF_MT_AUDIO_AVG_BYTES_PER_SECOND = {0x1AAB75C8, 0xCFEF, 0x451C, {0xAB, 0x95, 0xAC, 0x03, 0x4B, 0x8E, 0x17, 0x31}};
inline constexpr GUID MF_MT_AUDIO_BLOCK_ALIGNMENT = {0x322DE230, 0x9EEB, 0x43BD, {0xAB, 0x7A, 0xFF, 0x41, 0x22, 0x51, 0x54, 0x1D}};
inline constexpr GUID MF_MT_AUDIO_BITS_PER_SAMPLE = {0xF2DEB57F, 0x40FA, 0x4764, {0xAA, 0x33, 0xED, 0x4F, 0x2D, 0x1F, 0xF6, 0x69}};
inline constexpr GUID MF_MT_AUDIO_VALID_BITS_PER_SAMPLE = {0xD9BF8D6A, 0x9530, 0x4B7C, {0x9D, 0xDF, 0xFF, 0x6F, 0xD5, 0x8B, 0xBD, 0x06}};
inline constexpr GUID MF_MT_AUDIO_CHANNEL_MASK = {0x55FB5765, 0x644A, 0x4CAF, {0x84, 0x79, 0x93, 0x89, 0x83, 0xBB, 0x15, 0x88}};

inline constexpr GUID MFT_CATEGORY_VIDEO_ENCODER = {0xF79EAC7D, 0xE545, 0x4387, {0xBD, 0xEE, 0xD6, 0x47, 0xD7, 0xBD, 0xE4, 0x2A}};
inline constexpr GUID MFT_CATEGORY_AUDIO_ENCODER = {0x91C64BD0, 0xF91E, 0x4D8C, {0x92, 0x76, 0xDB, 0x24, 0x82, 0x79, 0xD9, 0x75}};
inline constexpr GUID MFT_ENUM_ADAPTER_LUID = {0x1D39518C, 0xE220, 0x4DA8, {0xA0, 0x7F, 0xBA, 0x17, 0x25, 0x52, 0xD6, 0xB1}};
inline constexpr GUID MFT_FRIENDLY_NAME_Attribute = {0x314FFBAE, 0x5B41, 0x4C95, {0x9C, 0x19, 0x4E, 0x7D, 0x58, 0x6F, 0xAC, 0xE3}};
inline constexpr GUID MFT_TRANSFORM_CLSID_Attribute = {0x6821C42B, 0x65A4, 0x4E82, {0x99, 0xBC, 0x9A, 0x88, 0x20, 0x5E, 0xCD, 0x0C}};
inline constexpr GUID MFT_ENUM_HARDWARE_URL_Attribute = {0x2FB866AC, 0xB078, 0x4942, {0xAB, 0x6C, 0x00, 0x3D, 0x05, 0xCD, 0xA6, 0x74}};

// Sample-allocator attributes (UINT32; published values).
inline constexpr GUID MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT = {0x851745D5, 0xC3D6, 0x476D, {0x95, 0x27, 0x49, 0x8E, 0xF2, 0xD1, 0x0D, 0x18}};
inline constexpr GUID MF_SA_D3D11_BINDFLAGS = {0xEACF97AD, 0x065C, 0x4408, {0xBE, 0xE3, 0xFD, 0xCB, 0xFD, 0x12, 0x8B, 0xE2}};
inline constexpr GUID MF_SA_D3D11_USAGE = {0xE85FE442, 0x2CA3, 0x486E, {0xA9, 0xC7, 0x10, 0x9D, 0xDA, 0x60, 0x98, 0x80}};
inline constexpr GUID MF_SA_D3D11_SHARED = {0x7B8F32C3, 0x6D96, 0x4B89, {0x92, 0x03, 0xDD, 0x38, 0xB6, 0x14, 0x14, 0xF3}};
inline constexpr GUID MF_SA_D3D11_SHARED_WITHOUT_MUTEX = {0x39DBD44D, 0x2E44, 0x4931, {0xA4, 0xC8, 0x35, 0x2D, 0x3D, 0xC4, 0x21, 0x15}};

// The system transforms.
inline constexpr CLSID CLSID_VideoResizerDSP = {0x1EA1EA14, 0x48F4, 0x4054, {0xAD, 0x1A, 0xE8, 0xAE, 0xE1, 0x0A, 0xC8, 0x05}};
inline constexpr CLSID CLSID_CColorConvertDMO = {0x98230571, 0x0087, 0x4204, {0xB0, 0x20, 0x32, 0x82, 0x53, 0x8E, 0x57, 0xD3}};
inline constexpr CLSID CLSID_CResamplerMediaObject = {0xF447B69E, 0x1884, 0x4A7E, {0x80, 0x55, 0x34, 0x6F, 0x74, 0xD6, 0xED, 0xB3}};
inline constexpr CLSID CLSID_AudioResamplerMediaObject = CLSID_CResamplerMediaObject;
inline constexpr CLSID CLSID_CMSH264EncoderMFT = {0x6CA50344, 0x051A, 0x4DED, {0x97, 0x79, 0xA4, 0x33, 0x05, 0x16, 0x5E, 0x35}};
