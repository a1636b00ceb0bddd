#pragma once
// A multiplexer's pipeline as a Media Foundation topology: the video media
// source, the optional colour conversion, scaling and cross-adapter copy,
// the frame-rate transform, the encoder and the sink, each node named, tagged
// and ordered for the engine's media session; and, with an audio input or
// producer, the audio branch beside it (source, optional format conversion
// and downmix, encoder, sink).
// The multiplexer hands in what it holds (capture context, property bag,
// media types, byte stream) and how it resolves its encoder; it takes back
// the objects it keeps. Failures are raised as the multiplexer's errors.
#include <functional>

#include "DesktopCapture/AudioInputs.h"
#include "DesktopCapture/FrameRateTransform.h"
#include "DesktopCapture/IMultiplexer.h"
#include "DesktopCapture/PropertyMap.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/TransformActivate.h"
#include "DesktopCapture/VideoInputEncoders.h"
#include "DesktopCapture/VideoMediaSource.h"
#include "win/mf/mfidl.h"

namespace DesktopCapture {

// Node tags: FourCCs stored with the first letter in the top byte.
constexpr UINT32 NodeTag(const char (&text)[5]) {
  return (static_cast<UINT32>(static_cast<unsigned char>(text[0])) << 24) |
         (static_cast<UINT32>(static_cast<unsigned char>(text[1])) << 16) |
         (static_cast<UINT32>(static_cast<unsigned char>(text[2])) << 8) |
         static_cast<UINT32>(static_cast<unsigned char>(text[3]));
}

// A negative "AVEncMPVGOPSize": the byte stream forces a key frame each time
// this many bytes have been written since the last forced one.
inline constexpr UINT64 kForcedKeyFrameByteInterval = 142500000;
// The source device cannot run the video processing the pipeline needs.
inline constexpr HRESULT kDeviceLacksVideoProcessing = static_cast<HRESULT>(0x92500003);

struct CResolvedEncoder {
  CComPtr<IVideoInputEncoder> entry;                   // never null
  VideoEncoderItem record;                             // a copy of the entry's record
  CComPtr<IVideoInputEncoderCodecDataVariant> variant;  // may be null
};

struct CVideoTopologyInputs {
  CSession::CContext *context = nullptr;
  CPropertyMap *properties = nullptr;        // also receives the two capability properties
  IMFMediaType *input_type = nullptr;        // the capture's output type
  IMFMediaType *output_type = nullptr;       // the encoder's H.264 output type
  IMFByteStream *byte_stream = nullptr;      // where the sink writes
  // At most one of the two: the audio branch's source.
  IAudioInputEx *audio_input = nullptr;
  IMultiplexerProduce *produce = nullptr;
  // The byte stream of an audio sink of its own (any "AudioMode" but the
  // empty one), made when the branch needs it.
  std::function<CComPtr<IMFByteStream>()> make_audio_byte_stream;
  // The entry to run, with its record and its explicit codec data variant.
  std::function<CResolvedEncoder()> resolve_encoder;
  // The wanted encoder's text for the error contexts.
  std::function<CStringW()> format_encoder_context;
};

struct CVideoTopology {
  CComPtr<CComObject<CVideoMediaSource>> media_source;
  CComPtr<IMFMediaSink> media_sink;
  CComPtr<IMFTopology> topology;
  CComPtr<IMFTransform> encoder;
  CComPtr<CComObject<CFrameRateTransform>> frame_rate_transform;
  CComPtr<IMFMediaType> output_type;  // the encoder's output type as built
  CComPtr<IMFTopologyNode> output_node;
  // The fragmented-MP4 sink's H.264 stream sink (its CStreamSink; null
  // for the raw sink and for HEVC).
  CComPtr<IUnknown> h264_stream_sink;
  GUID encoder_class = GUID_NULL;
  bool encoding_parameters_event = false;
  bool dynamic_frame_size = false;
  UINT64 key_frame_byte_interval = 0;  // 0: none
  // The audio branch (all null without one). The sink is null when the
  // audio is the second stream of the video's fragmented-MP4 sink.
  CComPtr<IMFMediaSource> audio_source;
  CComPtr<IMFTransform> audio_encoder;
  CComPtr<IMFMediaSink> audio_sink;
  CComPtr<IMFTopologyNode> audio_output_node;
};

// Builds the whole topology; on failure everything made is shut down
// again and `out` is left empty.
void BuildVideoTopology(const CVideoTopologyInputs &in, CVideoTopology &out);

}  // namespace DesktopCapture
