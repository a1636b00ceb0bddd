// The multiplexer object: its identity and interfaces, binding a context
// and a site, the producer, control of a running pipeline (stream restart,
// key frames), the key/value data and Terminate.
#include "DesktopCapture/Multiplexer.h"

#include <cstring>

#include "DesktopCapture/AggregatableCreate.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/KeyValueStream.h"
#include "DesktopCapture/Module.h"
#include "DesktopCapture/MultiplexerChecks.h"
#include "win/kernel32/synch.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

void CMultiplexer::Fail(HRESULT hr, const CSourceReference &source) {
  // The failure leaves by an exception, so no statement after a call to this runs. The methods
  // below rely on that: a failed check ends their lambda without a return, and an HRESULT reaches
  // the caller through RunFullForm.
  FailCheck<CMultiplexerError>(hr, source, &ThrowMultiplexerError);
}

CMultiplexer::CMultiplexer() = default;

CMultiplexer::~CMultiplexer() {
  // FinalRelease stopped the threads; what is left goes with the members.
  for (HANDLE *event : {&m_MediaSessionReadyEvent, &m_MediaSessionStartedEvent, &m_MediaSessionClosedEvent,
                        &m_OutputData.data_event, &m_PointerUpdate.pointer_event}) {
    if (*event != nullptr) CloseHandle(*event);
    *event = nullptr;
  }
}

HRESULT CMultiplexer::CreateInstance(IUnknown *outer, REFIID iid, void **object) {
  return CreateAggregatable<CMultiplexer>(outer, iid, object);
}

// The class identifier hands out a CMultiplexer pointer, not an interface pointer. The caller must
// cast the void pointer back to exactly CMultiplexer, since the bases lie at different offsets,
// and owes one Release for the reference taken here.
HRESULT CMultiplexer::_InternalQueryInterface(REFIID iid, void **object) {
  // The class identifier proves that an IMultiplexer is this engine's.
  if (object != nullptr && iid == CLSID_Multiplexer) {
    *object = this;
    static_cast<IMultiplexer *>(this)->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CMultiplexer, IMultiplexer, IDispatch, IProvideClassInfo2, IProvideClassInfo,
                            ISupportErrorInfo, IMultiplexerEx>(this, iid, object);
}

void CMultiplexer::FinalRelease() {
  // Nobody holds the object any more: a pipeline still running (no EndWrite)
  // is torn down, and the worker threads end before the members go.
  {
    // The lock ends with this block, before StopWorkerThreads. A worker that needed the state lock
    // could not finish while this thread held it and waited for that worker to end.
    Guard lock(m_StateLock);
    if (m_pAsyncCallback) m_pAsyncCallback->Unbind();
    if (m_pMediaSession) m_pMediaSession->Shutdown();
  }
  StopWorkerThreads();
}

HRESULT CMultiplexer::GetGUID(DWORD kind, GUID *guid) {
  if (guid == nullptr) return E_POINTER;
  *guid = GUID_NULL;
  // Both outcomes are failures with the output zeroed: E_FAIL for the one kind that is known but
  // has no answer here, E_INVALIDARG for an unknown kind.
  return kind == GUIDKIND_DEFAULT_SOURCE_DISP_IID ? E_FAIL : E_INVALIDARG;
}

HRESULT CMultiplexer::deprecated_InitializeFile(BSTR) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::deprecated_InitializeFile");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    ZP_MULTIPLEXER_FAIL_CODE(source, E_NOTIMPL);
    // Never reached, because the check above always raises; it gives the lambda its return value.
    return S_OK;
  });
}

HRESULT CMultiplexer::InitializeSite(ISessionContext *Context, IUnknown *AudioInput, IMultiplexerSite *Site) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::InitializeSite");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    ZP_CHECK_CODE(Fail, source, Context && Site, E_INVALIDARG);
    CComPtr<CComObject<CSession::CContext>> NativeContext;
    {
      void *native = nullptr;
      if (SUCCEEDED(Context->QueryInterface(IID_CSessionContextNative, &native))) {
        // The context answers with itself; the reference is handed over.
        NativeContext.Attach(static_cast<CComObject<CSession::CContext> *>(static_cast<CSession::CContext *>(native)));
      }
    }
    // A context that does not answer the engine's private identifier is refused here, before any
    // lock is taken or member changed.
    ZP_CHECK_CODE(Fail, source, NativeContext, E_NOINTERFACE);
    CComPtr<IAudioInputEx> AudioInputEx;
    if (AudioInput != nullptr) AudioInput->QueryInterface(IID_IAudioInputEx, reinterpret_cast<void **>(&AudioInputEx));
    // Audio is optional: a null AudioInput passes, while an object without IAudioInputEx fails.
    // The query's own result can be ignored because the pointer stays null when it fails.
    ZP_CHECK_CODE(Fail, source, AudioInputEx || !AudioInput, E_NOINTERFACE);

    Guard operation_lock(m_OperationLock);
    // Binding again is refused while a media session exists; Terminate releases the session and so
    // allows it.
    ZP_CHECK_AT(Fail, source, !m_pMediaSession, 0x0ACB);
    // An audio input and a producer exclude each other. SetProduce in turn refuses a change once a
    // context is bound, so a producer has to be set before this call.
    ZP_CHECK_AT(Fail, source, !(AudioInputEx && m_Produce), 0x0ACC);

    // Everything that can fail first, so that a failure keeps the previous
    // binding whole.
    CComPtr<IMFMediaType> input_type = NativeContext->GetMediaType();
    CComPtr<IMFMediaType> output_type = CreateH264OutputType(input_type);

    Guard state_lock(m_StateLock);
    m_pContext = NativeContext;
    m_FrameRateNumerator = NativeContext->frame_rate_numerator;
    m_FrameRateDenominator = NativeContext->frame_rate_denominator;
    m_pInputMediaType = input_type;
    m_pOutputMediaType = output_type;
    m_AudioInputEx = AudioInputEx;
    {
      Guard site_lock(m_SiteLock);
      m_pSite = Site;
    }
    return S_OK;
  });
}

HRESULT CMultiplexer::get_Available(VARIANT_BOOL *pbAvailable) {
  // A null pointer is tolerated: nothing is stored and the call still succeeds.
  if (pbAvailable != nullptr) *pbAvailable = VARIANT_TRUE;
  return S_OK;
}

HRESULT CMultiplexer::RestartStream() {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::RestartStream");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    CComPtr<ICodecAPI> codec_api;
    CComPtr<IUnknown> fmp4_sink;
    {
      // The lock covers just the fetching of the two references. They keep the encoder and the
      // sink alive for the calls below, which are made without the state lock.
      Guard lock(m_StateLock);
      if (m_pEncoderTransform) {
        m_pEncoderTransform->QueryInterface(ICodecAPI::iid, reinterpret_cast<void **>(&codec_api));
      }
      if (m_pMediaSink) m_pMediaSink->QueryInterface(CLSID_Fmp4MediaSink, reinterpret_cast<void **>(&fmp4_sink));
    }
    // The fragmented-MP4 sink starts a new initialization segment at the
    // key frame asked for next; the container-less sink needs only that key
    // frame. A sink already shut down has nothing to restart.
    if (fmp4_sink) (void)CFmp4MediaSink::FromUnknown(fmp4_sink)->RestartVideoStream();
    // With no encoder, or one without ICodecAPI, the restart still returns S_OK, whereas
    // ForceKeyFrame answers S_FALSE in that case.
    if (codec_api) {
      VARIANT value;
      VariantInit(&value);
      value.vt = VT_UI4;
      value.ulVal = 1;
      if (const HRESULT hr = codec_api->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &value); FAILED(hr)) AtlThrow(hr);
    }
    return S_OK;
  });
}

bool CMultiplexer::ForceEncoderKeyFrame() {
  CComPtr<ICodecAPI> codec_api;
  {
    Guard lock(m_StateLock);
    if (m_pEncoderTransform) {
      m_pEncoderTransform->QueryInterface(ICodecAPI::iid, reinterpret_cast<void **>(&codec_api));
    }
  }
  if (!codec_api) return false;
  VARIANT value;
  VariantInit(&value);
  // The codec property takes an unsigned 32-bit value, so the type is set along with the 1 that
  // requests the key frame.
  value.vt = VT_UI4;
  value.ulVal = 1;
  if (const HRESULT hr = codec_api->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &value); FAILED(hr)) AtlThrow(hr);
  return true;
}

HRESULT CMultiplexer::ForceKeyFrame() {
  CErrorInfoScope scope;
  // There are three outcomes: S_OK when the encoder took the request, S_FALSE when there was none
  // to ask, and the encoder's own error when it refused.
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT { return ForceEncoderKeyFrame() ? S_OK : S_FALSE; });
}

HRESULT CMultiplexer::Terminate() {
  CErrorInfoScope scope;
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    // Runs before the state lock is taken, since the audio objects of a pipeline that has run must
    // not be shut down under it.
    ReleaseAudioPipeline();
    Guard lock(m_StateLock);
    if (m_pMediaSession) {
      m_pMediaSession->Shutdown();
      m_pMediaSession.Release();
    }
    if (m_pAsyncCallback) {
      m_pAsyncCallback->Unbind();
      m_pAsyncCallback.Release();
    }
    m_pTopology.Release();
    m_pMediaSource.Release();
    if (m_pEncoderTransform) {
      // A zero manager makes the encoder let go of its Direct3D device manager, even if someone
      // else still holds the encoder after the release below.
      m_pEncoderTransform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0);
      m_pEncoderTransform.Release();
    }
    if (m_pByteStream) {
      // Others may still hold the byte stream, so its pointer back to this object is cleared
      // before the reference is dropped.
      m_pByteStream->SetOwner(nullptr, kByteStreamQueued);
      m_pByteStream.Release();
    }
    m_pInputMediaType.Release();
    m_pOutputMediaType.Release();
    m_AudioInputEx.Release();
    CComPtr<IMultiplexerSite> site;
    {
      Guard site_lock(m_SiteLock);
      // Detach and Attach move the reference without changing the count. The release then happens
      // after the site lock is given up, so that client code run by a final release does not
      // execute under it.
      site.Attach(m_pSite.Detach());
    }
    site.Release();
    // The property bag is emptied along with the bindings, so a client that binds again must set
    // its properties again. The producer is kept, and with the context gone SetProduce can change
    // it.
    m_PropertyMap.RemoveAll();
    m_pContext.Release();
    return S_OK;
  });
}

HRESULT CMultiplexer::GetProduce(IMultiplexerProduce **Produce) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::GetProduce");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    ZP_CHECK_POINTER(Fail, source, Produce);
    Guard lock(m_StateLock);
    *Produce = CComPtr<IMultiplexerProduce>(m_Produce).Detach();
    return S_OK;
  });
}

HRESULT CMultiplexer::SetProduce(IMultiplexerProduce *pProduce) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::SetProduce");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    Guard lock(m_StateLock);
    // Tested before the context check, so setting the same producer again after binding gives
    // S_FALSE and not a failure.
    if (m_Produce == pProduce) return S_FALSE;
    ZP_CHECK_AT(Fail, source, !m_pContext, 0x0CB4);
    m_Produce = pProduce;
    return S_OK;
  });
}

HRESULT CMultiplexer::GetKeyValueData(SAFEARRAY **ppData) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::GetKeyValueData");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    ZP_CHECK_POINTER(Fail, source, ppData);
    *ppData = nullptr;
    // Only the fragmented-MP4 sink's pipelines have a key/value stream.
    Guard lock(m_StateLock);
    // Without such a stream the caller gets S_OK and a null array, so success alone does not mean
    // there is data.
    if (!m_pKeyValueStream) return S_OK;
    // The cast is unchecked: the member is declared as a plain IUnknown, and whatever stores it
    // must store a CKeyValueStream.
    auto *stream = static_cast<CFmp4MediaSink::CKeyValueStream *>(m_pKeyValueStream.p);
    if (const HRESULT hr = stream->Drain(ppData); FAILED(hr)) AtlThrow(hr);
    return S_OK;
  });
}

CComPtr<IMultiplexerSite> CMultiplexer::GetSite() {
  Guard lock(m_SiteLock);
  // The returned copy takes its reference before the guard unlocks, so a site replaced or released
  // by another thread stays alive for this caller.
  return m_pSite;
}

}  // namespace DesktopCapture
