#pragma once
// The engine's own interface and class identifiers. They never enter the
// GUID-name table.
#include "win/com/unknown.h"
#include "win/types.h"

namespace DesktopCapture {

inline constexpr GUID IID_IExceptionWrap = {0xF970D33A, 0x773E, 0x49BB, {0x83, 0x3D, 0x6B, 0x09, 0x19, 0x04, 0xB8, 0x54}};
inline constexpr GUID CLSID_ExceptionWrap = {0x4E46FD79, 0x8355, 0x4489, {0xB6, 0xEE, 0xA3, 0x9D, 0x41, 0x92, 0x84, 0x41}};

// Video inputs. The input's class identifier is also asked for as
// "IVideoInput" by engine code that wants the implementation behind a
// pointer: one GUID.
inline constexpr GUID IID_IVideoInputs = {0x5DC2DFFB, 0xF407, 0x483C, {0x9F, 0x78, 0xBB, 0xF5, 0xA8, 0xAC, 0x3B, 0xF7}};
inline constexpr GUID CLSID_VideoInputs = {0xA3E79327, 0x836C, 0x4110, {0xB1, 0x2D, 0xE4, 0xD3, 0x02, 0x82, 0x9C, 0xE4}};
inline constexpr GUID IID_IVideoInput = {0xEC20C02E, 0x0BAE, 0x47CB, {0xA5, 0xAA, 0x7C, 0xAB, 0xC8, 0x21, 0x32, 0xDF}};
inline constexpr GUID CLSID_VideoInput = {0x8C2C8F24, 0x9CC7, 0x4215, {0xAD, 0x2C, 0x13, 0xCB, 0x78, 0x12, 0x96, 0x5A}};
inline constexpr GUID IID_IVideoInputEncoders = {0xC54A215B, 0xD024, 0x4465, {0xA2, 0x47, 0x9C, 0xD7, 0x7C, 0x07, 0xA6, 0xAA}};

// The engine's own codec-API properties (VT_UI4), read by its encoders:
// peak bitrate in percent of the mean, VBV buffer in percent of one frame.
inline constexpr GUID CODECAPI_RelativeMaximalBitrate = {0xFC4AA84A, 0x1F18, 0x4C75, {0xBF, 0xE1, 0xAF, 0x1B, 0x7A, 0x00, 0x42, 0xAD}};
inline constexpr GUID CODECAPI_RelativeVbvBufferSize = {0x8D019D2A, 0xA1CD, 0x40E7, {0xAA, 0xD3, 0x1B, 0x13, 0x77, 0xA5, 0x19, 0x6B}};

// The engine's own sample attributes.
// IUnknown (IMFPresentationTimeSource): the capture run's time source.
inline constexpr GUID MFSampleExtension_TimeSource = {0xCBB1B8E5, 0xC420, 0x46EF, {0xAB, 0xBC, 0x60, 0x8F, 0x27, 0x8F, 0xAF, 0x96}};
// UINT64: the capture time in 100-ns units of that time source's system time.
inline constexpr GUID MFSampleExtension_CaptureTime = {0xF642D4EE, 0xB594, 0x492A, {0xB3, 0xD4, 0x76, 0x2D, 0xC2, 0x9A, 0xB8, 0x08}};
// Blob: serialised key/value records.
inline constexpr GUID MFSampleExtension_KeyValueData = {0x140DF83E, 0x65DB, 0x4A47, {0x9A, 0x26, 0xD9, 0x2A, 0x81, 0xE5, 0xD5, 0x58}};
// Blob: the sample flow registry's checkpoints, 16 bytes each.
inline constexpr GUID MFSampleExtension_FlowCheckpoints = {0xE7B6A31E, 0xBF54, 0x4D8A, {0x98, 0xB5, 0x67, 0x7D, 0x5E, 0x7E, 0x2E, 0x3A}};
// UINT32, written by the frame-rate transform: 0 on a new frame, else the
// repeat number.
inline constexpr GUID MFSampleExtension_RepeatCount = {0x877C7A94, 0x32B1, 0x49B1, {0xB1, 0x54, 0x72, 0x5D, 0x31, 0x3E, 0x10, 0x74}};
inline constexpr GUID MFSampleExtension_RepeatedFrame = MFSampleExtension_RepeatCount;

// The attributes a captured frame's sample carries (besides the above).
// IUnknown: what holds the frame's pooled textures; a consumer done with the
// texture deletes it.
inline constexpr GUID MFSampleExtension_FrameReference = {0xFF4D9B7D, 0xA0DB, 0x42E2, {0x97, 0xBE, 0xD3, 0x5B, 0xF6, 0x37, 0x20, 0x4C}};
// UINT64: numerator << 32 | denominator of the run's frame rate.
inline constexpr GUID MFSampleExtension_FrameRate = {0x954F2E07, 0x73FF, 0x4FE1, {0xA5, 0x41, 0x2C, 0xEF, 0x7A, 0xF0, 0x34, 0x1E}};
// IUnknown (IMFMediaType): the new output type, from this sample on.
inline constexpr GUID MFSampleExtension_MediaType = {0x74B6B0ED, 0x1968, 0x4994, {0xB4, 0x30, 0x73, 0x5B, 0xB9, 0x5A, 0x24, 0xD5}};
// UINT32: 1 clamped copy, 2 scaled (the frame textures do not match the image).
inline constexpr GUID MFSampleExtension_ScalingMode = {0xB3FCA0D7, 0x112A, 0x4B64, {0x8D, 0x9D, 0xEE, 0xAF, 0xCE, 0x21, 0x33, 0xDD}};
// UINT32 1 while the process mask is on; blob of 8-byte window rectangles.
inline constexpr GUID MFSampleExtension_ProcessMask = {0xD1A8C2DA, 0xA8B7, 0x48CF, {0x8F, 0x6B, 0xAF, 0x09, 0x54, 0xB5, 0xF4, 0x64}};
inline constexpr GUID MFSampleExtension_MaskRects = {0x06C5966A, 0x212F, 0x4364, {0x89, 0x17, 0x25, 0x32, 0x2A, 0xD8, 0x42, 0x17}};
// IUnknown: the frame's pointer record.
inline constexpr GUID MFSampleExtension_PointerRecord = {0x5B93FA19, 0x0F61, 0x4293, {0x8A, 0xE4, 0xD4, 0x69, 0x78, 0x4E, 0xBC, 0x35}};
// UINT64: pointer x (hot spot added) << 32 | y, desktop-image coordinates.
inline constexpr GUID MFSampleExtension_PointerPosition = {0xA5FA83FF, 0x589D, 0x467D, {0x89, 0x64, 0xA0, 0xBB, 0x8F, 0xB8, 0xF0, 0xA6}};
// UINT64: the duplicated image's width << 32 | height.
inline constexpr GUID MFSampleExtension_SourceSize = {0x30AF1043, 0x295F, 0x43CB, {0xAA, 0xEE, 0xF7, 0x2C, 0xDA, 0xA1, 0xE9, 0x6C}};
// Blob of 96 bytes: the captured output's DXGI_OUTPUT_DESC (SampleAttributes.h).
inline constexpr GUID MFSampleExtension_OutputDescription = {0x36FC5A2C, 0xEA36, 0x417C, {0xB0, 0x13, 0x27, 0x6F, 0xEE, 0x32, 0x29, 0x39}};
// IUnknown: (device context, GPU query) pairs a reader polls.
inline constexpr GUID MFSampleExtension_GpuQueries = {0x4429585B, 0x68F5, 0x4FB2, {0x98, 0xE8, 0xE8, 0x1F, 0x99, 0x1F, 0x14, 0x39}};
inline constexpr IID IID_IGpuQuerySet = {0x7B98621D, 0x2A1C, 0x4C34, {0xAC, 0x25, 0x31, 0x66, 0x19, 0xF6, 0xFF, 0x92}};

// The overlay the video processor composes onto a frame (the capture's
// pointer image): texture, position, coordinate space, mode and offset. The
// capture names them after the pointer.
// IUnknown (ID3D11Texture2D): the image.
inline constexpr GUID MFSampleExtension_OverlayTexture = {0xEB761F76, 0xDAC1, 0x4849, {0xB9, 0x64, 0x4A, 0x60, 0xC1, 0x1B, 0xEC, 0x6E}};
// UINT64 width << 32 | height: the position's coordinate space.
inline constexpr GUID MFSampleExtension_OverlaySourceSize = {0x3F83D86A, 0xD87A, 0x48B6, {0x87, 0x4F, 0xE3, 0x63, 0xBB, 0xE1, 0x4E, 0x23}};
// UINT64, x low, y high: the top-left corner.
inline constexpr GUID MFSampleExtension_OverlayPosition = {0x1F9F9A92, 0x0598, 0x4448, {0x8A, 0x49, 0xAA, 0x13, 0x6F, 0x17, 0xEB, 0x24}};
// UINT32: 0 scaled with the frame, 1 only its position scaled.
inline constexpr GUID MFSampleExtension_OverlayMode = {0xBF01CFF1, 0x8FC3, 0x4797, {0x8D, 0xDA, 0x1C, 0x70, 0xC1, 0xBD, 0x9A, 0xFD}};
// UINT64, x low, y high: mode 1's offset.
inline constexpr GUID MFSampleExtension_OverlayOffset = {0xC33C0B83, 0xF691, 0x4EDF, {0xA7, 0xED, 0x68, 0x72, 0x07, 0x5C, 0x90, 0x28}};
inline constexpr GUID MFSampleExtension_PointerTexture = MFSampleExtension_OverlayTexture;
inline constexpr GUID MFSampleExtension_PointerSpaceSize = MFSampleExtension_OverlaySourceSize;
inline constexpr GUID MFSampleExtension_PointerLocation = MFSampleExtension_OverlayPosition;
inline constexpr GUID MFSampleExtension_PointerHotSpotMode = MFSampleExtension_OverlayMode;
inline constexpr GUID MFSampleExtension_PointerHotSpot = MFSampleExtension_OverlayOffset;

// The engine's diagnostic interface of transforms, source streams and
// stream sinks (IMFPrimitiveTelemetry).
inline constexpr IID IID_IMFPrimitiveTelemetry = {0xFD75AB8E, 0xA4BF, 0x4ECC, {0xBF, 0x87, 0xD0, 0xFE, 0x6C, 0x5B, 0x34, 0xD7}};

// The video processor transform: its class, and two transform attributes
// (UINT32): the D3D11_VIDEO_USAGE of its processor, and whether the output
// frame size follows an input size change.
inline constexpr CLSID CLSID_CVideoProcessorTransform = {0x83A78111, 0x0730, 0x4DF2, {0xA0, 0x44, 0xB5, 0x60, 0x15, 0xA1, 0x4E, 0x52}};
inline constexpr GUID MFT_VIDEO_PROCESSOR_USAGE = {0x3207AE68, 0x3FB6, 0x44BE, {0xBF, 0x7C, 0x6D, 0xC4, 0x69, 0x1E, 0x65, 0x7B}};
inline constexpr GUID MFT_OUTPUT_SIZE_FOLLOWS_INPUT = {0xE75BC314, 0x3FFD, 0x448A, {0xB8, 0x6D, 0xB1, 0x66, 0xBA, 0x3D, 0x8E, 0xF3}};

// The sample flow registry: its own identifier, and the topology-node
// attribute (IUnknown) that carries one to the media session.
inline constexpr IID IID_CSampleFlowRegistry = {0xF1266DDD, 0x2947, 0x4095, {0x85, 0x82, 0x3E, 0x55, 0xCC, 0xDC, 0xF6, 0xF6}};
inline constexpr GUID MF_TOPONODE_SAMPLE_FLOW_REGISTRY = {0xBC3DB076, 0x59F9, 0x4FBF, {0x97, 0x59, 0x19, 0x5F, 0xF4, 0xEB, 0x77, 0x6B}};

// The asynchronous transform wrapper.
inline constexpr CLSID CLSID_CAsynchronousTransform = {0x4EABBDCA, 0x7200, 0x46A0, {0xB8, 0x68, 0x7E, 0x52, 0x31, 0x47, 0xD7, 0xEC}};
inline constexpr IID IID_IAsynchronousTransform = {0x85DBAA5E, 0xABE3, 0x4482, {0xB6, 0xD8, 0x6C, 0x57, 0x26, 0x36, 0x0B, 0x1E}};
// The video sample allocator's own identifier: QueryInterface answers it
// with the object itself, so engine code reaches its fields.
inline constexpr GUID IID_CVideoSampleAllocator = {0x195AF6BC, 0xF62C, 0x4AB3, {0xB3, 0x60, 0x59, 0xCD, 0x80, 0x84, 0xCE, 0x3F}};
// UINT32 on every allocated sample: the index of its allocator slot.
inline constexpr GUID MFSampleExtension_AllocatorSlot = {0x040B1884, 0xCE9C, 0x4005, {0x9B, 0x29, 0x96, 0xF3, 0x2F, 0x67, 0xA5, 0x01}};
// UINT32 on captured samples: the running index of the captured frame.
inline constexpr GUID MFSampleExtension_SampleIndex = {0xDE6042C5, 0x089E, 0x4DFD, {0xB8, 0x8E, 0xFA, 0x9D, 0xFD, 0xB7, 0x1C, 0x24}};

// Transform attributes of the DXGI video transforms (UINT32): the input
// requests issued at start of streaming, and whether the output allocator
// gets its sample-available event.
inline constexpr GUID MF_TRANSFORM_INPUT_REQUEST_COUNT = {0x1423323D, 0x42A1, 0x4C4F, {0x8D, 0x17, 0xF7, 0x9E, 0xB1, 0x3F, 0x96, 0xDD}};
inline constexpr GUID MF_DXGI_TRANSFORM_SAMPLE_COUNT = MF_TRANSFORM_INPUT_REQUEST_COUNT;
inline constexpr GUID MFT_INPUT_REQUEST_COUNT = MF_TRANSFORM_INPUT_REQUEST_COUNT;
inline constexpr GUID MF_SA_SAMPLE_AVAILABLE_EVENT = {0xEF8D15E1, 0xC3C9, 0x4985, {0x9E, 0xA1, 0x52, 0xC5, 0x2C, 0xF3, 0xB7, 0xAC}};
inline constexpr GUID MFT_WAIT_FOR_OUTPUT_SAMPLE = MF_SA_SAMPLE_AVAILABLE_EVENT;
// Output stream attribute (UINT32): the output allocator's initial sample count.
inline constexpr GUID MF_SA_INITIAL_OUTPUT_SAMPLE_COUNT = {0x40051D76, 0xAEF6, 0x4082, {0x9F, 0xD7, 0x8F, 0x62, 0xE3, 0xA7, 0x41, 0x72}};
inline constexpr GUID MF_SA_INITIAL_SAMPLE_COUNT = MF_SA_INITIAL_OUTPUT_SAMPLE_COUNT;

// Topology-node attribute (IUnknown): the encoder node's dynamic media-type
// handler, and that handler's interface.
inline constexpr GUID TopologyNodeAttribute_DynamicMediaTypeHandler = {0x94E59D7A, 0x5AEB, 0x4144, {0x90, 0x6D, 0xDF, 0x80, 0x4A, 0xBC, 0x07, 0xBB}};
inline constexpr GUID MF_TOPONODE_DYNAMIC_MEDIA_TYPE_HANDLER = TopologyNodeAttribute_DynamicMediaTypeHandler;
inline constexpr GUID IID_ITopologyNodeDynamicMediaTypeHandler = {0x89915332, 0x4C23, 0x444C, {0xAC, 0x37, 0x8B, 0x41, 0x7B, 0x83, 0xF1, 0xE2}};

// The interface a multiplexer's client implements to receive its output.
inline constexpr GUID IID_IMultiplexerSite = {0xC812EAE7, 0x4E39, 0x40F3, {0xA1, 0x65, 0xD8, 0x58, 0x9A, 0x25, 0x86, 0xDC}};

}  // namespace DesktopCapture
