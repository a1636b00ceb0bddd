// Adapter identifier texts, device managers by LUID, the adapter name list
// on a machine with two adapters, and hardware encoder enumeration.
#include <functional>

#include "DesktopCapture/Adapters.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"

using namespace DesktopCapture;

namespace {

class Adapters : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    first_ = sim::default_adapter();
    second_ = sim::default_adapter();
    second_.description = u"Second Adapter";
    second_.vendor_id = 0x1002;
    second_.device_id = 0x73BF;
    second_.subsys_id = 0x0E3A1002;
    second_.revision = 0xC1;
    second_.luid = {0x0000D001, 1};
    second_.instance_id = "PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1\\6&2B3C4D5E&0&0010";
    sim::set_adapters({first_, second_});
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
  }
  void TearDown() override {
    MFShutdown();
    Engine::TearDown();
  }
  sim::Adapter first_, second_;
};

TEST(AdapterLuidText, ParsesOnlyTheEngineForm) {
  const struct {
    const WCHAR *text;
    bool ok;
    LONG high;
    DWORD low;
  } cases[] = {
      {u"0.0x0000C3A1", true, 0, 0xC3A1},
      {u"-1.0x00010000", true, -1, 0x10000},
      {u"1234", false, 0, 0},
      {u"0.x1", false, 0, 0},
      {u"abc.0x1", false, 0, 0},
  };
  for (const auto &c : cases) {
    LUID luid{};
    EXPECT_EQ(ParseAdapterLuid(c.text, &luid), c.ok) << static_cast<int>(c.high);
    if (!c.ok) continue;
    EXPECT_EQ(luid.HighPart, c.high);
    EXPECT_EQ(luid.LowPart, c.low);
    EXPECT_EQ(FormatAdapterLuid(luid), CStringW(c.text));
  }
}

TEST_F(Adapters, DeviceManagerLandsOnTheAdapterWithTheLuid) {
  CDeviceManagerHolder holder;
  EXPECT_TRUE(CreateDeviceManagerForLuid(second_.luid, holder));
  CComPtr<IDXGIAdapter1> adapter;
  ASSERT_TRUE(GetDeviceManagerAdapter1(holder, adapter));
  DXGI_ADAPTER_DESC1 desc{};
  ASSERT_EQ(adapter->GetDesc1(&desc), S_OK);
  EXPECT_EQ(desc.AdapterLuid.LowPart, second_.luid.LowPart);
  EXPECT_EQ(desc.AdapterLuid.HighPart, second_.luid.HighPart);

  CComPtr<ID3D11Device> device;
  CComPtr<IDXGIAdapter> plain;
  ASSERT_TRUE(GetDeviceManagerAdapter(holder, device, plain));
  CComPtr<ID3D10Multithread> multithread;
  ASSERT_EQ(device->QueryInterface(uuid_of<ID3D10Multithread>(), reinterpret_cast<void **>(&multithread)), S_OK);
  EXPECT_TRUE(multithread->GetMultithreadProtected());

  CDeviceManagerHolder none;
  EXPECT_EQ(Thrown([&] { CreateDeviceManagerForLuid(LUID{0x1234, 0}, none); }), kAdapterNotFound);
  EXPECT_EQ(static_cast<DWORD>(kAdapterNotFound), 0xA76505F1u);
  CComPtr<IDXGIAdapter1> no_adapter;
  EXPECT_FALSE(GetDeviceManagerAdapter1(CDeviceManagerHolder{}, no_adapter));
}

// The first adapter has its node; the second's node is gone, so it is named
// from DXGI; a display node without an adapter LUID is left out.
TEST_F(Adapters, NameListHasNodesThenUnmatchedHardwareAdapters) {
  ASSERT_TRUE(sim::remove_device(second_.instance_id));
  sim::Device luid_less = sim::display_node({"PCI\\VEN_8086&DEV_0001\\0", "No LUID", LUID{7, 0}});
  std::erase_if(luid_less.properties,
                [](const sim::DeviceProperty &p) { return p.key == DEVPKEY_Device_AdapterLuid; });
  sim::add_device(luid_less);
  sim::Device wrong_type = sim::display_node({"PCI\\VEN_8086&DEV_0002\\0", "Wrong type", LUID{8, 0}});
  for (auto &p : wrong_type.properties) {
    if (p.key == DEVPKEY_Device_AdapterLuid) p.type = DEVPROP_TYPE_STRING;
  }
  sim::add_device(wrong_type);

  CAdapterNameList list;
  list.AddTail(CAdapterName{u"stale", u"stale", {}});
  EnumerateAdapters(list);
  ASSERT_EQ(list.GetCount(), 2u);
  POSITION at = list.GetHeadPosition();
  const CAdapterName node = list.GetNext(at);
  EXPECT_EQ(node.instance_id, CStringW(u"PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1\\4&1A2B3C4D&0&0008"));
  EXPECT_EQ(node.description, CStringW(first_.description.c_str()));
  EXPECT_EQ(node.luid.LowPart, first_.luid.LowPart);
  const CAdapterName named = list.GetNext(at);
  EXPECT_EQ(named.instance_id, CStringW(u"dxgi:[VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_00C1]"));
  EXPECT_EQ(named.description, CStringW(u"Second Adapter"));
  EXPECT_EQ(named.luid.LowPart, second_.luid.LowPart);
  EXPECT_EQ(named.luid.HighPart, second_.luid.HighPart);
}

TEST_F(Adapters, HardwareEncodersOfOneAdapterAndCodec) {
  constexpr GUID kEncoder = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  sim::set_hardware_encoders(second_.luid, {{"Encoder", kEncoder, "url", MFVideoFormat_H264}});
  CInterfaceArray<IMFActivate> activates;
  EXPECT_FALSE(EnumHardwareVideoEncoders({MFMediaType_Video, MFVideoFormat_HEVC}, &second_.luid, activates));
  EXPECT_FALSE(EnumHardwareVideoEncoders({MFMediaType_Video, MFVideoFormat_H264}, &first_.luid, activates));
  EXPECT_EQ(activates.GetCount(), 0u);
  EXPECT_TRUE(EnumHardwareVideoEncoders({MFMediaType_Video, MFVideoFormat_H264}, &second_.luid, activates));
  EXPECT_EQ(activates.GetCount(), 1u);

  sim::remove_export("mfplat.dll", "MFTEnum2");
  EXPECT_FALSE(EnumHardwareVideoEncoders({MFMediaType_Video, MFVideoFormat_H264}, &second_.luid, activates));
  EXPECT_EQ(activates.GetCount(), 1u);
  ReleaseInterfaceArray(activates);
}

}  // namespace
