// The device and pipeline texts of the topology construction's diagnostics.
#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/MediaTypeText.h"
#include "DesktopCapture/PipelineTexts.h"
#include "engine_fixture.h"
#include "scripted_pipeline.h"
#include "sim/graphics.h"
#include "sim/machine.h"

using namespace DesktopCapture;

namespace {

// Checks two diagnostic texts against literal expectations: the one-line description of a device
// manager and the multi-line description of a topology branch. The first test puts a simulated
// adapter in place and finds it again by its LUID; the second links four nodes by hand and formats
// the branch from both of its ends. Media Foundation has to be started before the nodes are made,
// and it is shut down only after the inner scope has let go of them.
class PipelineTexts : public Engine {};

TEST_F(PipelineTexts, DeviceTextNamesTheAdapterAndItsFeatureLevel) {
  struct Case {
    UINT level;
    const char16_t *expected;
  };
  const Case cases[] = {
      {0xC100, u"Simulated NVIDIA Adapter, Vendor 0x10DE, Device 0x2484, D3D_FEATURE_LEVEL_12_1"},
      {0xB000, u"Simulated NVIDIA Adapter, Vendor 0x10DE, Device 0x2484, D3D_FEATURE_LEVEL_11_0"},
  };
  for (const Case &c : cases) {
    sim::Adapter adapter = sim::default_adapter();
    adapter.feature_level = c.level;
    // The list has to be in place before the lookup below, which finds this adapter by its luid.
    sim::set_adapters({adapter});
    CDeviceManagerHolder holder;
    ASSERT_TRUE(CreateDeviceManagerForLuid(adapter.luid, holder));
    EXPECT_EQ(FormatDeviceManagerText(holder), CStringW(c.expected));
  }
}

TEST_F(PipelineTexts, BranchTextRunsFromTheNodeBackToTheSource) {
  ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
  {
    CComObject<scripted::Transform> *made = nullptr;
    ASSERT_EQ(CComObject<scripted::Transform>::CreateInstance(&made), S_OK);
    // CreateInstance gives an object with no reference yet; the smart pointer takes the first one,
    // so the raw variable can serve again for the encoder.
    CComPtr<CComObject<scripted::Transform>> converter(made);
    ASSERT_EQ(CComObject<scripted::Transform>::CreateInstance(&made), S_OK);
    CComPtr<CComObject<scripted::Transform>> encoder(made);
    CComPtr<IMFMediaType> big = scripted::VideoType(64, 48);
    CComPtr<IMFMediaType> small = scripted::VideoType(32, 24);
    converter->SetInputType(0, big, 0);
    converter->SetOutputType(0, small, 0);
    encoder->SetInputType(0, small, 0);  // the same as what comes in: no Input line

    CComPtr<IMFTopologyNode> source, first, second, output;
    MFCreateTopologyNode(MF_TOPOLOGY_SOURCESTREAM_NODE, &source);
    MFCreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, &first);
    MFCreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, &second);
    MFCreateTopologyNode(MF_TOPOLOGY_OUTPUT_NODE, &output);
    source->SetString(MF_TOPONODE_NAME, u"Video source");
    first->SetString(MF_TOPONODE_NAME, u"Converter");
    output->SetString(MF_TOPONODE_NAME, u"Sink");
    first->SetObject(static_cast<IMFTransform *>(converter));
    second->SetObject(static_cast<IMFTransform *>(encoder));  // no name
    source->ConnectOutput(0, first, 0);
    first->ConnectOutput(0, second, 0);
    second->ConnectOutput(0, output, 0);

    const CStringW small_text = VideoMediaTypeToText(small);
    const CStringW big_text = VideoMediaTypeToText(big);
    CStringW expected = u"Sink\r\n???\r\nOutput: ";
    expected += small_text;
    expected += u"\r\nConverter\r\nInput: ";
    expected += big_text;
    expected += u"\r\nVideo source";
    EXPECT_EQ(FormatPipelineText(output), expected);
    // Nothing lies upstream of the source, so its text is the bare name without a line break.
    EXPECT_EQ(FormatPipelineText(source), CStringW(u"Video source"));
    source->DisconnectOutput(0);
    first->DisconnectOutput(0);
    second->DisconnectOutput(0);
  }
  sim::wait_media_queues_idle();
  MFShutdown();
}

}  // namespace
