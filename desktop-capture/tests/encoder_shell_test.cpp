// The encoder transforms' shell on a test body: ICodecAPI over the store,
// the small interfaces, the shutdown protocol, events and activation.
#include <gtest/gtest.h>

#include "DesktopCapture/EncoderTransformShell.h"
#include "engine_fixture.h"
#include "win/mf/mfapi.h"

using namespace DesktopCapture;

namespace {

inline constexpr CLSID kTestClsid = {0x1B0E3E55, 0x2A4B, 0x4C0D, {0x9A, 0x11, 0x3C, 0x5E, 0x7F, 0x10, 0x22, 0x31}};

class CTestEncoder : public CEncoderTransformShellT<CTestEncoder>, public IPrimitiveContextText {
 public:
  HRESULT FinalConstruct() { return CreateEventQueue(); }
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryShellInterface<IPrimitiveContextText>(iid, out, kTestClsid);
  }
  void StopWork() {
    ++stops;
    if (FAILED(stop_failure)) AtlThrow(stop_failure);
  }
  HRESULT GetContextText(BSTR *text) override {
    if (text == nullptr) return E_POINTER;
    *text = SysAllocString(u"");
    return S_OK;
  }
  bool HasDeviceManager() const { return m_deviceManager != nullptr; }
  void SetDeviceManager(IMFDXGIDeviceManager *manager) { m_deviceManager = manager; }
  int KeyValueMode() const { return m_keyValueSeiMode; }

  HRESULT GetStreamLimits(DWORD *, DWORD *, DWORD *, DWORD *) override { return E_NOTIMPL; }
  HRESULT GetStreamCount(DWORD *, DWORD *) override { return E_NOTIMPL; }
  HRESULT GetStreamIDs(DWORD, DWORD *, DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO *) override { return E_NOTIMPL; }
  HRESULT GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO *) override { return E_NOTIMPL; }
  HRESULT GetAttributes(IMFAttributes **) override { return E_NOTIMPL; }
  HRESULT GetInputStreamAttributes(DWORD, IMFAttributes **) override { return E_NOTIMPL; }
  HRESULT GetOutputStreamAttributes(DWORD, IMFAttributes **) override { return E_NOTIMPL; }
  HRESULT DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT AddInputStreams(DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT GetInputAvailableType(DWORD, DWORD, IMFMediaType **) override { return E_NOTIMPL; }
  HRESULT GetOutputAvailableType(DWORD, DWORD, IMFMediaType **) override { return E_NOTIMPL; }
  HRESULT SetInputType(DWORD, IMFMediaType *, DWORD) override { return E_NOTIMPL; }
  HRESULT SetOutputType(DWORD, IMFMediaType *, DWORD) override { return E_NOTIMPL; }
  HRESULT GetInputCurrentType(DWORD, IMFMediaType **) override { return E_NOTIMPL; }
  HRESULT GetOutputCurrentType(DWORD, IMFMediaType **) override { return E_NOTIMPL; }
  HRESULT GetInputStatus(DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT GetOutputStatus(DWORD *) override { return E_NOTIMPL; }
  HRESULT SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT ProcessEvent(DWORD, IMFMediaEvent *) override { return E_NOTIMPL; }
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) override { return E_NOTIMPL; }
  HRESULT ProcessInput(DWORD, IMFSample *, DWORD) override { return E_NOTIMPL; }
  HRESULT ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER *, DWORD *) override { return E_NOTIMPL; }

  int stops = 0;
  HRESULT stop_failure = S_OK;
};

class EncoderShell : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION, 0), S_OK);
    CComObject<CTestEncoder> *made = nullptr;
    ASSERT_EQ(CComObject<CTestEncoder>::CreateInstance(&made), S_OK);
    encoder_ = made;
    ASSERT_EQ(encoder_->QueryInterface(uuid_of<ICodecAPI>(), reinterpret_cast<void **>(&codec_)), S_OK);
  }
  void TearDown() override {
    codec_.Release();
    encoder_.Release();
    (void)MFShutdown();
    Engine::TearDown();
  }
  static VARIANT UInt32(ULONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    return v;
  }

  CComPtr<CComObject<CTestEncoder>> encoder_;
  CComPtr<ICodecAPI> codec_;
};

TEST_F(EncoderShell, CodecApiStoresReplacesAndRemovesValues) {
  GUID api = CODECAPI_AVEncCommonMeanBitRate;
  EXPECT_EQ(codec_->IsSupported(&api), S_FALSE);
  EXPECT_EQ(codec_->IsModifiable(nullptr), S_FALSE);

  VARIANT out;
  VariantInit(&out);
  out.vt = VT_I4;  // overwritten with VT_EMPTY
  EXPECT_EQ(codec_->GetValue(&api, &out), VFW_E_CODECAPI_NO_CURRENT_VALUE);
  EXPECT_EQ(out.vt, VT_EMPTY);

  VARIANT first = UInt32(1'000'000);
  VARIANT second = UInt32(2'000'000);
  EXPECT_EQ(codec_->SetValue(&api, &first), S_OK);
  EXPECT_EQ(codec_->SetValue(&api, &second), S_OK);
  ASSERT_EQ(codec_->GetValue(&api, &out), S_OK);
  EXPECT_EQ(out.vt, VT_UI4);
  EXPECT_EQ(out.ulVal, 2'000'000u);
  EXPECT_EQ(encoder_->CodecApiStore().GetCount(), 1u);

  // A text value is copied, not shared.
  GUID profile = CODECAPI_AVEncMPVProfile;
  CComVariant text(u"25");
  EXPECT_EQ(codec_->SetValue(&profile, &text), S_OK);
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(codec_->GetValue(&profile, &copy), S_OK);
  ASSERT_EQ(copy.vt, VT_BSTR);
  EXPECT_NE(copy.bstrVal, text.bstrVal);
  EXPECT_EQ(std::u16string(copy.bstrVal), u"25");
  VariantClear(&copy);

  EXPECT_EQ(codec_->SetValue(&api, nullptr), S_OK);
  EXPECT_EQ(codec_->GetValue(&api, &out), VFW_E_CODECAPI_NO_CURRENT_VALUE);
  EXPECT_EQ(out.vt, VT_EMPTY);
  EXPECT_EQ(codec_->SetValue(&api, nullptr), S_OK);  // removing nothing is fine

  EXPECT_EQ(codec_->SetValue(nullptr, &first), E_INVALIDARG);
  EXPECT_EQ(codec_->GetValue(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(codec_->GetValue(&api, nullptr), E_POINTER);
  EXPECT_EQ(codec_->GetAllSettings(nullptr), E_NOTIMPL);
  EXPECT_EQ(codec_->GetDefaultValue(&api, &out), E_NOTIMPL);
  EXPECT_EQ(codec_->SetAllDefaults(), E_NOTIMPL);
}

TEST_F(EncoderShell, StoreLookupsConvertOrAnswerFalse) {
  CCodecApiStore &store = encoder_->CodecApiStore();
  CComVariant number(u"25");
  CComVariant letters(u"twenty");
  const GUID a = CODECAPI_AVEncMPVGOPSize, b = CODECAPI_AVEncCommonQuality, c = CODECAPI_AVLowLatencyMode;
  ASSERT_EQ(store.SetValue(&a, &number), S_OK);
  ASSERT_EQ(store.SetValue(&b, &letters), S_OK);

  std::optional<UINT32> value;
  EXPECT_TRUE(store.LookupUInt32(a, &value));
  EXPECT_EQ(value, std::optional<UINT32>(25));
  value.reset();
  EXPECT_FALSE(store.LookupUInt32(b, &value));
  EXPECT_FALSE(value.has_value());
  EXPECT_FALSE(store.LookupUInt32(c, &value));

  VARIANT copy;
  VariantInit(&copy);
  EXPECT_TRUE(store.LookupValue(b, copy));
  EXPECT_EQ(copy.vt, VT_BSTR);
  VariantClear(&copy);
  EXPECT_FALSE(store.LookupValue(c, copy));

  store.SetUInt32(CODECAPI_AVEncVideoForceKeyFrame, 0);
  EXPECT_TRUE(store.LookupUInt32(CODECAPI_AVEncVideoForceKeyFrame, &value));
  EXPECT_EQ(value, std::optional<UINT32>(0));
}

TEST_F(EncoderShell, KeysHashByTheXorOfTheirWords) {
  const GUID key = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55}};
  EXPECT_EQ(CCodecApiKeyHash{}(key), std::size_t{0x11111111u ^ 0x33332222u ^ 0x44444444u ^ 0x55555555u});
}

TEST_F(EncoderShell, AnswersItsInterfacesAndItsClass) {
  for (const IID &iid : {uuid_of<IMFShutdown>(), uuid_of<IMFTransform>(), uuid_of<IMFMediaEventGenerator>(),
                         uuid_of<ICodecAPI>(), IID_IPrimitiveContextText, IID_IKeyValueSeiMessageAware,
                         IID_IUnknown}) {
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(encoder_->QueryInterface(iid, reinterpret_cast<void **>(&unknown)), S_OK);
  }
  void *self = nullptr;
  ASSERT_EQ(encoder_->QueryInterface(kTestClsid, &self), S_OK);
  EXPECT_EQ(self, static_cast<CTestEncoder *>(encoder_.p));
  encoder_->GetIdentity()->Release();
  void *none = reinterpret_cast<void *>(1);
  EXPECT_EQ(encoder_->QueryInterface(IID_IInmEncoderTransform, &none), E_NOINTERFACE);

  CComPtr<IKeyValueSeiMessageAware> aware;
  ASSERT_EQ(encoder_->QueryInterface(IID_IKeyValueSeiMessageAware, reinterpret_cast<void **>(&aware)), S_OK);
  EXPECT_EQ(aware->SetKeyValueSeiMode(1), S_OK);
  EXPECT_EQ(encoder_->KeyValueMode(), 1);
}

TEST_F(EncoderShell, EventsNameInputStreamZeroAndShutdownEndsThem) {
  encoder_->QueueTransformEvent(METransformNeedInput);
  encoder_->QueueTransformEvent(METransformHaveOutput);
  CComPtr<IMFMediaEvent> event;
  ASSERT_EQ(encoder_->GetEvent(0, &event), S_OK);
  MediaEventType type = 0;
  event->GetType(&type);
  EXPECT_EQ(type, METransformNeedInput);
  // GetEvent hands the event out as queued; EndGetEvent adds the stream.
  CComPtr<IMFMediaEvent> second;
  ASSERT_EQ(encoder_->GetEvent(0, &second), S_OK);
  second->GetType(&type);
  EXPECT_EQ(type, METransformHaveOutput);

  CComPtr<IMFDXGIDeviceManager> manager;
  UINT token = 0;
  ASSERT_EQ(MFCreateDXGIDeviceManager(&token, &manager), S_OK);
  encoder_->SetDeviceManager(manager);

  MFSHUTDOWN_STATUS status{};
  EXPECT_EQ(encoder_->GetShutdownStatus(&status), MF_E_INVALIDREQUEST);
  EXPECT_EQ(encoder_->GetShutdownStatus(nullptr), E_POINTER);
  EXPECT_EQ(encoder_->Shutdown(), S_OK);
  EXPECT_EQ(encoder_->stops, 1);
  EXPECT_FALSE(encoder_->HasDeviceManager());
  EXPECT_EQ(encoder_->GetShutdownStatus(&status), S_OK);
  EXPECT_EQ(status, MFSHUTDOWN_COMPLETED);
  EXPECT_EQ(encoder_->Shutdown(), MF_E_SHUTDOWN);
  EXPECT_EQ(encoder_->stops, 1);
  CComPtr<IMFMediaEvent> after;
  EXPECT_EQ(encoder_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &after), MF_E_SHUTDOWN);
  EXPECT_EQ(encoder_->QueueEvent(MEError, GUID_NULL, E_FAIL, nullptr), MF_E_SHUTDOWN);
  encoder_->QueueTransformEvent(METransformNeedInput);  // no throw after shutdown
}

TEST_F(EncoderShell, AFailedStopStillEndsTheObject) {
  encoder_->stop_failure = E_UNEXPECTED;
  EXPECT_EQ(encoder_->Shutdown(), E_UNEXPECTED);
  MFSHUTDOWN_STATUS status{};
  ASSERT_EQ(encoder_->GetShutdownStatus(&status), S_OK);
  EXPECT_EQ(status, MFSHUTDOWN_COMPLETED);
}

TEST_F(EncoderShell, ActivationMakesANewTransformEveryTime) {
  CComObject<CEncoderActivateT<CTestEncoder>> *made = nullptr;
  ASSERT_EQ(CEncoderActivateT<CTestEncoder>::CreateInstance(&made), S_OK);
  CComPtr<IMFActivate> activate(made);
  ASSERT_EQ(activate->SetGUID(MFT_TRANSFORM_CLSID_Attribute, kTestClsid), S_OK);
  CComPtr<IMFTransform> one, two;
  ASSERT_EQ(activate->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(&one)), S_OK);
  ASSERT_EQ(activate->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(&two)), S_OK);
  EXPECT_NE(one.p, two.p);
  EXPECT_EQ(activate->ActivateObject(uuid_of<IMFTransform>(), nullptr), E_POINTER);
  EXPECT_EQ(activate->ShutdownObject(), S_OK);
  EXPECT_EQ(activate->DetachObject(), S_OK);
  // The codec values of one are not the other's.
  CComPtr<ICodecAPI> a, b;
  one->QueryInterface(uuid_of<ICodecAPI>(), reinterpret_cast<void **>(&a));
  two->QueryInterface(uuid_of<ICodecAPI>(), reinterpret_cast<void **>(&b));
  GUID api = CODECAPI_AVEncCommonQuality;
  VARIANT v = UInt32(70);
  ASSERT_EQ(a->SetValue(&api, &v), S_OK);
  EXPECT_EQ(b->GetValue(&api, &v), VFW_E_CODECAPI_NO_CURRENT_VALUE);
}

}  // namespace
