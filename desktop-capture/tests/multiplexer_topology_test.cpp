// The video topology a multiplexer builds for a 320 x 240 capture on the
// simulated machine: which nodes, in which order, with which tags, orders
// and registry, what the encoder got, and the pipelines this engine
// refuses for now.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DesktopCapture/CpuFeatures.h"
#include "DesktopCapture/CrossDeviceTextureTransform.h"
#include "DesktopCapture/EncoderSelection.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/Fmp4StreamSinks.h"
#include "DesktopCapture/MediaFoundationStartup.h"
#include "DesktopCapture/MediaSession.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/TopologyMediaTypes.h"
#include "DesktopCapture/VideoInputs.h"
#include "DesktopCapture/VideoTopology.h"
#include "capture_context_fixture.h"
#include "graphics_fixture.h"
#include "sim/machine.h"
#include "win/mf/mfapi.h"

using namespace DesktopCapture;

namespace {

std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }
constexpr UINT64 Pack(UINT32 high, UINT32 low) { return (static_cast<UINT64>(high) << 32) | low; }

constexpr LUID kSecondLuid = {0x0000D001, 0};

struct NodeSeen {
  std::string name;
  UINT32 tag = 0;
  UINT32 order = 0;  // 0: none
  bool registry = false;
  bool operator==(const NodeSeen &) const = default;
};
std::ostream &operator<<(std::ostream &out, const NodeSeen &node) {
  return out << node.name << " tag " << std::hex << node.tag << std::dec << " order " << node.order
             << (node.registry ? " registry" : "");
}

NodeSeen Describe(IMFTopologyNode *node) {
  NodeSeen seen;
  WCHAR *name = nullptr;
  UINT32 length = 0;
  if (SUCCEEDED(node->GetAllocatedString(MF_TOPONODE_NAME, &name, &length))) {
    seen.name = Narrow(std::u16string(name, length));
    CoTaskMemFree(name);
  }
  node->GetUINT32(MF_TOPONODE_TAG, &seen.tag);
  node->GetUINT32(MF_TOPONODE_ORDER, &seen.order);
  CComPtr<IUnknown> registry;
  seen.registry = SUCCEEDED(node->GetUnknown(MF_TOPONODE_SAMPLE_FLOW_REGISTRY, uuid_of<IUnknown>(),
                                             reinterpret_cast<void **>(&registry))) &&
                  registry;
  return seen;
}

// The chain from the source node along output 0.
std::vector<CComPtr<IMFTopologyNode>> Chain(IMFTopology *topology) {
  std::vector<CComPtr<IMFTopologyNode>> chain;
  WORD count = 0;
  topology->GetNodeCount(&count);
  for (WORD i = 0; i < count; ++i) {
    CComPtr<IMFTopologyNode> node;
    topology->GetNode(i, &node);
    MF_TOPOLOGY_TYPE type{};
    node->GetNodeType(&type);
    if (type == MF_TOPOLOGY_SOURCESTREAM_NODE) chain.push_back(node);
  }
  EXPECT_EQ(chain.size(), 1u);
  while (!chain.empty()) {
    CComPtr<IMFTopologyNode> next;
    DWORD input = 0;
    if (FAILED(chain.back()->GetOutput(0, &next, &input))) break;
    chain.push_back(next);
  }
  EXPECT_EQ(chain.size(), count) << "every node is on the one chain";
  return chain;
}

template <typename T>
CComPtr<T> NodeObject(IMFTopologyNode *node) {
  CComPtr<IUnknown> object;
  node->GetObject(&object);
  CComQIPtr<T> typed(object);
  return CComPtr<T>(typed);
}

UINT64 FrameSize(IMFMediaType *type) {
  UINT64 size = 0;
  type->GetUINT64(MF_MT_FRAME_SIZE, &size);
  return size;
}

GUID Subtype(IMFMediaType *type) {
  GUID subtype = GUID_NULL;
  type->GetGUID(MF_MT_SUBTYPE, &subtype);
  return subtype;
}

const NodeSeen kSource{"Video Source", 0x56535243, 1000, true};
const NodeSeen kFormat{"Video Format", NodeTag("VFMT"), 3000, true};
const NodeSeen kScale{"Video Scale", NodeTag("VSCA"), 0, false};
const NodeSeen kDevice{"Video Device", NodeTag("VDEV"), 5000, true};
const NodeSeen kFrameRate{"Video Frame Rate", NodeTag("VFRA"), 7000, true};
const NodeSeen kEncoder{"Video Compression", NodeTag("VENC"), 8000, true};
const NodeSeen kSink{"Video Raw Multiplexer", NodeTag("VSNK"), 9000, true};

class MultiplexerTopology : public GraphicsEngine {
 public:  // the case table's checks read the build
  void SetUp() override {
    GraphicsEngine::SetUp();
    sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true}});
    // The media session's queues need the platform started; the video
    // inputs hold it only while they live.
    ASSERT_EQ(media_.Startup(), S_OK);
  }
  void TearDown() override {
    if (built_.media_sink) built_.media_sink->Shutdown();
    if (built_.media_source) built_.media_source->Shutdown();
    if (CComQIPtr<IMFShutdown> encoder(built_.encoder); encoder) encoder->Shutdown();
    built_ = {};
    byte_stream_.Release();
    if (context_) context_->Shutdown();
    context_.Release();
    SetCpuidForTesting({});
    properties_.RemoveAll();
    media_.Reset();
    GraphicsEngine::TearDown();
  }

  static void SecondAdapterMachine() {
    sim::Adapter second = sim::default_adapter();
    second.description = u"Simulated Second Adapter";
    second.luid = kSecondLuid;
    second.instance_id = "PCI\\VEN_10DE&DEV_2489&SUBSYS_00000000&REV_A1\\4&0&0&0010";
    sim::set_adapters({sim::default_adapter(), second});
    sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true, .adapter = 0}});
  }

  // A capture context on the primary display, 30 frames per second.
  void MakeContext() {
    MakeCaptureContext(context_);
  }

  static void SetInt(CPropertyMap &map, const char16_t *name, LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    map.SetValue(name, v);
  }
  static void SetText(CPropertyMap &map, const char16_t *name, const char16_t *value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(value);
    map.SetValue(name, v);
    VariantClear(&v);
  }

  // Builds with the properties and the encoder wish; the raised HRESULT and
  // description, S_OK when it built.
  HRESULT Build(const std::map<std::u16string, LONG> &ints, const EncoderWish &wish = {},
                const char16_t *video_mode = u"Raw", bool audio = false) {
    for (const auto &[name, value] : ints) SetInt(properties_, name.c_str(), value);
    if (video_mode != nullptr) SetText(properties_, u"VideoMode", video_mode);
    input_type_ = context_->GetMediaType();
    CVideoTopologyInputs in;
    in.context = context_;
    in.properties = &properties_;
    in.input_type = input_type_;
    output_type_ = CreateEncoderOutputType(input_type_, MFVideoFormat_H264, properties_);
    in.output_type = output_type_;
    in.audio_bound = audio;
    // The sink's output; without an owner it writes nowhere.
    if (!byte_stream_) {
      CComObject<CMultiplexerByteStream> *stream = nullptr;
      EXPECT_EQ(CMultiplexerByteStream::CreateInstance(&stream), S_OK);
      byte_stream_ = stream;
    }
    in.byte_stream = static_cast<IMFByteStream *>(byte_stream_.p);
    in.resolve_encoder = [&] {
      CResolvedEncoder resolved;
      resolved.entry = ResolveEncoderEntry(context_->input, wish, "test", resolved.record);
      return resolved;
    };
    in.format_encoder_context = [] { return CStringW(u"No Encoder"); };
    try {
      BuildVideoTopology(in, built_);
    } catch (const CMultiplexerError &error) {
      description_ = Narrow(error.Description().str());
      return error.m_hr;
    } catch (const CAtlException &error) {
      description_ = "(plain)";
      return error.m_hr;
    }
    return S_OK;
  }

  std::vector<NodeSeen> Nodes() {
    std::vector<NodeSeen> seen;
    for (const auto &node : Chain(built_.topology)) seen.push_back(Describe(node));
    return seen;
  }
  CComPtr<IMFTopologyNode> NodeTagged(UINT32 tag) {
    for (const auto &node : Chain(built_.topology)) {
      if (Describe(node).tag == tag) return node;
    }
    return nullptr;
  }
  LONG Property(const char16_t *name) {
    LONG value = -1;
    properties_.GetInt32(name, &value);
    return value;
  }

  CMediaFoundationStartup media_;
  CComPtr<CComObject<CSession::CContext>> context_;
  CPropertyMap properties_;
  CComPtr<IMFMediaType> input_type_;
  CComPtr<IMFMediaType> output_type_;
  CVideoTopology built_;
  CComPtr<CComObject<CMultiplexerByteStream>> byte_stream_;
  std::string description_;
};

TEST_F(MultiplexerTopology, NodesPerConfiguration) {
  struct Case {
    const char *what;
    bool second_adapter;
    std::map<std::u16string, LONG> properties;
    EncoderWish wish;
    std::vector<NodeSeen> nodes;
    std::function<void(MultiplexerTopology &)> more;
  } cases[] = {
      {"the encoder takes the captured frames",
       false,
       {},
       {},
       {kSource, kFrameRate, kEncoder, kSink},
       [](MultiplexerTopology &t) {
         EXPECT_EQ(t.Property(u"EncodingParametersEventAvailable"), 1);
         EXPECT_EQ(t.Property(u"DynamicFrameSizeAvailable"), 1);
         EXPECT_TRUE(t.built_.encoder_class == CLSID_CNvcEncoderTransform);
         EXPECT_EQ(t.built_.key_frame_byte_interval, 0u);
       }},
      {"forced NV12 conversion",
       false,
       {{u"Nv12ConversionMode", 2}, {u"AVEncMPVGOPSize", -1}, {u"AVEncCommonMeanBitRate", 2000000}},
       {},
       {kSource, kFormat, kFrameRate, kEncoder, kSink},
       [](MultiplexerTopology &t) {
         UINT32 keep = 7;
         t.NodeTagged(NodeTag("VFMT"))->GetUINT32(MF_TOPONODE_KEEP_INPUT_TYPE, &keep);
         EXPECT_EQ(keep, 0u) << "the video processor converts";
         CComPtr<IMFMediaType> type;
         NodeObject<IMFTransform>(t.NodeTagged(NodeTag("VFMT")))->GetOutputCurrentType(0, &type);
         EXPECT_TRUE(Subtype(type) == MFVideoFormat_NV12);
         EXPECT_EQ(t.built_.key_frame_byte_interval, 142500000u);
         EXPECT_EQ(t.context_->mean_bit_rate, 2000000);
         UINT32 bitrate = 0;
         t.built_.output_type->GetUINT32(MF_MT_AVG_BITRATE, &bitrate);
         EXPECT_EQ(bitrate, 2000000u);
       }},
      {"scaled: the scaler converts too",
       false,
       {{u"ScaleWidth", 160}, {u"ScaleHeight", 120}},
       {},
       {kSource, kScale, kFrameRate, kEncoder, kSink},
       [](MultiplexerTopology &t) {
         CComPtr<IMFMediaType> scaled;
         NodeObject<IMFTransform>(t.NodeTagged(NodeTag("VSCA")))->GetOutputCurrentType(0, &scaled);
         EXPECT_TRUE(Subtype(scaled) == MFVideoFormat_NV12);
         EXPECT_EQ(FrameSize(scaled), Pack(160, 120));
         CComPtr<IMFMediaType> encoded;
         t.built_.encoder->GetOutputCurrentType(0, &encoded);
         EXPECT_EQ(FrameSize(encoded), Pack(160, 120));
       }},
      {"one scale size only: no scaling",
       false,
       {{u"ScaleWidth", 160}, {u"ScaleHeight", 0}},
       {},
       {kSource, kFrameRate, kEncoder, kSink},
       {}},
      {"software encoder",
       false,
       {{u"SoftwareEncoderMode", 4}},
       {true, std::nullopt, {}},
       {kSource, kFormat, kFrameRate, kEncoder, kSink},
       [](MultiplexerTopology &t) {
         EXPECT_TRUE(t.built_.encoder_class == CLSID_CMSH264EncoderMFT);
         EXPECT_EQ(t.Property(u"EncodingParametersEventAvailable"), 1);
         EXPECT_EQ(t.Property(u"DynamicFrameSizeAvailable"), 0);
         CComPtr<IUnknown> handler;
         EXPECT_EQ(t.NodeTagged(NodeTag("VENC"))->GetUnknown(MF_TOPONODE_DYNAMIC_MEDIA_TYPE_HANDLER,
                                                             uuid_of<IUnknown>(), reinterpret_cast<void **>(&handler)),
                   S_OK);
       }},
      {"encoder on the second adapter, copy path from the processor",
       true,
       {},
       {false, CLSID_CNvcEncoderTransform, kSecondLuid},
       {kSource, kDevice, kFrameRate, kEncoder, kSink},
       [](MultiplexerTopology &t) {
         CComPtr<ICrossDeviceTextureTransform> copy =
             NodeObject<ICrossDeviceTextureTransform>(t.NodeTagged(NodeTag("VDEV")));
         ASSERT_TRUE(copy);
         EXPECT_EQ(static_cast<CCrossDeviceTextureTransform *>(copy.p)->GetCopyPath(), 2u) << "AVX2: mode 4";
       }},
      {"encoder on the second adapter, copy mode named",
       true,
       {{u"CrossDeviceTextureTransformCopyMode", 3}},
       {false, CLSID_CNvcEncoderTransform, kSecondLuid},
       {kSource, kDevice, kFrameRate, kEncoder, kSink},
       [](MultiplexerTopology &t) {
         CComPtr<ICrossDeviceTextureTransform> copy =
             NodeObject<ICrossDeviceTextureTransform>(t.NodeTagged(NodeTag("VDEV")));
         ASSERT_TRUE(copy);
         EXPECT_EQ(static_cast<CCrossDeviceTextureTransform *>(copy.p)->GetCopyPath(), 1u);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.second_adapter) SecondAdapterMachine();
    // A processor with AVX2.
    SetCpuidForTesting([](std::uint32_t leaf) {
      if (leaf == 0) return CpuidRegisters{7, 0, 0, 0};
      if (leaf == 1) return CpuidRegisters{0, 0, 1u << 19, 0};
      if (leaf == 7) return CpuidRegisters{0, 1u << 5, 0, 0};
      return CpuidRegisters{};
    });
    MakeContext();
    ASSERT_EQ(Build(c.properties, c.wish), S_OK) << description_;
    EXPECT_EQ(Nodes(), c.nodes);
    if (c.more) c.more(*this);

    // The engine's media session takes the topology.
    CComPtr<IMFMediaSession> session;
    ASSERT_EQ(CMediaSession::CreateInstance(&session), S_OK);
    EXPECT_EQ(session->SetTopology(0, built_.topology), S_OK);
    CComPtr<IMFMediaEvent> event;
    ASSERT_EQ(session->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), S_OK);
    HRESULT status = E_FAIL;
    event->GetStatus(&status);
    EXPECT_EQ(status, S_OK);
    EXPECT_EQ(session->Shutdown(), S_OK);
  }
}

// Any "VideoMode" but "Raw" (exact case) builds the fragmented-MP4 sink:
// its H.264 stream sink is the "Video Multiplexer" node, with the key/value
// SEI mode and the time-scale factor handed on.
TEST_F(MultiplexerTopology, OtherVideoModesBuildTheFmp4Sink) {
  const struct {
    const char *what;
    const char16_t *video_mode;
    bool key_values;
  } cases[] = {{"no video mode", nullptr, false}, {"\"raw\" in another case", u"raw", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    MakeContext();
    VARIANT factor;
    VariantInit(&factor);
    factor.vt = VT_R8;
    factor.dblVal = 2.0;
    properties_.SetValue(u"VideoTimeScaleFactor", factor);
    std::map<std::u16string, LONG> ints;
    if (c.key_values) ints[u"KeyValueSeiMessageMode"] = 2;
    ASSERT_EQ(Build(ints, {}, c.video_mode), S_OK) << description_;
    const NodeSeen fmp4_sink{"Video Multiplexer", NodeTag("VSNK"), 9000, true};
    EXPECT_EQ(Nodes(), (std::vector<NodeSeen>{kSource, kFrameRate, kEncoder, fmp4_sink}));
    CComPtr<IUnknown> native;
    EXPECT_EQ(built_.media_sink->QueryInterface(CLSID_Fmp4MediaSink, reinterpret_cast<void **>(&native)), S_OK);
    ASSERT_TRUE(built_.h264_stream_sink);
    auto *h264 =
        CH264StreamSink::FromUnknown(reinterpret_cast<CFmp4MediaSink::CStreamSink *>(built_.h264_stream_sink.p));
    EXPECT_EQ(h264->KeyValueSeiMode(), c.key_values ? 1 : 0);
    EXPECT_EQ(h264->Track().MediaTimescale(), 2 * h264->Track().frame_rate_numerator) << "factor 2";
  }
}

TEST_F(MultiplexerTopology, StagedRefusals) {
  struct Case {
    const char *what;
    const char16_t *video_mode;
    bool audio;
    bool second_adapter;
    std::map<std::u16string, LONG> properties;
    const char *context;
  } cases[] = {
      {"audio bound", u"Raw", true, false, {}, "the audio branch is not available"},
      {"audio bound: the build's standing contexts", u"Raw", true, false, {{u"Nv12ConversionMode", 2}},
       "Context: nNv12ConversionMode 2, bForceNv12Conversion 1, nCrossDeviceTextureTransformCopyMode 0"},
      {"Direct3D 12 copy", u"Raw", false, true, {{u"CrossDeviceTextureTransformCopyMode", 100}},
       "the Direct3D 12 copy is not available"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.second_adapter) SecondAdapterMachine();
    MakeContext();
    const EncoderWish wish = c.second_adapter ? EncoderWish{false, CLSID_CNvcEncoderTransform, kSecondLuid}
                                              : EncoderWish{};
    CErrorInfoScope scope;  // the contexts are recorded against a method's scope
    EXPECT_EQ(Build(c.properties, wish, c.video_mode, c.audio), E_NOTIMPL);
    EXPECT_NE(description_.find(c.context), std::string::npos) << description_;
    EXPECT_FALSE(built_.topology) << "nothing is kept";
  }
}

}  // namespace
