// Clocks, topologies, descriptors and type handlers, transform enumeration
// through mfplat.dll, device sources.
#include <string>
#include <vector>

#include "mf_fixture.h"
#include "win/libloader.h"

namespace {

using Clocks = Machine;
using Topologies = Machine;
using Enumeration = Machine;

// Logs start, stop and pause notifications in order, so a test can compare the whole sequence.
// Restart and rate changes are accepted but not logged.
class RecordingSink final : public IMFClockStateSink {
 public:
  HRESULT QueryInterface(REFIID iid, void **object) override {
    *object = iid == IID_IUnknown || iid == uuid_of<IMFClockStateSink>() ? this : nullptr;
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Release never deletes, because the object is a local variable. The count is kept only so that
  // a test can see whether someone still holds a reference.
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT OnClockStart(MFTIME, LONGLONG offset) override {
    calls.push_back("start " + std::to_string(offset));
    return S_OK;
  }
  HRESULT OnClockStop(MFTIME) override {
    calls.push_back("stop");
    return S_OK;
  }
  HRESULT OnClockPause(MFTIME) override {
    calls.push_back("pause");
    return S_OK;
  }
  HRESULT OnClockRestart(MFTIME) override { return S_OK; }
  HRESULT OnClockSetRate(MFTIME, float) override { return S_OK; }
  std::vector<std::string> calls;
  // The initial 1 stands for the test's own hold, so a value of 1 means no one else has a
  // reference left.
  ULONG refs = 1;
};

TEST_F(Clocks, PresentationClockRunsOnTheSystemTimeAndCallsSinksSynchronously) {
  // With the clock under manual control, time moves by the amounts given to advance_counter, so
  // separate readings can be compared for exact equality.
  sim::set_manual_clock(true);
  Ptr<IMFPresentationTimeSource> source;
  ASSERT_EQ(MFCreateSystemTimeSource(source.put()), S_OK);
  LONGLONG clock_time = 0;
  MFTIME system_time = 0;
  ASSERT_EQ(source->GetCorrelatedTime(0, &clock_time, &system_time), S_OK);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  EXPECT_EQ(system_time, counter.QuadPart);  // 100 ns on the counter's scale
  EXPECT_EQ(MFGetSystemTime(), counter.QuadPart);

  Ptr<IMFPresentationClock> clock;
  ASSERT_EQ(MFCreatePresentationClock(clock.put()), S_OK);
  MFTIME time = 0;
  EXPECT_EQ(clock->Start(0), static_cast<HRESULT>(0xC00D9C41));  // no time source
  ASSERT_EQ(clock->SetTimeSource(source.get()), S_OK);
  RecordingSink sink;
  ASSERT_EQ(clock->AddClockStateSink(&sink), S_OK);
  ASSERT_EQ(clock->Start(1000), S_OK);
  // The call is already recorded when Start returns; no waiting is needed because sinks are
  // notified on the calling thread.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"start 1000"}));
  sim::advance_counter(5000);
  ASSERT_EQ(clock->GetTime(&time), S_OK);
  // The start offset plus the time passed since: 1000 + 5000 = 6000.
  EXPECT_EQ(time, 6000);
  ASSERT_EQ(clock->Pause(), S_OK);
  // Time passing during a pause must not count, so the clock still reads 6000 rather than 11000.
  sim::advance_counter(5000);
  clock->GetTime(&time);
  EXPECT_EQ(time, 6000);
  ASSERT_EQ(clock->Stop(), S_OK);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"start 1000", "pause", "stop"}));
  MFCLOCK_STATE state;
  clock->GetState(0, &state);
  EXPECT_EQ(state, MFCLOCK_STATE_STOPPED);

  // The sink is declared after the clock and so is destroyed before it. Shutting the clock down
  // here makes it drop its reference while the sink is still alive.
  ASSERT_EQ(MFShutdownObject(clock.get()), S_OK);
  EXPECT_EQ(clock->GetTime(&time), MF_E_SHUTDOWN);
  EXPECT_EQ(sink.refs, 1u);  // the clock let the sink go
  EXPECT_EQ(MFShutdownObject(source.get()), S_OK);  // no IMFShutdown: nothing to do
}

Ptr<IMFTopologyNode> node(MF_TOPOLOGY_TYPE type) {
  Ptr<IMFTopologyNode> n;
  EXPECT_EQ(MFCreateTopologyNode(type, n.put()), S_OK);
  return n;
}

// Checks that a link made from the output side can be read from both ends, how missing links
// differ from missing indexes, and how a topology finds its nodes by role and by ID.
TEST_F(Topologies, NodesConnectBothWaysAndReportUnconnectedOutputs) {
  auto source = node(MF_TOPOLOGY_SOURCESTREAM_NODE);
  auto transform = node(MF_TOPOLOGY_TRANSFORM_NODE);
  auto sink = node(MF_TOPOLOGY_OUTPUT_NODE);
  Ptr<IMFTopologyNode> got;
  DWORD index = 9;
  // A new source node already has output 0, merely unconnected, while index 1 does not exist; the
  // two cases have different error codes.
  EXPECT_EQ(source->GetOutput(0, got.put(), &index), MF_E_NOT_FOUND);
  EXPECT_EQ(source->GetOutput(1, got.put(), &index), MF_E_INVALIDINDEX);

  ASSERT_EQ(source->ConnectOutput(0, transform.get(), 0), S_OK);
  // Connecting output 1 creates output 0 as well, so the transform ends up with two outputs and
  // index 2 is the first invalid one.
  ASSERT_EQ(transform->ConnectOutput(1, sink.get(), 0), S_OK);
  // Output 0 of the transform exists but is not connected.
  EXPECT_EQ(transform->GetOutput(0, got.put(), &index), MF_E_NOT_FOUND);
  ASSERT_EQ(transform->GetOutput(1, got.put(), &index), S_OK);
  EXPECT_EQ(got.get(), sink.get());
  // The index is the one at the far end of the link: 0 is the sink's input here, and the sink
  // reports 1 below, the transform's output.
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(transform->GetOutput(2, got.put(), &index), MF_E_INVALIDINDEX);
  ASSERT_EQ(sink->GetInput(0, got.put(), &index), S_OK);
  EXPECT_EQ(got.get(), transform.get());
  EXPECT_EQ(index, 1u);
  // An output node ends the chain and cannot have outputs of its own.
  EXPECT_EQ(sink->ConnectOutput(0, source.get(), 0), E_INVALIDARG);

  Ptr<IMFTopology> topology;
  ASSERT_EQ(MFCreateTopology(topology.put()), S_OK);
  // The source is added last, yet the collection below must hold just that node, so selection goes
  // by node type and not by order of adding.
  for (auto *n : {sink.get(), transform.get(), source.get()}) ASSERT_EQ(topology->AddNode(n), S_OK);
  // A node already in the topology may not be added a second time.
  EXPECT_EQ(topology->AddNode(sink.get()), E_INVALIDARG);
  Ptr<IMFCollection> sources;
  ASSERT_EQ(topology->GetSourceNodeCollection(sources.put()), S_OK);
  DWORD count = 0;
  sources->GetElementCount(&count);
  ASSERT_EQ(count, 1u);
  Ptr<IUnknown> element;
  sources->GetElement(0, element.put());
  EXPECT_EQ(element.get(), static_cast<IUnknown *>(source.get()));
  TOPOID id = 0;
  sink->GetTopoNodeID(&id);
  ASSERT_EQ(topology->GetNodeByID(id, got.put()), S_OK);
  EXPECT_EQ(got.get(), sink.get());

  // Letting the transform go drops its links: the sink forgets its input.
  ASSERT_EQ(topology->Clear(), S_OK);
  // Clear and this disconnect come first so that neither the topology nor the source still links
  // to the transform when its Ptr is reset below. The link from transform to sink is left in
  // place, as it is the one being tested.
  ASSERT_EQ(source->DisconnectOutput(0), S_OK);
  got.reset();
  transform.reset();
  EXPECT_EQ(sink->GetInput(0, got.put(), &index), MF_E_NOT_FOUND);

  Ptr<IMFMediaType> type;
  MFCreateMediaType(type.put());
  // The preferred type is stored by reference: reading it back must give the same object, not an
  // equal copy.
  ASSERT_EQ(sink->SetInputPrefType(0, type.get()), S_OK);
  Ptr<IMFMediaType> pref;
  ASSERT_EQ(sink->GetInputPrefType(0, pref.put()), S_OK);
  EXPECT_EQ(pref.get(), type.get());
}

TEST_F(Topologies, DescriptorsStartDeselectedAndCloneTheirSelection) {
  Ptr<IMFMediaType> type;
  MFCreateMediaType(type.put());
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
  IMFMediaType *types[] = {type.get()};
  Ptr<IMFStreamDescriptor> stream;
  ASSERT_EQ(MFCreateStreamDescriptor(7, 1, types, stream.put()), S_OK);
  Ptr<IMFMediaTypeHandler> handler;
  ASSERT_EQ(stream->GetMediaTypeHandler(handler.put()), S_OK);
  Ptr<IMFMediaType> current;
  // Having a type in the list does not make it current; it has to be set explicitly.
  EXPECT_EQ(handler->GetCurrentMediaType(current.put()), MF_E_NOT_INITIALIZED);
  ASSERT_EQ(handler->SetCurrentMediaType(type.get()), S_OK);
  ASSERT_EQ(handler->GetCurrentMediaType(current.put()), S_OK);
  GUID major{};
  handler->GetMajorType(&major);
  EXPECT_EQ(major, MFMediaType_Audio);
  // The descriptor was made with a single type, so index 0 is the last valid one.
  EXPECT_EQ(handler->GetMediaTypeByIndex(1, current.put()), MF_E_NO_MORE_TYPES);

  // The same stream fills both slots. Selection is kept per slot, so index 1 can be selected while
  // index 0 stays deselected.
  IMFStreamDescriptor *streams[] = {stream.get(), stream.get()};
  Ptr<IMFPresentationDescriptor> pd;
  ASSERT_EQ(MFCreatePresentationDescriptor(2, streams, pd.put()), S_OK);
  BOOL selected = TRUE;
  Ptr<IMFStreamDescriptor> sd;
  ASSERT_EQ(pd->GetStreamDescriptorByIndex(0, &selected, sd.put()), S_OK);
  EXPECT_FALSE(selected);
  ASSERT_EQ(pd->SelectStream(1), S_OK);
  EXPECT_EQ(pd->SelectStream(2), MF_E_INVALIDINDEX);
  // An arbitrary attribute on the original, used to show that Clone copies attributes along with
  // the selection.
  pd->SetUINT32(MF_MT_AVG_BITRATE, 5);
  Ptr<IMFPresentationDescriptor> copy;
  ASSERT_EQ(pd->Clone(copy.put()), S_OK);
  // Deselecting in the original after cloning must not reach the copy, which keeps the selection
  // it was given.
  pd->DeselectStream(1);
  copy->GetStreamDescriptorByIndex(1, &selected, sd.put());
  EXPECT_TRUE(selected);
  UINT32 bitrate = 0;
  EXPECT_EQ(copy->GetUINT32(MF_MT_AVG_BITRATE, &bitrate), S_OK);
  EXPECT_EQ(bitrate, 5u);

  Ptr<IMFMediaTypeHandler> simple;
  ASSERT_EQ(MFCreateSimpleTypeHandler(simple.put()), S_OK);
  // A simple handler has no type list. It refuses this type until it is made the current one, then
  // supports it.
  EXPECT_EQ(simple->IsMediaTypeSupported(type.get(), nullptr), MF_E_INVALIDMEDIATYPE);
  simple->SetCurrentMediaType(type.get());
  EXPECT_EQ(simple->IsMediaTypeSupported(type.get(), nullptr), S_OK);
}

using MFTEnum2Fn = HRESULT (*)(GUID, UINT32, const MFT_REGISTER_TYPE_INFO *, const MFT_REGISTER_TYPE_INFO *,
                               IMFAttributes *, IMFActivate ***, UINT32 *);

// Registers two encoders for one adapter and looks them up through the DLL's exported function,
// the way a program that loads mfplat.dll at run time would. It then checks the lookup with the
// export removed.
TEST_F(Enumeration, HardwareEncodersPerAdapterThroughMfplat) {
  const LUID first{0xC3A1, 0};
  const LUID second{0x10000, -1};
  constexpr GUID kVendorEncoder = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  sim::set_hardware_encoders(first, {{"Encoder H264", kVendorEncoder, "VEN_10DE", MFVideoFormat_H264},
                                     {"Encoder HEVC", kVendorEncoder, "VEN_10DE", MFVideoFormat_HEVC}});
  HMODULE mfplat = LoadLibraryW(u"mfplat.dll");
  ASSERT_NE(mfplat, nullptr);
  auto enumerate = reinterpret_cast<MFTEnum2Fn>(GetProcAddress(mfplat, "MFTEnum2"));
  ASSERT_NE(enumerate, nullptr);

  // Returns the friendly names of the H.264 encoders found for one adapter, checking each entry's
  // URL, CLSID and failed activation on the way. It releases every entry and the array before
  // returning.
  auto list = [&](const LUID &luid) {
    Ptr<IMFAttributes> attributes;
    MFCreateAttributes(attributes.put(), 1);
    // The adapter filter is passed as the raw bytes of the LUID structure.
    attributes->SetBlob(MFT_ENUM_ADAPTER_LUID, reinterpret_cast<const UINT8 *>(&luid), sizeof luid);
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate **activates = nullptr;
    UINT32 count = 0;
    EXPECT_EQ(enumerate(MFT_CATEGORY_VIDEO_ENCODER, 0x44, nullptr, &output, attributes.get(), &activates, &count),
              S_OK);
    std::vector<std::u16string> names;
    for (UINT32 i = 0; i < count; ++i) {
      WCHAR name[64];
      EXPECT_EQ(activates[i]->GetString(MFT_FRIENDLY_NAME_Attribute, name, 64, nullptr), S_OK);
      // Copies the text, so the name outlives both the local array and the activation object.
      names.emplace_back(name);
      WCHAR url[64];
      EXPECT_EQ(activates[i]->GetString(MFT_ENUM_HARDWARE_URL_Attribute, url, 64, nullptr), S_OK);
      EXPECT_EQ(std::u16string(url), u"VEN_10DE");
      GUID clsid{};
      activates[i]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid);
      EXPECT_EQ(clsid, kVendorEncoder);
      // Activation goes through the class table: nothing registered here.
      Ptr<IMFTransform> transform;
      EXPECT_EQ(activates[i]->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(transform.put())),
                REGDB_E_CLASSNOTREG);
      activates[i]->Release();
    }
    CoTaskMemFree(activates);
    return names;
  };
  // The HEVC encoder belongs to the same adapter but is left out by the output type filter.
  EXPECT_EQ(list(first), std::vector<std::u16string>{u"Encoder H264"});
  // No encoders were registered for this adapter, so the call still succeeds but with an empty
  // list.
  EXPECT_TRUE(list(second).empty());
  FreeLibrary(mfplat);

  // The library is freed above and loaded again after the change. It must still load, with only
  // the function lookup giving null, as a caller with a fallback would expect.
  sim::remove_export("mfplat.dll", "MFTEnum2");
  mfplat = LoadLibraryW(u"mfplat.dll");
  EXPECT_EQ(GetProcAddress(mfplat, "MFTEnum2"), nullptr);
  FreeLibrary(mfplat);

  Ptr<IMFAttributes> attributes;
  MFCreateAttributes(attributes.put(), 1);
  IMFActivate **devices = nullptr;
  // Starts at a nonzero value so that the check for 0 proves the call wrote the count.
  UINT32 count = 5;
  ASSERT_EQ(MFEnumDeviceSources(attributes.get(), &devices, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(devices, nullptr);
}

TEST_F(Enumeration, SystemTransformsAreInTheClassTableButNotTheAudioEncoders) {
  for (const CLSID &clsid : {CLSID_CResamplerMediaObject, CLSID_CMSH264EncoderMFT}) {
    Ptr<IMFTransform> t;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, uuid_of<IMFTransform>(), reinterpret_cast<void **>(t.put())),
              S_OK);
  }
  constexpr GUID kAacEncoder = {0x93AF0C51, 0x2275, 0x45D2, {0xA3, 0x5B, 0xF2, 0xBA, 0x21, 0xCA, 0xED, 0x00}};
  for (const CLSID &clsid : {kAacEncoder}) {
    Ptr<IMFTransform> t;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, uuid_of<IMFTransform>(), reinterpret_cast<void **>(t.put())),
              REGDB_E_CLASSNOTREG);
  }
}

}  // namespace
