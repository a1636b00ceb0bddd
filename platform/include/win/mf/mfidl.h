#pragma once
// Media Foundation's pipeline interfaces: clocks and time sources, shutdown,
// topologies and their nodes, stream and presentation descriptors, type
// handlers, media sources, streams and sinks, the media session, sample
// allocators and tracked samples, services.
#include "win/mf/mfobjects.h"

using TOPOID = UINT64;

enum MFCLOCK_STATE {
  MFCLOCK_STATE_INVALID = 0,
  MFCLOCK_STATE_RUNNING = 1,
  MFCLOCK_STATE_STOPPED = 2,
  MFCLOCK_STATE_PAUSED = 3,
};

struct MFCLOCK_PROPERTIES {
  UINT64 qwCorrelationRate;
  GUID guidClockId;
  DWORD dwClockFlags;
  UINT64 qwClockFrequency;
  DWORD dwClockTolerance;
  DWORD dwClockJitter;
};

inline constexpr DWORD MFCLOCK_CHARACTERISTICS_FLAG_FREQUENCY_10MHZ = 0x2;
inline constexpr DWORD MFCLOCK_CHARACTERISTICS_FLAG_ALWAYS_RUNNING = 0x4;
inline constexpr DWORD MFCLOCK_CHARACTERISTICS_FLAG_IS_SYSTEM_CLOCK = 0x8;
inline constexpr UINT64 MFCLOCK_FREQUENCY_HNS = 10'000'000;

struct IMFClock : IUnknown {
  static constexpr IID iid = {0x2EB1E945, 0x18B8, 0x4139, {0x9B, 0x1A, 0xD5, 0xD5, 0x84, 0x81, 0x85, 0x30}};
  virtual HRESULT GetClockCharacteristics(DWORD *characteristics) = 0;
  virtual HRESULT GetCorrelatedTime(DWORD reserved, LONGLONG *clock_time, MFTIME *system_time) = 0;
  virtual HRESULT GetContinuityKey(DWORD *key) = 0;
  virtual HRESULT GetState(DWORD reserved, MFCLOCK_STATE *state) = 0;
  virtual HRESULT GetProperties(MFCLOCK_PROPERTIES *properties) = 0;

 protected:
  ~IMFClock() = default;
};

struct IMFPresentationTimeSource : IMFClock {
  static constexpr IID iid = {0x7FF12CCE, 0xF76F, 0x41C2, {0x86, 0x3B, 0x16, 0x66, 0xC8, 0xE5, 0xE1, 0x39}};
  virtual HRESULT GetUnderlyingClock(IMFClock **clock) = 0;

 protected:
  ~IMFPresentationTimeSource() = default;
};

struct IMFClockStateSink : IUnknown {
  static constexpr IID iid = {0xF6696E82, 0x74F7, 0x4F3D, {0xA1, 0x78, 0x8A, 0x5E, 0x09, 0xC3, 0x65, 0x9F}};
  virtual HRESULT OnClockStart(MFTIME system_time, LONGLONG start_offset) = 0;
  virtual HRESULT OnClockStop(MFTIME system_time) = 0;
  virtual HRESULT OnClockPause(MFTIME system_time) = 0;
  virtual HRESULT OnClockRestart(MFTIME system_time) = 0;
  virtual HRESULT OnClockSetRate(MFTIME system_time, float rate) = 0;

 protected:
  ~IMFClockStateSink() = default;
};

inline constexpr LONGLONG PRESENTATION_CURRENT_POSITION = 0x7FFFFFFFFFFFFFFF;

struct IMFPresentationClock : IMFClock {
  static constexpr IID iid = {0x868CE85C, 0x8EA9, 0x4F55, {0xAB, 0x82, 0xB0, 0x09, 0xA9, 0x10, 0xA8, 0x05}};
  virtual HRESULT SetTimeSource(IMFPresentationTimeSource *source) = 0;
  virtual HRESULT GetTimeSource(IMFPresentationTimeSource **source) = 0;
  virtual HRESULT GetTime(MFTIME *time) = 0;
  virtual HRESULT AddClockStateSink(IMFClockStateSink *sink) = 0;
  virtual HRESULT RemoveClockStateSink(IMFClockStateSink *sink) = 0;
  virtual HRESULT Start(LONGLONG start_offset) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;

 protected:
  ~IMFPresentationClock() = default;
};

enum MFSHUTDOWN_STATUS { MFSHUTDOWN_INITIATED = 0, MFSHUTDOWN_COMPLETED = 1 };

struct IMFShutdown : IUnknown {
  static constexpr IID iid = {0x97EC2EA4, 0x0E42, 0x4937, {0x97, 0xAC, 0x9D, 0x6D, 0x32, 0x88, 0x24, 0xE1}};
  virtual HRESULT Shutdown() = 0;
  virtual HRESULT GetShutdownStatus(MFSHUTDOWN_STATUS *status) = 0;

 protected:
  ~IMFShutdown() = default;
};

enum MF_TOPOLOGY_TYPE {
  MF_TOPOLOGY_OUTPUT_NODE = 0,
  MF_TOPOLOGY_SOURCESTREAM_NODE = 1,
  MF_TOPOLOGY_TRANSFORM_NODE = 2,
  MF_TOPOLOGY_TEE_NODE = 3,
};

// Topology-node attributes of source-stream nodes, the topology status the
// media session reports and its capability bit (published values).
inline constexpr GUID MF_TOPONODE_SOURCE = {0x835C58EC, 0xE075, 0x4BC7, {0xBC, 0xBA, 0x4D, 0xE0, 0x00, 0xDF, 0x9A, 0xE6}};
inline constexpr GUID MF_TOPONODE_PRESENTATION_DESCRIPTOR = {0x835C58ED, 0xE075, 0x4BC7, {0xBC, 0xBA, 0x4D, 0xE0, 0x00, 0xDF, 0x9A, 0xE6}};
inline constexpr GUID MF_TOPONODE_STREAM_DESCRIPTOR = {0x835C58EE, 0xE075, 0x4BC7, {0xBC, 0xBA, 0x4D, 0xE0, 0x00, 0xDF, 0x9A, 0xE6}};
// Topology attribute (UINT32): 1 asks for hardware transforms (published value).
inline constexpr GUID MF_TOPOLOGY_HARDWARE_MODE = {0xD2D362FD, 0x4E4F, 0x4191, {0xA5, 0x79, 0xC6, 0x18, 0xB6, 0x67, 0x06, 0xAF}};
// UINT32 on MESessionTopologyStatus: an MF_TOPOSTATUS value.
inline constexpr GUID MF_EVENT_TOPOLOGY_STATUS = {0x30C5018D, 0x9A53, 0x454B, {0xAD, 0x9E, 0x6D, 0x5F, 0x8F, 0xA7, 0xC4, 0x3B}};
// UINT64 on MESessionStarted.
inline constexpr GUID MF_EVENT_PRESENTATION_TIME_OFFSET = {0x5AD914D1, 0x9B45, 0x4A8D, {0xA2, 0xC0, 0x81, 0xD1, 0xE5, 0x0B, 0xFB, 0x07}};
enum MF_TOPOSTATUS : UINT32 {
  MF_TOPOSTATUS_INVALID = 0,
  MF_TOPOSTATUS_READY = 100,
  MF_TOPOSTATUS_STARTED_SOURCE = 200,
  MF_TOPOSTATUS_DYNAMIC_CHANGED = 210,
  MF_TOPOSTATUS_SINK_SWITCHED = 300,
  MF_TOPOSTATUS_ENDED = 400,
};
inline constexpr DWORD MFSESSIONCAP_START = 0x1;

struct IMFTopologyNode : IMFAttributes {
  static constexpr IID iid = {0x83CF873A, 0xF6DA, 0x4BC8, {0x82, 0x3F, 0xBA, 0xCF, 0xD5, 0x5D, 0xC4, 0x30}};
  virtual HRESULT SetObject(IUnknown *object) = 0;
  virtual HRESULT GetObject(IUnknown **object) = 0;
  virtual HRESULT GetNodeType(MF_TOPOLOGY_TYPE *type) = 0;
  virtual HRESULT GetTopoNodeID(TOPOID *id) = 0;
  virtual HRESULT SetTopoNodeID(TOPOID id) = 0;
  virtual HRESULT GetInputCount(DWORD *count) = 0;
  virtual HRESULT GetOutputCount(DWORD *count) = 0;
  virtual HRESULT ConnectOutput(DWORD output, IMFTopologyNode *downstream, DWORD downstream_input) = 0;
  virtual HRESULT DisconnectOutput(DWORD output) = 0;
  virtual HRESULT GetInput(DWORD input, IMFTopologyNode **upstream, DWORD *upstream_output) = 0;
  virtual HRESULT GetOutput(DWORD output, IMFTopologyNode **downstream, DWORD *downstream_input) = 0;
  virtual HRESULT SetOutputPrefType(DWORD output, IMFMediaType *type) = 0;
  virtual HRESULT GetOutputPrefType(DWORD output, IMFMediaType **type) = 0;
  virtual HRESULT SetInputPrefType(DWORD input, IMFMediaType *type) = 0;
  virtual HRESULT GetInputPrefType(DWORD input, IMFMediaType **type) = 0;
  virtual HRESULT CloneFrom(IMFTopologyNode *node) = 0;

 protected:
  ~IMFTopologyNode() = default;
};

struct IMFTopology : IMFAttributes {
  static constexpr IID iid = {0x83CF873A, 0xF6DA, 0x4BC8, {0x82, 0x3F, 0xBA, 0xCF, 0xD5, 0x5D, 0xC4, 0x33}};
  virtual HRESULT GetTopologyID(TOPOID *id) = 0;
  virtual HRESULT AddNode(IMFTopologyNode *node) = 0;
  virtual HRESULT RemoveNode(IMFTopologyNode *node) = 0;
  virtual HRESULT GetNodeCount(WORD *count) = 0;
  virtual HRESULT GetNode(WORD index, IMFTopologyNode **node) = 0;
  virtual HRESULT Clear() = 0;
  virtual HRESULT CloneFrom(IMFTopology *topology) = 0;
  virtual HRESULT GetNodeByID(TOPOID id, IMFTopologyNode **node) = 0;
  virtual HRESULT GetSourceNodeCollection(IMFCollection **collection) = 0;
  virtual HRESULT GetOutputNodeCollection(IMFCollection **collection) = 0;

 protected:
  ~IMFTopology() = default;
};

struct IMFMediaTypeHandler : IUnknown {
  static constexpr IID iid = {0xE93DCF6C, 0x4B07, 0x4E1E, {0x81, 0x23, 0xAA, 0x16, 0xED, 0x6E, 0xAD, 0xF5}};
  virtual HRESULT IsMediaTypeSupported(IMFMediaType *type, IMFMediaType **closest) = 0;
  virtual HRESULT GetMediaTypeCount(DWORD *count) = 0;
  virtual HRESULT GetMediaTypeByIndex(DWORD index, IMFMediaType **type) = 0;
  virtual HRESULT SetCurrentMediaType(IMFMediaType *type) = 0;
  virtual HRESULT GetCurrentMediaType(IMFMediaType **type) = 0;
  virtual HRESULT GetMajorType(GUID *major) = 0;

 protected:
  ~IMFMediaTypeHandler() = default;
};

struct IMFStreamDescriptor : IMFAttributes {
  static constexpr IID iid = {0x56C03D9C, 0x9DBB, 0x45F5, {0xAB, 0x4B, 0xD8, 0x0F, 0x47, 0xC0, 0x59, 0x38}};
  virtual HRESULT GetStreamIdentifier(DWORD *id) = 0;
  virtual HRESULT GetMediaTypeHandler(IMFMediaTypeHandler **handler) = 0;

 protected:
  ~IMFStreamDescriptor() = default;
};

struct IMFPresentationDescriptor : IMFAttributes {
  static constexpr IID iid = {0x03CB2711, 0x24D7, 0x4DB6, {0xA1, 0x7F, 0xF3, 0xA7, 0xA4, 0x79, 0xA5, 0x36}};
  virtual HRESULT GetStreamDescriptorCount(DWORD *count) = 0;
  virtual HRESULT GetStreamDescriptorByIndex(DWORD index, BOOL *selected, IMFStreamDescriptor **descriptor) = 0;
  virtual HRESULT SelectStream(DWORD index) = 0;
  virtual HRESULT DeselectStream(DWORD index) = 0;
  virtual HRESULT Clone(IMFPresentationDescriptor **copy) = 0;

 protected:
  ~IMFPresentationDescriptor() = default;
};

struct IMFMediaSource : IMFMediaEventGenerator {
  static constexpr IID iid = {0x279A808D, 0xAEC7, 0x40C8, {0x9C, 0x6B, 0xA6, 0xB4, 0x92, 0xC7, 0x8A, 0x66}};
  virtual HRESULT GetCharacteristics(DWORD *characteristics) = 0;
  virtual HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor **descriptor) = 0;
  virtual HRESULT Start(IMFPresentationDescriptor *descriptor, const GUID *time_format,
                        const PROPVARIANT *start_position) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Shutdown() = 0;

 protected:
  ~IMFMediaSource() = default;
};

// Characteristics a source reports (published values).
inline constexpr DWORD MFMEDIASOURCE_IS_LIVE = 0x1;
inline constexpr DWORD MFMEDIASOURCE_DOES_NOT_USE_NETWORK = 0x80;

// A source with attribute stores of its own and of its streams, and a
// device manager a pipeline may hand it.
struct IMFMediaSourceEx : IMFMediaSource {
  static constexpr IID iid = {0x3C9B2EB9, 0x86D5, 0x4514, {0xA3, 0x94, 0xF5, 0x66, 0x64, 0xF9, 0xF0, 0xD8}};
  virtual HRESULT GetSourceAttributes(IMFAttributes **attributes) = 0;
  virtual HRESULT GetStreamAttributes(DWORD stream_id, IMFAttributes **attributes) = 0;
  virtual HRESULT SetD3DManager(IUnknown *manager) = 0;

 protected:
  ~IMFMediaSourceEx() = default;
};

struct IMFMediaStream : IMFMediaEventGenerator {
  static constexpr IID iid = {0xD182108F, 0x4EC6, 0x443F, {0xAA, 0x42, 0xA7, 0x11, 0x06, 0xEC, 0x82, 0x5F}};
  virtual HRESULT GetMediaSource(IMFMediaSource **source) = 0;
  virtual HRESULT GetStreamDescriptor(IMFStreamDescriptor **descriptor) = 0;
  virtual HRESULT RequestSample(IUnknown *token) = 0;

 protected:
  ~IMFMediaStream() = default;
};

struct IMFStreamSink;

// Characteristics a sink reports (published values).
inline constexpr DWORD MEDIASINK_FIXED_STREAMS = 0x1;
inline constexpr DWORD MEDIASINK_CANNOT_MATCH_CLOCK = 0x2;
inline constexpr DWORD MEDIASINK_RATELESS = 0x4;

struct IMFMediaSink : IUnknown {
  static constexpr IID iid = {0x6EF2A660, 0x47C0, 0x4666, {0xB1, 0x3D, 0xCB, 0xB7, 0x17, 0xF2, 0xFA, 0x2C}};
  virtual HRESULT GetCharacteristics(DWORD *characteristics) = 0;
  virtual HRESULT AddStreamSink(DWORD id, IMFMediaType *type, IMFStreamSink **sink) = 0;
  virtual HRESULT RemoveStreamSink(DWORD id) = 0;
  virtual HRESULT GetStreamSinkCount(DWORD *count) = 0;
  virtual HRESULT GetStreamSinkByIndex(DWORD index, IMFStreamSink **sink) = 0;
  virtual HRESULT GetStreamSinkById(DWORD id, IMFStreamSink **sink) = 0;
  virtual HRESULT SetPresentationClock(IMFPresentationClock *clock) = 0;
  virtual HRESULT GetPresentationClock(IMFPresentationClock **clock) = 0;
  virtual HRESULT Shutdown() = 0;

 protected:
  ~IMFMediaSink() = default;
};

enum MFSTREAMSINK_MARKER_TYPE {
  MFSTREAMSINK_MARKER_DEFAULT = 0,
  MFSTREAMSINK_MARKER_ENDOFSEGMENT = 1,
  MFSTREAMSINK_MARKER_TICK = 2,
  MFSTREAMSINK_MARKER_EVENT = 3,
};

struct IMFStreamSink : IMFMediaEventGenerator {
  static constexpr IID iid = {0x0A97B3CF, 0x8E7C, 0x4A3D, {0x8F, 0x8C, 0x0C, 0x84, 0x3D, 0xC2, 0x47, 0xFB}};
  virtual HRESULT GetMediaSink(IMFMediaSink **sink) = 0;
  virtual HRESULT GetIdentifier(DWORD *id) = 0;
  virtual HRESULT GetMediaTypeHandler(IMFMediaTypeHandler **handler) = 0;
  virtual HRESULT ProcessSample(IMFSample *sample) = 0;
  virtual HRESULT PlaceMarker(MFSTREAMSINK_MARKER_TYPE type, const PROPVARIANT *marker_value,
                              const PROPVARIANT *context) = 0;
  virtual HRESULT Flush() = 0;

 protected:
  ~IMFStreamSink() = default;
};

struct IMFMediaSession : IMFMediaEventGenerator {
  static constexpr IID iid = {0x90377834, 0x21D0, 0x4DEE, {0x82, 0x14, 0xBA, 0x2E, 0x3E, 0x6C, 0x11, 0x27}};
  virtual HRESULT SetTopology(DWORD flags, IMFTopology *topology) = 0;
  virtual HRESULT ClearTopologies() = 0;
  virtual HRESULT Start(const GUID *time_format, const PROPVARIANT *start_position) = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT Shutdown() = 0;
  virtual HRESULT GetClock(IMFClock **clock) = 0;
  virtual HRESULT GetSessionCapabilities(DWORD *capabilities) = 0;
  virtual HRESULT GetFullTopology(DWORD flags, TOPOID id, IMFTopology **topology) = 0;

 protected:
  ~IMFMediaSession() = default;
};

struct IMFGetService : IUnknown {
  static constexpr IID iid = {0xFA993888, 0x4383, 0x415A, {0xA9, 0x30, 0xDD, 0x47, 0x2A, 0x8C, 0xF6, 0xF7}};
  virtual HRESULT GetService(REFGUID service, REFIID riid, LPVOID *object) = 0;

 protected:
  ~IMFGetService() = default;
};

// A stream that takes whole samples; the multiplexer's byte streams offer
// it without taking samples this way.
struct IMFSampleOutputStream : IUnknown {
  static constexpr IID iid = {0x8FEED468, 0x6F7E, 0x440D, {0x86, 0x9A, 0x49, 0xBD, 0xD2, 0x83, 0xAD, 0x0D}};
  virtual HRESULT BeginWriteSample(IMFSample *sample, IMFAsyncCallback *callback, IUnknown *state) = 0;
  virtual HRESULT EndWriteSample(IMFAsyncResult *result) = 0;
  virtual HRESULT Close() = 0;

 protected:
  ~IMFSampleOutputStream() = default;
};

// Byte-stream capability bits.
inline constexpr DWORD MFBYTESTREAM_IS_WRITABLE = 0x2;
inline constexpr DWORD MFBYTESTREAM_DOES_NOT_USE_NETWORK = 0x800;

struct IMFVideoSampleAllocator : IUnknown {
  static constexpr IID iid = {0x86CBC910, 0xE533, 0x4751, {0x8E, 0x3B, 0xF1, 0x9B, 0x5B, 0x80, 0x6A, 0x03}};
  virtual HRESULT SetDirectXManager(IUnknown *manager) = 0;
  virtual HRESULT UninitializeSampleAllocator() = 0;
  virtual HRESULT InitializeSampleAllocator(DWORD requested_frames, IMFMediaType *type) = 0;
  virtual HRESULT AllocateSample(IMFSample **sample) = 0;

 protected:
  ~IMFVideoSampleAllocator() = default;
};

struct IMFVideoSampleAllocatorEx : IMFVideoSampleAllocator {
  static constexpr IID iid = {0x545B3A48, 0x3283, 0x4F62, {0x86, 0x6F, 0xA6, 0x2D, 0x8F, 0x59, 0x8F, 0x9F}};
  virtual HRESULT InitializeSampleAllocatorEx(DWORD initial_samples, DWORD maximum_samples,
                                              IMFAttributes *attributes, IMFMediaType *type) = 0;

 protected:
  ~IMFVideoSampleAllocatorEx() = default;
};

struct IMFVideoSampleAllocatorNotify : IUnknown {
  static constexpr IID iid = {0xA792CDBE, 0xC374, 0x4E89, {0x83, 0x35, 0x27, 0x8E, 0x7B, 0x99, 0x56, 0xA4}};
  virtual HRESULT NotifyRelease() = 0;

 protected:
  ~IMFVideoSampleAllocatorNotify() = default;
};

struct IMFVideoSampleAllocatorCallback : IUnknown {
  static constexpr IID iid = {0x992388B4, 0x3372, 0x4F67, {0x8B, 0x6F, 0xC8, 0x4C, 0x07, 0x1F, 0x47, 0x51}};
  virtual HRESULT SetCallback(IMFVideoSampleAllocatorNotify *notify) = 0;
  virtual HRESULT GetFreeSampleCount(LONG *count) = 0;

 protected:
  ~IMFVideoSampleAllocatorCallback() = default;
};

struct IMFTrackedSample : IUnknown {
  static constexpr IID iid = {0x245BF8E9, 0x0755, 0x40F7, {0x88, 0xA5, 0xAE, 0x0F, 0x18, 0xD5, 0x5E, 0x17}};
  // Once: a second call answers MF_E_NOTACCEPTING.
  virtual HRESULT SetAllocator(IMFAsyncCallback *allocator, IUnknown *state) = 0;

 protected:
  ~IMFTrackedSample() = default;
};
