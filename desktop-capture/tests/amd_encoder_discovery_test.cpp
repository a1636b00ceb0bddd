// AMD's encoder in the engine's discovery: the root object's encoder list
// per vendor (an AMD adapter whose component cannot be made is skipped, the
// other vendors' groups stay; context and Direct3D 11 failures end the
// call), the video-input probe, and the activation of the engine's own AMD
// transform by its class identifier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/AmaApi.h"
#include "DesktopCapture/DesktopCapture.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/TransformActivate.h"
#include "DesktopCapture/VideoInputEncoders.h"
#include "amd_fixture.h"
#include "engine_fixture.h"
#include "sim/machine.h"
#include "win/com/oleauto.h"

using namespace DesktopCapture;

// Named: the unity build puts this file beside the root object's tests.
namespace amd_discovery_test {

// A null BSTR is a valid empty string, so it maps to u"". The length comes from the BSTR's own
// prefix rather than from a terminator, so embedded nulls survive.
std::u16string Text(BSTR text) { return text == nullptr ? u"" : std::u16string(text, SysStringLen(text)); }

// Views a SAFEARRAY of VARIANTs as pointers to its elements. Nothing is copied: the pointers aim
// into the array's own storage and die when the owning VARIANT is cleared. Another type records a
// test failure and gives an empty list.
std::vector<VARIANT *> Items(const VARIANT &array) {
  EXPECT_EQ(array.vt, VT_ARRAY | VT_VARIANT);
  if (array.vt != (VT_ARRAY | VT_VARIANT)) return {};
  // The upper bound is the last index, not a count: three elements give 2, hence the <= in the
  // loop. An empty array gives -1 and no items. Indexing from data[0] relies on a lower bound of
  // 0.
  LONG upper = -1;
  EXPECT_EQ(SafeArrayGetUBound(array.parray, 1, &upper), S_OK);
  VARIANT *data = nullptr;
  EXPECT_EQ(SafeArrayAccessData(array.parray, reinterpret_cast<void **>(&data)), S_OK);
  // Ends the access lock at once, since a locked array cannot be destroyed and the caller's
  // VariantClear would fail. The data stays in place, so the pointers collected below remain
  // usable until then.
  EXPECT_EQ(SafeArrayUnaccessData(array.parray), S_OK);
  std::vector<VARIANT *> items;
  for (LONG i = 0; i <= upper; ++i) items.push_back(&data[i]);
  return items;
}

// Per group: its vendor text and its adapters' descriptions.
struct Group {
  std::u16string clsid;
  std::u16string vendor;
  std::vector<std::u16string> adapters;
  // Compares the members and the order of the adapters, so comparing two vectors of groups checks
  // group order as well.
  bool operator==(const Group &) const = default;
};

class AmdDiscovery : public Engine {
 protected:
  // The check comes before the base teardown, so whatever keeps the AMD runtime loaded has to be
  // released by the end of each test's body.
  void TearDown() override {
    EXPECT_FALSE(Ama::RuntimeLoaded());
    Engine::TearDown();
  }

  // Built from the default adapter, which is NVIDIA's: the NVENC flag has to be turned off as well
  // as the Media SDK one turned on, and the LUID changed so that both can sit in one machine.
  static sim::Adapter IntelAdapter() {
    sim::Adapter a = sim::default_adapter();
    a.description = u"Simulated Intel Adapter";
    a.vendor_id = 0x8086;
    a.luid = {0x0000E5C3, 0};
    a.nvenc = false;
    a.media_sdk = true;
    a.instance_id = "PCI\\VEN_8086&DEV_4680&SUBSYS_00000000&REV_0C\\3&11583659&0&10";
    return a;
  }

  // get_Encoders' groups, or its failure.
  static HRESULT Encoders(std::vector<Group> &groups) {
    CComPtr<IDesktopCapture> root;
    EXPECT_EQ(CDesktopCapture::CreateInstance(nullptr, IID_IDesktopCapture, reinterpret_cast<void **>(&root)), S_OK);
    VARIANT list;
    VariantInit(&list);
    const HRESULT hr = root->get_Encoders(&list);
    // A failed call may leave the list empty, and Items would then report a wrong type. Skipping
    // it leaves groups untouched, which the failure cases count as 0.
    if (list.vt != VT_EMPTY) {
      for (VARIANT *group : Items(list)) {
        const auto fields = Items(*group);
        // A group is an array of four: 0 is the class identifier, 2 the vendor text and 3 the
        // adapter entries. A group of another size is dropped, and so shows up as missing in the
        // caller's comparison.
        if (fields.size() != 4) continue;
        Group g{Text(fields[0]->bstrVal), Text(fields[2]->bstrVal), {}};
        // Each adapter entry is an array in turn, with the description at index 1. Text copies the
        // string, so it outlives the list.
        for (VARIANT *entry : Items(*fields[3])) g.adapters.push_back(Text(Items(*entry)[1]->bstrVal));
        groups.push_back(g);
      }
    }
    // Frees the nested arrays and strings, so it must follow the last use of the pointers from
    // Items.
    VariantClear(&list);
    return hr;
  }
};

// The adapters are enumerated AMD, Intel, AMD, NVIDIA, yet the groups are expected as NVIDIA, AMD,
// Intel: the order goes by vendor, not by adapter index. The second AMD adapter must not appear in
// the AMD group.
TEST_F(AmdDiscovery, EncodersListNvidiaThenAmdThenIntel) {
  sim::Adapter amd_without = AmdAdapter();
  amd_without.description = u"Simulated AMD Without Encoder";
  amd_without.luid = {0x0000D4B3, 0};
  amd_without.amf_encoder = false;
  sim::set_adapters({AmdAdapter(), IntelAdapter(), amd_without, sim::default_adapter()});
  std::vector<Group> groups;
  ASSERT_EQ(Encoders(groups), S_OK);
  const std::vector<Group> expected = {
      {u"{4E498B6F-7DCA-403E-A523-912A73943341}", u"VEN_10DE", {u"Simulated NVIDIA Adapter"}},
      {u"{5DEF9023-9CFE-4269-997C-260430E1AE02}", u"VEN_1002", {u"Simulated AMD Adapter"}},
      {u"{79B79C34-D59B-4764-B907-45BA5E2CE896}", u"VEN_8086", {u"Simulated Intel Adapter"}},
  };
  EXPECT_EQ(groups, expected);
  // Only AMD adapters without the encoder: no AMD group, NVIDIA's stays.
  sim::set_adapters({amd_without, sim::default_adapter()});
  // Encoders appends, so the first call's three groups would otherwise be counted again.
  groups.clear();
  ASSERT_EQ(Encoders(groups), S_OK);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].vendor, u"VEN_10DE");
}

// One injected failure per case. The first two cost only the AMD group, leaving NVIDIA's as the
// single one with S_OK; the last two fail the whole call and return no groups.
TEST_F(AmdDiscovery, AmfFailuresInTheEncoderList) {
  struct Case {
    const char *call;
    amf::AMF_RESULT result;
    HRESULT expected;
    std::size_t groups;
  };
  const Case cases[] = {
      {"AMFInit", amf::AMF_FAIL, S_OK, 1},  // no usable runtime: AMD adapters skipped
      {"AMFFactory::CreateComponent", amf::AMF_ENCODER_NOT_PRESENT, S_OK, 1},
      {"AMFFactory::CreateContext", amf::AMF_OUT_OF_MEMORY, static_cast<HRESULT>(0xC14D0006), 0},
      {"AMFContext::InitDX11", amf::AMF_DIRECTX_FAILED, static_cast<HRESULT>(0xC14D0012), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    // Comes before the adapters and the injected failure are set, so that no case inherits the
    // previous one's.
    sim::reset();
    sim::set_adapters({AmdAdapter(), sim::default_adapter()});
    sim::fail_call(c.call, c.result);
    std::vector<Group> groups;
    EXPECT_EQ(Encoders(groups), c.expected);
    EXPECT_EQ(groups.size(), c.groups);
  }
}

TEST_F(AmdDiscovery, ProbeAndActivation) {
  sim::Adapter amd_without = AmdAdapter();
  amd_without.luid = {0x0000D4B3, 0};
  amd_without.amf_encoder = false;
  sim::set_adapters({AmdAdapter(), amd_without});
  CComPtr<IDXGIFactory1> factory;
  ASSERT_EQ(CreateDXGIFactory1(uuid_of<IDXGIFactory1>(), reinterpret_cast<void **>(&factory)), S_OK);
  {
    const CVendorProbes probes = CVendorProbes::Default();
    ASSERT_TRUE(probes.amf_h264);
    for (UINT index : {0u, 1u}) {
      CComPtr<IDXGIAdapter1> adapter;
      ASSERT_EQ(factory->EnumAdapters1(index, &adapter), S_OK);
      CComPtr<ID3D11Device> device;
      ASSERT_TRUE(CreateProbeDevice(adapter, device));
      VideoEncoderItem entry;
      // Adapter 0 has the encoder and adapter 1 does not, so the result must equal index == 0, and
      // a refused probe must leave the entry without an activation object.
      EXPECT_EQ(probes.amf_h264(adapter, device, entry), index == 0) << index;
      EXPECT_EQ(static_cast<bool>(entry.activate), index == 0);
      if (entry.activate) {
        CComPtr<IMFTransform> transform;
        ASSERT_EQ(entry.activate->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(&transform)),
                  S_OK);
        void *object = nullptr;
        // Asking for the class identifier as an interface shows that this is the engine's own
        // transform. Success adds a reference to the transform, though the result is a raw
        // pointer.
        ASSERT_EQ(transform->QueryInterface(CLSID_CAmaEncoderTransform, &object), S_OK);
        transform->Release();  // the query's reference
        CComPtr<IMFShutdown> shutdown;
        ASSERT_EQ(transform->QueryInterface(uuid_of<IMFShutdown>(), reinterpret_cast<void **>(&shutdown)), S_OK);
        EXPECT_EQ(shutdown->Shutdown(), S_OK);
      }
    }
    // The probes share one runtime object: one load for both adapters.
    EXPECT_EQ(sim::amf_init_count(), 1u);
  }
  // The second route to the same transform: no probe and no adapter, only the class identifier,
  // from which EnsureOwnActivate has to fill m_pActivate.
  CTransformActivate activate;
  activate.m_ClassIdentifier = CLSID_CAmaEncoderTransform;
  ASSERT_EQ(Thrown([&] { activate.EnsureOwnActivate(); }), S_OK);
  ASSERT_TRUE(activate.m_pActivate);
  GUID clsid{};
  ASSERT_EQ(activate.m_pActivate->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_CAmaEncoderTransform);
}

// The HEVC probes answer true only where the runtime offers HEVC (the
// default machine does not); their entries' activation objects name and
// make the engine's HEVC transforms.
TEST_F(AmdDiscovery, HevcProbesWhereTheRuntimesOfferHevc) {
  sim::set_adapters({AmdAdapter(), sim::default_adapter()});
  CComPtr<IDXGIFactory1> factory;
  ASSERT_EQ(CreateDXGIFactory1(uuid_of<IDXGIFactory1>(), reinterpret_cast<void **>(&factory)), S_OK);
  struct Case {
    const char *what;
    UINT adapter;
    // A pointer to a data member, so one loop can pick a different probe from the same
    // CVendorProbes object.
    CVendorProbes::Probe CVendorProbes::*probe;
    GUID clsid;
  };
  const Case cases[] = {
      {"AMD", 0, &CVendorProbes::amf_hevc, CLSID_CAmaHevcEncoderTransform},
      {"NVIDIA", 1, &CVendorProbes::nvenc_hevc, CLSID_CNvcHevcEncoderTransform},
  };
  for (const bool on : {false, true}) {
    sim::AmfEncoderBehaviour behaviour;
    behaviour.hevc = on;
    sim::set_amf_encoder_behaviour(behaviour);
    // Index 1 is the NVIDIA adapter in the list set above. Both vendors are switched before the
    // probes are built, so each pass probes with its own settings.
    sim::set_nvenc_adapter(1, on ? sim::hevc_nvenc_adapter() : sim::default_nvenc_adapter());
    const CVendorProbes probes = CVendorProbes::Default();
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (on ? " with HEVC" : " without HEVC"));
      CComPtr<IDXGIAdapter1> adapter;
      ASSERT_EQ(factory->EnumAdapters1(c.adapter, &adapter), S_OK);
      CComPtr<ID3D11Device> device;
      ASSERT_TRUE(CreateProbeDevice(adapter, device));
      VideoEncoderItem entry;
      ASSERT_TRUE(probes.*c.probe);
      // The parentheses are needed: a call binds tighter than .*, so without them c.probe itself
      // would be called.
      EXPECT_EQ((probes.*c.probe)(adapter, device, entry), on);
      ASSERT_EQ(static_cast<bool>(entry.activate), on);
      // Without HEVC there is no activation object to follow further.
      if (!on) continue;
      GUID named{};
      ASSERT_EQ(entry.activate->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &named), S_OK);
      EXPECT_EQ(named, c.clsid);
      CComPtr<IMFTransform> transform;
      ASSERT_EQ(entry.activate->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(&transform)), S_OK);
      void *object = nullptr;
      ASSERT_EQ(transform->QueryInterface(c.clsid, &object), S_OK);
      transform->Release();  // the query's reference
      // The HEVC classes must not answer to the H.264 identifiers, or a caller could take the
      // object for the wrong class. A refused query adds no reference, so no Release follows.
      EXPECT_EQ(transform->QueryInterface(CLSID_CAmaEncoderTransform, &object), E_NOINTERFACE);
      EXPECT_EQ(transform->QueryInterface(CLSID_CNvcEncoderTransform, &object), E_NOINTERFACE);
      CComPtr<IMFShutdown> shutdown;
      ASSERT_EQ(transform->QueryInterface(uuid_of<IMFShutdown>(), reinterpret_cast<void **>(&shutdown)), S_OK);
      EXPECT_EQ(shutdown->Shutdown(), S_OK);
    }
  }
  // Neither the probes nor the transforms shut down above may leave an NVENC session open.
  EXPECT_EQ(sim::open_nvenc_encoder_count(), 0u);
}

}  // namespace amd_discovery_test
