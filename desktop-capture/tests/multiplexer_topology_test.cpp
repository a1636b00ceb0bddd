// The topology a multiplexer builds for a 320 x 240 capture on the
// simulated machine: which nodes, in which order, with which tags, orders
// and registry, what the encoders got, the audio branch beside the video
// one, and the pipelines this engine refuses.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DesktopCapture/AudioInputs.h"
#include "DesktopCapture/CpuFeatures.h"
#include "DesktopCapture/CrossDeviceTextureTransform.h"
#include "DesktopCapture/D3d12CrossDeviceTextureTransform.h"
#include "DesktopCapture/EncoderSelection.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/Fmp4StreamSinks.h"
#include "DesktopCapture/MediaFoundationStartup.h"
#include "DesktopCapture/MediaSession.h"
#include "DesktopCapture/MkvMediaSink.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/OpusEncoderTransform.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/TopologyMediaTypes.h"
#include "DesktopCapture/VideoInputs.h"
#include "DesktopCapture/VideoTopology.h"
#include "RecordingByteStream.h"
#include "capture_context_fixture.h"
#include "fmp4_samples_fixture.h"
#include "fmp4_test_support.h"
#include "graphics_fixture.h"
#include "scripted_transform.h"
#include "sim/machine.h"
#include "win/mf/mfapi.h"

using namespace DesktopCapture;

namespace {

// Cuts each UTF-16 unit down to one char, which keeps text intact as long as it is ASCII, as the
// node names and error texts compared here are.
std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }
// Builds the layout that MF_MT_FRAME_SIZE uses, width in the upper half and height in the lower:
// Pack(160, 120) is 0x000000A000000078.
constexpr UINT64 Pack(UINT32 high, UINT32 low) { return (static_cast<UINT64>(high) << 32) | low; }

// SecondAdapterMachine gives this LUID to the second adapter and the encoder wishes name it, so
// the two have to stay the same for the wish to find that adapter.
constexpr LUID kSecondLuid = {0x0000D001, 0};

// What the tests compare of a topology node. The defaulted equality lets a whole chain be checked
// with one EXPECT_EQ on vectors.
struct NodeSeen {
  std::string name;
  UINT32 tag = 0;
  UINT32 order = 0;  // 0: none
  bool registry = false;
  bool operator==(const NodeSeen &) const = default;
};
// GoogleTest prints a mismatch through this operator. The tag is written in hex, and the stream is
// put back to decimal because the setting would otherwise carry over to the order and to later
// output.
std::ostream &operator<<(std::ostream &out, const NodeSeen &node) {
  return out << node.name << " tag " << std::hex << node.tag << std::dec << " order " << node.order
             << (node.registry ? " registry" : "");
}

// Reads a node's attributes into a NodeSeen. The results of the number reads are not checked: a
// node without an order or a tag shows up as 0, which is what kScale and the audio nodes expect
// for the order.
NodeSeen Describe(IMFTopologyNode *node) {
  NodeSeen seen;
  WCHAR *name = nullptr;
  UINT32 length = 0;
  // The string is allocated for the caller, so it is copied into the result and then freed with
  // CoTaskMemFree.
  if (SUCCEEDED(node->GetAllocatedString(MF_TOPONODE_NAME, &name, &length))) {
    seen.name = Narrow(std::u16string(name, length));
    CoTaskMemFree(name);
  }
  node->GetUINT32(MF_TOPONODE_TAG, &seen.tag);
  node->GetUINT32(MF_TOPONODE_ORDER, &seen.order);
  CComPtr<IUnknown> registry;
  // The node counts as having a registry when the read succeeds and yields an object. The pointer
  // is tested after the call that fills it, so the two operands must keep their order.
  seen.registry = SUCCEEDED(node->GetUnknown(MF_TOPONODE_SAMPLE_FLOW_REGISTRY, uuid_of<IUnknown>(),
                                             reinterpret_cast<void **>(&registry))) &&
                  registry;
  return seen;
}

// The chain from the source node tagged `source_tag` along output 0; every
// node of the topology lies on the chain of one of its source nodes.
std::vector<CComPtr<IMFTopologyNode>> Chain(IMFTopology *topology, UINT32 source_tag = NodeTag("VSRC")) {
  // One chain per source stream node. A topology with an audio branch gives two, and both are
  // walked even though one is returned, because the node count below needs them all.
  std::vector<std::vector<CComPtr<IMFTopologyNode>>> chains;
  WORD count = 0;
  topology->GetNodeCount(&count);
  for (WORD i = 0; i < count; ++i) {
    CComPtr<IMFTopologyNode> node;
    topology->GetNode(i, &node);
    MF_TOPOLOGY_TYPE type{};
    node->GetNodeType(&type);
    // Source stream nodes have nothing before them, so each one starts a chain.
    if (type == MF_TOPOLOGY_SOURCESTREAM_NODE) chains.push_back({node});
  }
  std::size_t on_chains = 0;
  std::vector<CComPtr<IMFTopologyNode>> wanted;
  for (auto &chain : chains) {
    for (;;) {
      // Declared inside the loop so that each step passes an empty pointer to GetOutput; reusing a
      // filled one would lose its reference.
      CComPtr<IMFTopologyNode> next;
      DWORD input = 0;
      // The walk ends at the first node whose output 0 is not connected, which for a complete
      // branch is its sink node.
      if (FAILED(chain.back()->GetOutput(0, &next, &input))) break;
      chain.push_back(next);
    }
    // Adds up the nodes of all chains for the check against the topology's count. With a video
    // chain of 4 nodes and an audio chain of 3, the topology has to hold exactly 7; a node left
    // unconnected would make the sum too small.
    on_chains += chain.size();
    UINT32 tag = 0;
    chain.front()->GetUINT32(MF_TOPONODE_TAG, &tag);
    // When no source carries the tag, the result stays empty, and a comparison with an expected
    // node list then fails in the caller.
    if (tag == source_tag) wanted = chain;
  }
  // A non-fatal check, since the ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(on_chains, count) << "every node is on a source's chain";
  return wanted;
}

// Asks the node's object for the interface T. The result is null when the object does not offer
// it, so callers use it both to reach the object and to test what kind it is.
template <typename T>
CComPtr<T> NodeObject(IMFTopologyNode *node) {
  CComPtr<IUnknown> object;
  node->GetObject(&object);
  CComQIPtr<T> typed(object);
  return CComPtr<T>(typed);
}

// Returns 0 when the type has no frame size, which equals no packed size the tests expect.
UINT64 FrameSize(IMFMediaType *type) {
  UINT64 size = 0;
  type->GetUINT64(MF_MT_FRAME_SIZE, &size);
  return size;
}

// Starts from GUID_NULL so that a type without a subtype cannot match an expected format.
GUID Subtype(IMFMediaType *type) {
  GUID subtype = GUID_NULL;
  type->GetGUID(MF_MT_SUBTYPE, &subtype);
  return subtype;
}

// The tag is written as a number while Chain looks the node up with NodeTag("VSRC"). Both must
// agree for Nodes() to match, which pins how NodeTag packs its four letters. The orders of the
// video nodes rise along the chain, from 1000 here to 9000 at the sink.
const NodeSeen kSource{"Video Source", 0x56535243, 1000, true};
const NodeSeen kFormat{"Video Format", NodeTag("VFMT"), 3000, true};
// The one video node with neither an order nor the registry, wherever it stands in the chain.
const NodeSeen kScale{"Video Scale", NodeTag("VSCA"), 0, false};
const NodeSeen kDevice{"Video Device", NodeTag("VDEV"), 5000, true};
// Differs from kDevice in the name alone: both copies fill the same slot, with the same tag and
// order, so a lookup by the "VDEV" tag finds whichever was built.
const NodeSeen kD3d12Device{"Video D3D12 Device", NodeTag("VDEV"), 5000, true};
const NodeSeen kFrameRate{"Video Frame Rate", NodeTag("VFRA"), 7000, true};
const NodeSeen kEncoder{"Video Compression", NodeTag("VENC"), 8000, true};
const NodeSeen kSink{"Video Raw Multiplexer", NodeTag("VSNK"), 9000, true};
// Audio nodes carry neither an order nor the registry.
const NodeSeen kAudioSource{"Audio Source", NodeTag("ASRC"), 0, false};
const NodeSeen kAudioFormat{"Audio Format", NodeTag("AFMT"), 0, false};
const NodeSeen kAudioDownmix{"Audio Downmix", NodeTag("ADMX"), 0, false};
const NodeSeen kAudioEncoder{"Audio Compression", NodeTag("AENC"), 0, false};
const NodeSeen kAudioSink{"Audio Multiplexer", NodeTag("ASNK"), 0, false};

// Reads an attribute that must be there. A missing one fails the test and reads as 0; the check is
// non-fatal because the function returns a value.
UINT32 Get32(IMFMediaType *type, REFGUID key) {
  UINT32 value = 0;
  EXPECT_EQ(type->GetUINT32(key, &value), S_OK);
  return value;
}

// An audio input whose source cannot be made.
class CSourcelessAudioInput : public CComObjectRootEx<CComMultiThreadModel>, public IAudioInputEx {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CSourcelessAudioInput, IAudioInputEx>(this, iid, out);
  }
  // This name has to turn up in the error text: Refusals looks for "Gone Speakers; mode Raw Opus".
  // The string is handed to the caller to free.
  HRESULT GetFriendlyName(BSTR *text) override {
    *text = SysAllocString(u"Gone Speakers");
    return S_OK;
  }
  // The build must pass this exact HRESULT on, which Refusals expects as its result.
  HRESULT CreateMediaSource(IUnknown **) override { return E_ACCESSDENIED; }

 protected:
  // Protected because instances live by their reference count and are not deleted through this
  // class.
  virtual ~CSourcelessAudioInput() = default;
};

// A producer that only answers: the host-fed source asks it to start when
// the pipeline runs, and no pipeline runs here.
class CIdleProduce : public CComObjectRootEx<CComMultiThreadModel>, public IMultiplexerProduce {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CIdleProduce, IMultiplexerProduce>(this, iid, out);
  }
  // Accepts the audio sink without keeping it, so no audio is ever delivered through this
  // producer.
  HRESULT Start(IMultiplexerProduceAudioSink *) override { return S_OK; }
  HRESULT Stop() override { return S_OK; }

 protected:
  virtual ~CIdleProduce() = default;
};

// The system's AAC encoder, which the simulated machine does not register.
constexpr CLSID kAacEncoderClass = {0x93AF0C51, 0x2275, 0x45D2, {0xA3, 0x5B, 0xF2, 0xBA, 0x21, 0xCA, 0xED, 0x00}};

// A stand-in for it that takes any types. The output type it is given is
// also the type of the sink's AAC stream, whose track is described from the
// AudioSpecificConfig in MF_MT_USER_DATA: the stand-in writes AAC-LC's there.
class CAacEncoderStandIn : public CScriptedTransform {
 public:
  // Writes into the very type object it is given, not into a copy, so whoever holds that object
  // sees the user data afterwards. The stream index and flags are ignored, so any call writes the
  // blob.
  HRESULT SetOutputType(DWORD, IMFMediaType *type, DWORD) override {
    const fmp4_fixture::Bytes user_data = fmp4_fixture::AacUserData();
    return type->SetBlob(MF_MT_USER_DATA, user_data.data(), static_cast<UINT32>(user_data.size()));
  }
};

// Holds one simulated machine, one capture context and one built topology at a time. A test sets
// the machine, calls MakeContext, optionally sets an audio input or a producer, then calls Build
// and reads built_. Tests with a case table call TearDown and SetUp themselves before each case,
// so both must work repeatedly on the same object.
class MultiplexerTopology : public GraphicsEngine {
 public:  // the case table's checks read the build
  void SetUp() override {
    GraphicsEngine::SetUp();
    // The monitor's rectangle gives the capture its 320 x 240 size, so it must be set before a
    // context is made.
    sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true}});
    // The media session's queues need the platform started; the video
    // inputs hold it only while they live.
    ASSERT_EQ(media_.Startup(), S_OK);
  }
  // Also runs between cases and after a test that built nothing or just part of a pipeline, so
  // each piece is tested before it is shut down. Sinks, sources and encoders are shut down while
  // built_ still holds them, then the context, and the platform goes after those.
  void TearDown() override {
    if (built_.audio_sink) built_.audio_sink->Shutdown();
    if (built_.audio_source) built_.audio_source->Shutdown();
    // Not every transform offers IMFShutdown; the query gives null for one that does not, and the
    // step is skipped.
    if (CComQIPtr<IMFShutdown> encoder(built_.audio_encoder); encoder) encoder->Shutdown();
    audio_input_.Release();
    produce_.Release();
    if (built_.media_sink) built_.media_sink->Shutdown();
    if (built_.media_source) built_.media_source->Shutdown();
    if (CComQIPtr<IMFShutdown> encoder(built_.encoder); encoder) encoder->Shutdown();
    // Drops the topology and its objects, after the shutdowns above, which reach them through
    // built_, and before the context they were built from is shut down.
    built_ = {};
    byte_stream_.Release();
    recording_.Release();
    if (context_) context_->Shutdown();
    context_.Release();
    // Takes away the processor that a case may have installed, so that it does not carry over to
    // the next one.
    SetCpuidForTesting({});
    // The map is both input and output of a build, so it is emptied to keep one case's settings
    // and results out of the next.
    properties_.RemoveAll();
    media_.Reset();
    GraphicsEngine::TearDown();
  }

  // Puts the display on the first adapter and adds a second one, so that capturing on the one and
  // encoding on the other forces frames across. Call it after SetUp, which sets the monitors
  // itself, and before MakeContext.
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

  // An integer variant owns no memory, so there is nothing to clear afterwards, unlike in SetText.
  static void SetInt(CPropertyMap &map, const char16_t *name, LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    map.SetValue(name, v);
  }
  // VariantClear frees the string allocated here, so the map has to hold a copy of its own once
  // SetValue returns.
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
  // The default render endpoint's input, its mix format set first.
  void UseAudioInput(const sim::AudioMixFormat &format = {}) {
    // The mix format decides which audio nodes get built. The default argument is the float
    // format, which needs a format node before the encoder.
    sim::set_audio_mix_format(sim::default_render_endpoint_id(), format);
    CComObject<CAudioInputs> *made = nullptr;
    ASSERT_EQ(CAudioInputs::CreateInstance(&made), S_OK);
    CComPtr<IAudioInputs> inputs(made);
    // The collection is indexed with a variant; index 0 takes the first input.
    VARIANT first;
    VariantInit(&first);
    first.vt = VT_I4;
    first.lVal = 0;
    CComPtr<IAudioInput> input;
    ASSERT_EQ(inputs->get_Item(first, &input), S_OK);
    // Fills the member that Build hands to the topology. It must be empty at this point, which
    // holds because TearDown releases it and a case calls this once.
    ASSERT_EQ(input->QueryInterface(IAudioInputEx::iid, reinterpret_cast<void **>(&audio_input_)), S_OK);
  }

  // Needs a context from MakeContext, and the audio input or producer already set if the case
  // wants audio. Build adds the integers and the video mode to properties_, derives the stream
  // types and lets BuildVideoTopology fill built_. Exceptions become the returned HRESULT, with
  // their text left in description_.
  HRESULT Build(const std::map<std::u16string, LONG> &ints, const EncoderWish &wish = {},
                const char16_t *video_mode = u"Raw") {
    // The properties go in first because CreateEncoderOutputType below already reads them, for
    // instance the bit rate.
    for (const auto &[name, value] : ints) SetInt(properties_, name.c_str(), value);
    // Null leaves "VideoMode" unset, which is a different case from setting it to some other text.
    if (video_mode != nullptr) SetText(properties_, u"VideoMode", video_mode);
    input_type_ = context_->GetMediaType();
    CVideoTopologyInputs in;
    in.context = context_;
    in.properties = &properties_;
    in.input_type = input_type_;
    output_type_ = CreateEncoderOutputType(input_type_, MFVideoFormat_H264, properties_);
    in.output_type = output_type_;
    in.audio_input = audio_input_;
    in.produce = produce_;
    // Without an owner, as the video's.
    in.make_audio_byte_stream = [] {
      CComObject<CMultiplexerByteStream> *stream = nullptr;
      // Non-fatal, as the lambda returns a value; an ASSERT would not compile here.
      EXPECT_EQ(CMultiplexerByteStream::CreateInstance(&stream), S_OK);
      return CComPtr<IMFByteStream>(static_cast<IMFByteStream *>(stream));
    };
    // The sink's output; without an owner it writes nowhere.
    if (!byte_stream_) {
      // Kept in a member rather than a local so that the stream lives as long as the sink built on
      // it, past the end of this method.
      CComObject<CMultiplexerByteStream> *stream = nullptr;
      EXPECT_EQ(CMultiplexerByteStream::CreateInstance(&stream), S_OK);
      byte_stream_ = stream;
    }
    // The recording stream wins when a test has set one before calling Build. The casts give both
    // branches of the conditional one common type.
    in.byte_stream = recording_ ? static_cast<IMFByteStream *>(recording_.p)
                                : static_cast<IMFByteStream *>(byte_stream_.p);
    // Captures the local wish by reference, which is fine because it is called from
    // BuildVideoTopology while this method is still running.
    in.resolve_encoder = [&] {
      CResolvedEncoder resolved;
      resolved.entry = ResolveEncoderEntry(context_->input, wish, "test", resolved.record);
      // Applied after the resolution, which fills the record, so that the override is what the
      // build sees.
      if (cross_adapter_mode_) resolved.record.cross_adapter_mode = *cross_adapter_mode_;
      return resolved;
    };
    in.format_encoder_context = [] { return CStringW(u"No Encoder"); };
    try {
      BuildVideoTopology(in, built_);
    } catch (const CMultiplexerError &error) {
      // The description holds the context texts that Refusals searches for.
      description_ = Narrow(error.Description().str());
      return error.m_hr;
    } catch (const CAtlException &error) {
      // A plain ATL exception has an HRESULT but no text. The marker makes a search for an
      // expected context fail with a readable message instead of showing a stale description.
      description_ = "(plain)";
      return error.m_hr;
    }
    return S_OK;
  }

  // The video chain, by Chain's default source tag; AudioNodes does the same for the audio source.
  std::vector<NodeSeen> Nodes() {
    std::vector<NodeSeen> seen;
    for (const auto &node : Chain(built_.topology)) seen.push_back(Describe(node));
    return seen;
  }
  // The array reference of 5 accepts just four-letter literals with their terminator. The search
  // covers the chain of the named source alone, and null means the tag is not on it.
  CComPtr<IMFTopologyNode> NodeTaggedIn(const char (&source)[5], const char (&tag)[5]) {
    for (const auto &node : Chain(built_.topology, NodeTag(source))) {
      if (Describe(node).tag == NodeTag(tag)) return node;
    }
    return nullptr;
  }
  // Searches the video chain only, so the tag of an audio node gives null here; NodeTaggedIn
  // reaches those.
  CComPtr<IMFTopologyNode> NodeTagged(UINT32 tag) {
    for (const auto &node : Chain(built_.topology)) {
      if (Describe(node).tag == tag) return node;
    }
    return nullptr;
  }
  std::vector<NodeSeen> AudioNodes() {
    std::vector<NodeSeen> seen;
    for (const auto &node : Chain(built_.topology, NodeTag("ASRC"))) seen.push_back(Describe(node));
    return seen;
  }
  // The output type of the audio transform with this tag. The tag must belong to a transform node,
  // not to the source or the sink.
  CComPtr<IMFMediaType> AudioOutputOf(const char (&tag)[5]) {
    CComPtr<IMFMediaType> type;
    for (const auto &node : Chain(built_.topology, NodeTag("ASRC"))) {
      if (Describe(node).tag == NodeTag(tag)) NodeObject<IMFTransform>(node)->GetOutputCurrentType(0, &type);
    }
    EXPECT_TRUE(type) << tag;
    return type;
  }
  // The engine's media session takes the topology.
  void ExpectSessionTakesTopology() {
    CComPtr<IMFMediaSession> session;
    ASSERT_EQ(CMediaSession::CreateInstance(&session), S_OK);
    // S_OK here says the request was taken; whether the topology was accepted is told by the
    // status of the event that follows.
    EXPECT_EQ(session->SetTopology(0, built_.topology), S_OK);
    CComPtr<IMFMediaEvent> event;
    // Read without waiting, so the session must have queued its event by the time SetTopology
    // returned.
    ASSERT_EQ(session->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), S_OK);
    // Starts as a failure so that an event whose status cannot be read does not pass for a
    // success.
    HRESULT status = E_FAIL;
    event->GetStatus(&status);
    EXPECT_EQ(status, S_OK);
    EXPECT_EQ(session->Shutdown(), S_OK);
  }
  // Gives -1 for a property that was never set, which tells it apart from the 0 and 1 that the
  // build writes.
  LONG Property(const char16_t *name) {
    LONG value = -1;
    properties_.GetInt32(name, &value);
    return value;
  }

  // Declared before the COM pointers, so it is destroyed after them should TearDown not have
  // emptied them all.
  CMediaFoundationStartup media_;
  CComPtr<CComObject<CSession::CContext>> context_;
  // Passed to the build by pointer. Besides reading its settings, the build writes results into
  // it, such as "DynamicFrameSizeAvailable".
  CPropertyMap properties_;
  CComPtr<IMFMediaType> input_type_;
  CComPtr<IMFMediaType> output_type_;
  CVideoTopology built_;
  CComPtr<CComObject<CMultiplexerByteStream>> byte_stream_;
  // When set, the video sink writes here instead.
  CComPtr<CComObject<test_support::CRecordingByteStream>> recording_;
  CComPtr<IAudioInputEx> audio_input_;
  std::optional<UINT32> cross_adapter_mode_;  // overrides the resolved record's
  CComPtr<IMultiplexerProduce> produce_;
  // Set by a failed Build and left alone by a successful one, so it means something just when the
  // last Build did not return S_OK.
  std::string description_;
};

TEST_F(MultiplexerTopology, NodesPerConfiguration) {
  struct Case {
    const char *what;
    // Chooses the machine with two adapters; the wish then names the second one for the encoder.
    bool second_adapter;
    std::map<std::u16string, LONG> properties;
    EncoderWish wish;
    std::vector<NodeSeen> nodes;
    // Extra checks on the built pipeline, taking the fixture as a parameter because the table's
    // lambdas capture nothing. It may be empty.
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
         // With an empty wish the simulated machine resolves to this hardware encoder.
         EXPECT_TRUE(t.built_.encoder_class == CLSID_CNvcEncoderTransform);
         // Neither a group size nor a bit rate is set in this case, and the interval stays 0; the
         // next case sets both.
         EXPECT_EQ(t.built_.key_frame_byte_interval, 0u);
       }},
      {"forced NV12 conversion",
       false,
       {{u"Nv12ConversionMode", 2}, {u"AVEncMPVGOPSize", -1}, {u"AVEncCommonMeanBitRate", 2000000}},
       {},
       {kSource, kFormat, kFrameRate, kEncoder, kSink},
       [](MultiplexerTopology &t) {
         // Starts at 7, which is neither expected value, so an attribute that was never written
         // cannot pass as 0.
         UINT32 keep = 7;
         t.NodeTagged(NodeTag("VFMT"))->GetUINT32(MF_TOPONODE_KEEP_INPUT_TYPE, &keep);
         EXPECT_EQ(keep, 0u) << "the video processor converts";
         CComPtr<IMFMediaType> type;
         NodeObject<IMFTransform>(t.NodeTagged(NodeTag("VFMT")))->GetOutputCurrentType(0, &type);
         EXPECT_TRUE(Subtype(type) == MFVideoFormat_NV12);
         // 2,000,000 bits per second are 250,000 bytes per second, so this interval equals 570
         // seconds of video at the mean rate.
         EXPECT_EQ(t.built_.key_frame_byte_interval, 142500000u);
         // The rate from the property has to arrive in two places, the context and the encoder's
         // output type.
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
         // No format node stands in this chain, so the scaler itself has to deliver the NV12 that
         // the encoder takes.
         CComPtr<IMFMediaType> scaled;
         NodeObject<IMFTransform>(t.NodeTagged(NodeTag("VSCA")))->GetOutputCurrentType(0, &scaled);
         EXPECT_TRUE(Subtype(scaled) == MFVideoFormat_NV12);
         EXPECT_EQ(FrameSize(scaled), Pack(160, 120));
         CComPtr<IMFMediaType> encoded;
         // The new size must also reach the encoder's output type, or the stream would be
         // described with the capture size.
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
         // The software encoder needs a format node before it although no conversion mode is set,
         // and it reports that the frame size cannot change while running.
         EXPECT_TRUE(t.built_.encoder_class == CLSID_CMSH264EncoderMFT);
         EXPECT_EQ(t.Property(u"EncodingParametersEventAvailable"), 1);
         EXPECT_EQ(t.Property(u"DynamicFrameSizeAvailable"), 0);
         // The encoder's node must carry a handler for media type changes; having the attribute is
         // enough for this check.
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
         // The node's object is asked for the interface first; the cast to the concrete class is
         // valid only once the assertion below has passed. A failed ASSERT leaves this lambda but
         // not the test.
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
         // The named mode 3 gives path 1 although the processor reports AVX2, which by itself
         // leads to path 2 in the case above: the property goes before the detection.
         EXPECT_EQ(static_cast<CCrossDeviceTextureTransform *>(copy.p)->GetCopyPath(), 1u);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already run SetUp once, so that state is taken down first. The last case
    // is taken down by the framework's own call.
    TearDown();
    SetUp();
    // Stands between SetUp, which would overwrite the monitors, and MakeContext, which captures
    // the display as it is then.
    if (c.second_adapter) SecondAdapterMachine();
    // A processor with AVX2.
    SetCpuidForTesting([](std::uint32_t leaf) {
      // The registers are EAX, EBX, ECX and EDX. Leaf 0 reports 7 as the highest leaf, without
      // which leaf 7 need not be asked; bit 19 of ECX in leaf 1 is SSE4.1, and bit 5 of EBX in
      // leaf 7 is AVX2.
      if (leaf == 0) return CpuidRegisters{7, 0, 0, 0};
      if (leaf == 1) return CpuidRegisters{0, 0, 1u << 19, 0};
      if (leaf == 7) return CpuidRegisters{0, 1u << 5, 0, 0};
      return CpuidRegisters{};
    });
    MakeContext();
    ASSERT_EQ(Build(c.properties, c.wish), S_OK) << description_;
    EXPECT_EQ(Nodes(), c.nodes);
    // The table leaves this empty for a case that the node list covers fully, and calling an empty
    // function would throw.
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

// An entry probed for the Direct3D 12 copy (mode 2), or copy mode 100, puts
// the Direct3D 12 transform in the Video Device slot; it copies at the
// capture size, so a scaled stream is scaled after it on the encoder's device.
TEST_F(MultiplexerTopology, TheDirect3D12CopyAndTheScaleAfterIt) {
  const struct {
    const char *what;
    // Replaces the mode in the resolved encoder record. Without a value the record keeps its own
    // mode, so in the second case the copy mode property alone has to bring in the Direct3D 12
    // transform.
    std::optional<UINT32> mode;
    std::map<std::u16string, LONG> properties;
    // The scaled case also gains a format node before the copy: the conversion happens on the
    // capture side and the scaling on the encoder's side.
    std::vector<NodeSeen> nodes;
  } cases[] = {
      {"record mode 2", 2u, {}, {kSource, kD3d12Device, kFrameRate, kEncoder, kSink}},
      {"copy mode 100", std::nullopt, {{u"CrossDeviceTextureTransformCopyMode", 100}},
       {kSource, kD3d12Device, kFrameRate, kEncoder, kSink}},
      {"record mode 2, scaled", 2u, {{u"ScaleWidth", 160}, {u"ScaleHeight", 120}},
       {kSource, kFormat, kD3d12Device, kScale, kFrameRate, kEncoder, kSink}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    SecondAdapterMachine();
    MakeContext();
    // Assigned in each case, empty or not, because TearDown does not reset it and the mode of the
    // case before would stay in force.
    cross_adapter_mode_ = c.mode;
    std::map<std::u16string, LONG> properties = c.properties;
    properties[u"KeyValueSeiMessageMode"] = 2;
    ASSERT_EQ(Build(properties, {false, CLSID_CNvcEncoderTransform, kSecondLuid}), S_OK) << description_;
    EXPECT_EQ(Nodes(), c.nodes);
    // The Direct3D 11 copy would carry the same tag, so the interface is asked for as well as the
    // name.
    CComPtr<ID3d12CrossDeviceTextureTransform> copy =
        NodeObject<ID3d12CrossDeviceTextureTransform>(NodeTagged(NodeTag("VDEV")));
    EXPECT_TRUE(copy);
    CComPtr<IMFTransform> last = NodeObject<IMFTransform>(NodeTagged(NodeTag("VDEV")));
    CComPtr<IMFMediaType> copied;
    ASSERT_EQ(last->GetOutputCurrentType(0, &copied), S_OK);
    // With scaling, two nodes share the work: the copy's output must not have the scaled size yet,
    // and the scaler after it must.
    if (c.properties.count(u"ScaleWidth") != 0) {
      EXPECT_NE(FrameSize(copied), Pack(160, 120)) << "copied at the capture size";
      CComPtr<IMFMediaType> scaled;
      ASSERT_EQ(NodeObject<IMFTransform>(NodeTagged(NodeTag("VSCA")))->GetOutputCurrentType(0, &scaled), S_OK);
      EXPECT_EQ(FrameSize(scaled), Pack(160, 120));
    }
  }
  cross_adapter_mode_.reset();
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
    // SetInt stores integers, so the floating-point factor is put into the map by hand. It goes in
    // after TearDown, which empties the map.
    VARIANT factor;
    VariantInit(&factor);
    factor.vt = VT_R8;
    factor.dblVal = 2.0;
    properties_.SetValue(u"VideoTimeScaleFactor", factor);
    std::map<std::u16string, LONG> ints;
    // Left out of the map entirely when not wanted, which covers the default as well as the set
    // value.
    if (c.key_values) ints[u"KeyValueSeiMessageMode"] = 2;
    ASSERT_EQ(Build(ints, {}, c.video_mode), S_OK) << description_;
    // Same tag, order and registry as kSink; the name is what tells the two sinks apart.
    const NodeSeen fmp4_sink{"Video Multiplexer", NodeTag("VSNK"), 9000, true};
    EXPECT_EQ(Nodes(), (std::vector<NodeSeen>{kSource, kFrameRate, kEncoder, fmp4_sink}));
    CComPtr<IUnknown> native;
    // The class id is used as an interface id: an answer shows which sink class was built. The
    // pointer releases the reference it gets.
    EXPECT_EQ(built_.media_sink->QueryInterface(CLSID_Fmp4MediaSink, reinterpret_cast<void **>(&native)), S_OK);
    ASSERT_TRUE(built_.h264_stream_sink);
    // Goes from the stored stream sink pointer to the H.264 class to read its settings. A
    // reinterpret_cast adjusts nothing, so the type named here has to be the one the build stored.
    auto *h264 =
        CH264StreamSink::FromUnknown(reinterpret_cast<CFmp4MediaSink::CStreamSink *>(built_.h264_stream_sink.p));
    // The property's 2 arrives in the stream sink as mode 1, and a missing property as 0.
    EXPECT_EQ(h264->KeyValueSeiMode(), c.key_values ? 1 : 0);
    // The factor multiplies the track's time scale: a frame rate numerator of 30, for example,
    // would give 60.
    EXPECT_EQ(h264->Track().MediaTimescale(), 2 * h264->Track().frame_rate_numerator) << "factor 2";
  }
}

// The audio branch beside the video one: the loopback's mix format decides
// whether a format node (anything but PCM, to 48 kHz 16-bit) and a downmix
// node (more than two channels) come before the Opus encoder; any letter
// case names the mode.
TEST_F(MultiplexerTopology, AudioBranchNodes) {
  // Adding audio must leave the video chain as it is without audio, so each case is checked
  // against this same list.
  const std::vector<NodeSeen> video{kSource, kFrameRate, kEncoder, kSink};
  struct Case {
    const char *what;
    // Sample rate, channels, bits per sample and whether the samples are float; empty braces take
    // the default mix, which is float.
    sim::AudioMixFormat mix;
    const char16_t *audio_mode;
    std::map<std::u16string, LONG> properties;
    std::vector<NodeSeen> nodes;
    std::function<void(MultiplexerTopology &)> more;
  } cases[] = {
      {"16-bit stereo goes to the encoder unconverted, with the Opus defaults",
       {48000, 2, 16, false},
       u"raw opus",
       {},
       {kAudioSource, kAudioEncoder, kAudioSink},
       [](MultiplexerTopology &t) {
         CComPtr<IMFMediaType> encoded = t.AudioOutputOf("AENC");
         GUID subtype = GUID_NULL;
         encoded->GetGUID(MF_MT_SUBTYPE, &subtype);
         EXPECT_TRUE(subtype == MFAudioFormat_Opus);
         EXPECT_EQ(Get32(encoded, MF_MT_AUDIO_SAMPLES_PER_SECOND), 48000u);
         EXPECT_EQ(Get32(encoded, MF_MT_AUDIO_NUM_CHANNELS), 2u);
         // 4000 bytes per second are 32 kbit/s. This and the complexity and frame size below are
         // what the encoder gets when no property is set; the next case overrides all three.
         EXPECT_EQ(Get32(encoded, MF_MT_AUDIO_AVG_BYTES_PER_SECOND), 4000u);
         EXPECT_EQ(Get32(encoded, MF_MT_AUDIO_OPUS_COMPLEXITY), 0u);
         UINT64 frame = 0;
         encoded->GetUINT64(MF_MT_AUDIO_OPUS_FRAMESIZE, &frame);
         EXPECT_EQ(frame, 100000u);
         // Its own raw sink, not the video's.
         ASSERT_TRUE(t.built_.audio_sink);
         EXPECT_NE(t.built_.audio_sink.p, t.built_.media_sink.p);
         // Starting at the audio source, so that the sink found is the audio branch's and not the
         // video's.
         CComPtr<IMFStreamSink> stream_sink = NodeObject<IMFStreamSink>(t.NodeTaggedIn("ASRC", "ASNK"));
         ASSERT_TRUE(stream_sink);
         CComPtr<IMFMediaSink> owner;
         EXPECT_EQ(stream_sink->GetMediaSink(&owner), S_OK);
         EXPECT_EQ(owner.p, t.built_.audio_sink.p);
       }},
      {"the loopback's float is converted to 16 bits",
       {},
       u"Raw Opus",
       {{u"MF_MT_AUDIO_AVG_BYTES_PER_SECOND", 8000},
        {u"MF_MT_AUDIO_OPUS_COMPLEXITY", 7},
        {u"MF_MT_AUDIO_OPUS_FRAMESIZE", 200000}},
       {kAudioSource, kAudioFormat, kAudioEncoder, kAudioSink},
       [](MultiplexerTopology &t) {
         CComPtr<IMFMediaType> pcm = t.AudioOutputOf("AFMT");
         // Two channels of 16 bits make a block of 4 bytes, and 48,000 blocks per second make
         // 192,000 bytes.
         EXPECT_EQ(Get32(pcm, MF_MT_AUDIO_BITS_PER_SAMPLE), 16u);
         EXPECT_EQ(Get32(pcm, MF_MT_AUDIO_BLOCK_ALIGNMENT), 4u);
         EXPECT_EQ(Get32(pcm, MF_MT_AUDIO_AVG_BYTES_PER_SECOND), 192000u);
         CComPtr<IMFMediaType> encoded = t.AudioOutputOf("AENC");
         EXPECT_EQ(Get32(encoded, MF_MT_AUDIO_AVG_BYTES_PER_SECOND), 8000u);
         EXPECT_EQ(Get32(encoded, MF_MT_AUDIO_OPUS_COMPLEXITY), 7u);
         UINT64 frame = 0;
         encoded->GetUINT64(MF_MT_AUDIO_OPUS_FRAMESIZE, &frame);
         EXPECT_EQ(frame, 200000u);
       }},
      {"6 channels are mixed down to stereo",
       {48000, 6, 16, false},
       u"RAW OPUS",
       {},
       {kAudioSource, kAudioDownmix, kAudioEncoder, kAudioSink},
       [](MultiplexerTopology &t) {
         CComPtr<IMFMediaType> stereo = t.AudioOutputOf("ADMX");
         // The byte rate has to be computed anew for two channels: 48,000 x 4 is 192,000, where
         // six channels would give 576,000.
         EXPECT_EQ(Get32(stereo, MF_MT_AUDIO_NUM_CHANNELS), 2u);
         EXPECT_EQ(Get32(stereo, MF_MT_AUDIO_AVG_BYTES_PER_SECOND), 192000u);
         EXPECT_EQ(Get32(t.AudioOutputOf("AENC"), MF_MT_AUDIO_NUM_CHANNELS), 2u);
       }},
      {"6 float channels at 44.1 kHz: to 48 kHz first, then mixed down",
       {44100, 6, 32, true},
       u"Raw Opus",
       {},
       {kAudioSource, kAudioFormat, kAudioDownmix, kAudioEncoder, kAudioSink},
       [](MultiplexerTopology &t) {
         CComPtr<IMFMediaType> pcm = t.AudioOutputOf("AFMT");
         // The format node changes rate and sample type but keeps all six channels, hence a block
         // of 6 x 2 = 12 bytes. The downmix after it takes the channels to two and keeps the rate.
         EXPECT_EQ(Get32(pcm, MF_MT_AUDIO_SAMPLES_PER_SECOND), 48000u);
         EXPECT_EQ(Get32(pcm, MF_MT_AUDIO_NUM_CHANNELS), 6u);
         EXPECT_EQ(Get32(pcm, MF_MT_AUDIO_BLOCK_ALIGNMENT), 12u);
         EXPECT_EQ(Get32(t.AudioOutputOf("ADMX"), MF_MT_AUDIO_SAMPLES_PER_SECOND), 48000u);
       }},
      {"\"opus\": the WebM sink",
       {},
       u"opus",
       {},
       {kAudioSource, kAudioFormat, kAudioEncoder, kAudioSink},
       [](MultiplexerTopology &t) {
         CComPtr<IUnknown> webm;
         EXPECT_EQ(t.built_.audio_sink->QueryInterface(CLSID_MkvMediaSink, reinterpret_cast<void **>(&webm)), S_OK);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    MakeContext();
    // After TearDown, which releases the previous case's input, and before Build, which hands this
    // one on.
    UseAudioInput(c.mix);
    SetText(properties_, u"AudioMode", c.audio_mode);
    ASSERT_EQ(Build(c.properties), S_OK) << description_;
    EXPECT_EQ(Nodes(), video);
    EXPECT_EQ(AudioNodes(), c.nodes);
    if (c.more) c.more(*this);
    ExpectSessionTakesTopology();
  }
}

// An empty "AudioMode" makes the AAC stream stream 1 of the video's
// fragmented MP4, and "AudioSinkAdjustmentTime" (milliseconds) moves its
// samples: the written fragment's decode time and the write request's times
// are the sample time plus the adjustment.
TEST_F(MultiplexerTopology, TheAdjustmentTimeMovesTheAacSamplesOfTheVideosFmp4) {
  // In units of 100 ns, so this is 100 ms. One millisecond of adjustment is 10,000 units: 250 ms
  // add 2,500,000 and -20 ms take off 200,000.
  constexpr LONGLONG kSampleTime = 1'000'000;
  const struct {
    const char *what;
    // Without a value the property is not set at all, which must act like an adjustment of 0.
    std::optional<LONG> adjustment_ms;
    LONGLONG written_time;
  } cases[] = {
      {"no adjustment", std::nullopt, kSampleTime},
      {"250 ms later", 250, kSampleTime + 2'500'000},
      {"20 ms earlier", -20, kSampleTime - 200'000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Without this registration the build ends in REGDB_E_CLASSNOTREG, as the AAC cases of
    // Refusals expect.
    sim::register_com_class(kAacEncoderClass, [](void *, const GUID &iid, void **out) {
      CComObject<CAacEncoderStandIn> *made = nullptr;
      if (const HRESULT hr = CComObject<CAacEncoderStandIn>::CreateInstance(&made); FAILED(hr)) return hr;
      // Holds a reference during the query, so that a refused interface frees the new object
      // instead of leaking it.
      CComPtr<IMFTransform> held(made);
      return held->QueryInterface(iid, out);
    });
    CComObject<test_support::CRecordingByteStream> *recording = nullptr;
    ASSERT_EQ(CComObject<test_support::CRecordingByteStream>::CreateInstance(&recording), S_OK);
    // Must be set before Build, which chooses the sink's output stream.
    recording_ = recording;
    MakeContext();
    UseAudioInput();
    SetText(properties_, u"AudioMode", u"");
    std::map<std::u16string, LONG> ints;
    if (c.adjustment_ms) ints[u"AudioSinkAdjustmentTime"] = *c.adjustment_ms;
    // The null video mode selects the fragmented-MP4 sink; with "Raw" an empty audio mode is
    // refused.
    ASSERT_EQ(Build(ints, {}, nullptr), S_OK) << description_;
    EXPECT_EQ(AudioNodes(), (std::vector<NodeSeen>{kAudioSource, kAudioFormat, kAudioEncoder, kAudioSink}));
    EXPECT_FALSE(built_.audio_sink) << "no sink of its own";

    CComPtr<IMFStreamSink> video = NodeObject<IMFStreamSink>(built_.output_node);
    CComPtr<IMFStreamSink> audio = NodeObject<IMFStreamSink>(NodeTaggedIn("ASRC", "ASNK"));
    ASSERT_TRUE(video && audio);
    CComPtr<IMFMediaSink> owner;
    ASSERT_EQ(audio->GetMediaSink(&owner), S_OK);
    // Both stream sinks belong to the one media sink, which is why no audio sink was made.
    EXPECT_EQ(owner.p, built_.media_sink.p);
    DWORD id = 0;
    EXPECT_EQ(audio->GetIdentifier(&id), S_OK);
    EXPECT_EQ(id, 1u);

    // The video writes the initialization segment with its first
    // fragment; the AAC sample follows it.
    CComQIPtr<IMFClockStateSink> clock(built_.media_sink);
    ASSERT_TRUE(clock);
    // The sink gets its clock start before the first sample, as the media session would give it.
    ASSERT_EQ(clock->OnClockStart(0, 0), S_OK);
    fmp4_fixture::CH264Samples frames(320, 240, 30, 1);
    ASSERT_EQ(video->ProcessSample(frames.Encode(fmp4_fixture::FlatNv12(320, 240, 80), 0)), S_OK);
    // Taking the writes also clears them, so that the next Take holds the audio's write alone.
    ASSERT_EQ(recording_->Take().size(), 2u) << "segment and video";
    ASSERT_EQ(audio->ProcessSample(fmp4_fixture::AacSample(kSampleTime)), S_OK);
    const std::vector<test_support::CRecordingByteStream::SWritten> written = recording_->Take();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].first_time, c.written_time);
    EXPECT_EQ(written[0].second_time, c.written_time);
    // The box's payload is 4 bytes of version and flags followed by the decode time, which is 4
    // bytes long in version 0; hence the size of 8 and the read from index 4.
    const fmp4_test::Bytes tfdt = fmp4_test::Find(written[0].bytes, "moof/traf/tfdt");
    ASSERT_EQ(tfdt.size(), 8u) << "version 0: 32-bit decode time";
    const UINT64 decode_time = fmp4_test::BigEndian32(&tfdt[4]);
    // Turns 100 ns units into samples: 1,000,000 gives 4800, 3,500,000 gives 16,800 and 800,000
    // gives 3840, all without a remainder.
    EXPECT_EQ(decode_time, static_cast<UINT64>(c.written_time * 48000 / 10'000'000)) << "in samples at 48 kHz";
  }
}

// A producer instead of an audio input: the host-fed source's 48 kHz 16-bit
// stereo goes to the encoder unconverted.
TEST_F(MultiplexerTopology, AProducerFeedsTheAudioBranch) {
  MakeContext();
  CComObject<CIdleProduce> *produce = nullptr;
  ASSERT_EQ(CComObject<CIdleProduce>::CreateInstance(&produce), S_OK);
  // Set in place of audio_input_, which stays empty, so the audio branch can come from the
  // producer alone.
  produce_ = produce;
  SetText(properties_, u"AudioMode", u"Raw Opus");
  ASSERT_EQ(Build({}), S_OK) << description_;
  // The same three nodes as for a 16-bit stereo loopback, with no format or downmix node.
  EXPECT_EQ(AudioNodes(), (std::vector<NodeSeen>{kAudioSource, kAudioEncoder, kAudioSink}));
  ExpectSessionTakesTopology();
}

TEST_F(MultiplexerTopology, Refusals) {
  struct Case {
    const char *what;
    const char16_t *video_mode;
    const char16_t *audio_mode;  // null: no audio input
    bool sourceless_input;
    bool second_adapter;
    std::map<std::u16string, LONG> properties;
    HRESULT expected;
    // Each of these must occur somewhere in the description; the rest of the text is left open.
    std::vector<const char *> texts;
  } cases[] = {
      {"an empty AudioMode needs the fragmented-MP4 video sink", u"Raw", u"", false, false, {}, E_INVALIDARG,
       {"AudioMode empty with VideoMode Raw"}},
      {"the build's standing contexts", u"Raw", u"", false, false, {{u"Nv12ConversionMode", 2}}, E_INVALIDARG,
       {"Context: nNv12ConversionMode 2, bForceNv12Conversion 1, nCrossDeviceTextureTransformCopyMode 0"}},
      // No AAC or MP3 encoder is registered on the simulated machine.
      {"an empty AudioMode: AAC into the video's fragmented MP4", nullptr, u"", false, false, {},
       REGDB_E_CLASSNOTREG, {"CLSID_AACMFTEncoder", "Speakers (Simulated Audio); mode "}},
      {"AAC", u"Raw", u"AAC", false, false, {}, REGDB_E_CLASSNOTREG,
       {"CLSID_AACMFTEncoder", "Speakers (Simulated Audio); mode AAC"}},
      {"AAC MP4", u"Raw", u"aac mp4", false, false, {}, REGDB_E_CLASSNOTREG, {"CLSID_AACMFTEncoder"}},
      {"MP3", u"Raw", u"Mp3", false, false, {}, REGDB_E_CLASSNOTREG, {"CLSID_MP3ACMCodecWrapper"}},
      {"an audio input without a source", u"Raw", u"Raw Opus", true, false, {}, E_ACCESSDENIED,
       {"m_AudioInputEx->CreateMediaSource(&MediaSourceUnknown)", "Gone Speakers; mode Raw Opus"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.second_adapter) SecondAdapterMachine();
    MakeContext();
    if (c.sourceless_input) {
      // This input offers a name but no source, so the build gets as far as CreateMediaSource
      // before it fails.
      CComObject<CSourcelessAudioInput> *input = nullptr;
      ASSERT_EQ(CComObject<CSourcelessAudioInput>::CreateInstance(&input), S_OK);
      audio_input_ = input;
    } else if (c.audio_mode != nullptr) {
      UseAudioInput();
    }
    // Null leaves the property unset, while an empty text is a mode of its own and has to be
    // stored.
    if (c.audio_mode != nullptr) SetText(properties_, u"AudioMode", c.audio_mode);
    const EncoderWish wish = c.second_adapter ? EncoderWish{false, CLSID_CNvcEncoderTransform, kSecondLuid}
                                              : EncoderWish{};
    // A new scope for each case, alive across Build, so that the contexts of one refusal do not
    // mix with another's.
    CErrorInfoScope scope;  // the contexts are recorded against a method's scope
    EXPECT_EQ(Build(c.properties, wish, c.video_mode), c.expected);
    for (const char *text : c.texts) EXPECT_NE(description_.find(text), std::string::npos) << description_;
    // A refused build must leave built_ without a topology or an audio source, even when it failed
    // after the video part was worked out.
    EXPECT_FALSE(built_.topology) << "nothing is kept";
    EXPECT_FALSE(built_.audio_source) << "nothing is kept";
  }
}

}  // namespace
