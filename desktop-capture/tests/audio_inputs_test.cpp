// Audio inputs over the machine's endpoints: which render endpoints list,
// lookups by identifier, name and position, and when the list is rebuilt.
#include <string>
#include <vector>

#include "DesktopCapture/AudioInputs.h"
#include "DesktopCapture/VideoInputs.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "win/com/oleauto.h"
#include "win/mf/mfapi.h"

using namespace DesktopCapture;

namespace {

class AudioInputs : public Engine {
 protected:
  static CComPtr<IAudioInputs> NewInputs() {
    CComObject<CAudioInputs> *made = nullptr;
    EXPECT_EQ(CAudioInputs::CreateInstance(&made), S_OK);
    return CComPtr<IAudioInputs>(made);
  }

  static sim::AudioEndpoint Render(std::string id, std::string name, std::uint32_t state = DEVICE_STATE_ACTIVE,
                                   sim::AudioEndpointFault fault = sim::AudioEndpointFault::none) {
    return {std::move(id), std::move(name), sim::AudioFlow::render, state, false, false, false, fault};
  }

  static std::u16string Text(BSTR text) {
    std::u16string copy = text == nullptr ? u"" : std::u16string(text, SysStringLen(text));
    SysFreeString(text);
    return copy;
  }

  static std::u16string IdOf(IAudioInput *input) {
    BSTR id = nullptr;
    EXPECT_EQ(input->get_Identifier(&id), S_OK);
    return Text(id);
  }

  // Identifiers in list order, through the enumerator.
  static std::vector<std::u16string> Listed(IAudioInputs *inputs) {
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(inputs->get__NewEnum(&unknown), S_OK);
    CComPtr<IEnumVARIANT> items;
    EXPECT_EQ(unknown->QueryInterface(IEnumVARIANT::iid, reinterpret_cast<void **>(&items)), S_OK);
    std::vector<std::u16string> ids;
    VARIANT item;
    while (items->Next(1, &item, nullptr) == S_OK) {
      CComPtr<IAudioInput> input;
      EXPECT_EQ(item.vt, VT_DISPATCH);
      EXPECT_EQ(item.pdispVal->QueryInterface(IAudioInput::iid, reinterpret_cast<void **>(&input)), S_OK);
      ids.push_back(IdOf(input));
      VariantClear(&item);
    }
    return ids;
  }

  static VARIANT TextIndex(const char16_t *text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
  }
};

TEST_F(AudioInputs, OnlyActiveReadableRenderEndpointsList) {
  sim::set_render_endpoints({});
  auto speakers = Render("{0.0.0.00000000}.{speakers}", "Speakers");
  speakers.default_multimedia = true;
  sim::add_audio_endpoint(speakers);
  sim::add_audio_endpoint(Render("unplugged", "Line Out", DEVICE_STATE_UNPLUGGED));
  sim::add_audio_endpoint(Render("disabled", "Disabled", DEVICE_STATE_DISABLED));
  sim::add_audio_endpoint(Render("nostore", "X", DEVICE_STATE_ACTIVE, sim::AudioEndpointFault::no_property_store));
  sim::add_audio_endpoint(Render("noname", "X", DEVICE_STATE_ACTIVE, sim::AudioEndpointFault::no_friendly_name));
  sim::add_audio_endpoint(Render("number", "X", DEVICE_STATE_ACTIVE, sim::AudioEndpointFault::name_not_text));
  sim::add_audio_endpoint(Render("hdmi", "HDMI"));
  sim::add_audio_endpoint({"mic", "Mic", sim::AudioFlow::capture, DEVICE_STATE_ACTIVE, true, true, true,
                           sim::AudioEndpointFault::none});
  auto inputs = NewInputs();
  EXPECT_EQ(Listed(inputs), (std::vector<std::u16string>{u"{0.0.0.00000000}.{speakers}", u"hdmi"}));

  CComPtr<IAudioInput> first, second;
  VARIANT by_id = TextIndex(u"{0.0.0.00000000}.{SPEAKERS}");
  VARIANT by_name = TextIndex(u"HDMI");
  EXPECT_EQ(inputs->get_Item(by_id, &first), S_OK);
  EXPECT_EQ(inputs->get_Item(by_name, &second), S_OK);
  VariantClear(&by_id);
  VariantClear(&by_name);
  ASSERT_TRUE(first && second);
  struct Case {
    IAudioInput *input;
    VARIANT_BOOL default_output;
  } cases[] = {{first, VARIANT_TRUE}, {second, VARIANT_FALSE}};
  for (const auto &c : cases) {
    VARIANT_BOOL value = 0;
    EXPECT_EQ(c.input->get_IsOutput(&value), S_OK);
    EXPECT_EQ(value, VARIANT_TRUE);
    EXPECT_EQ(c.input->get_IsDefaultOutput(&value), S_OK);
    EXPECT_EQ(value, c.default_output);
    EXPECT_EQ(c.input->get_IsDefaultInput(&value), S_OK);
    EXPECT_EQ(value, VARIANT_FALSE);
    EXPECT_EQ(c.input->get_IsDefaultCommunicationsInput(&value), S_OK);
    EXPECT_EQ(value, VARIANT_FALSE);
  }
  BSTR name = nullptr;
  EXPECT_EQ(first->get_Name(&name), S_OK);
  EXPECT_EQ(Text(name), u"Speakers");
}

TEST_F(AudioInputs, ADefaultThatIsNotActiveIsNotListed) {
  sim::set_render_endpoints({});
  auto off = Render("off", "Off", DEVICE_STATE_DISABLED);
  off.default_multimedia = true;
  sim::add_audio_endpoint(off);
  auto inputs = NewInputs();
  LONG count = -1;
  EXPECT_EQ(inputs->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(Listed(inputs).empty());
}

TEST_F(AudioInputs, ItemLookups) {
  sim::set_render_endpoints({});
  sim::add_audio_endpoint(Render("a", "Same"));
  sim::add_audio_endpoint(Render("b", "Same"));
  sim::add_audio_endpoint(Render("c", "Other"));
  auto inputs = NewInputs();
  struct Case {
    VARIANT index;
    HRESULT result;
    std::u16string id;
  };
  VARIANT two;
  VariantInit(&two);
  two.vt = VT_I4;
  two.lVal = 2;
  VARIANT minus = two;
  minus.lVal = -1;
  VARIANT three = two;
  three.lVal = 3;
  std::vector<Case> cases = {
      {TextIndex(u"B"), S_OK, u"b"},                 // identifier, another case
      {TextIndex(u"same"), S_OK, u"a"},              // the first of that name
      {TextIndex(u"1"), S_OK, u"b"},                 // a number in text
      {two, S_OK, u"c"},
      {TextIndex(u"nothing"), DISP_E_TYPEMISMATCH, u""},
      {minus, E_INVALIDARG, u""},
      {three, E_INVALIDARG, u""},
  };
  for (auto &c : cases) {
    CComPtr<IAudioInput> input;
    EXPECT_EQ(inputs->get_Item(c.index, &input), c.result) << std::string(c.id.begin(), c.id.end());
    if (c.result == S_OK && input) {
      EXPECT_EQ(IdOf(input), c.id);
    }
    VariantClear(&c.index);
  }
  // Every lookup is a new snapshot object.
  CComPtr<IAudioInput> once, again;
  ASSERT_EQ(inputs->get_Item(two, &once), S_OK);
  ASSERT_EQ(inputs->get_Item(two, &again), S_OK);
  EXPECT_NE(once.p, again.p);
  EXPECT_EQ(IdOf(once), IdOf(again));
}

TEST_F(AudioInputs, ListIsKeptUntilTheIncludeFlagChanges) {
  auto inputs = NewInputs();
  LONG count = -1;
  ASSERT_EQ(inputs->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
  sim::add_audio_endpoint(Render("later", "Later"));
  ASSERT_EQ(inputs->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(inputs->put_IncludeCaptureDevices(VARIANT_FALSE), S_OK);  // same value: kept
  ASSERT_EQ(inputs->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(inputs->put_IncludeCaptureDevices(VARIANT_TRUE), S_OK);
  VARIANT_BOOL include = 0;
  EXPECT_EQ(inputs->get_IncludeCaptureDevices(&include), S_OK);
  EXPECT_EQ(include, VARIANT_TRUE);
  // No capture device is listed by the platform; the render endpoints follow.
  ASSERT_EQ(inputs->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
}

TEST_F(AudioInputs, NoMediaPlatformFailsEveryQuery) {
  sim::remove_module("mfplat.dll");
  auto inputs = NewInputs();
  LONG count = -1;
  EXPECT_EQ(inputs->get_Count(&count), kMediaPlatformUnusable);
  CComPtr<IUnknown> enumerator;
  EXPECT_EQ(inputs->get__NewEnum(&enumerator), kMediaPlatformUnusable);
}

TEST_F(AudioInputs, RenderInputServesItsLoopbackActivationAndSource) {
  auto inputs = NewInputs();
  VARIANT zero;
  VariantInit(&zero);
  zero.vt = VT_I4;
  zero.lVal = 0;
  CComPtr<IAudioInput> input;
  ASSERT_EQ(inputs->get_Item(zero, &input), S_OK);
  CComPtr<IAudioInputEx> ex;
  ASSERT_EQ(input->QueryInterface(IAudioInputEx::iid, reinterpret_cast<void **>(&ex)), S_OK);
  BSTR name = nullptr;
  EXPECT_EQ(ex->GetFriendlyName(&name), S_OK);
  EXPECT_EQ(Text(name), u"Speakers (Simulated Audio)");
  CComPtr<IServiceProvider> services;
  ASSERT_EQ(input->QueryInterface(IServiceProvider::iid, reinterpret_cast<void **>(&services)), S_OK);
  void *object = nullptr;
  EXPECT_EQ(services->QueryService(IID_IUnknown, IID_IUnknown, &object), E_NOINTERFACE);
  CComPtr<IMFActivate> activation;
  EXPECT_EQ(services->QueryService(IMFActivate::iid, IMFActivate::iid, reinterpret_cast<void **>(&activation)), S_OK);
  EXPECT_TRUE(activation);
  // Each call a new loopback source.
  CComPtr<IUnknown> first;
  CComPtr<IUnknown> second;
  ASSERT_EQ(ex->CreateMediaSource(&first), S_OK);
  ASSERT_EQ(ex->CreateMediaSource(&second), S_OK);
  EXPECT_NE(first.p, second.p);
  for (IUnknown *made : {first.p, second.p}) {
    CComPtr<IMFMediaSource> source;
    ASSERT_EQ(made->QueryInterface(IMFMediaSource::iid, reinterpret_cast<void **>(&source)), S_OK);
    DWORD characteristics = 0;
    EXPECT_EQ(source->GetCharacteristics(&characteristics), S_OK);
    EXPECT_EQ(characteristics, 0x81u);
    EXPECT_EQ(source->Shutdown(), S_OK);
  }
}

}  // namespace
