// The multiplexer: its identity, the property bag and the rate changes a
// running encoder takes, binding and the producer, control, the encoder
// identifier text, BeginWrite's refusals, the media-session event handling,
// and the output path (byte stream, output queue and data thread, session
// site, accumulator). A pipeline is stood in for by setting its members
// through the access class below.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DesktopCapture/ExceptionWrap.h"
#include "DesktopCapture/MediaSession.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/MultiplexerOutput.h"
#include "capture_context_fixture.h"
#include "engine_fixture.h"
#include "recording_codec_api.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "win/com/combase.h"
#include "win/com/implements.h"
#include "win/kernel32/synch.h"
#include "win/kernel32/thread.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace DesktopCapture {

// Stands in for a built pipeline: what the topology construction would set.
class CMultiplexerRunAccess {
 public:
  // The cast is unchecked, so it holds only for pointers that came from CMultiplexer. An object
  // such as NotOurs further down must not be passed to this class.
  static CMultiplexer *Native(IMultiplexer *m) { return static_cast<CMultiplexer *>(m); }
  // Puts a session and an encoder in place as if a topology had been built. A session already
  // installed is shut down first, so a test may call this repeatedly. Passing null for both
  // returns the multiplexer to the state in which it has no pipeline.
  static void SetPipeline(IMultiplexer *m, IMFMediaSession *session, IMFTransform *encoder) {
    CMultiplexer *x = Native(m);
    // Both members change under the state lock, so code that takes the same lock does not see a
    // new session paired with the old encoder.
    CComCritSecLock<CComCriticalSection> lock(x->m_StateLock);
    if (x->m_pMediaSession) x->m_pMediaSession->Shutdown();
    x->m_pMediaSession = session;
    x->m_pEncoderTransform = encoder;
  }
  // Installs the stream from which NotifyFrame learns how many bytes have been written. Passing
  // null takes it out again.
  static void SetByteStream(IMultiplexer *m, CComObject<CMultiplexerByteStream> *stream) {
    CMultiplexer *x = Native(m);
    CComCritSecLock<CComCriticalSection> lock(x->m_StateLock);
    x->m_pByteStream = stream;
  }
  // SetPipeline sets no events, so tests that feed session events must call this as well. The
  // events are manual-reset and start unsignalled: looking at one with a wait does not consume its
  // signal.
  static void CreateSessionEvents(IMultiplexer *m) {
    CMultiplexer *x = Native(m);
    for (HANDLE *e : {&x->m_MediaSessionReadyEvent, &x->m_MediaSessionStartedEvent, &x->m_MediaSessionClosedEvent}) {
      *e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
  }
  static HANDLE Ready(IMultiplexer *m) { return Native(m)->m_MediaSessionReadyEvent; }
  static HANDLE Started(IMultiplexer *m) { return Native(m)->m_MediaSessionStartedEvent; }
  static HANDLE Closed(IMultiplexer *m) { return Native(m)->m_MediaSessionClosedEvent; }
  static HRESULT StartFailure(IMultiplexer *m) { return Native(m)->m_StartFailure; }
  // Delivers one session event on the calling thread, with no session callback involved. The
  // result is the handler's own answer, true for asking for a further event. A failure leaves the
  // handler as an exception, which tests catch with Thrown.
  static bool Handle(IMultiplexer *m, IMFMediaEvent *event) {
    MediaEventType type = MEUnknown;
    event->GetType(&type);
    return Native(m)->HandleMediaSessionEvent(event, type);
  }
  static void StartDataThread(IMultiplexer *m) { Native(m)->StartDataThread(); }
  static void StopWorkerThreads(IMultiplexer *m) { Native(m)->StopWorkerThreads(); }
  static HANDLE DataThread(IMultiplexer *m) { return Native(m)->m_OutputData.data_thread->ThreadHandle(); }
  static std::pair<UINT32, UINT32> FrameRate(IMultiplexer *m) {
    return {Native(m)->m_FrameRateNumerator, Native(m)->m_FrameRateDenominator};
  }
};

}  // namespace DesktopCapture

using namespace DesktopCapture;
using Access = DesktopCapture::CMultiplexerRunAccess;

namespace {

// ---- stand-ins ----

// An encoder transform: records the encoding-parameter events it is given;
// with a codec API when asked.
struct FakeEncoder : implements<FakeEncoder, IMFTransform, ICodecAPI> {
  explicit FakeEncoder(bool codec_api) : has_codec_api(codec_api) {}
  HRESULT QueryInterface(REFIID iid, void **out) override {
    // The base class would hand out ICodecAPI because the type implements it. Hiding it here lets
    // one class play both kinds of encoder. The output is cleared, as COM requires of a failed
    // query.
    if (!has_codec_api && iid == ICodecAPI::iid) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return implements::QueryInterface(iid, out);
  }
  bool has_codec_api;
  // A failure set here makes ProcessEvent return before it records anything, so `events` then
  // holds only what the encoder accepted.
  HRESULT process_event_result = S_OK;
  // Holds a reference on each event, so a test can still read its type and value after SetProperty
  // has returned.
  std::vector<CComPtr<IMFMediaEvent>> events;
  RecordingCodecApi codec;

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
  // SetProperty sends a rate change to a running encoder through this call. The stream number is
  // ignored and nothing is applied; the event is only kept for the test to look at.
  HRESULT ProcessEvent(DWORD, IMFMediaEvent *event) override {
    if (FAILED(process_event_result)) return process_event_result;
    events.emplace_back(event);
    return S_OK;
  }
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) override { return S_OK; }
  HRESULT ProcessInput(DWORD, IMFSample *, DWORD) override { return E_NOTIMPL; }
  HRESULT ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER *, DWORD *) override { return E_NOTIMPL; }

  // The three calls that matter for forcing a key frame go to the recorder, which notes each value
  // set and lets a test choose the answer.
  HRESULT IsSupported(const GUID *api) override { return codec.IsSupported(api); }
  HRESULT IsModifiable(const GUID *api) override { return codec.IsModifiable(api); }
  HRESULT GetParameterRange(const GUID *, VARIANT *, VARIANT *, VARIANT *) override { return E_NOTIMPL; }
  HRESULT GetParameterValues(const GUID *, VARIANT **, ULONG *) override { return E_NOTIMPL; }
  HRESULT GetDefaultValue(const GUID *, VARIANT *) override { return E_NOTIMPL; }
  HRESULT GetValue(const GUID *, VARIANT *) override { return E_NOTIMPL; }
  HRESULT SetValue(const GUID *api, VARIANT *value) override { return codec.SetValue(api, value); }
  HRESULT RegisterForEvent(const GUID *, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT UnregisterForEvent(const GUID *) override { return E_NOTIMPL; }
  HRESULT SetAllDefaults() override { return E_NOTIMPL; }
  HRESULT SetValueWithNotify(const GUID *, VARIANT *, GUID **, ULONG *) override { return E_NOTIMPL; }
  HRESULT SetAllDefaultsWithNotify(GUID **, ULONG *) override { return E_NOTIMPL; }
  HRESULT GetAllSettings(IStream *) override { return E_NOTIMPL; }
  HRESULT SetAllSettings(IStream *) override { return E_NOTIMPL; }
  HRESULT SetAllSettingsWithNotify(IStream *, GUID **, ULONG *) override { return E_NOTIMPL; }
};

// A site that keeps everything it is given. OnData can be held: the call
// then signals that it entered and waits until released.
struct RecordingSite : implements<RecordingSite, IMultiplexerSite> {
  // One record shape serves both entry points. OnBytes has no flags, times or sample to give, so
  // it leaves those at zero and null.
  struct Data {
    std::vector<BYTE> bytes;
    ULONG flags;
    LONGLONG time1, time2;
    CComPtr<IUnknown> sample;
    std::thread::id thread;
  };
  // `arrived` is auto-reset and wakes one waiter per signal. `entered` is manual-reset and stays
  // set after the first OnData. `release` is manual-reset and starts signalled, so OnData runs
  // straight through unless a test resets it.
  RecordingSite()
      : arrived(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        entered(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        release(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}
  ~RecordingSite() override {
    CloseHandle(arrived);
    CloseHandle(entered);
    CloseHandle(release);
  }
  // Copies the elements out, because the array belongs to the caller and may be gone once the
  // callback returns. A null array gives an empty vector. It takes the array to be one-dimensional
  // with byte elements and checks neither.
  static std::vector<BYTE> Bytes(SAFEARRAY *array) {
    if (array == nullptr) return {};
    const ULONG count = array->rgsabound[0].cElements;
    const auto *bytes = static_cast<const BYTE *>(array->pvData);
    return std::vector<BYTE>(bytes, bytes + count);
  }
  HRESULT OnData(IMultiplexer *, SAFEARRAY *data, MultiplexerSiteDataFlag flags, LONGLONG time1, LONGLONG time2,
                 IUnknown *sample) override {
    // Nothing resets this event, so it tells only that OnData has been entered at least once.
    SetEvent(entered);
    // The wait comes before the mutex is taken. If the lock were held here, DataCount and the
    // other readers would block for as long as a test holds the site.
    WaitForSingleObject(release, INFINITE);
    {
      std::lock_guard<std::mutex> lock(mutex);
      this->data.push_back({Bytes(data), flags, time1, time2, CComPtr<IUnknown>(sample), std::this_thread::get_id()});
    }
    // Signalled after the record is stored and the mutex is free again, so a woken waiter finds
    // the record in the vector.
    SetEvent(arrived);
    return S_OK;
  }
  // Neither waits on `release` nor signals `arrived`, so WaitForData does not see these records. A
  // test can read them only once the call that produced them has returned.
  HRESULT OnBytes(IMultiplexer *, SAFEARRAY *data) override {
    std::lock_guard<std::mutex> lock(mutex);
    bytes.push_back({Bytes(data), 0, 0, 0, nullptr, std::this_thread::get_id()});
    return S_OK;
  }
  // Opens the error object at once and keeps plain values, so tests can compare result and text
  // without holding the COM object. A missing description is stored as an empty string.
  HRESULT OnError(IMultiplexer *, IUnknown *error) override {
    CComPtr<IExceptionWrap> wrap;
    EXPECT_EQ(error->QueryInterface(IID_IExceptionWrap, reinterpret_cast<void **>(&wrap)), S_OK);
    HRESULT hr = S_OK;
    BSTR text = nullptr;
    wrap->get_Result(&hr);
    wrap->get_Description(&text);
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back({hr, std::u16string(text != nullptr ? text : u"")});
    SysFreeString(text);
    return S_OK;
  }
  HRESULT OnPointer(IMultiplexer *, UINT32, UINT32, SAFEARRAY *, UINT32, UINT32, std::int32_t, std::int32_t,
                    VARIANT_BOOL, std::int32_t, std::int32_t) override {
    return S_OK;
  }
  // Waits until `count` records arrived in all.
  void WaitForData(std::size_t count) {
    // Reads the size before each wait. `arrived` is auto-reset, so several records may merge into
    // one signal; counting wake-ups instead of records could wait for ever. There is no time
    // limit: if the records do not come, the test hangs here.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (data.size() >= count) return;
      }
      WaitForSingleObject(arrived, INFINITE);
    }
  }
  std::size_t DataCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return data.size();
  }
  // Whether `count` writes came within about `milliseconds`.
  bool WaitForDataFor(std::size_t count, DWORD milliseconds) {
    // `end` is fixed once, so wake-ups for earlier records do not lengthen the whole wait.
    const ULONGLONG end = GetTickCount64() + milliseconds;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (data.size() >= count) return true;
      }
      const ULONGLONG now = GetTickCount64();
      // The comparison must come before the subtraction: both values are unsigned, and `end - now`
      // would wrap to a huge timeout once the end has passed. A timed-out wait ends the loop by
      // itself, whatever the tick count says.
      if (now >= end || WaitForSingleObject(arrived, static_cast<DWORD>(end - now)) == WAIT_TIMEOUT) {
        // Looks once more after the time is up, because a record may have been stored between the
        // last check and the timeout.
        std::lock_guard<std::mutex> lock(mutex);
        return data.size() >= count;
      }
    }
  }

  HANDLE arrived, entered, release;
  // Guards the three vectors below, since OnData is called from the data thread while the test
  // reads on its own.
  std::mutex mutex;
  std::vector<Data> data;
  // Filled by OnBytes only, so a test can tell which of the two entry points was used.
  std::vector<Data> bytes;
  std::vector<std::pair<HRESULT, std::u16string>> errors;
};

// A context that is not the engine's, an audio input that is not one, a
// producer.
struct ForeignContext : implements<ForeignContext, ISessionContext> {
  HRESULT GetSourceSize(UINT32 *, UINT32 *) override { return E_NOTIMPL; }
  HRESULT GetOutputSize(UINT32 *, UINT32 *) override { return E_NOTIMPL; }
  HRESULT GetOutputType(IMFMediaType **) override { return E_NOTIMPL; }
};
struct FakeAudioInput : implements<FakeAudioInput, IAudioInputEx> {
  HRESULT GetFriendlyName(BSTR *) override { return E_NOTIMPL; }
  HRESULT CreateMediaSource(IUnknown **) override { return E_NOTIMPL; }
};
struct FakeProducer : implements<FakeProducer, IMultiplexerProduce> {
  HRESULT Start(IMultiplexerProduceAudioSink *) override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
};
// Serves in two ways: as an object that has none of the interfaces a call asks for, and as the
// callback of an asynchronous write.
struct Plain : implements<Plain, IMFAsyncCallback> {
  HRESULT GetParameters(DWORD *, DWORD *) override { return E_NOTIMPL; }
  HRESULT Invoke(IMFAsyncResult *result) override {
    invoked_with = result;
    return S_OK;
  }
  // A result normally refers to its callback, and this refers back to the result. The test has to
  // release it by hand, or the two keep each other alive.
  CComPtr<IMFAsyncResult> invoked_with;
};

template <typename T>
CComPtr<T> Own(T *made) {
  // Attach takes over the reference the new object already has. Assigning the raw pointer would
  // add a second one that nobody releases. Objects from a CComObject CreateInstance are different:
  // they start at zero references and go into a CComPtr by its constructor.
  CComPtr<T> p;
  p.Attach(made);
  return p;
}

// Cuts each UTF-16 unit down to a char. That is enough for the ASCII text in failure messages, but
// not for comparisons of other text.
std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }

// Reads the description kept for the calling thread, so it must run on the thread of the failing
// call and before a later failure there replaces it.
std::u16string ErrorText() {
  CStringW description;
  GetThreadErrorDescription(description);
  return description.str();
}

// The returned VARIANT owns its string and has no destructor. Whoever calls this must pass it to
// VariantClear; SetText avoids that by using a CComVariant.
VARIANT Text(const WCHAR *text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

// Holds no allocation, so it can be passed as a temporary and forgotten.
VARIANT I4(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

class Multiplexer : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    sim::set_adapters({sim::default_adapter()});  // with its display node
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_EQ(CMultiplexer::CreateInstance(nullptr, IID_IMultiplexer, reinterpret_cast<void **>(&mux_)), S_OK);
    site_ = Own(zp_make<RecordingSite>());
  }
  void TearDown() override {
    // The COM objects go before MFShutdown and before the engine is torn down, so their
    // destructors still find both in place.
    mux_.Release();
    site_.Release();
    context_.Release();
    MFShutdown();
    Engine::TearDown();
  }

  static CComPtr<CComObject<CSession::CContext>> NewContext(LONG pointer_mode = 1) {
    return MakeVideoContext(pointer_mode);
  }

  // Keeps the context in the fixture, so it lives as long as the test and is released after the
  // multiplexer.
  HRESULT Bind(LONG pointer_mode = 1) {
    context_ = NewContext(pointer_mode);
    return mux_->InitializeSite(context_, nullptr, site_);
  }

  // Does not clear `value`, so it fits integers. Strings go through SetText, whose variant frees
  // its copy.
  HRESULT Set(const WCHAR *name, VARIANT value) { return mux_->SetProperty(CComBSTR(name), value); }
  HRESULT SetText(const WCHAR *name, const WCHAR *text) {
    CComVariant value(text);
    return mux_->SetProperty(CComBSTR(name), value);
  }
  // S_FALSE is how GetProperty says that a name is not stored, and callers expecting it then check
  // for VT_EMPTY. The failure message takes the first three characters, so pass names at least
  // that long.
  CComVariant Get(const WCHAR *name, HRESULT expected = S_OK) {
    CComVariant value;
    EXPECT_EQ(mux_->GetProperty(CComBSTR(name), &value), expected) << std::string(name, name + 3);
    return value;
  }

  // A running pipeline with an encoder (or none).
  CComPtr<FakeEncoder> Run(bool codec_api = true, bool with_encoder = true) {
    // Builds a real media session but a recording encoder. The encoder is returned even when it is
    // not installed, which gives a session without video. Properties and bindings that are refused
    // while running must be set before this call.
    CComPtr<IMFMediaSession> session;
    EXPECT_EQ(CMediaSession::CreateInstance(&session), S_OK);
    CComPtr<FakeEncoder> encoder = Own(zp_make<FakeEncoder>(codec_api));
    Access::SetPipeline(mux_, session, with_encoder ? static_cast<IMFTransform *>(encoder) : nullptr);
    return encoder;
  }

  CComPtr<CComObject<CMultiplexerByteStream>> NewStream(LONGLONG mode, bool owned = true) {
    CComObject<CMultiplexerByteStream> *made = nullptr;
    EXPECT_EQ(CMultiplexerByteStream::CreateInstance(&made), S_OK);
    // The new object starts with no reference, and this pointer takes the first. Without it, a
    // temporary reference taken and dropped inside a call would destroy the stream.
    CComPtr<CComObject<CMultiplexerByteStream>> stream(made);
    // Without an owner the stream has nowhere to send bytes, and ByteStreamSlots uses that to see
    // its refusals. `mode` chooses between the queue and a direct call on the writer's thread.
    if (owned) stream->SetOwner(Access::Native(mux_), mode);
    return stream;
  }

  CComPtr<IMultiplexer> mux_;
  CComPtr<RecordingSite> site_;
  CComPtr<CComObject<CSession::CContext>> context_;
};

// ---- identity ----

TEST_F(Multiplexer, AnswersItsInterfacesAndItsClassIdentifier) {
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(mux_->QueryInterface(IDispatch::iid, reinterpret_cast<void **>(&dispatch)), S_OK);
  EXPECT_EQ(static_cast<IUnknown *>(dispatch.p), static_cast<IUnknown *>(mux_.p));
  CComPtr<IMultiplexerEx> ex;
  EXPECT_EQ(mux_->QueryInterface(IID_IMultiplexerEx, reinterpret_cast<void **>(&ex)), S_OK);
  void *native = nullptr;
  // Asking for the class identifier yields the CMultiplexer pointer itself, not an interface. It
  // must be cast back to that exact type before it is turned into an interface pointer.
  ASSERT_EQ(mux_->QueryInterface(CLSID_Multiplexer, &native), S_OK);
  EXPECT_EQ(static_cast<IMultiplexer *>(static_cast<CMultiplexer *>(native)), mux_.p);
  // Balances the reference the query above added, which a plain void pointer cannot release by
  // itself.
  mux_->Release();

  CComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(mux_->QueryInterface(ISupportErrorInfo::iid, reinterpret_cast<void **>(&support)), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IMultiplexer), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IMultiplexerEx), S_FALSE);

  CComPtr<IProvideClassInfo2> info;
  ASSERT_EQ(mux_->QueryInterface(IProvideClassInfo2::iid, reinterpret_cast<void **>(&info)), S_OK);
  // Starts with a real identifier, so the check for GUID_NULL proves that the failing call cleared
  // the output.
  GUID guid = IID_IMultiplexer;
  EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, nullptr), E_POINTER);
  EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &guid), E_FAIL);
  EXPECT_EQ(guid, GUID_NULL);
  EXPECT_EQ(info->GetGUID(7, &guid), E_INVALIDARG);

  VARIANT_BOOL available = VARIANT_FALSE;
  EXPECT_EQ(mux_->get_Available(&available), S_OK);
  EXPECT_EQ(available, VARIANT_TRUE);
  // A null output is tolerated here, unlike in the other getters tested in this program, which
  // answer E_POINTER.
  EXPECT_EQ(mux_->get_Available(nullptr), S_OK);
  EXPECT_EQ(mux_->deprecated_InitializeFile(nullptr), E_NOTIMPL);
  // The failure leaves a description that names the failed expression, and the error codes in
  // other tests come with the same kind of text.
  EXPECT_NE(ErrorText().find(u"Expression: \"E_NOTIMPL\""), std::u16string::npos) << Narrow(ErrorText());
}

TEST_F(Multiplexer, AggregatedObjectAnswersThroughItsOuter) {
  struct Outer : implements<Outer, IMFAsyncCallback> {
    HRESULT GetParameters(DWORD *, DWORD *) override { return E_NOTIMPL; }
    HRESULT Invoke(IMFAsyncResult *) override { return S_OK; }
  };
  CComPtr<Outer> outer = Own(zp_make<Outer>());
  IUnknown *inner = nullptr;
  // COM allows only IUnknown to be asked for when an object is created inside an outer one. The
  // pointer returned is the inner object's own IUnknown, which controls its lifetime.
  ASSERT_EQ(CMultiplexer::CreateInstance(outer, IID_IUnknown, reinterpret_cast<void **>(&inner)), S_OK);
  CComPtr<IMultiplexer> m;
  ASSERT_EQ(inner->QueryInterface(IID_IMultiplexer, reinterpret_cast<void **>(&m)), S_OK);
  VARIANT_BOOL available = VARIANT_FALSE;
  EXPECT_EQ(m->get_Available(&available), S_OK);
  // Interfaces of an aggregated object count on the outer. This one has to go first, because
  // releasing `inner` below may destroy the object it points into.
  m.Release();
  inner->Release();
}

// ---- properties ----

TEST_F(Multiplexer, PropertiesBeforeThePipelineTakeAnyNameAndType) {
  EXPECT_EQ(Set(u"AnyName", I4(7)), S_OK);
  // Replaces an integer with a string under the same name: the bag keeps the last whole value and
  // ties no type to a name.
  EXPECT_EQ(SetText(u"AnyName", u"replaced"), S_OK);
  CComVariant value = Get(u"AnyName");
  ASSERT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(value.bstrVal), u"replaced");
  // Names compare exactly.
  EXPECT_EQ(Get(u"anyname", S_FALSE).vt, VT_EMPTY);
  // The two capability names answer "not available" until the pipeline
  // writes them; a stored value wins.
  for (const WCHAR *name : {u"DynamicFrameSizeAvailable", u"EncodingParametersEventAvailable"}) {
    CComVariant capability = Get(name);
    EXPECT_EQ(capability.vt, VT_I4);
    EXPECT_EQ(capability.lVal, 0);
  }
  EXPECT_EQ(Set(u"DynamicFrameSizeAvailable", I4(1)), S_OK);
  EXPECT_EQ(Get(u"DynamicFrameSizeAvailable").lVal, 1);
  EXPECT_EQ(mux_->GetProperty(CComBSTR(u"X"), nullptr), E_POINTER);
}

TEST_F(Multiplexer, PropertyObjectSettersStoreTheirNames) {
  CComPtr<IMultiplexerProperties> properties, other;
  ASSERT_EQ(mux_->get_Properties(&properties), S_OK);
  ASSERT_EQ(mux_->get_Properties(&other), S_OK);
  // Each call makes a new object, but they all write to the same multiplexer, so it does not
  // matter which one a value was set through.
  EXPECT_NE(properties.p, other.p);
  EXPECT_EQ(mux_->get_Properties(nullptr), E_POINTER);
  const struct {
    HRESULT (IMultiplexerProperties::*setter)(LONG);
    const WCHAR *name;
  } setters[] = {
      {&IMultiplexerProperties::put_ScaleWidth, u"ScaleWidth"},
      {&IMultiplexerProperties::put_ScaleHeight, u"ScaleHeight"},
      {&IMultiplexerProperties::put_Nv12ConversionMode, u"Nv12ConversionMode"},
      {&IMultiplexerProperties::put_SoftwareEncoderMode, u"SoftwareEncoderMode"},
      {&IMultiplexerProperties::put_TextureDeviceTransformMode, u"TextureDeviceTransformMode"},
      {&IMultiplexerProperties::put_CrossDeviceTextureTransformCopyMode, u"CrossDeviceTextureTransformCopyMode"},
      {&IMultiplexerProperties::put_AudioSinkAdjustmentTime, u"AudioSinkAdjustmentTime"},
      {&IMultiplexerProperties::put_KeyValueSeiMessageMode, u"KeyValueSeiMessageMode"},
      {&IMultiplexerProperties::put_KeyValueStreamMode, u"KeyValueStreamMode"},
      {&IMultiplexerProperties::put_FrameRateTransformTimerMode, u"FrameRateTransformTimerMode"},
  };
  // Each setter gets a number of its own, from 100 for ScaleWidth to 109 for
  // FrameRateTransformTimerMode. A setter that stored under another's name would leave its own
  // name missing.
  LONG n = 100;
  for (const auto &s : setters) {
    EXPECT_EQ((properties.p->*s.setter)(n), S_OK);
    CComVariant value = Get(s.name);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, n) << std::string(s.name, s.name + 6);
    ++n;
  }
  EXPECT_EQ(properties->put_AudioMode(CComBSTR(u"Opus")), S_OK);
  CComVariant mode = Get(u"AudioMode");
  ASSERT_EQ(mode.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(mode.bstrVal), u"Opus");
  // The object keeps its multiplexer alive.
  other.Release();
  // Drops the fixture's reference, so the properties object must hold its own for the next call to
  // work. TearDown releases an already empty pointer, which does nothing.
  mux_.Release();
  EXPECT_EQ(properties->put_ScaleWidth(1), S_OK);
}

// While the pipeline runs, only a rate change its encoder takes.
TEST_F(Multiplexer, RunningPipelineTakesOnlyRateChanges) {
  // Each row gives the mode stored beforehand, the change tried while running and what must come
  // of it. In CBR only the mean bit rate passes and in Quality only the quality; VBR takes no rate
  // change. Storing the mode again passes only when it is the same text, so "cbr" after "CBR" is
  // refused.
  const struct {
    const WCHAR *mode;  // null: no mode in the bag
    const WCHAR *name;
    VARIANT value;
    HRESULT expected;
    UINT32 sent;  // the rate the encoder was sent, 0: nothing sent or stored
  } cases[] = {
      {nullptr, u"AVEncCommonMeanBitRate", I4(1), static_cast<HRESULT>(0xA7650AE9), 0},
      {u"CBR", u"AVEncCommonRateControlMode", Text(u"CBR"), S_OK, 0},
      {u"CBR", u"AVEncCommonRateControlMode", Text(u"cbr"), static_cast<HRESULT>(0xA7650AEE), 0},
      {u"CBR", u"AVEncCommonRateControlMode", I4(1), static_cast<HRESULT>(0xA7650AEC), 0},
      {u"CBR", u"AVEncCommonMeanBitRate", I4(8000000), S_OK, 8000000},
      {u"CBR", u"AVEncCommonQuality", I4(50), static_cast<HRESULT>(0xA7650B08), 0},
      {u"CBR", u"AVEncCommonMeanBitRate", Text(u"many"), DISP_E_TYPEMISMATCH, 0},
      {u"Quality", u"AVEncCommonQuality", Text(u"70"), S_OK, 70},
      {u"Quality", u"AVEncCommonMeanBitRate", I4(8000000), static_cast<HRESULT>(0xA7650AFC), 0},
      {u"VBR", u"AVEncCommonMeanBitRate", I4(8000000), static_cast<HRESULT>(0xA7650B0A), 0},
  };
  for (const auto &c : cases) {
    const std::u16string name(c.name);
    SCOPED_TRACE(std::string(name.begin(), name.end()) + " in " +
                 (c.mode ? std::string(c.mode, c.mode + std::char_traits<char16_t>::length(c.mode)) : "-"));
    // Empties the bag between rows. Without it the 8000000 stored by the fifth row would still be
    // there when the seventh expects its refused "many" to have left nothing.
    ASSERT_EQ(mux_->Terminate(), S_OK);
    if (c.mode != nullptr) {
      // The mode has to go in before Run, because a running pipeline refuses a different one.
      ASSERT_EQ(SetText(u"AVEncCommonRateControlMode", c.mode), S_OK);
    }
    CComPtr<FakeEncoder> encoder = Run();
    EXPECT_EQ(mux_->SetProperty(CComBSTR(c.name), c.value), c.expected);
    // A refused change must be stopped before the encoder sees it, so the event count is checked
    // and not only the result.
    ASSERT_EQ(encoder->events.size(), c.sent != 0 ? 1u : 0u);
    if (name == u"AVEncCommonRateControlMode") {
      // Nothing changes: the mode stays what it was.
      EXPECT_EQ(std::u16string(Get(c.name).bstrVal), std::u16string(c.mode));
    } else if (c.sent == 0) {
      EXPECT_EQ(Get(c.name, S_FALSE).vt, VT_EMPTY);
    } else {
      // The bag keeps the type the caller gave while the encoder gets a number: the text "70" is
      // stored as a string and sent as the UINT32 70.
      EXPECT_EQ(Get(c.name).vt, c.value.vt);
      MediaEventType type = MEUnknown;
      encoder->events[0]->GetType(&type);
      EXPECT_EQ(type, MEEncodingParameters);
      PROPVARIANT value;
      PropVariantInit(&value);
      ASSERT_EQ(encoder->events[0]->GetValue(&value), S_OK);
      // The event's value is an attribute store that carries the new rate under the codec API
      // identifier of the property.
      ASSERT_EQ(value.vt, VT_UNKNOWN);
      CComPtr<IMFAttributes> parameters;
      ASSERT_EQ(value.punkVal->QueryInterface(IMFAttributes::iid, reinterpret_cast<void **>(&parameters)), S_OK);
      // Releases the value's own reference. `parameters` holds another, so the attributes stay
      // readable.
      PropVariantClear(&value);
      UINT32 rate = 0;
      const bool cbr = std::u16string(c.mode) == u"CBR";
      ASSERT_EQ(parameters->GetUINT32(cbr ? CODECAPI_AVEncCommonMeanBitRate : CODECAPI_AVEncCommonQuality, &rate), S_OK);
      EXPECT_EQ(rate, c.sent);
      UINT32 count = 0;
      parameters->GetCount(&count);
      // Exactly one attribute: the event names only the rate that changes, not the whole
      // configuration.
      EXPECT_EQ(count, 1u);
    }
    Access::SetPipeline(mux_, nullptr, nullptr);
  }
  // Frees the strings the table owns. Its rows are const, hence the cast, and clearing an integer
  // does nothing.
  for (const auto &c : cases) VariantClear(const_cast<VARIANT *>(&c.value));
}

TEST_F(Multiplexer, RateChangeFailuresNameTheirCheck) {
  CComPtr<FakeEncoder> encoder = Run();
  EXPECT_EQ(Set(u"AVEncCommonMeanBitRate", I4(1)), static_cast<HRESULT>(0xA7650AE9));
  const std::u16string text = ErrorText();
  // The description quotes the failed expression, so quotation marks inside it appear with a
  // backslash before them. That is why the searched text has escaped backslashes as well.
  EXPECT_NE(text.find(u"Expression: \"m_PropertyMap.TryGetString(_T(\\\"AVEncCommonRateControlMode\\\"), "
                      u"sRateControlModeA)\""),
            std::u16string::npos);
  // Set before the pipeline: the encoder refuses the event, nothing stored.
  Access::SetPipeline(mux_, nullptr, nullptr);
  ASSERT_EQ(SetText(u"AVEncCommonRateControlMode", u"CBR"), S_OK);
  ASSERT_EQ(Set(u"AVEncCommonMeanBitRate", I4(1000)), S_OK);
  encoder = Run();
  // With the mode and a rate of 1000 in place, every check before the encoder passes and only the
  // encoder itself refuses.
  encoder->process_event_result = MF_E_INVALIDREQUEST;
  EXPECT_EQ(Set(u"AVEncCommonMeanBitRate", I4(2000)), MF_E_INVALIDREQUEST);
  // The old value is still there, so the bag is updated only after the encoder has accepted the
  // event. A caller reading it back sees the rate in use.
  EXPECT_EQ(Get(u"AVEncCommonMeanBitRate").lVal, 1000);
  // Without a video encoder the change has nowhere to go.
  Access::SetPipeline(mux_, nullptr, nullptr);
  Run(true, false);
  EXPECT_EQ(Set(u"AVEncCommonMeanBitRate", I4(2000)), E_UNEXPECTED);
  EXPECT_EQ(Get(u"AVEncCommonMeanBitRate").lVal, 1000);
}

// ---- binding and the producer ----

TEST_F(Multiplexer, InitializeSiteChecksItsArguments) {
  CComPtr<ForeignContext> foreign = Own(zp_make<ForeignContext>());
  CComPtr<FakeAudioInput> audio = Own(zp_make<FakeAudioInput>());
  CComPtr<Plain> not_audio = Own(zp_make<Plain>());
  CComPtr<FakeProducer> producer = Own(zp_make<FakeProducer>());
  auto context = NewContext();
  EXPECT_EQ(mux_->InitializeSite(nullptr, nullptr, site_), E_INVALIDARG);
  EXPECT_EQ(mux_->InitializeSite(context, nullptr, nullptr), E_INVALIDARG);
  // A null argument gives E_INVALIDARG, while an object of the wrong kind gives E_NOINTERFACE. The
  // context must be the engine's own class, so implementing ISessionContext is not enough.
  EXPECT_EQ(mux_->InitializeSite(foreign, nullptr, site_), E_NOINTERFACE);
  EXPECT_EQ(mux_->InitializeSite(context, not_audio, site_), E_NOINTERFACE);

  CComPtr<IMultiplexerEx> ex;
  ASSERT_EQ(mux_->QueryInterface(IID_IMultiplexerEx, reinterpret_cast<void **>(&ex)), S_OK);
  EXPECT_EQ(ex->GetProduce(nullptr), E_POINTER);
  // This is refused once a binding exists, so its success also shows that the four failed calls
  // above left nothing bound.
  EXPECT_EQ(ex->SetProduce(producer), S_OK);
  // Setting the producer that is already set changes nothing and says so with S_FALSE.
  EXPECT_EQ(ex->SetProduce(producer), S_FALSE);
  CComPtr<IMultiplexerProduce> got;
  EXPECT_EQ(ex->GetProduce(&got), S_OK);
  EXPECT_EQ(got.p, static_cast<IMultiplexerProduce *>(producer));
  // An audio input is refused while a producer is set.
  EXPECT_EQ(mux_->InitializeSite(context, audio, site_), static_cast<HRESULT>(0xA7650ACC));

  ASSERT_EQ(mux_->InitializeSite(context, nullptr, site_), S_OK);
  // Binding reads the frame rate from the context, here 30/1 from NewContext.
  EXPECT_EQ(Access::FrameRate(mux_), std::make_pair(30u, 1u));
  // Bound: the producer stays as it is.
  EXPECT_EQ(ex->SetProduce(nullptr), static_cast<HRESULT>(0xA7650CB4));
  // The test for an unchanged producer comes before the test for a binding, so this is S_FALSE and
  // not the refusal above.
  EXPECT_EQ(ex->SetProduce(producer), S_FALSE);
  // A second binding replaces the first.
  auto faster = NewContext();
  faster->frame_rate_numerator = 60;
  EXPECT_EQ(mux_->InitializeSite(faster, nullptr, site_), S_OK);
  EXPECT_EQ(Access::FrameRate(mux_), std::make_pair(60u, 1u));
  Run();
  // With a pipeline installed a new binding is refused before anything is read from its context:
  // the rate below is still 60 and not 30.
  EXPECT_EQ(mux_->InitializeSite(context, nullptr, site_), static_cast<HRESULT>(0xA7650ACB));
  EXPECT_EQ(Access::FrameRate(mux_), std::make_pair(60u, 1u));
  // Terminate releases the binding: the producer may change again.
  EXPECT_EQ(mux_->Terminate(), S_OK);
  EXPECT_EQ(ex->SetProduce(nullptr), S_OK);
  EXPECT_EQ(Get(u"AnyName", S_FALSE).vt, VT_EMPTY);
}

// ---- control ----

TEST_F(Multiplexer, KeyFramesNeedAnEncoderWithACodecApi) {
  // Without an encoder to ask, ForceKeyFrame reports S_FALSE, but RestartStream reports plain
  // success.
  EXPECT_EQ(mux_->ForceKeyFrame(), S_FALSE);
  EXPECT_EQ(mux_->RestartStream(), S_OK);
  CComPtr<FakeEncoder> without = Run(false);
  EXPECT_EQ(mux_->ForceKeyFrame(), S_FALSE);
  // Installs a second pipeline over the first; SetPipeline shuts the earlier session down.
  CComPtr<FakeEncoder> encoder = Run(true);
  EXPECT_EQ(mux_->ForceKeyFrame(), S_OK);
  EXPECT_EQ(mux_->RestartStream(), S_OK);
  // Both calls end in the same codec API setting, a VT_UI4 of 1, so the recorder must show it
  // twice.
  const RecordingCodecApi::Set key{CODECAPI_AVEncVideoForceKeyFrame, VT_UI4, 1};
  EXPECT_EQ(encoder->codec.sets, (std::vector<RecordingCodecApi::Set>{key, key}));
  // Both calls pass an encoder's refusal on. S_FALSE and S_OK without an encoder therefore do not
  // hide a failing one.
  encoder->codec.answer = E_ACCESSDENIED;
  EXPECT_EQ(mux_->ForceKeyFrame(), E_ACCESSDENIED);
  EXPECT_EQ(mux_->RestartStream(), E_ACCESSDENIED);
}

TEST_F(Multiplexer, KeyValueDataIsNullWithoutAStream) {
  EXPECT_EQ(mux_->GetKeyValueData(nullptr), E_POINTER);
  // A pointer that is not null to begin with shows that the call writes null and does not merely
  // leave the output alone.
  SAFEARRAY *data = reinterpret_cast<SAFEARRAY *>(1);
  EXPECT_EQ(mux_->GetKeyValueData(&data), S_OK);
  EXPECT_EQ(data, nullptr);
}

// ---- the encoder identifier ----

TEST_F(Multiplexer, EncoderIdentifierTexts) {
  // The class identifier as the getter writes it, in upper case with braces.
  const std::u16string nvc = u"{4E498B6F-7DCA-403E-A523-912A73943341}";
  // The device instance path the simulated machine gives its default adapter.
  const std::u16string instance = u"PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1\\4&1A2B3C4D&0&0008";
  // The text is a class identifier, then optionally a line break and an adapter, named either by a
  // `0.0x…` identifier or by its instance path. What is read back is rebuilt from the parsed
  // values: lower case becomes upper, a trailing line break goes and a third line is dropped. In
  // the refused rows `read_back` is only a marker, since the comparison then uses `kept`.
  const struct {
    std::u16string text;
    HRESULT result;
    std::u16string read_back;
  } cases[] = {
      {u"", S_OK, u""},
      {nvc, S_OK, nvc},
      {u"{4e498b6f-7dca-403e-a523-912a73943341}", S_OK, nvc},
      {nvc + u"\n", S_OK, nvc},
      {u"not a class", S_OK, u""},
      // The adapter by its identifier text comes back as its instance.
      {nvc + u"\n0.0x0000C3A1", S_OK, nvc + u"\n" + instance},
      {nvc + u"\n0.0x0000C3A1\nignored", S_OK, nvc + u"\n" + instance},
      // By its instance, case ignored, written as the machine has it.
      {nvc + u"\npci\\ven_10de&dev_2484&subsys_146b10de&rev_a1\\4&1a2b3c4d&0&0008", S_OK, nvc + u"\n" + instance},
      // No class: nothing is read back even with an adapter stored.
      {u"\n0.0x0000C3A1", S_OK, u""},
      {nvc + u"\nno adapter", static_cast<HRESULT>(0xA76503A2), u"kept"},
      {nvc + u"\n0.0x0000BEEF", static_cast<HRESULT>(0xA76503A3), u"kept"},
  };
  const std::u16string kept = u"{6CA50344-051A-4DED-9779-A43305165E35}";
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    // Stores a known encoder before each row, so a refused text can be seen to leave it and an
    // accepted empty one to replace it.
    ASSERT_EQ(mux_->put_Encoder(CComBSTR(kept.c_str())), S_OK);
    EXPECT_EQ(mux_->put_Encoder(CComBSTR(static_cast<UINT>(c.text.size()), c.text.c_str())), c.result);
    CComBSTR read;
    ASSERT_EQ(mux_->get_Encoder(&read), S_OK);
    // Having no encoder reads as an empty string, never as a null one.
    ASSERT_NE(read.m_str, nullptr);
    EXPECT_EQ(std::u16string(read.m_str, read.Length()), c.result == S_OK ? c.read_back : kept);
  }
  EXPECT_EQ(mux_->get_Encoder(nullptr), E_POINTER);
  // The parsed record itself.
  const EncoderIdentifierData data = CMultiplexer::ParseEncoderIdentifier(u"\n0.0x0000C3A1");
  EXPECT_EQ(data.m_bClassIdentifierAvailable, 1u);
  EXPECT_EQ(data.m_ClassIdentifier, GUID_NULL);
  EXPECT_EQ(data.m_bInstanceIdentifierAvailable, 1u);
  EXPECT_EQ(data.m_AdapterIdentifier.LowPart, 0xC3A1u);
  // Text that is wholly empty sets no flag, which tells "no encoder given" apart from an empty
  // first line.
  EXPECT_EQ(CMultiplexer::ParseEncoderIdentifier(u"").m_bClassIdentifierAvailable, 0u);
}

TEST_F(Multiplexer, EncoderChoiceIsFixedWhileRunning) {
  ASSERT_EQ(mux_->put_Encoder(CComBSTR(u"{4E498B6F-7DCA-403E-A523-912A73943341}")), S_OK);
  CComPtr<Plain> foreign = Own(zp_make<Plain>());
  // The pointer does not really lead to that interface, so the multiplexer may only call IUnknown
  // methods on it until it has recognised the object as its own.
  EXPECT_EQ(mux_->put_VideoInputEncoderCodecDataVariant(
                reinterpret_cast<IVideoInputEncoderCodecDataVariant *>(static_cast<IUnknown *>(foreign.p))),
            E_INVALIDARG);
  CComObject<CVideoInputEncoder::CCodecDataVariant> *variant = nullptr;
  ASSERT_EQ(CVideoInputEncoder::CCodecDataVariant::CreateInstance(&variant), S_OK);
  CComPtr<IVideoInputEncoderCodecDataVariant> own(variant);
  EXPECT_EQ(mux_->put_VideoInputEncoderCodecDataVariant(own), S_OK);
  // Null takes the stored variant away again, which is allowed as long as nothing runs.
  EXPECT_EQ(mux_->put_VideoInputEncoderCodecDataVariant(nullptr), S_OK);
  EXPECT_EQ(mux_->put_VideoInputEncoder(nullptr), S_OK);
  Run();
  // Each of the three setters has a check of its own, and each refuses while a pipeline exists
  // even when the value is null.
  EXPECT_EQ(mux_->put_Encoder(CComBSTR(u"{6CA50344-051A-4DED-9779-A43305165E35}")), static_cast<HRESULT>(0xA7650BBA));
  EXPECT_EQ(mux_->put_VideoInputEncoder(nullptr), static_cast<HRESULT>(0xA7650C37));
  EXPECT_EQ(mux_->put_VideoInputEncoderCodecDataVariant(own), static_cast<HRESULT>(0xA7650C71));
  CComBSTR read;
  ASSERT_EQ(mux_->get_Encoder(&read), S_OK);
  // The refused identifier has not replaced the first one.
  EXPECT_EQ(std::u16string(read.m_str), u"{4E498B6F-7DCA-403E-A523-912A73943341}");
}

TEST_F(Multiplexer, CrossDeviceProbeChecksItsArguments) {
  CComObject<CVideoInputs> *made = nullptr;
  ASSERT_EQ(CVideoInputs::CreateInstance(&made), S_OK);
  CComPtr<IVideoInputs> inputs(made);
  CComPtr<IVideoInput> input;
  // Item 0 belongs to the simulated default adapter, so it is an input the probe accepts.
  ASSERT_EQ(inputs->get_Item(I4(0), &input), S_OK);
  CComPtr<Plain> foreign = Own(zp_make<Plain>());
  const CComBSTR one_line(u"{4E498B6F-7DCA-403E-A523-912A73943341}");
  const CComBSTR with_adapter(u"{4E498B6F-7DCA-403E-A523-912A73943341}\n0.0x0000C3A1");
  VARIANT_BOOL result = VARIANT_TRUE;
  EXPECT_EQ(mux_->ProbeCrossDeviceTextureTransform(foreign, with_adapter, &result), E_INVALIDARG);
  EXPECT_EQ(mux_->ProbeCrossDeviceTextureTransform(nullptr, with_adapter, &result), E_INVALIDARG);
  // The probe needs a target adapter, so a text with only the class line is not enough.
  EXPECT_EQ(mux_->ProbeCrossDeviceTextureTransform(input, one_line, &result), E_INVALIDARG);
  EXPECT_EQ(mux_->ProbeCrossDeviceTextureTransform(input, with_adapter, nullptr), E_POINTER);
  // The probe gets a frame through Direct3D 12: true; without "d3d12.dll"
  // false, S_OK. Its waits for the transform's events end after 200 ms of
  // tick count; the manual clock holds the count, so that no load can end
  // them.
  sim::set_manual_clock(true);
  // `result` was VARIANT_TRUE before the refused calls, so this check alone cannot show a write.
  // The VARIANT_FALSE after the module is removed does.
  EXPECT_EQ(mux_->ProbeCrossDeviceTextureTransform(input, with_adapter, &result), S_OK);
  sim::set_manual_clock(false);
  EXPECT_EQ(result, VARIANT_TRUE);
  // A machine without Direct3D 12 is a normal answer for the probe: it returns S_OK with false,
  // not an error.
  sim::remove_module("d3d12");
  EXPECT_EQ(mux_->ProbeCrossDeviceTextureTransform(input, with_adapter, &result), S_OK);
  EXPECT_EQ(result, VARIANT_FALSE);
}

// ---- BeginWrite and EndWrite ----

TEST_F(Multiplexer, BeginWriteNeedsAContextAndASite) {
  // With nothing running there is nothing to end, so callers may call EndWrite without knowing
  // whether BeginWrite succeeded.
  EXPECT_EQ(mux_->EndWrite(), S_FALSE);
  EXPECT_EQ(mux_->BeginWrite(), MF_E_NOT_INITIALIZED);
}

TEST_F(Multiplexer, BeginWriteReturnsThePipelineFailure) {
  ASSERT_EQ(Bind(), S_OK);
  ASSERT_EQ(SetText(u"VideoMode", u"Raw"), S_OK);
  // Whatever the construction answers on a context without devices, it
  // comes back from BeginWrite instead of leaving it waiting.
  EXPECT_TRUE(FAILED(mux_->BeginWrite()));
  // The failed start has left nothing running, so no EndWrite is needed to clean up after it.
  EXPECT_EQ(mux_->EndWrite(), S_FALSE);
}

// ---- media-session events ----

CComPtr<IMFMediaEvent> Event(MediaEventType type, HRESULT status = S_OK, const GUID &extended = GUID_NULL) {
  CComPtr<IMFMediaEvent> event;
  EXPECT_EQ(MFCreateMediaEvent(type, extended, status, nullptr, &event), S_OK);
  return event;
}

// A zero timeout only looks at the state. The events from CreateSessionEvents are manual-reset, so
// asking does not change the answer.
bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

TEST_F(Multiplexer, SessionEventsDriveTheThreeEvents) {
  Run();
  Access::CreateSessionEvents(mux_);
  // Started is reset whenever a topology becomes ready.
  SetEvent(Access::Started(mux_));
  // The event type alone means little; the status attribute has to say READY before the handler
  // counts the topology as ready.
  CComPtr<IMFMediaEvent> status = Event(MESessionTopologyStatus);
  status->SetUINT32(MF_EVENT_TOPOLOGY_STATUS, MF_TOPOSTATUS_READY);
  EXPECT_TRUE(Access::Handle(mux_, status));
  EXPECT_TRUE(Signalled(Access::Ready(mux_)));
  EXPECT_FALSE(Signalled(Access::Started(mux_)));
  EXPECT_TRUE(Access::Handle(mux_, Event(MESessionStarted)));
  EXPECT_TRUE(Signalled(Access::Started(mux_)));
  // An event's own failure status leaves the handler as an exception that carries the status.
  EXPECT_EQ(Thrown([&] { Access::Handle(mux_, Event(MESessionStarted, E_ACCESSDENIED)); }), E_ACCESSDENIED);
  EXPECT_EQ(Thrown([&] { Access::Handle(mux_, Event(MESessionTopologySet, MF_E_INVALIDREQUEST)); }),
            MF_E_INVALIDREQUEST);
  // Other events are ignored.
  EXPECT_TRUE(Access::Handle(mux_, Event(MESessionEnded)));
  // Closed: the closed event is set even when the clean-up fails, and no
  // further event is asked for.
  bool more = true;
  // The clean-up may throw or finish. `more` starts as true, so without an exception only an
  // explicit false from the handler satisfies the next line.
  const HRESULT cleanup = Thrown([&] { more = Access::Handle(mux_, Event(MESessionClosed)); });
  EXPECT_TRUE(FAILED(cleanup) || !more);
  EXPECT_TRUE(Signalled(Access::Closed(mux_)));
}

TEST_F(Multiplexer, FailureBeforeReadyWakesBeginWrite) {
  Run();
  Access::CreateSessionEvents(mux_);
  // An MEError while no site is bound: nothing reported, handling goes on,
  // and a waiting BeginWrite learns the failure.
  EXPECT_TRUE(Access::Handle(mux_, Event(MEError, MF_E_INVALIDREQUEST)));
  // Ready is signalled on failure as well. A thread woken by it must look at the start failure
  // before it takes the pipeline as running.
  EXPECT_TRUE(Signalled(Access::Ready(mux_)));
  EXPECT_EQ(Access::StartFailure(mux_), MF_E_INVALIDREQUEST);
  // Once ready, a failure is only reported.
  EXPECT_TRUE(Access::Handle(mux_, Event(MEError, E_ACCESSDENIED)));
  // The first failure is kept: E_ACCESSDENIED came after Ready was signalled and does not replace
  // the earlier code.
  EXPECT_EQ(Access::StartFailure(mux_), MF_E_INVALIDREQUEST);
}

TEST_F(Multiplexer, PipelineErrorReachesTheSiteWithItsContexts) {
  ASSERT_EQ(Bind(), S_OK);
  // Stored before Run, because a running pipeline refuses this name. It is here so that the report
  // has a property to list.
  ASSERT_EQ(Set(u"ScaleWidth", I4(640)), S_OK);
  Run();
  Access::CreateSessionEvents(mux_);
  EXPECT_TRUE(Access::Handle(mux_, Event(MEError, MF_E_INVALIDREQUEST)));
  // The site is called before Handle returns and on the same thread, so no wait is needed before
  // reading.
  ASSERT_EQ(site_->errors.size(), 1u);
  EXPECT_EQ(site_->errors[0].first, MF_E_INVALIDREQUEST);
  const std::u16string &text = site_->errors[0].second;
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // beginning of the text.
  EXPECT_EQ(text.rfind(u"Media pipeline error\nContext: ", 0), 0u) << std::string(text.begin(), text.end());
  EXPECT_NE(text.find(u"Context: ScaleWidth "), std::u16string::npos);
  // 258 is WAIT_TIMEOUT: all three events were still unsignalled when the text was made. As such a
  // failure also signals Ready, the report comes before that signal.
  EXPECT_NE(text.find(u"Context: m_MediaSessionReadyEvent 258, m_MediaSessionStartedEvent 258, "
                      u"m_MediaSessionClosedEvent 258"),
            std::u16string::npos);
  EXPECT_NE(text.find(u"Context: MEError, "), std::u16string::npos)
      << std::string(text.begin(), text.end());
}

// ---- the output path ----

class MultiplexerOutput : public Multiplexer {
 protected:
  void SetUp() override {
    Multiplexer::SetUp();
    // The binding comes before the thread starts, so the thread finds a site to deliver to.
    ASSERT_EQ(Bind(), S_OK);
    Access::StartDataThread(mux_);
  }
  void TearDown() override {
    // A test that stops early may leave the site held. The data thread would then stay inside
    // OnData, and stopping the workers below would wait for it without end.
    SetEvent(site_->release);
    Access::StopWorkerThreads(mux_);
    Multiplexer::TearDown();
  }
  static std::vector<BYTE> Pattern(std::size_t size, BYTE seed) {
    std::vector<BYTE> bytes(size);
    // Values step by 7 and wrap at 256: seed 1 gives 1, 8, 15. Buffers made with different seeds
    // differ at every position, so swapped records show up.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(seed + i * 7);
    return bytes;
  }
};

TEST_F(MultiplexerOutput, WritesArriveInOrderWithTheirFlagsTimesAndSample) {
  auto stream = NewStream(kByteStreamQueued);
  const std::vector<BYTE> first = Pattern(100, 1), head = Pattern(4, 9), body = Pattern(3000, 3);
  ULONG written = 0;
  ASSERT_EQ(stream->Write(first.data(), static_cast<ULONG>(first.size()), &written), S_OK);
  EXPECT_EQ(written, 100u);
  CComPtr<IMFSample> sample;
  ASSERT_EQ(MFCreateSample(&sample), S_OK);
  // The spans are joined into one record of 4 + 3000 bytes. The last one is null with length zero
  // and must add nothing.
  const SWriteSpan spans[] = {{head.data(), head.size()}, {body.data(), body.size()}, {nullptr, 0}};
  SWriteRequest request;
  request.spans = spans;
  request.span_count = 3;
  request.flags = 3;
  request.first_time = 333;
  // A negative time must arrive unchanged: the stream passes both times through without
  // interpreting them.
  request.second_time = -5;
  request.sample = sample;
  ASSERT_EQ(stream->WriteRequest(&request), S_OK);
  // An empty write is a record all the same.
  request.span_count = 0;
  request.flags = 1;
  // Drops the request's sample. The request is reused, so otherwise the third record would carry
  // the sample of the second.
  request.sample.Release();
  ASSERT_EQ(stream->WriteRequest(&request), S_OK);
  site_->WaitForData(3);
  std::lock_guard<std::mutex> lock(site_->mutex);
  ASSERT_EQ(site_->data.size(), 3u);
  EXPECT_EQ(site_->data[0].bytes, first);
  // Plain Write has no way to give flags, times or a sample, so its record has zeros and null.
  EXPECT_EQ(site_->data[0].flags, 0u);
  EXPECT_EQ(site_->data[0].time1, 0);
  EXPECT_EQ(site_->data[0].sample, nullptr);
  std::vector<BYTE> joined = head;
  joined.insert(joined.end(), body.begin(), body.end());
  EXPECT_EQ(site_->data[1].bytes, joined);
  EXPECT_EQ(site_->data[1].flags, 3u);
  EXPECT_EQ(site_->data[1].time1, 333);
  EXPECT_EQ(site_->data[1].time2, -5);
  EXPECT_EQ(site_->data[1].sample.p, static_cast<IUnknown *>(sample.p));
  EXPECT_TRUE(site_->data[2].bytes.empty());
  EXPECT_EQ(site_->data[2].flags, 1u);
  // Delivery happens on the data thread, which is why the vectors need the lock and the test had
  // to wait.
  EXPECT_NE(site_->data[0].thread, std::this_thread::get_id());
  QWORD position = 0;
  EXPECT_EQ(stream->GetCurrentPosition(&position), S_OK);
  // The position counts the bytes written, 3104 in all; the empty record adds none.
  EXPECT_EQ(position, 100u + 4u + 3000u);
}

TEST_F(MultiplexerOutput, WriteThatDoesNotFitWaitsForTheDataThread) {
  auto stream = NewStream(kByteStreamQueued);
  // One block of 20 MiB fits the queue, but two together, 40 MiB, do not.
  const std::size_t big = 20u << 20;
  const std::vector<BYTE> a = Pattern(big, 1), b = Pattern(big, 2), c = Pattern(big, 3);
  // The data thread takes `a` and is held inside the site.
  ResetEvent(site_->release);
  ULONG written = 0;
  ASSERT_EQ(stream->Write(a.data(), static_cast<ULONG>(big), &written), S_OK);
  // Once OnData has been entered, the first block has left the queue, and its space is free for
  // the next.
  WaitForSingleObject(site_->entered, INFINITE);
  // `b` fits the emptied queue; `c` does not until the thread takes `b`.
  ASSERT_EQ(stream->Write(b.data(), static_cast<ULONG>(big), &written), S_OK);
  // Written by the writer thread and read here while it may still be running, so it has to be
  // atomic.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    ULONG n = 0;
    EXPECT_EQ(stream->Write(c.data(), static_cast<ULONG>(big), &n), S_OK);
    done = true;
  });
  // While the site is held nothing can empty the queue, so the flag is false however the threads
  // are scheduled.
  EXPECT_FALSE(done.load());
  // Must come before the join. The writer returns only after the data thread has taken the second
  // block, and that thread is held in the site.
  SetEvent(site_->release);
  writer.join();
  site_->WaitForData(3);
  std::lock_guard<std::mutex> lock(site_->mutex);
  EXPECT_TRUE(site_->data[0].bytes == a);
  EXPECT_TRUE(site_->data[1].bytes == b);
  EXPECT_TRUE(site_->data[2].bytes == c);
}

TEST_F(MultiplexerOutput, OversizedWriteIsDroppedAndReported) {
  auto stream = NewStream(kByteStreamQueued);
  // One byte more than 32 MiB, which the queue cannot hold even when empty.
  std::vector<BYTE> huge((32u << 20) + 1, 0x5A);
  ULONG written = 0;
  // Dropped at once rather than waiting for room that never comes.
  EXPECT_EQ(stream->Write(huge.data(), static_cast<ULONG>(huge.size()), &written), S_OK);
  const std::vector<BYTE> small = Pattern(10, 4);
  // A normal write afterwards shows that the queue still works, and its arrival gives the test
  // something to wait for.
  ASSERT_EQ(stream->Write(small.data(), 10, &written), S_OK);
  site_->WaitForData(1);
  std::lock_guard<std::mutex> lock(site_->mutex);
  ASSERT_EQ(site_->data.size(), 1u);
  EXPECT_EQ(site_->data[0].bytes, small);
  // The writer got S_OK, so the site's OnError is where the loss of the block becomes known.
  ASSERT_EQ(site_->errors.size(), 1u);
  EXPECT_EQ(site_->errors[0].first, E_OUTOFMEMORY);
}

TEST_F(MultiplexerOutput, DataThreadEndingOnAFailureStopsTheQueue) {
  auto stream = NewStream(kByteStreamQueued);
  // The data thread needs a SAFEARRAY for each record it hands to the site, so the first record
  // makes it fail. The write below still succeeds, because it only puts bytes into the queue.
  sim::fail_call("SafeArrayCreateVector", static_cast<DWORD>(E_OUTOFMEMORY));
  const std::vector<BYTE> bytes = Pattern(10, 1);
  ULONG written = 0;
  ASSERT_EQ(stream->Write(bytes.data(), 10, &written), S_OK);
  // A thread handle is signalled when the thread ends, and only then does the exit code below hold
  // the final result.
  WaitForSingleObject(Access::DataThread(mux_), INFINITE);
  DWORD code = 0;
  GetExitCodeThread(Access::DataThread(mux_), &code);
  EXPECT_EQ(static_cast<HRESULT>(code), E_OUTOFMEMORY);
  // Nobody takes from the queue any more: writes that would have to wait
  // for room are dropped instead of waiting for ever.
  const std::vector<BYTE> big(20u << 20);
  EXPECT_EQ(stream->Write(big.data(), static_cast<ULONG>(big.size()), &written), S_OK);
  EXPECT_EQ(stream->Write(big.data(), static_cast<ULONG>(big.size()), &written), S_OK);
  // The failed record was not delivered in another form either: the thread ended before it reached
  // the site.
  EXPECT_EQ(site_->DataCount(), 0u);
}

TEST_F(MultiplexerOutput, AfterStopWritesSucceedButReachNobody) {
  auto stream = NewStream(kByteStreamQueued);
  // TearDown stops the workers a second time, so stopping must stand being repeated.
  Access::StopWorkerThreads(mux_);
  const std::vector<BYTE> bytes = Pattern(10, 1);
  ULONG written = 0;
  EXPECT_EQ(stream->Write(bytes.data(), 10, &written), S_OK);
  // The count is reported as if the bytes had gone out, so the writer sees a normal write during
  // shutdown.
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(site_->DataCount(), 0u);
}

TEST_F(MultiplexerOutput, SynchronousStreamHandsBytesOverOnTheWritersThread) {
  auto stream = NewStream(kByteStreamSynchronous);
  const std::vector<BYTE> head = Pattern(5, 1), body = Pattern(7, 2);
  const SWriteSpan spans[] = {{head.data(), head.size()}, {body.data(), body.size()}};
  SWriteRequest request;
  request.spans = spans;
  request.span_count = 2;
  ASSERT_EQ(stream->WriteRequest(&request), S_OK);
  // No waiting is needed: OnBytes has returned by the time WriteRequest does. The spans still
  // arrive as one call with joined bytes, and `data` is not used in this mode.
  std::lock_guard<std::mutex> lock(site_->mutex);
  ASSERT_EQ(site_->bytes.size(), 1u);
  std::vector<BYTE> joined = head;
  joined.insert(joined.end(), body.begin(), body.end());
  EXPECT_EQ(site_->bytes[0].bytes, joined);
  EXPECT_EQ(site_->bytes[0].thread, std::this_thread::get_id());
}

TEST_F(Multiplexer, ByteStreamSlots) {
  auto stream = NewStream(kByteStreamQueued, false);
  const BYTE byte = 1;
  ULONG written = 0;
  // The stream has no owner yet. Write and WriteRequest each refuse with a code of their own.
  EXPECT_EQ(stream->Write(&byte, 1, &written), static_cast<HRESULT>(0xA7650AF7));
  SWriteRequest request;
  EXPECT_EQ(stream->WriteRequest(&request), static_cast<HRESULT>(0xA7650B92));
  // There is still no owner, yet the answer is about the argument: arguments are checked first.
  EXPECT_EQ(stream->Write(nullptr, 1, &written), E_INVALIDARG);
  EXPECT_EQ(stream->Write(&byte, 1, nullptr), E_POINTER);
  DWORD capabilities = 0;
  EXPECT_EQ(stream->GetCapabilities(&capabilities), S_OK);
  EXPECT_EQ(capabilities, 0x802u);
  QWORD length = 0;
  EXPECT_EQ(stream->GetLength(nullptr), E_POINTER);
  // The operation is not supported, but a null output was still refused before that on the line
  // above.
  EXPECT_EQ(stream->GetLength(&length), E_NOTIMPL);
  EXPECT_EQ(stream->Seek(msoBegin, 0, 0, &length), E_NOTIMPL);
  void *service = nullptr;
  EXPECT_EQ(stream->GetService(GUID_NULL, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(stream->GetService(GUID_NULL, IID_IUnknown, &service), MF_E_UNSUPPORTED_SERVICE);
  EXPECT_EQ(stream->Close(), S_OK);

  // BeginWrite completes before it returns; EndWrite gives the count.
  stream->SetOwner(Access::Native(mux_), kByteStreamQueued);
  CComPtr<Plain> callback = Own(zp_make<Plain>());
  const BYTE four[4] = {1, 2, 3, 4};
  ASSERT_EQ(stream->BeginWrite(four, 4, callback, nullptr), S_OK);
  // The callback has already run when BeginWrite returns, so the test needs no wait before
  // EndWrite.
  ASSERT_NE(callback->invoked_with, nullptr);
  EXPECT_EQ(stream->EndWrite(callback->invoked_with, &written), S_OK);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(stream->EndWrite(nullptr, &written), E_INVALIDARG);
  EXPECT_EQ(stream->EndWrite(callback->invoked_with, nullptr), E_POINTER);
  callback->invoked_with.Release();  // it holds the callback
}

TEST_F(Multiplexer, OutputVolumeForcesKeyFrames) {
  auto stream = NewStream(kByteStreamQueued);
  // A key frame is due once at least this many bytes have gone out since the last forced one. The
  // stream only counts; the comparison happens when NotifyFrame is called for a frame.
  stream->SetKeyFrameByteInterval(1000);
  CComPtr<FakeEncoder> encoder = Run();
  // NotifyFrame finds the byte count through the multiplexer, so the stream has to be installed
  // there as well as knowing its owner.
  Access::SetByteStream(mux_, stream);
  CComPtr<IMFSample> sample;
  ASSERT_EQ(MFCreateSample(&sample), S_OK);
  std::vector<BYTE> bytes(600);
  ULONG written = 0;
  const auto keys = [&] { return encoder->codec.sets.size(); };
  // The queue is not accepting (no data thread): writes still count.
  ASSERT_EQ(stream->Write(bytes.data(), 600, &written), S_OK);
  Access::Native(mux_)->NotifyFrame(sample);
  // 600 bytes written, 600 since the start: below 1000, so no key frame.
  EXPECT_EQ(keys(), 0u);
  ASSERT_EQ(stream->Write(bytes.data(), 600, &written), S_OK);
  Access::Native(mux_)->NotifyFrame(sample);
  // 1200 bytes since the start reach the interval, and the count starts again from 1200.
  EXPECT_EQ(keys(), 1u);
  Access::Native(mux_)->NotifyFrame(sample);
  // No byte was written in between, so a further frame does not force a second key frame.
  EXPECT_EQ(keys(), 1u);
  // Counted from the last forced key frame (at 1200).
  ASSERT_EQ(stream->Write(bytes.data(), 600, &written), S_OK);
  Access::Native(mux_)->NotifyFrame(sample);
  // The position is 1800, only 600 past the last forced key frame. Counting in fixed steps of 1000
  // would not explain the next result any better, so the distance is what matters.
  EXPECT_EQ(keys(), 1u);
  ASSERT_EQ(stream->Write(bytes.data(), 600, &written), S_OK);
  Access::Native(mux_)->NotifyFrame(sample);
  // At 2400 the distance is 1200 and a second key frame is forced.
  EXPECT_EQ(keys(), 2u);
  EXPECT_EQ(stream->GetPosition(), 2400);
  EXPECT_EQ(Thrown([&] { Access::Native(mux_)->NotifyFrame(nullptr); }), E_INVALIDARG);
  Access::SetByteStream(mux_, nullptr);
}

// ---- the session site ----

TEST_F(Multiplexer, SessionSiteForwardsOnlyToAnEngineMultiplexer) {
  CComObject<CMultiplexerSessionSiteEx> *made = nullptr;
  ASSERT_EQ(CMultiplexerSessionSiteEx::CreateInstance(&made), S_OK);
  CComPtr<IMultiplexerSessionSiteEx> site(made);
  // The session talks to the site through this interface, so frames are delivered here the way a
  // capture would deliver them.
  CComPtr<CSession::IInternalSessionSite> internal;
  ASSERT_EQ(site->QueryInterface(IID_IInternalSessionSite, reinterpret_cast<void **>(&internal)), S_OK);
  CComPtr<IMFSample> sample;
  ASSERT_EQ(MFCreateSample(&sample), S_OK);
  // OnFrame takes the address of the pointer and could exchange the frame. The raw copy lets the
  // test see that it does not.
  IMFSample *raw = sample;
  // Nothing attached: every entry does nothing.
  EXPECT_EQ(internal->OnFrame(&raw), S_OK);
  EXPECT_EQ(internal->OnFrameMissed(1), S_OK);
  // Null is refused, so this call cannot be used to detach a multiplexer.
  EXPECT_EQ(site->put_Multiplexer(nullptr), E_INVALIDARG);
  EXPECT_EQ(site->put_Multiplexer(mux_), S_OK);
  // A foreign object is refused and the attachment stays.
  struct NotOurs : implements<NotOurs, IMultiplexer> {
    HRESULT GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override {
      return E_NOTIMPL;
    }
    HRESULT deprecated_InitializeFile(BSTR) override { return E_NOTIMPL; }
    HRESULT InitializeSite(ISessionContext *, IUnknown *, IMultiplexerSite *) override { return E_NOTIMPL; }
    HRESULT SetProperty(BSTR, VARIANT) override { return E_NOTIMPL; }
    HRESULT BeginWrite() override { return E_NOTIMPL; }
    HRESULT EndWrite() override { return E_NOTIMPL; }
    HRESULT get_Available(VARIANT_BOOL *) override { return E_NOTIMPL; }
    HRESULT WriteFrame(IUnknown *) override { return E_NOTIMPL; }
    HRESULT get_Encoder(BSTR *) override { return E_NOTIMPL; }
    HRESULT put_Encoder(BSTR) override { return E_NOTIMPL; }
    HRESULT GetProperty(BSTR, VARIANT *) override { return E_NOTIMPL; }
    HRESULT ProbeCrossDeviceTextureTransform(IUnknown *, BSTR, VARIANT_BOOL *) override { return E_NOTIMPL; }
    HRESULT get_Properties(IMultiplexerProperties **) override { return E_NOTIMPL; }
    HRESULT GetKeyValueData(SAFEARRAY **) override { return E_NOTIMPL; }
    HRESULT put_VideoInputEncoder(IVideoInputEncoder *) override { return E_NOTIMPL; }
    HRESULT RestartStream() override { return E_NOTIMPL; }
    HRESULT ForceKeyFrame() override { return E_NOTIMPL; }
    HRESULT put_VideoInputEncoderCodecDataVariant(IVideoInputEncoderCodecDataVariant *) override { return E_NOTIMPL; }
    HRESULT Terminate() override { return E_NOTIMPL; }
  };
  CComPtr<NotOurs> other = Own(zp_make<NotOurs>());
  // Implementing IMultiplexer is not enough: the site needs the engine's own class, because frames
  // go to methods that the interface does not have.
  EXPECT_EQ(site->put_Multiplexer(other), E_NOINTERFACE);
  // Attached: frames reach the multiplexer (a null one is its failure).
  IMFSample *none = nullptr;
  // The failure also proves that the earlier attachment survived the refusal, since an unattached
  // site did nothing and answered S_OK.
  EXPECT_EQ(internal->OnFrame(&none), E_INVALIDARG);
  EXPECT_EQ(internal->OnFrame(&raw), S_OK);
  EXPECT_EQ(raw, sample.p);
  EXPECT_EQ(mux_->WriteFrame(nullptr), E_INVALIDARG);
  EXPECT_EQ(mux_->WriteFrame(sample), S_OK);
  // Null is an error, but an object that is not a sample is passed over with S_FALSE.
  EXPECT_EQ(mux_->WriteFrame(other), S_FALSE);
}

// ---- the accumulator ----

TEST_F(Multiplexer, AccumulatorCollectsBytesAndHandsThemOnAsOneWrite) {
  CComObject<CMultiplexerDataAccumulator> *made = nullptr;
  ASSERT_EQ(CMultiplexerDataAccumulator::CreateInstance(&made), S_OK);
  CComPtr<IMultiplexerDataAccumulator> accumulator(made);
  CComPtr<IMultiplexerSite> as_site;
  ASSERT_EQ(accumulator->QueryInterface(IID_IMultiplexerSite, reinterpret_cast<void **>(&as_site)), S_OK);
  // 600 KiB is chosen against the buffer's growth: one chunk fits 1 MiB, two (1200 KiB) need 2
  // MiB, and three (1800 KiB) still fit that.
  const std::size_t chunk = 600 * 1024;
  SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, chunk);
  // The bytes repeat every 256 and the chunk length is a multiple of 256, so offset 5 in any chunk
  // holds 5.
  for (std::size_t i = 0; i < chunk; ++i) static_cast<BYTE *>(array->pvData)[i] = static_cast<BYTE>(i);
  // No downstream site: nothing kept.
  EXPECT_EQ(as_site->OnBytes(mux_, array), S_FALSE);
  // Without a site to pass them to, the bytes are not kept for later, so a site set afterwards
  // does not get them.
  EXPECT_EQ(made->GetCount(), 0u);
  EXPECT_EQ(as_site->OnData(mux_, nullptr, 3, 1, 2, nullptr), S_FALSE);
  EXPECT_EQ(accumulator->put_Site(nullptr), E_INVALIDARG);
  ASSERT_EQ(accumulator->put_Site(site_), S_OK);
  const std::size_t expected_capacity[] = {1u << 20, 2u << 20, 2u << 20};
  for (std::size_t capacity : expected_capacity) {
    // The same array is passed three times, and each call appends a copy to what is already there.
    EXPECT_EQ(as_site->OnBytes(mux_, array), S_OK);
    EXPECT_EQ(made->GetCapacity(), capacity);
  }
  EXPECT_EQ(made->GetCount(), 3 * chunk);
  // OnData ends a collection: it hands everything gathered so far to the site as one write and
  // empties the buffer. It carries no bytes of its own here.
  EXPECT_EQ(as_site->OnData(mux_, nullptr, 3, 1, 2, nullptr), S_OK);
  SafeArrayDestroy(array);
  // The accumulator calls its site directly on this thread, so neither a wait nor the lock is
  // needed.
  ASSERT_EQ(site_->data.size(), 1u);
  const auto &out = site_->data[0];
  ASSERT_EQ(out.bytes.size(), 3 * chunk);
  EXPECT_EQ(out.bytes[chunk + 5], static_cast<BYTE>(5));
  // The flags 3 and times 1 and 2 given to OnData are not passed on; the joined write has zeros.
  EXPECT_EQ(out.flags, 0u);
  EXPECT_EQ(out.time1, 0);
  EXPECT_EQ(out.time2, 0);
  EXPECT_EQ(out.sample, nullptr);
  EXPECT_EQ(made->GetCount(), 0u);
  // Errors pass on; Clear lets go of the site and the buffer.
  CComObject<CExceptionWrap> *wrap = nullptr;
  ASSERT_EQ(CExceptionWrap::CreateInstance(&wrap), S_OK);
  CComPtr<IExceptionWrap> error(wrap);
  wrap->hr = E_FAIL;
  // An error goes to the site at once and is not tied to the collected bytes.
  EXPECT_EQ(as_site->OnError(mux_, error), S_OK);
  EXPECT_EQ(site_->errors.size(), 1u);
  EXPECT_EQ(accumulator->Clear(), S_OK);
  // After a hand-over only the count drops to zero, while Clear also gives up the memory.
  EXPECT_EQ(made->GetCapacity(), 0u);
  // With the site gone the accumulator answers as it did before one was set.
  EXPECT_EQ(as_site->OnError(mux_, error), S_FALSE);
}

}  // namespace

// ---- a real pipeline ----

// The raw pipeline on the simulated NVIDIA adapter: BeginWrite builds it and
// waits until it runs, rate changes reach the running encoder, EndWrite
// stops and closes it and the close releases everything.
class MultiplexerRun : public Multiplexer {
 protected:
  void SetUp() override {
    Multiplexer::SetUp();
    sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true}});
    // Fills the fixture's context with one that has capture devices behind it, which a real
    // pipeline needs and the plain video context does not offer.
    MakeCaptureContext(context_);
  }
  void TearDown() override {
    // Shuts the context down while the multiplexer and Media Foundation still exist. It may be
    // null, because a test can release it and bring a session of its own.
    if (context_) context_->Shutdown();
    Multiplexer::TearDown();
  }
};

TEST_F(MultiplexerRun, RunsUntilEndWriteAndReleasesThePipeline) {
  ASSERT_EQ(mux_->InitializeSite(context_, nullptr, site_), S_OK);
  ASSERT_EQ(SetText(u"VideoMode", u"Raw"), S_OK);
  ASSERT_EQ(SetText(u"AVEncCommonRateControlMode", u"CBR"), S_OK);
  // All configuration is stored between InitializeSite and BeginWrite, since most names are
  // refused once the pipeline runs.
  ASSERT_EQ(Set(u"AVEncCommonMeanBitRate", I4(4000000)), S_OK);
  ASSERT_EQ(Set(u"AVEncMPVGOPSize", I4(-1)), S_OK);
  ASSERT_EQ(mux_->BeginWrite(), S_OK) << Narrow(ErrorText());
  // A second start is refused and leaves the running pipeline alone, as the calls that follow
  // show.
  EXPECT_EQ(mux_->BeginWrite(), static_cast<HRESULT>(0xA7650B24));
  // Running: configuration is refused, a rate change goes through.
  EXPECT_EQ(Set(u"ScaleWidth", I4(160)), static_cast<HRESULT>(0xA7650B08));
  EXPECT_EQ(Set(u"AVEncCommonMeanBitRate", I4(8000000)), S_OK);
  EXPECT_EQ(Get(u"AVEncCommonMeanBitRate").lVal, 8000000);
  EXPECT_EQ(mux_->ForceKeyFrame(), S_OK);
  // Even an empty identifier is refused while running, before its text matters.
  EXPECT_EQ(mux_->put_Encoder(CComBSTR(u"")), static_cast<HRESULT>(0xA7650BBA));

  EXPECT_EQ(mux_->EndWrite(), S_OK);
  // EndWrite returns only after the session has closed, so no wait is needed here.
  EXPECT_TRUE(Signalled(Access::Closed(mux_)));
  // Closed: the bindings went with the pipeline.
  EXPECT_EQ(mux_->EndWrite(), S_FALSE);
  // The end of a run drops context, site and properties alike. To write again, a caller must bind
  // and configure from the start.
  EXPECT_EQ(mux_->BeginWrite(), MF_E_NOT_INITIALIZED);
  EXPECT_EQ(Get(u"AVEncCommonMeanBitRate", S_FALSE).vt, VT_EMPTY);
  // A normal stop must not reach the site as a pipeline error.
  EXPECT_TRUE(site_->errors.empty());
}

// A capture session feeding the multiplexer through its session site, with
// a site that starts the multiplexer when the capture starts, as the
// capture bridge does: desktop frames in, encoded bytes out.
struct StartingSite : implements<StartingSite, ISessionSite> {
  StartingSite(IMultiplexer *multiplexer, IMultiplexerSite *site) : mux(multiplexer), out(site) {}
  // Each step runs only while `begin` holds a success, so the first failure stays there for the
  // test to read. The callback itself returns S_OK either way, and the test judges the start by
  // `begin`.
  HRESULT OnCaptureStarted(ISession *, ISessionContext *context) override {
    const auto set = [&](const WCHAR *name, VARIANT value) { return mux->SetProperty(CComBSTR(name), value); };
    begin = mux->InitializeSite(context, nullptr, out);
    CComPtr<IMultiplexerProperties> properties;
    if (SUCCEEDED(begin)) begin = mux->get_Properties(&properties);
    if (SUCCEEDED(begin)) begin = properties->put_FrameRateTransformTimerMode(1);
    if (SUCCEEDED(begin)) begin = set(u"AVEncMPVGOPSize", I4(-1));
    // Made before they are needed and cleared on every path, whether or not the steps between have
    // run. Integers own nothing and are passed as temporaries.
    VARIANT cbr = Text(u"CBR"), raw = Text(u"Raw");
    if (SUCCEEDED(begin)) begin = set(u"AVEncCommonRateControlMode", cbr);
    if (SUCCEEDED(begin)) begin = set(u"AVEncCommonMeanBitRate", I4(2000000));
    if (SUCCEEDED(begin)) begin = properties->put_KeyValueSeiMessageMode(1);
    if (SUCCEEDED(begin)) begin = set(u"VideoMode", raw);
    if (SUCCEEDED(begin)) begin = set(u"MF_MT_VIDEO_PROFILE", I4(66));
    VariantClear(&cbr);
    VariantClear(&raw);
    if (SUCCEEDED(begin)) begin = mux->BeginWrite();
    // Signalled last, also after a failure. The test waits for it without a time limit and reads
    // `begin` afterwards, so the value must be final by now.
    SetEvent(started);
    return S_OK;
  }
  HRESULT OnCaptureStopped(ISession *, ISessionContext *, LONG) override {
    // The multiplexer is ended from within the stop callback, so its result is there once the
    // session's Stop returns.
    end = mux->EndWrite();
    return S_OK;
  }
  HRESULT OnDuplicationRestarted(ISession *, ISessionContext *, HRESULT) override { return S_OK; }
  ~StartingSite() override { CloseHandle(started); }
  CComPtr<IMultiplexer> mux;
  CComPtr<IMultiplexerSite> out;
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // E_PENDING marks a callback that has not run, so a missing start or stop fails the comparison
  // with S_OK.
  HRESULT begin = E_PENDING;
  HRESULT end = E_PENDING;
};

TEST_F(MultiplexerRun, CapturedFramesComeOutEncoded) {
  // Each frame is presented in a frame-rate slot of its own: on the real clock
  // a frame presented within 1/30 s of the last one may be paced out, and the
  // wait for its write would never end.
  constexpr LONGLONG kSlot = 10'000'000 / 30 + 1;
  sim::set_manual_clock(true);
  // Gives up the fixture's own capture, because this test captures the same desktop through a full
  // session.
  context_->Shutdown();
  context_.Release();
  CComPtr<CComObject<CSession>> session;
  ASSERT_NO_FATAL_FAILURE(MakePrimarySession(session));
  ASSERT_EQ(session->SetProperty(CComBSTR(u"MF_MT_FRAME_RATE"), I4(30)), S_OK);
  ASSERT_EQ(session->SetProperty(CComBSTR(u"PointerMode"), I4(1)), S_OK);
  CComPtr<StartingSite> starter = Own(zp_make<StartingSite>(mux_.p, site_.p));
  CComObject<CMultiplexerSessionSiteEx> *feeder = nullptr;
  ASSERT_EQ(CMultiplexerSessionSiteEx::CreateInstance(&feeder), S_OK);
  // Takes the first reference on the new site, while the raw pointer stays in use for the cast to
  // ISessionSiteEx below.
  CComPtr<IMultiplexerSessionSiteEx> feeding(feeder);
  // Attached before the session starts, so frames that come before BeginWrite has finished already
  // have a multiplexer to go to.
  ASSERT_EQ(feeding->put_Multiplexer(mux_), S_OK);
  // The starter hears of start and stop, and the feeder receives the frames. Both must be set
  // before Start, which leads to OnCaptureStarted.
  ASSERT_EQ(session->put_Site(starter), S_OK);
  ASSERT_EQ(session->put_SiteEx(static_cast<ISessionSiteEx *>(feeder)), S_OK);

  sim::fill_desktop("\\\\.\\DISPLAY1", 0xFF204060);
  ASSERT_EQ(session->Start(), S_OK);
  WaitForSingleObject(starter->started, INFINITE);
  ASSERT_EQ(starter->begin, S_OK) << Narrow(ErrorText());
  // A frame captured while the pipeline still works on the one before is
  // missed, as the engine misses it on a busy machine: a frame without a
  // write within a while is followed by another.
  for (std::uint32_t frame = 0; site_->DataCount() < 3; ++frame) {
    // Taken before the frame is presented, so a write that arrives quickly still counts as new.
    const std::size_t before = site_->DataCount();
    // Each round paints another grey, 0xFF010101 and then 0xFF020202, so every frame presented
    // differs from the last.
    sim::fill_desktop("\\\\.\\DISPLAY1", 0xFF000000 | (frame * 0x10101));
    // One second is 10,000,000 units. Divided by 30 that is 333333 after truncation, and the added
    // one makes 333334, just past the end of the slot.
    sim::advance_counter(kSlot);
    sim::present_desktop("\\\\.\\DISPLAY1");
    (void)site_->WaitForDataFor(before + 1, 2000);
  }
  EXPECT_EQ(session->Stop(), S_OK);
  EXPECT_EQ(starter->end, S_OK);
  std::lock_guard<std::mutex> lock(site_->mutex);
  // More than three is possible, because writes still in the pipeline come out while it stops.
  ASSERT_GE(site_->data.size(), 3u);
  // The first write is a key frame with its times; the raw stream carries
  // 4-byte lengths.
  EXPECT_EQ(site_->data[0].flags, 3u);
  // Four bytes of length and at least one byte of content.
  EXPECT_GE(site_->data[0].bytes.size(), 5u);
  // Times may repeat but must not go back, including for writes that followed a missed frame.
  for (std::size_t i = 1; i < site_->data.size(); ++i) EXPECT_GE(site_->data[i].time1, site_->data[i - 1].time1);
  // The starter holds references to the multiplexer and the recording site, so it is let go before
  // the fixture releases its own.
  starter.Release();
}
