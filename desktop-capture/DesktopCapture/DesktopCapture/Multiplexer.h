#pragma once
// CMultiplexer: the engine object that owns one capture-and-encode pipeline
// of one capture session. A client binds it to the session's context and
// its own site, configures it through the property bag and the encoder
// choice, and runs it between BeginWrite and EndWrite; everything the sinks
// write reaches the site from the data thread.
//
// Lock order: the operation lock (configuration against start and stop)
// before the state lock (members shared between threads); the queue locks
// and the site lock are innermost and the site is never called under any of
// them.
//
// Split by concern: Multiplexer.cpp (object, control), MultiplexerProperties
// .cpp (the property bag and the property object), MultiplexerEncoder
// Identifier.cpp (encoder choice and cross-adapter probe), MultiplexerRun.cpp
// (start, stop, media-session events, frame intake), MultiplexerOutput.cpp
// (byte stream, output queue, data thread, session site, accumulator),
// MultiplexerTopology.cpp (building and releasing the pipeline),
// MultiplexerPointer.cpp (pointer queue, pointer thread, shapes as PNG).
#include <vector>

#include "DesktopCapture/ByteStream.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/AudioInputs.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/FrameRateTransform.h"
#include "DesktopCapture/IMultiplexer.h"
#include "DesktopCapture/MfAsyncCallback.h"
#include "DesktopCapture/MultiplexerOutput.h"
#include "DesktopCapture/PropertyMap.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/Thread.h"
#include "DesktopCapture/VideoInputEncoders.h"
#include "DesktopCapture/VideoMediaSource.h"
#include "win/atl/atlbase.h"
#include "win/atl/atlcom.h"
#include "win/atl/atlstr.h"
#include "win/mf/mfidl.h"
#include "win/mf/mftransform.h"
#include "win/wincodec.h"

namespace DesktopCapture {

class CMultiplexer;
using CMultiplexerByteStream = CByteStreamT<CMultiplexer, LONGLONG>;

// The byte streams' delivery modes.
inline constexpr LONGLONG kByteStreamQueued = 0;       // through the output data queue
inline constexpr LONGLONG kByteStreamSynchronous = 1;  // OnBytes on the writer's thread

// The encoder the client named: its class and, optionally, its adapter.
struct EncoderIdentifierData {
  UINT32 m_bClassIdentifierAvailable = 0;
  GUID m_ClassIdentifier = GUID_NULL;
  UINT32 m_bInstanceIdentifierAvailable = 0;
  CStringW m_sInstanceIdentifier;
  LUID m_AdapterIdentifier{};
};

// One write waiting for the data thread; its bytes lie in the queue's
// buffer, back to back with the other records' in record order.
struct SMultiplexerWriteRecord {
  ULONGLONG length = 0;
  UINT32 flags = 0;
  LONGLONG first_time = 0;
  LONGLONG second_time = 0;
  CComPtr<IMFSample> sample;
};

// The output data queue: writers copy into a fixed buffer, the data thread
// swaps the buffer and the records out for its own in one step.
template <typename Owner>
struct CAsynchronousMultiplexerOnDataTraitsT {
  static constexpr std::size_t kCapacity = 0x2000000;  // 32 MiB, never grows
  static constexpr std::size_t kReservedRecords = 16;

  CComAutoCriticalSection lock;
  std::vector<BYTE> buffer;
  ULONGLONG pending = 0;
  std::vector<SMultiplexerWriteRecord> records;
  UINT32 accepting = 0;
  HANDLE data_event = nullptr;
  CComPtr<CComObject<CThreadT<Owner>>> data_thread;
};

// The pointer queue of the pointer thread (pointer mode 2).
template <typename Owner>
struct CMultiplexerOnPointerUpdateTraitsT {
  CComAutoCriticalSection lock;
  CComPtr<IWICImagingFactory> imaging_factory;
  UINT32 last_update_id = 0;
  UINT32 last_shape_id = 0;
  SIZE last_shape_size{};
  POINT last_hotspot{};
  std::vector<CComPtr<CSession::CPointerData>> pending;
  HANDLE pointer_event = nullptr;
  CComPtr<CComObject<CThreadT<Owner>>> pointer_thread;
};

class CMultiplexerBase {
 protected:
  CMultiplexerBase() = default;
  ~CMultiplexerBase() = default;

  CAsynchronousMultiplexerOnDataTraitsT<CMultiplexer> m_OutputData;
  CMultiplexerOnPointerUpdateTraitsT<CMultiplexer> m_PointerUpdate;
};

class CMultiplexer : public CMultiplexerBase,
                     public CComObjectRootEx<CComMultiThreadModelNoCS>,
                     public CComCoClass<CMultiplexer, &CLSID_Multiplexer>,
                     public IDispatchImpl<IMultiplexer, &IID_IMultiplexer>,
                     public IMultiplexerEx,
                     public CMfSupportErrorInfoT<CMultiplexer, IMultiplexer>,
                     public IProvideClassInfo2Impl<&CLSID_Multiplexer, nullptr> {
 public:
  class CProperties;
  using CAsyncCallback = MF::CAsyncCallbackT<CMultiplexer>;

  // Stand-alone (outer null) or aggregated; the interface asked for with
  // one reference.
  static HRESULT CreateInstance(IUnknown *outer, REFIID iid, void **object);
  // The interfaces in map order, and the class identifier answered with the
  // object itself.
  HRESULT _InternalQueryInterface(REFIID iid, void **object);
  void FinalRelease();
  IUnknown *GetIdentity() { return static_cast<IMultiplexer *>(this); }

  // IMultiplexer
  HRESULT deprecated_InitializeFile(BSTR sFileName) override;
  HRESULT InitializeSite(ISessionContext *Context, IUnknown *AudioInput, IMultiplexerSite *Site) override;
  HRESULT SetProperty(BSTR sName, VARIANT vValue) override;
  HRESULT BeginWrite() override;
  HRESULT EndWrite() override;
  HRESULT get_Available(VARIANT_BOOL *pbAvailable) override;
  HRESULT WriteFrame(IUnknown *pFrame) override;
  HRESULT get_Encoder(BSTR *psEncoderIdentifier) override;
  HRESULT put_Encoder(BSTR sEncoderIdentifier) override;
  HRESULT GetProperty(BSTR sName, VARIANT *pvValue) override;
  HRESULT ProbeCrossDeviceTextureTransform(IUnknown *pVideoInput, BSTR sEncoderIdentifier,
                                           VARIANT_BOOL *pbResult) override;
  HRESULT get_Properties(IMultiplexerProperties **ppProperties) override;
  HRESULT GetKeyValueData(SAFEARRAY **ppData) override;
  HRESULT put_VideoInputEncoder(IVideoInputEncoder *pVideoInputEncoder) override;
  HRESULT RestartStream() override;
  HRESULT ForceKeyFrame() override;
  HRESULT put_VideoInputEncoderCodecDataVariant(
      IVideoInputEncoderCodecDataVariant *pVideoInputEncoderCodecDataVariant) override;
  HRESULT Terminate() override;

  // IMultiplexerEx
  HRESULT GetProduce(IMultiplexerProduce **Produce) override;
  HRESULT SetProduce(IMultiplexerProduce *pProduce) override;

  // IProvideClassInfo2: there is no default source interface.
  HRESULT GetGUID(DWORD kind, GUID *guid) override;

  // ---- run and output ----
  // One captured frame into the pipeline; a key frame forced by output
  // volume when the video byte stream asks for one.
  void NotifyFrame(IMFSample *Sample);
  // One repeat of the last frame, through the media session's events.
  void RequestFrameRepeat(UINT32 value);
  // One pointer record for the pointer thread (pointer mode 2).
  void QueuePointer(CSession::CPointerData *pointer);
  // One write into the output path of the given delivery mode.
  void QueueWrite(LONGLONG mode, const SWriteRequest &request);
  // Asks the encoder for a key frame; false without an encoder or its
  // ICodecAPI. A failed request is raised.
  bool ForceEncoderKeyFrame();
  // The site with a reference (null when none is bound); takes no lock but
  // the site's own.
  CComPtr<IMultiplexerSite> GetSite();

  // ---- encoder choice ----
  // Parses an encoder identifier text; unreadable adapter texts and unknown
  // adapters are raised.
  static EncoderIdentifierData ParseEncoderIdentifier(const WCHAR *text);
  // The known name of an encoder class, else its registry form.
  static CStringW GetEncoderClassName(REFGUID class_identifier);
  // The encoder choice as one line of text, for error contexts.
  CStringW FormatEncoderContext();
  // The encoder entry the pipeline uses: the explicit one with its codec
  // data variant, else one of the video input's encoders. Under the state
  // lock.
  void ResolveVideoInputEncoder(CComPtr<IVideoInputEncoder> &encoder,
                                CComPtr<IVideoInputEncoderCodecDataVariant> &codec_data_variant);

  // ---- the pipeline ----
  // Builds the topology and the media session (under the state lock).
  void CreateMediaSession();
  // Undoes the build once the media session has closed, then Terminate.
  void ReleaseMediaSession();
  CComPtr<IMFMediaType> CreateH264OutputType(IMFMediaType *input_type);
  CComPtr<IMFMediaType> CreateHevcOutputType(IMFMediaType *input_type);

  [[noreturn]] static void Fail(HRESULT hr, const CSourceReference &source);

  // How long EndWrite waits for a stopped session to report that it closed
  // before it shuts the session down itself (tests shorten it).
  static constexpr DWORD kClosedWaitMs = 10000;
  static constexpr DWORD kStartOrCloseWaitMs = 5000;
  void SetClosedWaitForTesting(DWORD milliseconds) { m_ClosedWaitMs = milliseconds; }

 protected:
  CMultiplexer();
  virtual ~CMultiplexer();

 private:
  // The pipeline's construction lives apart and reaches the members
  // through this helper class of its own file.
  friend class CMultiplexerTopologyBuilder;
  friend class CMultiplexerRunAccess;
  using Guard = CComCritSecLock<CComCriticalSection>;
  using ThreadObject = CComObject<CThreadT<CMultiplexer>>;

  // The media session's events (runs on its event thread).
  void AsyncCallbackInvoke(IMFAsyncCallback *callback, IMFAsyncResult *result);
  // False once the session has closed: no further events are asked for.
  bool HandleMediaSessionEvent(IMFMediaEvent *event, MediaEventType type);
  // EndWrite's way out when no close event came: the session is shut down
  // and the pipeline released here.
  void CloseMediaSessionWithoutEvent();
  // A pipeline that never ran (failed build or never started): everything
  // the build made goes, the byte stream let go of this object first; the
  // bindings and the bag stay.
  void ReleasePartialPipeline();
  // Once the pipeline is done: the byte stream lets go of this object and
  // the pipeline's objects are shut down, so that releasing frees them.
  void DetachByteStream();
  // The audio branch's share of both: its byte stream detached and its
  // source, encoder and own sink shut down (not under the state lock unless
  // the pipeline never ran); then released.
  void ShutDownAudioPipeline();
  void ReleaseAudioPipeline();
  void ReportPipelineError(IMFMediaEvent *event);
  // Hands the site an IExceptionWrap with this code and text.
  void ReportErrorToSite(IMultiplexerSite *site, HRESULT hr, const CStringW &description);
  // Keeps the first failure before the topology became ready and wakes
  // BeginWrite's wait.
  void RecordStartFailure(HRESULT hr, const CStringW &description);
  void StartDataThread();
  // A write too large for the output queue: dropped and reported to the
  // site as E_OUTOFMEMORY.
  void ReportDroppedWrite(std::size_t length);
  void StartPointerThread();
  void StopWorkerThreads();
  // A worker thread's multimedia scheduling class and COM apartment: Enter
  // sets both up (a refused priority fails it, the class let go), Leave
  // undoes them and returns the thread's result, or the revert's failure
  // where the thread had none.
  class CWorkerThreadScope {
   public:
    HRESULT Enter();
    HRESULT Leave(HRESULT result);

   private:
    HANDLE m_Task = nullptr;
    HRESULT m_Com = E_FAIL;
  };
  HRESULT DataThread(CThreadT<CMultiplexer> *thread, HANDLE &started_event, HANDLE &stop_event);
  HRESULT PointerThread(CThreadT<CMultiplexer> *thread, HANDLE &started_event, HANDLE &stop_event);

  // 3: the state lock (recursive).
  CComAutoCriticalSection m_StateLock;
  // Innermost, beside the state lock for m_pSite: GetSite takes only this
  // one, since an audio sink asks for the site while it holds its own lock,
  // which the pipeline's build takes under the state lock.
  CComAutoCriticalSection m_SiteLock;
  // 4-15.
  CComPtr<CComObject<CSession::CContext>> m_pContext;
  EncoderIdentifierData m_EncoderIdentifierData;
  CComPtr<IVideoInputEncoder> m_pVideoInputEncoder;
  CComPtr<IVideoInputEncoderCodecDataVariant> m_pVideoInputEncoderCodecDataVariant;
  GUID m_EncoderClassIdentifier = GUID_NULL;
  UINT32 m_FrameRateNumerator = 0;
  UINT32 m_FrameRateDenominator = 0;
  CComPtr<IMFMediaType> m_pInputMediaType;
  CComPtr<IMFMediaType> m_pOutputMediaType;
  CComPtr<IAudioInputEx> m_AudioInputEx;
  CComPtr<IMultiplexerSite> m_pSite;  // written under both locks below
  CPropertyMap m_PropertyMap;
  CComPtr<IMultiplexerProduce> m_Produce;
  // 16: the operation lock.
  CComAutoCriticalSection m_OperationLock;
  // 17-26: the pipeline.
  CComPtr<CComObject<CVideoMediaSource>> m_pMediaSource;
  CComPtr<CComObject<CFrameRateTransform>> m_pFrameRateTransform;
  CComPtr<IMFTransform> m_pEncoderTransform;
  UINT32 m_bEncodingParametersEventAvailable = 0;
  UINT32 m_bDynamicFrameSizeAvailable = 0;
  CComPtr<CComObject<CMultiplexerByteStream>> m_pByteStream;
  CComPtr<IMFMediaSink> m_pMediaSink;
  CComPtr<IUnknown> m_pKeyValueStream;
  CComPtr<IMFTopology> m_pTopology;
  CComPtr<IMFMediaSession> m_pMediaSession;
  CComPtr<CComObject<CAsyncCallback>> m_pAsyncCallback;
  // The audio branch, kept only to be shut down with the pipeline (the
  // sink is null when the audio is the video sink's second stream).
  CComPtr<IMFMediaSource> m_pAudioMediaSource;
  CComPtr<IMFTransform> m_pAudioEncoderTransform;
  CComPtr<IMFMediaSink> m_pAudioMediaSink;
  CComPtr<CComObject<CMultiplexerByteStream>> m_pAudioByteStream;
  // 27: manual-reset events.
  HANDLE m_MediaSessionReadyEvent = nullptr;
  HANDLE m_MediaSessionStartedEvent = nullptr;
  HANDLE m_MediaSessionClosedEvent = nullptr;
  // A failure the media session reported before its topology was ready
  // (under the state lock); BeginWrite returns it.
  HRESULT m_StartFailure = S_OK;
  CStringW m_StartFailureDescription;
  DWORD m_ClosedWaitMs = kClosedWaitMs;
};

// The property object: each setter stores one named property through its
// multiplexer's SetProperty.
class CMultiplexer::CProperties : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                                  public IDispatchImpl<IMultiplexerProperties, &IID_IMultiplexerProperties>,
                                  public CSimpleSupportErrorInfoT<CProperties, IMultiplexerProperties>,
                                  public IProvideClassInfo2Impl<&CLSID_MultiplexerProperties, nullptr> {
 public:
  static HRESULT CreateInstance(CMultiplexer *multiplexer, IMultiplexerProperties **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CProperties, IMultiplexerProperties, IDispatch, ISupportErrorInfo, IProvideClassInfo,
                              IProvideClassInfo2>(this, iid, out);
  }

  HRESULT put_ScaleWidth(LONG value) override { return Set(u"ScaleWidth", value); }
  HRESULT put_ScaleHeight(LONG value) override { return Set(u"ScaleHeight", value); }
  HRESULT put_Nv12ConversionMode(LONG value) override { return Set(u"Nv12ConversionMode", value); }
  HRESULT put_SoftwareEncoderMode(LONG value) override { return Set(u"SoftwareEncoderMode", value); }
  HRESULT put_TextureDeviceTransformMode(LONG value) override { return Set(u"TextureDeviceTransformMode", value); }
  HRESULT put_CrossDeviceTextureTransformCopyMode(LONG value) override {
    return Set(u"CrossDeviceTextureTransformCopyMode", value);
  }
  HRESULT put_AudioMode(BSTR value) override;
  HRESULT put_AudioSinkAdjustmentTime(LONG value) override { return Set(u"AudioSinkAdjustmentTime", value); }
  HRESULT put_KeyValueSeiMessageMode(LONG value) override { return Set(u"KeyValueSeiMessageMode", value); }
  HRESULT put_KeyValueStreamMode(LONG value) override { return Set(u"KeyValueStreamMode", value); }
  HRESULT put_FrameRateTransformTimerMode(LONG value) override { return Set(u"FrameRateTransformTimerMode", value); }

 protected:
  CProperties() = default;
  ~CProperties() = default;

 private:
  HRESULT Set(const WCHAR *name, LONG value);
  CComPtr<IMultiplexer> m_pMultiplexer;
};

}  // namespace DesktopCapture
