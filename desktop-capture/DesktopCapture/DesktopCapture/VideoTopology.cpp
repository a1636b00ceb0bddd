/*
 * Builds the Media Foundation topology that carries captured frames from a media source through
 * optional colour conversion, scaling and a copy to another adapter, then through frame-rate
 * control and the encoder into an MP4 or raw sink. BuildVideoTopology works in a fixed order, with
 * `chain` holding the last connected node and `current` the type that leaves it. The encoder is
 * made and configured before the nodes ahead of it, because what it accepts as input decides
 * whether a conversion is needed. BuildAudioBranch adds a parallel chain to the same topology.
 * Failures are raised, and CMade then shuts down the objects registered so far.
 */
#include "DesktopCapture/VideoTopology.h"

#include <optional>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/AudioMediaSource.h"
#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/CpuFeatures.h"
#include "DesktopCapture/CrossDeviceTextureTransform.h"
#include "DesktopCapture/D3d12CrossDeviceTextureTransform.h"
#include "DesktopCapture/EncoderProperties.h"
#include "DesktopCapture/EncoderTransformShell.h"
#include "DesktopCapture/EngineFunctions.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/Fmp4StreamSinks.h"
#include "DesktopCapture/MediaTypeText.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/MkvMediaSink.h"
#include "DesktopCapture/OpusEncoderTransform.h"
#include "DesktopCapture/PipelineTexts.h"
#include "DesktopCapture/RawMediaSink.h"
#include "DesktopCapture/SampleFlowRegistry.h"
#include "DesktopCapture/TopologyMediaTypes.h"
#include "DesktopCapture/VideoInputs.h"
#include "DesktopCapture/VideoProcessorTransform.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

namespace {

using CTextContext = CSupportErrorInfoBase::CTextErrorContext;

constexpr const char *kBuild = "CMultiplexer::CreateMediaSession";
constexpr const char *kConfigure = "CMultiplexer::ConfigureEncoderTransform";

[[noreturn]] void Fail(HRESULT hr, unsigned line, const char *function, const char *expression,
                       const WCHAR *message = nullptr) {
  FailMultiplexerCheck(hr, line, function, expression, message);
}

// Tests for failure codes alone, so S_FALSE and other success codes pass. Compared with
// CheckResult it adds the function, line number and expression text to the report.
void CheckAt(HRESULT hr, unsigned line, const char *expression, const char *function = kBuild) {
  if (FAILED(hr)) Fail(hr, line, function, expression);
}

void SetName(IMFTopologyNode *node, const WCHAR *name) { CheckResult(node->SetString(MF_TOPONODE_NAME, name)); }
// The reference to an array of five characters makes the compiler insist on exactly four letters
// and the terminator, so a tag such as "VENC" fits and a longer or shorter one does not compile.
void SetTag(IMFTopologyNode *node, const char (&tag)[5]) { CheckResult(node->SetUINT32(MF_TOPONODE_TAG, NodeTag(tag))); }
// The values rise along the video chain: source 1000, format 3000, device copy 5000, frame rate
// 7000, encoder 8000, output 9000. Scale nodes and audio nodes get no order and no registry.
void SetOrder(IMFTopologyNode *node, UINT32 order) { CheckResult(node->SetUINT32(MF_TOPONODE_ORDER, order)); }
void SetRegistry(IMFTopologyNode *node, IUnknown *registry) {
  CheckResult(node->SetUnknown(MF_TOPONODE_SAMPLE_FLOW_REGISTRY, registry));
}

// The two contexts that describe a type being set: its attributes, and its
// video text with what is being set.
struct CTypeContexts {
  // Meant as a named local in a small block around a set-type call, so that a failure inside the
  // block is reported with the type that was being set. The texts leave again at the closing
  // brace.
  CTypeContexts(IMFMediaType *type, const WCHAR *what)
      : attributes(AttributesToText(type)), video(VideoMediaTypeToText(type) + CStringW(what)) {}
  CTextContext attributes;
  CTextContext video;
};

LONG ReadInt(const CPropertyMap &properties, const WCHAR *name, LONG default_value) {
  LONG value = default_value;
  // The default is returned again on failure, so whatever the lookup may have written to `value`
  // does not count.
  if (!properties.GetInt32(name, &value)) return default_value;
  return value;
}

// The result is dropped, so a transform that refuses the manager does not stop the build at this
// point. The encoder does not go through here; its answer to the same message is checked.
void SendDeviceManager(IMFTransform *transform, IMFDXGIDeviceManager *manager) {
  (void)transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager));
}

// Everything made so far; shut down again when the build fails.
struct CMade {
  // Holds a reference to each object, so one can still be shut down after the pointers in the
  // result are gone.
  std::vector<CComPtr<IUnknown>> objects;
  // Set to true as the last step of a successful build; until then an exception shuts the objects
  // down.
  bool keep = false;
  void Add(IUnknown *object) { objects.emplace_back(object); }
  // Each object is shut down through the first of the three interfaces it answers, in the order
  // the objects were added. A plain release is not enough, since Media Foundation sources and
  // sinks may hold reference cycles that Shutdown breaks. Transforms without IMFShutdown are just
  // released.
  ~CMade() {
    if (keep) return;
    for (auto &object : objects) {
      if (CComQIPtr<IMFMediaSink> sink(object); sink) {
        sink->Shutdown();
      } else if (CComQIPtr<IMFMediaSource> source(object); source) {
        source->Shutdown();
      } else if (CComQIPtr<IMFShutdown> shutdown(object); shutdown) {
        shutdown->Shutdown();
      }
    }
  }
};

CComPtr<CComObject<CVideoProcessorTransform>> NewVideoProcessor() {
  CComObject<CVideoProcessorTransform> *made = nullptr;
  CheckResult(CVideoProcessorTransform::CreateInstance(&made));
  return CComPtr<CComObject<CVideoProcessorTransform>>(made);
}

// Asks for at least this many output samples, so that frames still held further down the chain do
// not starve the transform. The scale transforms here ask for 12, and the encoder's own attribute
// is set to 60.
void SetMinimumOutputSamples(IMFTransform *transform, UINT32 count) {
  CComPtr<IMFAttributes> attributes;
  CheckResult(transform->GetAttributes(&attributes));
  CheckResult(attributes->SetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, count));
}

// The system's AAC and MP3 encoders (registered on some machines only) and
// the AAC payload type.
constexpr CLSID CLSID_AACMFTEncoder = {0x93AF0C51, 0x2275, 0x45D2, {0xA3, 0x5B, 0xF2, 0xBA, 0x21, 0xCA, 0xED, 0x00}};
constexpr CLSID CLSID_MP3ACMCodecWrapper = {0x11103421, 0x354C, 0x4CCA, {0xA7, 0xA3, 0x1A, 0xFF, 0x9A, 0x5B, 0x67, 0x01}};
constexpr GUID MF_MT_AAC_PAYLOAD_TYPE = {0xBFBABE79, 0x7434, 0x4D1C, {0x94, 0xF0, 0x72, 0xA3, 0xB9, 0xE1, 0x71, 0x88}};

// "AudioMode" values compare without regard to (ASCII) letter case.
bool SameTextNoCase(const CStringW &text, const WCHAR *wanted) {
  const WCHAR *at = text.GetString();
  const auto lower = [](WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c - u'A' + u'a') : c; };
  // The strings are walked together until the first difference or a shared terminator. A shorter
  // string differs at its terminator, so neither is read past its end: "AAC" and "AAC MP4" part at
  // the fourth character, 0 against a space.
  for (;; ++at, ++wanted) {
    if (lower(*at) != lower(*wanted)) return false;
    if (*at == 0) return true;
  }
}

UINT32 ReadUInt32(IMFMediaType *type, REFGUID key) {
  UINT32 value = 0;
  // A missing attribute raises here, whereas ReadInt falls back to a default. A type without a
  // rate or channel count cannot be carried on.
  CheckResult(type->GetUINT32(key, &value));
  return value;
}

// 16-bit interleaved PCM.
CComPtr<IMFMediaType> CreatePcmType(UINT32 channels, UINT32 rate) {
  CComPtr<IMFMediaType> type;
  CheckResult(MFCreateMediaType(&type));
  CheckResult(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio));
  CheckResult(type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM));
  CheckResult(type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16));
  CheckResult(type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate));
  CheckResult(type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels));
  CheckResult(type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1));
  // A 16-bit sample takes 2 bytes, so stereo at 48000 Hz has blocks of 4 bytes and 192000 bytes
  // per second. Both values must agree with the bits, channels and rate above.
  CheckResult(type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, channels * 2));
  CheckResult(type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, channels * 2 * rate));
  return type;
}

// An encoder output type: the subtype, 16 bits, the current type's rate
// and channels, the average bytes per second.
CComPtr<IMFMediaType> CreateEncodedAudioType(REFGUID subtype, IMFMediaType *current, LONG bytes_per_second) {
  CComPtr<IMFMediaType> type;
  CheckResult(MFCreateMediaType(&type));
  CheckResult(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio));
  CheckResult(type->SetGUID(MF_MT_SUBTYPE, subtype));
  CheckResult(type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16));
  CheckResult(type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, ReadUInt32(current, MF_MT_AUDIO_SAMPLES_PER_SECOND)));
  CheckResult(type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, ReadUInt32(current, MF_MT_AUDIO_NUM_CHANNELS)));
  // The unit is bytes, not bits: 12000 here means 96 kbit/s.
  CheckResult(type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, static_cast<UINT32>(bytes_per_second)));
  return type;
}

// Where the audio chain stands while it is built.
struct CAudioChain {
  IMFTopology *topology;
  CMade &made;
  CTopologyChain chain;
  // The type that leaves the last node in `chain`. A step that appends a converting node has to
  // update it, because the next step builds its input from it.
  CComPtr<IMFMediaType> current;
};

// A resampler from the current type to `output`, appended as its own node.
void AppendResampler(CAudioChain &audio, IMFMediaType *output, const char (&tag)[5], const WCHAR *name,
                     unsigned create_line, unsigned object_line, unsigned add_line) {
  CComPtr<IMFTransform> transform;
  CheckAt(transform.CoCreateInstance(CLSID_AudioResamplerMediaObject), create_line,
          "\"pTransform.m_p.CoCreateInstance(CLSID_AudioResamplerMediaObject)\"");
  // Registered before the types are set, so a refused type still leaves the transform in the
  // cleanup list.
  audio.made.Add(transform);
  CheckResult(transform->SetInputType(0, audio.current, 0));
  CheckResult(transform->SetOutputType(0, output, 0));
  CComPtr<IMFTopologyNode> node;
  CreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, node);
  CheckAt(node->SetObject(transform), object_line, "\"pTransformNode->SetObject(pTransform)\"");
  SetTag(node, tag);
  SetName(node, name);
  CheckAt(audio.topology->AddNode(node), add_line, "\"m_pTopology->AddNode(pTransformNode)\"");
  audio.chain.Append(node);
  // From here on the channel and rate lookups see the converted format.
  audio.current = output;
}

// The audio branch beside the video one, into the same topology. The video
// sink is given only when it is the fragmented-MP4 one.
void BuildAudioBranch(const CVideoTopologyInputs &in, IMFTopology *topology, CFmp4MediaSink *video_fmp4_sink,
                      CMade &made, CVideoTopology &result) {
  CPropertyMap &properties = *in.properties;

  // 1. The source.
  CStringW audio_mode;
  // The mode selects both encoder and container. Empty means AAC inside the video's MP4, "AAC MP4"
  // an MP4 of its own, "Opus" Matroska, and "AAC", "MP3" and "Raw Opus" the raw sink. A text that
  // matches none of these gets the AAC encoder and the raw sink.
  properties.GetString(u"AudioMode", &audio_mode);
  if (audio_mode.IsEmpty() && video_fmp4_sink == nullptr) {
    // The empty mode puts the audio into the video's fragmented MP4, which
    // the raw video sink does not have.
    CTextContext refusal(u"AudioMode empty with VideoMode Raw: there is no fragmented-MP4 sink to carry the audio");
    Fail(E_INVALIDARG, __LINE__, kBuild, "\"!sAudioMode.IsEmpty() || pFmp4MediaSink\"");
  }
  // Starts empty and is filled in on the audio-input path once the device name is known. It stays
  // until the function returns, so later failures in this branch carry the name too.
  CTextContext source_context(u"");
  CComPtr<IMFMediaSource> source;
  // A produce object takes precedence when an audio input is given as well.
  if (in.produce != nullptr) {
    CComObject<CAudioMediaSource> *made_source = nullptr;
    CheckResult(CAudioMediaSource::CreateInstance(&made_source));
    CComPtr<CComObject<CAudioMediaSource>> held(made_source);
    held->SetOwner(in.produce);
    CheckResult(held->QueryInterface(IMFMediaSource::iid, reinterpret_cast<void **>(&source)));
  } else {
    BSTR name = nullptr;
    CheckAt(in.audio_input->GetFriendlyName(&name), 2134, "\"m_AudioInputEx->GetFriendlyName(&FriendlyName)\"");
    // Copied before the BSTR is freed; a null name becomes an empty text.
    const CStringW friendly(name != nullptr ? name : u"");
    SysFreeString(name);
    source_context.SetText(FormatString(u"%ls; mode %s", friendly.GetString(), audio_mode.GetString()));
    CComPtr<IUnknown> unknown;
    CheckAt(in.audio_input->CreateMediaSource(&unknown), 2138,
            "\"m_AudioInputEx->CreateMediaSource(&MediaSourceUnknown)\"");
    // The input hands out a plain IUnknown, so an object that is no media source is turned away
    // here and not when the topology is used.
    CComQIPtr<IMFMediaSource> queried(unknown);
    if (!queried) AtlThrow(E_NOINTERFACE);
    source = queried;
  }
  made.Add(source);
  result.audio_source = source;

  CComPtr<IMFPresentationDescriptor> presentation;
  CheckAt(source->CreatePresentationDescriptor(&presentation), 2143,
          "\"MediaSource->CreatePresentationDescriptor(&pPresentationDescriptor)\"");
  CComPtr<IMFStreamDescriptor> stream;
  GetFirstStreamDescriptor(presentation, stream);
  CAudioChain audio{topology, made, {}, {}};
  GetCurrentMediaType(stream, audio.current);
  {
    CComPtr<IMFTopologyNode> node;
    CreateTopologyNode(MF_TOPOLOGY_SOURCESTREAM_NODE, node);
    SetTag(node, "ASRC");
    SetName(node, u"Audio Source");
    // A source-stream node needs the source, its presentation descriptor and one stream descriptor
    // out of that same presentation; the three belong together.
    CheckAt(node->SetUnknown(MF_TOPONODE_SOURCE, source), 2152,
            "\"pSourceNode->SetUnknown(MF_TOPONODE_SOURCE, MediaSource)\"");
    CheckAt(node->SetUnknown(MF_TOPONODE_PRESENTATION_DESCRIPTOR, presentation), 2153,
            "\"pSourceNode->SetUnknown(MF_TOPONODE_PRESENTATION_DESCRIPTOR, pPresentationDescriptor)\"");
    CheckAt(node->SetUnknown(MF_TOPONODE_STREAM_DESCRIPTOR, stream), 2154,
            "\"pSourceNode->SetUnknown(MF_TOPONODE_STREAM_DESCRIPTOR, pStreamDescriptor)\"");
    CheckAt(topology->AddNode(node), 2155, "\"m_pTopology->AddNode(pSourceNode)\"");
    // The first node has nothing to connect to, so it is placed directly and not appended.
    audio.chain.node = node;
  }

  // 2. Conversion to 48 kHz 16-bit PCM, then a downmix to stereo.
  GUID subtype = GUID_NULL;
  CheckResult(audio.current->GetGUID(MF_MT_SUBTYPE, &subtype));
  // Only the subtype is tested, so PCM input keeps its own rate and goes on without this step.
  // Float audio with 6 channels at 44100 Hz becomes 16-bit PCM with 6 channels at 48000 Hz here,
  // and stereo in the next step.
  if (subtype != MFAudioFormat_PCM) {
    const CComPtr<IMFMediaType> pcm = CreatePcmType(ReadUInt32(audio.current, MF_MT_AUDIO_NUM_CHANNELS), 48000);
    AppendResampler(audio, pcm, "AFMT", u"Audio Format", 2184, 2189, 2194);
  }
  // Taken after the format step and before the downmix, so the texts describe the type between the
  // two.
  CTextContext attributes_context(AttributesToText(audio.current));
  CTextContext type_context(AudioMediaTypeToText(audio.current));
  // Mono and stereo pass unchanged, as does a type without a channel count. Anything else, 0
  // included, is sent to the downmix, which keeps the rate.
  if (UINT32 channels = 0;
      SUCCEEDED(audio.current->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels)) && channels != 1 && channels != 2) {
    const CComPtr<IMFMediaType> stereo = CreatePcmType(2, ReadUInt32(audio.current, MF_MT_AUDIO_SAMPLES_PER_SECOND));
    AppendResampler(audio, stereo, "ADMX", u"Audio Downmix", 2228, 2233, 2236);
  }

  // 3. The encoder.
  const bool opus = SameTextNoCase(audio_mode, u"Opus");
  const bool raw_opus = SameTextNoCase(audio_mode, u"Raw Opus");
  CComPtr<IMFTransform> encoder;
  CComPtr<IMFMediaType> encoder_output;
  if (opus || raw_opus) {
    // The default of 4000 bytes per second is 32 kbit/s.
    encoder_output = CreateEncodedAudioType(MFAudioFormat_Opus, audio.current,
                                            ReadInt(properties, u"MF_MT_AUDIO_AVG_BYTES_PER_SECOND", 4000));
    CheckResult(encoder_output->SetUINT32(
        MF_MT_AUDIO_OPUS_COMPLEXITY, static_cast<UINT32>(ReadInt(properties, u"MF_MT_AUDIO_OPUS_COMPLEXITY", 0))));
    CheckResult(encoder_output->SetUINT64(
        MF_MT_AUDIO_OPUS_FRAMESIZE, static_cast<UINT64>(ReadInt(properties, u"MF_MT_AUDIO_OPUS_FRAMESIZE", 100000))));
    CheckResult(COpusEncoderTransform::CreateInstance(&encoder));
    made.Add(encoder);
    CheckResult(encoder->SetInputType(0, audio.current, 0));
    CheckResult(encoder->SetOutputType(0, encoder_output, 0));
  } else if (SameTextNoCase(audio_mode, u"MP3")) {
    CheckAt(encoder.CoCreateInstance(CLSID_MP3ACMCodecWrapper), 2267,
            "\"pTransform.m_p.CoCreateInstance(CLSID_MP3ACMCodecWrapper)\"");
    made.Add(encoder);
    // The default of 24000 bytes per second is 192 kbit/s. The value has to equal one the encoder
    // offers; it is not rounded to the nearest.
    const auto wanted = static_cast<UINT32>(ReadInt(properties, u"MF_MT_AUDIO_AVG_BYTES_PER_SECOND", 24000));
    const UINT32 rate = ReadUInt32(audio.current, MF_MT_AUDIO_SAMPLES_PER_SECOND);
    const UINT32 channels = ReadUInt32(audio.current, MF_MT_AUDIO_NUM_CHANNELS);
    for (DWORD index = 0;; ++index) {
      CComPtr<IMFMediaType> offered;
      // The enumeration ends with a failure code after the last type, which is the normal way out
      // when nothing matches.
      if (FAILED(encoder->GetOutputAvailableType(0, index, &offered)) || !offered) break;
      UINT32 offered_rate = 0;
      UINT32 offered_channels = 0;
      UINT32 offered_bytes = 0;
      // The first offered type that agrees in rate, channels and byte rate is taken, for example
      // 48000 Hz, 2 channels and 24000 bytes per second. An offered type that lacks one of the
      // attributes is passed over.
      if (SUCCEEDED(offered->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &offered_rate)) &&
          SUCCEEDED(offered->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &offered_channels)) &&
          SUCCEEDED(offered->GetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, &offered_bytes)) && offered_rate == rate &&
          offered_channels == channels && offered_bytes == wanted) {
        encoder_output = offered;
        break;
      }
    }
    // None offered: an empty type, whose major type cannot be read.
    if (!encoder_output) CheckResult(MFCreateMediaType(&encoder_output));
    GUID major = GUID_NULL;
    CheckResult(encoder_output->GetMajorType(&major));
    if (major != MFMediaType_Audio) {
      Fail(EngineFailure(2291), 2291, kBuild, "\"pEncoderOutputMediaType.GetMajorType() == MFMediaType_Audio\"");
    }
    CheckResult(encoder->SetOutputType(0, encoder_output, 0));
    CComPtr<IMFMediaType> input;
    // Asked for after the output type is set. The encoder's own first input type is used in place
    // of `audio.current`.
    CheckAt(encoder->GetInputAvailableType(0, 0, &input), 2319, "\"pTransform->GetInputAvailableType(0, 0, &pMediaType)\"");
    CheckResult(encoder->SetInputType(0, input, 0));
  } else {
    // Reached by the empty mode, both AAC modes and unrecognised texts. The default of 12000 bytes
    // per second is 96 kbit/s.
    encoder_output = CreateEncodedAudioType(MFAudioFormat_AAC, audio.current,
                                            ReadInt(properties, u"MF_MT_AUDIO_AVG_BYTES_PER_SECOND", 12000));
    CheckAt(encoder.CoCreateInstance(CLSID_AACMFTEncoder), 2349,
            "\"pTransform.m_p.CoCreateInstance(CLSID_AACMFTEncoder)\"");
    made.Add(encoder);
    CheckResult(encoder->SetOutputType(0, encoder_output, 0));
    CheckResult(encoder->SetInputType(0, audio.current, 0));
  }
  result.audio_encoder = encoder;
  {
    CComPtr<IMFTopologyNode> node;
    CreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, node);
    CheckAt(node->SetObject(encoder), 2356, "\"pTransformNode->SetObject(pTransform)\"");
    SetTag(node, "AENC");
    SetName(node, u"Audio Compression");
    CheckAt(topology->AddNode(node), 2361, "\"m_pTopology->AddNode(pTransformNode)\"");
    // `audio.current` keeps the encoder's input type; the sinks below take their type from
    // `encoder_output` or from the encoder itself.
    audio.chain.Append(node);
  }

  // 4. The sink: the video's fragmented MP4, or one of its own on a
  // second byte stream.
  CComPtr<IMFStreamSink> stream_sink;
  if (audio_mode.IsEmpty()) {
    // Audio becomes stream 1, since the video stream was added to this sink as stream 0 before
    // this function was called.
    CheckAt(video_fmp4_sink->AddStreamSink(1, encoder_output, &stream_sink), 2372,
            "\"pFmp4MediaSink->AddStreamSink(1, pEncoderOutputMediaType, &pStreamSink)\"");
    if (LONG adjustment = 0; properties.GetInt32(u"AudioSinkAdjustmentTime", &adjustment) && adjustment != 0) {
      CComPtr<IUnknown> aac;
      // The query by class identifier yields a pointer to the stream sink object and not an
      // ordinary interface, hence the cast. A stream sink that does not answer keeps its timing,
      // and the property has no effect.
      if (SUCCEEDED(stream_sink->QueryInterface(CLSID_Fmp4AacStreamSink, reinterpret_cast<void **>(&aac))) && aac) {
        // The property counts milliseconds and the sink 100 ns units: 20 becomes 200000. Widening
        // to 64 bits comes first, as a 32-bit product would overflow above 214748 ms.
        CAacStreamSink::FromUnknown(reinterpret_cast<CFmp4MediaSink::CStreamSink *>(aac.p))
            ->SetAdjustmentTime(static_cast<LONGLONG>(adjustment) * 10000);
      }
    }
  } else {
    if (SameTextNoCase(audio_mode, u"AAC")) {
      // With no container to hold the AAC setup, each frame has to carry an ADTS header. The type
      // is set on the encoder a second time, since it was first given without this attribute, and
      // that must precede the read-back of the current type below.
      CheckResult(encoder_output->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 1));  // ADTS
      CheckResult(encoder->SetOutputType(0, encoder_output, 0));
    }
    CComPtr<IMFByteStream> byte_stream;
    // The factory is optional; without one, or when it returns null, the MP4 and Matroska sinks
    // get no byte stream attached.
    if (in.make_audio_byte_stream) byte_stream = in.make_audio_byte_stream();
    // The sink alone keeps the byte stream; it takes it before its stream.
    const auto attach = [&](IMFMediaSink *sink) {
      if (!byte_stream) return;
      CComQIPtr<IMediaSinkByteStream> attachable(sink);
      if (!attachable) AtlThrow(E_NOINTERFACE);
      CheckResult(attachable->AttachByteStream(byte_stream));
    };
    CComPtr<IMFMediaType> encoded;
    // Read back from the encoder and not reused from the request, because an encoder may add
    // details such as its codec data to the type it accepted.
    CheckResult(encoder->GetOutputCurrentType(0, &encoded));
    if (opus) {
      CComObject<CMkvMediaSink> *sink = nullptr;
      CheckResult(CMkvMediaSink::CreateInstance(&sink));
      CComPtr<CComObject<CMkvMediaSink>> held(sink);
      CheckResult(held->QueryInterface(IMFMediaSink::iid, reinterpret_cast<void **>(&result.audio_sink)));
      made.Add(result.audio_sink);
      attach(result.audio_sink);
      CheckAt(result.audio_sink->AddStreamSink(0, encoded, &stream_sink), 2401,
              "\"pMkvMediaSink->AddStreamSink(0, pTransform.GetOutputCurrentType(), &pStreamSink)\"");
    } else if (SameTextNoCase(audio_mode, u"AAC MP4")) {
      CComObject<CFmp4MediaSink> *sink = nullptr;
      CheckResult(CFmp4MediaSink::CreateInstance(&sink));
      result.audio_sink = static_cast<IMFMediaSink *>(sink);
      made.Add(result.audio_sink);
      attach(result.audio_sink);
      CheckAt(sink->AddStreamSink(0, encoded, &stream_sink), 2407,
              "\"pFmp4MediaSink->AddStreamSink(0, pTransform.GetOutputCurrentType(), &pStreamSink)\"");
    } else {
      CComObject<CRawMediaSink> *sink = nullptr;
      CheckResult(CRawMediaSink::CreateInstance(&sink));
      result.audio_sink = static_cast<IMFMediaSink *>(sink);
      made.Add(result.audio_sink);
      sink->AttachByteStream(byte_stream);
      // The raw sink already has its one stream, so it is fetched by index, whereas the other
      // sinks have theirs added with a type.
      CheckResult(sink->GetStreamSinkByIndex(0, &stream_sink));
    }
  }
  CComPtr<IMFTopologyNode> node;
  CreateTopologyNode(MF_TOPOLOGY_OUTPUT_NODE, node);
  CheckAt(node->SetObject(stream_sink), 2416, "\"pOutputNode->SetObject(pStreamSink)\"");
  SetTag(node, "ASNK");
  SetName(node, u"Audio Multiplexer");
  CheckAt(topology->AddNode(node), 2419, "\"m_pTopology->AddNode(pOutputNode)\"");
  // An output node has one input, whichever stream of its sink it holds.
  audio.chain.Connect(node, 0);
  result.audio_output_node = node;
}

}  // namespace

// `out` is emptied first and filled as the last step, so a build that raises leaves it empty. The
// context and the property map are shared with the caller, and what is written to them on the way
// stays there even then.
void BuildVideoTopology(const CVideoTopologyInputs &in, CVideoTopology &out) {
  out = {};
  CSession::CContext &context = *in.context;
  CPropertyMap &properties = *in.properties;
  // Declared before `result`, so on failure the result's pointers go first and the shutdown runs
  // after them, on references `made` still holds.
  CMade made;
  CVideoTopology result;
  // Borrowed without a reference; the context keeps the manager alive during the build.
  IMFDXGIDeviceManager *const source_manager = context.device_manager;
  const CDeviceManagerHolder source_holder{context.device_manager, context.device_manager_token};

  // 1. The video media source, fed the capture's devices and type.
  {
    CComObject<CVideoMediaSource> *source = nullptr;
    CheckResult(CVideoMediaSource::CreateInstance(&source));
    result.media_source = source;
    made.Add(result.media_source->GetIdentity());
  }
  result.media_source->SetDeviceManager(context.device_manager, context.device_manager_token);
  result.media_source->SetMediaType(in.input_type);
  CComPtr<IMFPresentationDescriptor> presentation;
  // Requested after both setters. The first stream of this descriptor supplies the type from which
  // the chain starts.
  result.media_source->CreatePresentationDescriptorCore(presentation);
  CComPtr<IMFStreamDescriptor> stream;
  GetFirstStreamDescriptor(presentation, stream);

  // 2, 3. The sink: "VideoMode" "Raw" (exact case) is the container-less
  // one, anything else the fragmented-MP4 sink.
  CStringW video_mode;
  properties.GetString(u"VideoMode", &video_mode);
  CComPtr<CComObject<CRawMediaSink>> raw_sink;
  CComPtr<CComObject<CFmp4MediaSink>> fmp4_sink;
  if (video_mode == CStringW(u"Raw")) {
    CComObject<CRawMediaSink> *sink = nullptr;
    CheckResult(CRawMediaSink::CreateInstance(&sink));
    raw_sink = sink;
    result.media_sink = static_cast<IMFMediaSink *>(sink);
    made.Add(result.media_sink);
    raw_sink->AttachByteStream(in.byte_stream);
  } else {
    CComObject<CFmp4MediaSink> *sink = nullptr;
    CheckResult(CFmp4MediaSink::CreateInstance(&sink));
    fmp4_sink = sink;
    result.media_sink = static_cast<IMFMediaSink *>(sink);
    made.Add(result.media_sink);
    fmp4_sink->SetByteStream(in.byte_stream);
  }

  // 4. The encoder settings onto the output type (the mean bit rate among
  // them).
  result.output_type = in.output_type;
  ApplyOutputTypeProperties(result.output_type, properties);

  // 5, 6.
  CheckResult(MFCreateTopology(&result.topology));
  CheckResult(result.topology->SetUINT32(MF_TOPOLOGY_HARDWARE_MODE, 1));
  // One registry is shared by the source, format, device copy, frame-rate, encoder and output
  // nodes, so sample flow along the chain is recorded in one place.
  CComPtr<IUnknown> registry;
  {
    CComObject<CSampleFlowRegistry> *made_registry = nullptr;
    CheckResult(CSampleFlowRegistry::CreateInstance(&made_registry));
    registry = static_cast<IUnknown *>(made_registry);
  }
  // The value 2 alone switches this on; 0, 1 and a missing property leave it off.
  const bool key_value = ReadInt(properties, u"KeyValueSeiMessageMode", 0) == 2;

  // 7. The source node.
  CComPtr<IMFTopologyNode> source_node;
  CreateTopologyNode(MF_TOPOLOGY_SOURCESTREAM_NODE, source_node);
  CheckAt(source_node->SetUnknown(MF_TOPONODE_SOURCE, static_cast<IMFMediaSourceEx *>(result.media_source)), 1525,
          "\"pSourceNode->SetUnknown(MF_TOPONODE_SOURCE, (IMFMediaSource*) m_pMediaSource)\"");
  CheckAt(source_node->SetUnknown(MF_TOPONODE_PRESENTATION_DESCRIPTOR, presentation), 1526,
          "\"pSourceNode->SetUnknown(MF_TOPONODE_PRESENTATION_DESCRIPTOR, pPresentationDescriptor)\"");
  CheckAt(source_node->SetUnknown(MF_TOPONODE_STREAM_DESCRIPTOR, stream), 1527,
          "\"pSourceNode->SetUnknown(MF_TOPONODE_STREAM_DESCRIPTOR, pStreamDescriptor)\"");
  SetRegistry(source_node, registry);
  SetOrder(source_node, 1000);
  SetTag(source_node, "VSRC");
  SetName(source_node, u"Video Source");
  CheckAt(result.topology->AddNode(source_node), 1533, "\"m_pTopology->AddNode(pSourceNode)\"");
  CTopologyChain chain;
  chain.node = source_node;
  CComPtr<IMFMediaType> current;
  GetCurrentMediaType(stream, current);

  // 8, 9. Scaling and the forced conversion.
  CComPtr<IMFMediaType> scaled_type;
  LONG scale_width = 0;
  LONG scale_height = 0;
  // Scaling needs both properties, each above 0. A width of 1280 without a height leaves the frame
  // at the capture size.
  if (properties.GetInt32(u"ScaleWidth", &scale_width) && properties.GetInt32(u"ScaleHeight", &scale_height) &&
      scale_width > 0 && scale_height > 0) {
    scaled_type = CreateScaledMediaType(current, static_cast<UINT32>(scale_width), static_cast<UINT32>(scale_height));
  }
  const bool scaled = scaled_type != nullptr;
  const LONG nv12_mode = ReadInt(properties, u"Nv12ConversionMode", 0);
  const LONG copy_mode_property = ReadInt(properties, u"CrossDeviceTextureTransformCopyMode", 0);
  // Scaling to 1280 by 720 with a copy mode of 0 forces the conversion. With copy mode 100 the
  // scaling can wait until after the Direct3D 12 copy, so the choice is left to the trial on the
  // encoder further down, unless Nv12ConversionMode is 2.
  const bool force_nv12 = nv12_mode == 2 || (scaled && copy_mode_property != 100);

  // 10. What stays in the error contexts for the rest of the build.
  CTextContext inputs_context(FormatVideoInputsContext());
  CTextContext modes_context(
      FormatString(u"nNv12ConversionMode %d, bForceNv12Conversion %d, nCrossDeviceTextureTransformCopyMode %d",
                   static_cast<int>(nv12_mode), force_nv12 ? 1 : 0, static_cast<int>(copy_mode_property)));
  CTextContext capture_context(context.FormatDescription());
  CTextContext encoder_context(in.format_encoder_context ? in.format_encoder_context() : CStringW());

  // 11. The encoder entry; an HEVC encoder gets an HEVC output type.
  std::optional<CTextContext> class_context;
  const CResolvedEncoder resolved = in.resolve_encoder();
  const VideoEncoderItem &record = resolved.record;
  if (record.output_subtype == MFVideoFormat_HEVC) {
    // This replaces the type prepared in step 4, which is why the properties are passed in again.
    result.output_type = CreateEncoderOutputType(in.input_type, MFVideoFormat_HEVC, properties);
  }
  if (resolved.variant) {
    // The variant's own class identifier answers with the object itself.
    void *native = nullptr;
    CheckResult(resolved.variant->QueryInterface(CLSID_VideoInputEncoderCodecDataVariant, &native));
    CComPtr<IVideoInputEncoderCodecDataVariant> held;
    // Attach takes over the reference that the query added. Assigning the pointer would add a
    // second one that nobody releases.
    held.Attach(static_cast<CVideoInputEncoder::CCodecDataVariant *>(native));
    ApplyCodecDataVariantProfile(static_cast<CVideoInputEncoder::CCodecDataVariant *>(native)->Attributes(),
                                 result.output_type);
  }
  CTransformActivate activate(record.activate, record.class_identifier);
  class_context.emplace(FormatString(u"TransformActivate.m_ClassIdentifier %s",
                                     GetEncoderClassName(activate.m_ClassIdentifier).GetString()));

  // 12. The capture adapter, the keyed-mutex connection for encoders that
  // read the capture device's textures, the encoder itself.
  DXGI_ADAPTER_DESC1 capture_adapter{};
  CheckResult(context.GetAdapter()->GetDesc1(&capture_adapter));
  activate.EnsureOwnActivate();
  // When capture and consumer share one device there is no second device to hand textures to, and
  // the source node keeps its default connection mode.
  if (activate.IsClassIdentifierAnyOf({CLSID_AmdH264Encoder, CLSID_IntelQuickSyncVideoH264Encoder}) &&
      context.capture_device.p != context.consumer_device.p) {
    CheckResult(source_node->SetUINT32(MF_TOPONODE_CONNECTION_MODE, 2));
  }
  result.encoder = InstantiateEncoder(activate, kBuild);
  made.Add(result.encoder);
  // Written again because the class is now read from the activate after the encoder was made from
  // it.
  class_context->SetText(FormatString(u"TransformActivate.m_ClassIdentifier %s",
                                      GetEncoderClassName(activate.GetClassIdentifier()).GetString()));
  IMFTransform *const encoder = result.encoder;

  // 13.
  if (key_value) {
    if (CComQIPtr<IKeyValueSeiMessageAware> aware(encoder); aware) aware->SetKeyValueSeiMode(1);
  }
  const bool software_encoder = activate.IsClassIdentifierAnyOf({CLSID_CMSH264EncoderMFT, CLSID_CMSH265EncoderMFT});

  // 14. The encoder's configuration.
  {
    CComPtr<IMFAttributes> attributes;
    CheckAt(encoder->GetAttributes(&attributes), 1201, "\"pTransform->GetAttributes(&pAttributes)\"", kConfigure);
    if (UINT32 async = 0; SUCCEEDED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) && async != 0) {
      // An asynchronous transform refuses most calls with MF_E_TRANSFORM_ASYNC_LOCKED until it is
      // unlocked, so this has to come before the device manager message and the type calls below.
      CheckResult(attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1));
    }
    CheckResult(attributes->SetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, 60));
  }
  // The software encoders are exempt. For other encoders a capture device without video processing
  // stops the build early, with the device named in the message.
  if (!software_encoder && !CVideoProcessorTransform::CheckDeviceManager(source_manager)) {
    Fail(kDeviceLacksVideoProcessing, 1652, kBuild,
         "\"bSoftwareEncoder || CVideoProcessorTransform::CheckDeviceManager(pSourceDeviceManager)\"",
         FormatString(u"Direct3D 11 device lacks required video processing capabilities (%s)",
                      FormatDeviceManagerText(source_holder).GetString()));
  }
  std::optional<CTextContext> encoder_device_context;
  encoder_device_context.emplace(u"");
  CDeviceManagerHolder encoder_holder = source_holder;
  // An identifier of 0 means that the entry is tied to no adapter, and the encoder then gets no
  // device manager message. On the capture adapter it shares the source's manager; on another
  // adapter it gets a new one made here.
  if (LuidValue(record.m_EncoderAdapterIdentifier) != 0) {
    if (record.IsCrossAdapter()) {
      CDeviceManagerHolder cross;
      bool created = false;
      try {
        created = CreateDeviceManagerForLuid(record.m_EncoderAdapterIdentifier, cross);
      } catch (const CAtlException &) {
        created = false;
      }
      if (!created) {
        Fail(EngineFailure(1663), 1663, kBuild,
             "\"TryCreateDxgiDeviceManager(VideoEncoderItem.m_EncoderAdapterIdentifier, pEncoderDeviceManager)\"");
      }
      // The encoder's adapter has to pass the same test as the capture adapter.
      if (!CVideoProcessorTransform::CheckDeviceManager(cross.manager)) {
        Fail(kDeviceLacksVideoProcessing, 1664, kBuild,
             "\"CVideoProcessorTransform::CheckDeviceManager(pEncoderDeviceManager)\"",
             FormatString(u"Direct3D 11 device lacks required video processing capabilities (%s)",
                          FormatDeviceManagerText(cross).GetString()));
      }
      encoder_holder = cross;
    }
    // The result is kept and judged after the encoder's own context text has been fetched, so that
    // a refusal is reported together with what the encoder says about its device.
    const HRESULT message_result =
        encoder->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(encoder_holder.manager.p));
    if (CComQIPtr<IPrimitiveContextText> text(encoder); text) {
      BSTR context_text = nullptr;
      CheckAt(text->GetContextText(&context_text), 1672, "\"pPrimitiveContextText->GetContextText(&sContextText)\"");
      encoder_device_context->SetText(context_text != nullptr ? context_text : u"");
      SysFreeString(context_text);
    }
    CheckAt(message_result, 1675, "\"bProcessSetD3dManagerMessageResult\"");
  }
  IMFDXGIDeviceManager *const encoder_manager = encoder_holder.manager;
  {
    GUID running = GUID_NULL;
    CComPtr<IMFAttributes> attributes;
    // The class the encoder reports about itself comes first; the activate's identifier stands in
    // when the attribute cannot be read.
    if (FAILED(encoder->GetAttributes(&attributes)) || !attributes ||
        FAILED(attributes->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &running))) {
      running = activate.GetClassIdentifier();
    }
    result.encoder_class = running;
    const GUID own[] = {CLSID_CAmaEncoderTransform, CLSID_CInmEncoderTransform, CLSID_CNvcEncoderTransform};
    result.dynamic_frame_size = false;
    for (const GUID &g : own) result.dynamic_frame_size = result.dynamic_frame_size || running == g;
    // The three classes in `own` get both flags. CMSH264 gets the parameters event without dynamic
    // frame size, and CMSH265 gets neither.
    result.encoding_parameters_event = result.dynamic_frame_size || running == CLSID_CMSH264EncoderMFT;
  }
  if (key_value) {
    CComPtr<IUnknown> intel;
    // A second route to the same switch: the object is asked for by its class identifier, and the
    // interface is then taken from the answer.
    if (SUCCEEDED(encoder->QueryInterface(CLSID_CInmEncoderTransform, reinterpret_cast<void **>(&intel))) && intel) {
      if (CComQIPtr<IKeyValueSeiMessageAware> aware(intel); aware) aware->SetKeyValueSeiMode(1);
    }
  }
  if (CComQIPtr<ICodecAPI> codec_query(encoder); codec_query) {
    CComPtr<ICodecAPI> codec(codec_query);
    // Codec settings are applied ahead of SetOutputType because encoders read many of them when
    // the output type is set.
    SetCodecApiTrue({codec, CODECAPI_AVLowLatencyMode});
    CheckResult(ApplyCodecApiProperties(codec, properties));
    // A negative group length is a request for key frames by byte count. Zero and positive lengths
    // leave the interval at its default.
    if (LONG gop = 0; properties.GetInt32(u"AVEncMPVGOPSize", &gop) && gop < 0) {
      result.key_frame_byte_interval = kForcedKeyFrameByteInterval;
    }
  }
  // Written to the shared context right away, ahead of the steps that can still fail.
  if (LONG mean = 0; properties.GetInt32(u"AVEncCommonMeanBitRate", &mean)) context.mean_bit_rate = mean;

  // 15. The encoder node, its types, and the colour conversion it may need.
  CComPtr<IMFTopologyNode> encoder_node;
  CreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, encoder_node);
  CheckAt(encoder_node->SetObject(encoder), 1749, "\"pEncoderTransformNode->SetObject(pEncoderTransform)\"");
  SetTag(encoder_node, "VENC");
  SetName(encoder_node, u"Video Compression");
  if (software_encoder) {
    CComObject<CTopologyNodeDynamicMediaTypeHandler> *handler = nullptr;
    CheckResult(CTopologyNodeDynamicMediaTypeHandler::CreateInstance(&handler));
    CComPtr<IUnknown> holder(static_cast<ITopologyNodeDynamicMediaTypeHandler *>(handler));
    CheckResult(encoder_node->SetUnknown(MF_TOPONODE_DYNAMIC_MEDIA_TYPE_HANDLER, holder));
  }
  {
    CComPtr<IMFMediaType> encoder_output = result.output_type;
    if (scaled) {
      // The encoder sees frames after scaling, so its output type must carry the scaled size and
      // not the capture size.
      encoder_output = WithFrameSize(result.output_type, static_cast<UINT32>(scale_width),
                                     static_cast<UINT32>(scale_height));
    }
    CTypeContexts contexts(encoder_output, u" - VENC Output");
    // The output type goes in before the input trial below, as the Microsoft H.264 encoder refuses
    // an input type until its output type is known.
    CheckResult(encoder->SetOutputType(0, encoder_output, 0));
  }
  // Contexts leave in the reverse order of their arrival.
  encoder_device_context.reset();
  class_context.reset();

  bool need_conversion = force_nv12;
  if (!need_conversion) {
    CComPtr<IMFMediaType> trial = current;
    if (scaled) trial = WithFrameSize(current, static_cast<UINT32>(scale_width), static_cast<UINT32>(scale_height));
    // The encoder itself is asked whether it takes the captured format at the final size. A
    // refusal leads to an NV12 conversion; on acceptance the input type is already in place. A
    // forced conversion skips the trial.
    need_conversion = FAILED(encoder->SetInputType(0, trial, 0));
  }
  // With cross-adapter mode 2 the frame first crosses at its capture size, so scaling is not done
  // on the capture device.
  const bool scale_on_capture = scaled && record.cross_adapter_mode != 2;
  bool color_converter_dmo = false;
  if (need_conversion) {
    // When the scaler can write NV12 itself, one node does both jobs and no format node is added.
    if (scale_on_capture && CVideoProcessorTransform::SupportsNv12Output(source_manager)) {
      // The scale node converts as well.
      scaled_type = CreateNv12MediaType(scaled_type);
      UINT32 size = 0;
      CheckResult(MFCalculateImageSize(MFVideoFormat_NV12, static_cast<UINT32>(scale_width),
                                       static_cast<UINT32>(scale_height), &size));
      // The sample size has to follow the new subtype: 1280 by 720 takes 1382400 bytes in NV12, 12
      // bits per pixel, where a 32-bit format takes 3686400.
      CheckResult(scaled_type->SetUINT32(MF_MT_SAMPLE_SIZE, size));
    } else {
      CComPtr<IMFTransform> format;
      CComPtr<IMFMediaType> format_input = current;
      const WCHAR *name = u"Video Format";
      // The Direct3D video processor is preferred where the capture device supports NV12.
      // Otherwise the system's colour converter does the work without a device.
      if (CVideoProcessorTransform::CheckVideoProcessorFormats(source_manager, DXGI_FORMAT_NV12)) {
        auto processor = NewVideoProcessor();
        format = processor;
        made.Add(format);
        CComPtr<IMFAttributes> attributes;
        CheckResult(format->GetAttributes(&attributes));
        CheckResult(attributes->SetUINT32(MFT_OUTPUT_SIZE_FOLLOWS_INPUT, 1));
        SendDeviceManager(format, source_manager);
      } else {
        CheckAt(format.CoCreateInstance(CLSID_CColorConvertDMO), 1840,
                "\"pTransform.m_p.CoCreateInstance(CLSID_CColorConvertDMO)\"");
        made.Add(format);
        CComPtr<IMFMediaType> rgb;
        CheckResult(MFCreateMediaType(&rgb));
        // A copy is changed to RGB32, so the type held in `current` and by the source stays as it
        // was. The pixel layout is the same as that of ARGB32; the fourth byte is just no longer
        // called alpha.
        CheckResult(current->CopyAllItems(rgb));
        CheckResult(rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32));
        format_input = rgb;
        name = u"Video Format DMO";
        color_converter_dmo = true;
      }
      // Derived from the transform's actual input type, so both sides describe the same frame.
      const CComPtr<IMFMediaType> format_output = CreateNv12MediaType(format_input);
      {
        CTypeContexts contexts(format_input, u" - VFMT Input");
        CheckResult(format->SetInputType(0, format_input, 0));
      }
      {
        CTypeContexts contexts(format_output, u" - VFMT Output");
        CheckResult(format->SetOutputType(0, format_output, 0));
      }
      CComPtr<IMFTopologyNode> node;
      CreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, node);
      CheckAt(node->SetObject(format), 1857, "\"pTransformNode->SetObject(pTransform)\"");
      SetRegistry(node, registry);
      SetOrder(node, 3000);
      SetTag(node, "VFMT");
      SetName(node, name);
      CheckResult(node->SetUINT32(MF_TOPONODE_KEEP_INPUT_TYPE, color_converter_dmo ? 1 : 0));
      CheckAt(result.topology->AddNode(node), 1864, "\"m_pTopology->AddNode(pTransformNode)\"");
      chain.Append(node);
      // Without this the scaler, the copy and the frame-rate transform would be given the format
      // from before the conversion.
      current = format_output;
    }
  }

  // 16. Scaling on the capture device.
  if (scale_on_capture) {
    auto processor = NewVideoProcessor();
    CComPtr<IMFTransform> scale(processor);
    made.Add(scale);
    // The sample count and the device manager are set before the types, so the transform knows its
    // device by the time it judges a format.
    SetMinimumOutputSamples(scale, 12);
    SendDeviceManager(scale, source_manager);
    {
      CTypeContexts contexts(current, u" - VSCA Input");
      // `current` is NV12 here if a format node was added, and the captured type otherwise.
      CheckResult(scale->SetInputType(0, current, 0));
    }
    {
      CTypeContexts contexts(scaled_type, u" - VSCA Output");
      CheckResult(scale->SetOutputType(0, scaled_type, 0));
    }
    CComPtr<IMFTopologyNode> node;
    CreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, node);
    CheckAt(node->SetObject(scale), 1889, "\"pTransformNode->SetObject(pTransform)\"");
    SetTag(node, "VSCA");
    SetName(node, u"Video Scale");
    CheckAt(result.topology->AddNode(node), 1893, "\"m_pTopology->AddNode(pTransformNode)\"");
    chain.Append(node);
    current = scaled_type;
  }

  // 17. The copy to the encoder's adapter.
  if (record.IsCrossAdapter()) {
    // The processor is asked only when neither the entry nor the property
    // names the mode.
    const bool mode_named = record.cross_adapter_mode == 2 || copy_mode_property == 100 ||
                            (copy_mode_property >= 2 && copy_mode_property <= 5);
    const long copy_mode = ChooseCrossDeviceCopyMode(record.cross_adapter_mode, copy_mode_property,
                                                     mode_named ? CpuFeatures{} : DetectCpuFeatures());
    CComPtr<IMFTransform> copy;
    const char16_t *copy_name = u"Video Device";
    if (copy_mode == 100) {
      CComPtr<CComObject<CD3d12CrossDeviceTextureTransform>> copier;
      CreateD3d12CrossDeviceTextureTransform(copier);
      copy = copier;
      made.Add(copy);
      // The copy works with two devices. The source manager is set directly on the object and the
      // encoder's manager follows by message below; the Direct3D 11 variant is set up the same
      // way.
      copier->SetDeviceManager(source_manager);
      copier->SetKeyValueMode(key_value);
      copy_name = u"Video D3D12 Device";
    } else {
      CComObject<CCrossDeviceTextureTransform> *copy_object = nullptr;
      CheckResult(CCrossDeviceTextureTransform::CreateInstance(&copy_object));
      CComPtr<CComObject<CCrossDeviceTextureTransform>> copier(copy_object);
      copy = copier;
      made.Add(copy);
      copier->SetDeviceManager(source_manager);
      // Modes 3, 4 and 5 select copy paths 1, 2 and 3. Other modes, such as 2, leave the path at
      // its default.
      if (copy_mode >= 3 && copy_mode <= 5) copier->SetCopyPath(static_cast<UINT32>(copy_mode - 2));
    }
    SendDeviceManager(copy, encoder_manager);
    {
      CTypeContexts input_contexts(current, u" - VDEV Input");
      CTypeContexts output_contexts(current, u" - VDEV Input");
      // Input and output share one type because the frame changes its device and nothing else, so
      // `current` is left as it is.
      CheckResult(copy->SetInputType(0, current, 0));
      CheckResult(copy->SetOutputType(0, current, 0));
    }
    CComPtr<IMFTopologyNode> node;
    CreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, node);
    CheckAt(node->SetObject(copy), 1963, "\"pTransformNode->SetObject(pTransform)\"");
    SetRegistry(node, registry);
    SetOrder(node, 5000);
    SetTag(node, "VDEV");
    SetName(node, copy_name);
    CheckAt(result.topology->AddNode(node), 1969, "\"m_pTopology->AddNode(pTransformNode)\"");
    chain.Append(node);

    // The Direct3D 12 copy moves the frame at the capture size: the scaling
    // follows on the encoder's device.
    if (scaled && copy_mode == 100) {
      auto processor = NewVideoProcessor();
      CComPtr<IMFTransform> scale(processor);
      made.Add(scale);
      SetMinimumOutputSamples(scale, 12);
      // The frame is already on the encoder's adapter at this point, so the scaler gets the
      // encoder's manager, whereas the one in step 16 gets the source's.
      SendDeviceManager(scale, encoder_manager);
      {
        CTypeContexts contexts(current, u" - VSCA Input");
        CheckResult(scale->SetInputType(0, current, 0));
      }
      {
        CTypeContexts contexts(scaled_type, u" - VSCA Output");
        CheckResult(scale->SetOutputType(0, scaled_type, 0));
      }
      CComPtr<IMFTopologyNode> scale_node;
      CreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, scale_node);
      CheckAt(scale_node->SetObject(scale), 1889, "\"pTransformNode->SetObject(pTransform)\"");
      SetTag(scale_node, "VSCA");
      SetName(scale_node, u"Video Scale");
      CheckAt(result.topology->AddNode(scale_node), 1893, "\"m_pTopology->AddNode(pTransformNode)\"");
      chain.Append(scale_node);
      current = scaled_type;
    }
  }

  // 18. The frame-rate transform, then the encoder.
  {
    CComObject<CFrameRateTransform> *rate = nullptr;
    CheckResult(CFrameRateTransform::CreateInstance(&rate));
    result.frame_rate_transform = rate;
    made.Add(static_cast<IMFTransform *>(rate));
  }
  // A borrowed pointer to the concrete class, for the setters that IMFTransform does not have;
  // `result` keeps the object alive.
  CComObject<CFrameRateTransform> *rate = result.frame_rate_transform;
  rate->SetKeyValueMode(key_value ? 1 : 0);
  if (ReadInt(properties, u"FrameRateTransformTimerMode", 0) == 1) rate->DisableTimer();
  // The colour converter DMO delivers frames in system memory, so in that case the transform is
  // left without a device manager.
  if (!color_converter_dmo) SendDeviceManager(rate, encoder_manager);
  // The rate changes but not the format, so input and output are the same type.
  CheckResult(rate->SetInputType(0, current, 0));
  CheckResult(rate->SetOutputType(0, current, 0));
  {
    CComPtr<IMFTopologyNode> node;
    CreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, node);
    CheckAt(node->SetObject(static_cast<IMFTransform *>(rate)), 2020, "\"pTransformNode->SetObject(pTransform)\"");
    SetTag(node, "VFRA");
    SetName(node, u"Video Frame Rate");
    SetRegistry(node, registry);
    SetOrder(node, 7000);
    CheckAt(result.topology->AddNode(node), 2025, "\"m_pTopology->AddNode(pTransformNode)\"");
    chain.Append(node);
  }
  SetRegistry(encoder_node, registry);
  SetOrder(encoder_node, 8000);
  CheckAt(result.topology->AddNode(encoder_node), 2031, "\"m_pTopology->AddNode(pEncoderTransformNode)\"");
  // Connects the encoder behind the frame-rate node. From here the type that counts is the
  // encoder's output, not `current`.
  chain.Append(encoder_node);
  {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    // The two results go back to the caller through the property map as the integers 1 and 0. The
    // same VARIANT serves for both, as its type stays VT_I4.
    value.lVal = result.encoding_parameters_event ? 1 : 0;
    properties.SetValue(u"EncodingParametersEventAvailable", value);
    value.lVal = result.dynamic_frame_size ? 1 : 0;
    properties.SetValue(u"DynamicFrameSizeAvailable", value);
  }

  // 19. The video output node.
  if (fmp4_sink) {
    CComPtr<IMFStreamSink> stream_sink;
    CComPtr<IMFMediaType> encoder_output;
    // Read back from the encoder, because the accepted type may hold codec data that the requested
    // one lacked.
    CheckResult(result.encoder->GetOutputCurrentType(0, &encoder_output));
    CheckAt(fmp4_sink->AddStreamSink(0, encoder_output, &stream_sink), 2046,
            "\"pFmp4MediaSink->AddStreamSink(0, pEncoderTransform.GetOutputCurrentType(), &pStreamSink)\"");
    CComPtr<IUnknown> h264;
    CComPtr<IUnknown> hevc;
    (void)stream_sink->QueryInterface(CLSID_Fmp4H264StreamSink, reinterpret_cast<void **>(&h264));
    (void)stream_sink->QueryInterface(CLSID_Fmp4HevcStreamSink, reinterpret_cast<void **>(&hevc));
    // The plain pointers are usable while `h264` and `hevc` hold their references, and null when
    // the query failed. The optional settings below test for that, so another kind of stream sink
    // just skips them.
    CH264StreamSink *h264_sink =
        h264 ? CH264StreamSink::FromUnknown(reinterpret_cast<CFmp4MediaSink::CStreamSink *>(h264.p)) : nullptr;
    CHevcStreamSink *hevc_sink =
        hevc ? CHevcStreamSink::FromUnknown(reinterpret_cast<CFmp4MediaSink::CStreamSink *>(hevc.p)) : nullptr;
    if (key_value && h264_sink != nullptr) h264_sink->SetKeyValueSeiMode(1);
    VARIANT factor;
    VariantInit(&factor);
    if (properties.GetValue(u"VideoTimeScaleFactor", &factor)) {
      // The value is converted in place, so an integer 2 arrives as 2.0. One that cannot be turned
      // into a double raises.
      CheckResult(VariantChangeType(&factor, &factor, 0, VT_R8));
      if (h264_sink != nullptr) h264_sink->SetTimeScaleFactor(factor.dblVal);
      if (hevc_sink != nullptr) hevc_sink->SetTimeScaleFactor(factor.dblVal);
    }
    VariantClear(&factor);
    if (h264) result.h264_stream_sink = static_cast<IUnknown *>(h264);
    CreateTopologyNode(MF_TOPOLOGY_OUTPUT_NODE, result.output_node);
    CheckAt(result.output_node->SetObject(stream_sink), 2067, "\"pOutputNode->SetObject(pStreamSink)\"");
    SetRegistry(result.output_node, registry);
    SetOrder(result.output_node, 9000);
    SetTag(result.output_node, "VSNK");
    SetName(result.output_node, u"Video Multiplexer");
    CheckAt(result.topology->AddNode(result.output_node), 2074, "\"m_pTopology->AddNode(pOutputNode)\"");
    chain.Connect(result.output_node, 0);
    // The overlay's statistics: what reaches the stream sink, only where the
    // context draws its overlay.
    if (context.d2d_factory && context.overlay) {
      CComObject<CCommonDataFlowHistory> *made_history = nullptr;
      CheckResult(CCommonDataFlowHistory::CreateInstance(&made_history));
      // One object plays both parts: the stream sink writes to it through the sink interface, and
      // the context reads from it through the provider interface.
      CComPtr<ICommonDataFlowSink> history = static_cast<ICommonDataFlowSink *>(made_history);
      if (h264_sink != nullptr) h264_sink->SetDataFlowHistory(history);
      if (hevc_sink != nullptr) hevc_sink->SetDataFlowHistory(history);
      context.statistics_provider = static_cast<ICommonDataFlowDataProvider *>(made_history);
      // Composed after the output node has been connected, so the chain that leads to it is
      // complete.
      CStringW text = FormatPipelineText(result.output_node);
      CStringW tag;
      if (properties.GetString(u"OverlayTag", &tag) && !tag.IsEmpty()) {
        // Trailing line breaks are cut first, so that exactly one blank line separates the two
        // parts: "A\r\n" and the tag "T" give "A\r\n\r\nT".
        text.TrimRight(u"\r\n");
        text += u"\r\n\r\n";
        text += tag;
      }
      context.pipeline_text = text;
    }
  } else {
    CComPtr<IMFStreamSink> stream_sink;
    // The raw sink already has its stream, so the encoder's type is not handed over here. The time
    // scale, the key-value setting for the stream sink and the overlay statistics belong to the
    // MP4 path.
    CheckResult(raw_sink->GetStreamSinkByIndex(0, &stream_sink));
    CreateTopologyNode(MF_TOPOLOGY_OUTPUT_NODE, result.output_node);
    CheckAt(result.output_node->SetObject(stream_sink), 2103, "\"pOutputNode->SetObject(pStreamSink)\"");
    SetRegistry(result.output_node, registry);
    SetOrder(result.output_node, 9000);
    SetTag(result.output_node, "VSNK");
    SetName(result.output_node, u"Video Raw Multiplexer");
    CheckAt(result.topology->AddNode(result.output_node), 2110, "\"m_pTopology->AddNode(pOutputNode)\"");
    chain.Connect(result.output_node, 0);
  }

  // 20. The audio branch.
  if (in.audio_input != nullptr || in.produce != nullptr) {
    // Comes after the video output because the audio may join the MP4 sink as its second stream.
    // With the raw video sink `fmp4_sink` is null, and an empty audio mode is refused.
    BuildAudioBranch(in, result.topology, fmp4_sink, made, result);
  }

  // From here the destructor of `made` leaves the objects running, and shutting them down falls to
  // the holder of `out`.
  made.keep = true;
  out = result;
}

}  // namespace DesktopCapture
