// Running a multiplexer's pipeline: BeginWrite and EndWrite, the media
// session's events (with the report of a pipeline failure to the site),
// frames into the pipeline and the repeat requests of the capture.
#include <optional>
#include <vector>

#include "DesktopCapture/ExceptionWrap.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/MediaSession.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/MultiplexerChecks.h"
#include "DesktopCapture/ResultNames.h"
#include "win/kernel32/synch.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace DesktopCapture {

namespace {

bool IsSignalled(HANDLE event) { return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// "%s %s" per property, in the bag's order.
CStringW FormatPropertyMap(const CPropertyMap &map) {
  CStringW text;
  map.ForEach([&](const CStringW &name, const VARIANT &value) {
    if (!text.IsEmpty()) text += u", ";
    text += FormatString(u"%s %s", name.GetString(), VariantToText(value).GetString());
  });
  return text;
}

CStringW FormatMediaEvent(IMFMediaEvent *event) {
  std::vector<CStringW> parts;
  MediaEventType type = MEUnknown;
  if (SUCCEEDED(event->GetType(&type))) parts.push_back(MediaEventTypeToText(type));
  if (type == MEExtendedType) {
    GUID extended = GUID_NULL;
    if (SUCCEEDED(event->GetExtendedType(&extended))) parts.push_back(GuidToString(extended));
  }
  HRESULT status = S_OK;
  if (SUCCEEDED(event->GetStatus(&status)) && status != S_OK) parts.push_back(GetResultName(status, false));
  PROPVARIANT value;
  PropVariantInit(&value);
  if (SUCCEEDED(event->GetValue(&value)) && value.vt != VT_EMPTY) parts.push_back(PropVariantToText(value));
  PropVariantClear(&value);
  CStringW text;
  for (const CStringW &part : parts) {
    if (!text.IsEmpty()) text += u", ";
    text += part;
  }
  return text;
}

}  // namespace

// ---- start and stop ----

HRESULT CMultiplexer::BeginWrite() {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::BeginWrite");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    Guard operation_lock(m_OperationLock);
    {
      Guard state_lock(m_StateLock);
      ZP_CHECK_AT(Fail, source, !m_pMediaSession, 0x0B24);
      // Nothing to run without a context and a site to run for.
      ZP_CHECK_CODE(Fail, source, m_pContext && m_pSite, MF_E_NOT_INITIALIZED);
      m_StartFailure = S_OK;
      m_StartFailureDescription.Empty();
    }
    StartDataThread();
    StartPointerThread();
    CComPtr<IMFMediaSession> session;
    CComPtr<CComObject<CAsyncCallback>> callback;
    HANDLE ready = nullptr;
    {
      Guard state_lock(m_StateLock);
      try {
        CreateMediaSession();
      } catch (...) {
        // The byte stream made so far holds this object: left in place it
        // would keep the multiplexer alive for ever.
        ReleasePartialPipeline();
        throw;
      }
      session = m_pMediaSession;
      callback = m_pAsyncCallback;
      ready = m_MediaSessionReadyEvent;
    }
    ZP_MULTIPLEXER_CHECK_HR_TEXT(source, session->BeginGetEvent(callback, nullptr),
                                 R"zp("m_pMediaSession->BeginGetEvent(m_pAsyncCallback, NULL)")zp");
    // The event handler sets the event when the topology is ready, and also
    // when the session failed or closed before that.
    WaitForSingleObject(ready, INFINITE);
    {
      Guard state_lock(m_StateLock);
      if (FAILED(m_StartFailure)) {
        if (!m_StartFailureDescription.IsEmpty()) throw CMultiplexerError(m_StartFailure, m_StartFailureDescription);
        AtlThrow(m_StartFailure);
      }
    }
    PROPVARIANT vStartPosition;
    PropVariantInit(&vStartPosition);
    vStartPosition.vt = VT_I8;
    vStartPosition.hVal = 0;
    ZP_MULTIPLEXER_CHECK_HR_TEXT(source, session->Start(&GUID_NULL, &vStartPosition),
                                 R"zp("m_pMediaSession->Start(&GUID_NULL, &vStartPosition)")zp");
    return S_OK;
  });
}

HRESULT CMultiplexer::EndWrite() {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::EndWrite");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    Guard operation_lock(m_OperationLock);
    CComPtr<IMFMediaSession> session;
    HANDLE started = nullptr;
    HANDLE closed = nullptr;
    {
      Guard state_lock(m_StateLock);
      session = m_pMediaSession;
      started = m_MediaSessionStartedEvent;
      closed = m_MediaSessionClosedEvent;
    }
    if (closed == nullptr || !session) return S_FALSE;
    const HANDLE either[2] = {started, closed};
    WaitForMultipleObjects(2, either, FALSE, kStartOrCloseWaitMs);
    const HRESULT nStopResult = session->Stop();
    if (nStopResult == MF_E_INVALIDREQUEST) {
      // Never started: nobody will report a close. The whole pipeline goes,
      // not the session alone: its byte stream holds this object.
      ReleasePartialPipeline();
    } else {
      ZP_CHECK_HR(Fail, source, nStopResult);
      // The handler closes the session after it stopped; when event handling
      // ended on a failure nobody will, and the session is shut down here.
      if (WaitForSingleObject(closed, m_ClosedWaitMs) != WAIT_OBJECT_0) CloseMediaSessionWithoutEvent();
    }
    StopWorkerThreads();
    return S_OK;
  });
}

void CMultiplexer::CloseMediaSessionWithoutEvent() {
  {
    Guard lock(m_StateLock);
    if (m_pAsyncCallback) m_pAsyncCallback->Unbind();
    if (m_pMediaSession) m_pMediaSession->Shutdown();
  }
  DetachByteStream();
  try {
    ReleaseMediaSession();
  } catch (const CAtlException &) {
    Terminate();
  }
}

void CMultiplexer::DetachByteStream() {
  // The sink may hold the byte stream beyond the pipeline; the stream's
  // reference to this object must not keep the multiplexer alive. The
  // pipeline's objects hold each other (sink and stream sink, transforms and
  // their timers): each is shut down so that releasing them frees them.
  ShutDownAudioPipeline();
  Guard lock(m_StateLock);
  if (m_pByteStream) m_pByteStream->SetOwner(nullptr, kByteStreamQueued);
  if (m_pMediaSink) m_pMediaSink->Shutdown();
  if (m_pMediaSource) m_pMediaSource->Shutdown();
  for (IUnknown *object : {static_cast<IUnknown *>(static_cast<IMFTransform *>(m_pFrameRateTransform.p)),
                           static_cast<IUnknown *>(m_pEncoderTransform.p)}) {
    CComPtr<IMFShutdown> shutdown;
    if (object != nullptr && SUCCEEDED(object->QueryInterface(IMFShutdown::iid, reinterpret_cast<void **>(&shutdown)))) {
      shutdown->Shutdown();
    }
  }
}

void CMultiplexer::ReleasePartialPipeline() {
  Guard lock(m_StateLock);
  DetachByteStream();
  if (m_pAsyncCallback) {
    m_pAsyncCallback->Unbind();
    m_pAsyncCallback.Release();
  }
  if (m_pMediaSession) {
    m_pMediaSession->Shutdown();
    m_pMediaSession.Release();
  }
  m_pTopology.Release();
  m_pMediaSink.Release();
  m_pMediaSource.Release();
  m_pFrameRateTransform.Release();
  m_pEncoderTransform.Release();
  m_pByteStream.Release();
  ReleaseAudioPipeline();
}

void CMultiplexer::StopWorkerThreads() {
  CComPtr<ThreadObject> data_thread;
  {
    Guard lock(m_OutputData.lock);
    data_thread.Attach(m_OutputData.data_thread.Detach());
  }
  // Releasing the thread object stops and joins the thread.
  data_thread.Release();
  {
    Guard lock(m_OutputData.lock);
    m_OutputData.accepting = 0;
  }
  CComPtr<ThreadObject> pointer_thread;
  {
    Guard lock(m_PointerUpdate.lock);
    pointer_thread.Attach(m_PointerUpdate.pointer_thread.Detach());
  }
  pointer_thread.Release();
  Guard lock(m_PointerUpdate.lock);
  m_PointerUpdate.imaging_factory.Release();
}

// ---- media-session events ----

void CMultiplexer::RecordStartFailure(HRESULT hr, const CStringW &description) {
  Guard lock(m_StateLock);
  if (IsSignalled(m_MediaSessionReadyEvent)) return;
  if (SUCCEEDED(m_StartFailure)) {
    m_StartFailure = FAILED(hr) ? hr : E_FAIL;
    m_StartFailureDescription = description;
  }
  if (m_MediaSessionReadyEvent != nullptr) SetEvent(m_MediaSessionReadyEvent);
}

void CMultiplexer::AsyncCallbackInvoke(IMFAsyncCallback *, IMFAsyncResult *pAsyncResult) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::AsyncCallbackInvoke");
  try {
    CComPtr<IMFMediaSession> session;
    CComPtr<CComObject<CAsyncCallback>> callback;
    {
      Guard lock(m_StateLock);
      session = m_pMediaSession;
      callback = m_pAsyncCallback;
    }
    if (!session) return;
    CComPtr<IMFMediaEvent> pMediaEvent;
    ZP_MULTIPLEXER_CHECK_HR_TEXT(source, session->EndGetEvent(pAsyncResult, &pMediaEvent),
                                 R"zp("m_pMediaSession->EndGetEvent(pAsyncResult, &pMediaEvent)")zp");
    MediaEventType type = MEUnknown;
    if (const HRESULT hr = pMediaEvent->GetType(&type); FAILED(hr)) AtlThrow(hr);
    if (!HandleMediaSessionEvent(pMediaEvent, type)) return;
    ZP_MULTIPLEXER_CHECK_HR_TEXT(source, session->BeginGetEvent(callback, nullptr),
                                 R"zp("m_pMediaSession->BeginGetEvent(m_pAsyncCallback, NULL)")zp");
  } catch (const CMultiplexerError &error) {
    // Event handling ends here; a BeginWrite still waiting learns why.
    RecordStartFailure(error.m_hr, error.Description());
    throw;
  } catch (const CAtlException &error) {
    RecordStartFailure(error.m_hr, CStringW());
    throw;
  }
}

bool CMultiplexer::HandleMediaSessionEvent(IMFMediaEvent *pMediaEvent, MediaEventType type) {
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::AsyncCallbackInvoke");
  HRESULT status = S_OK;
  switch (type) {
    case MEError: {
      pMediaEvent->GetStatus(&status);
      try {
        ReportPipelineError(pMediaEvent);
      } catch (const CAtlException &) {
        // A report that cannot be made does not stop the pipeline.
      } catch (const std::bad_alloc &) {
      }
      RecordStartFailure(status, FormatString(u"Media pipeline error\nContext: %s", FormatMediaEvent(pMediaEvent).GetString()));
      return true;
    }
    case MEExtendedType: {
      GUID extended = GUID_NULL;
      if (const HRESULT hr = pMediaEvent->GetExtendedType(&extended); FAILED(hr)) AtlThrow(hr);
      if (extended != MEExtendedType_RepeatFrame) return true;
      PROPVARIANT value;
      PropVariantInit(&value);
      pMediaEvent->GetValue(&value);
      PropVariantClear(&value);
      CComPtr<CComObject<CFrameRateTransform>> transform;
      {
        Guard lock(m_StateLock);
        transform = m_pFrameRateTransform;
      }
      if (transform) transform->RepeatLastFrameOnRequest();
      return true;
    }
    case MESessionTopologySet:
      pMediaEvent->GetStatus(&status);
      ZP_MULTIPLEXER_CHECK_HR_TEXT(source, status, R"zp("pMediaEvent.GetStatus()")zp");
      return true;
    case MESessionStarted: {
      pMediaEvent->GetStatus(&status);
      ZP_MULTIPLEXER_CHECK_HR_TEXT(source, status, R"zp("pMediaEvent.GetStatus()")zp");
      Guard lock(m_StateLock);
      SetEvent(m_MediaSessionStartedEvent);
      return true;
    }
    case MESessionStopped: {
      CComPtr<IMFMediaSession> session;
      {
        Guard lock(m_StateLock);
        session = m_pMediaSession;
      }
      if (session) ZP_MULTIPLEXER_CHECK_HR_TEXT(source, session->Close(), R"zp("m_pMediaSession->Close()")zp");
      return true;
    }
    case MESessionClosed: {
      // The clean-up may drop the last reference but the caller's.
      CComPtr<IMultiplexer> self(static_cast<IMultiplexer *>(this));
      HANDLE closed = nullptr;
      {
        Guard lock(m_StateLock);
        closed = m_MediaSessionClosedEvent;
      }
      RecordStartFailure(MF_E_SHUTDOWN, CStringW());
      DetachByteStream();
      try {
        ReleaseMediaSession();
      } catch (...) {
        if (closed != nullptr) SetEvent(closed);
        throw;
      }
      if (closed != nullptr) SetEvent(closed);
      return false;
    }
    case MESessionTopologyStatus: {
      UINT32 topology_status = 0;
      if (const HRESULT hr = pMediaEvent->GetUINT32(MF_EVENT_TOPOLOGY_STATUS, &topology_status); FAILED(hr)) AtlThrow(hr);
      if (topology_status == MF_TOPOSTATUS_READY) {
        Guard lock(m_StateLock);
        SetEvent(m_MediaSessionReadyEvent);
        ResetEvent(m_MediaSessionStartedEvent);
      }
      return true;
    }
    default:
      return true;
  }
}

void CMultiplexer::ReportPipelineError(IMFMediaEvent *pMediaEvent) {
  CComPtr<IMultiplexerSite> site = GetSite();
  if (!site) return;
  HRESULT status = S_OK;
  pMediaEvent->GetStatus(&status);
  CErrorInfoScope scope;
  CStringW description;
  {
    Guard lock(m_StateLock);
    // Contexts leave the scope in the reverse order of their arrival.
    using CTextErrorContext = CSupportErrorInfoBase::CTextErrorContext;
    CTextErrorContext properties(FormatPropertyMap(m_PropertyMap));
    std::optional<CTextErrorContext> encoder;
    if (m_EncoderClassIdentifier != GUID_NULL) encoder.emplace(GetEncoderClassName(m_EncoderClassIdentifier));
    std::optional<CTextErrorContext> session;
    void *native = nullptr;
    if (m_pMediaSession && SUCCEEDED(m_pMediaSession->QueryInterface(IID_CMediaSession, &native))) {
      CComPtr<IMFMediaSession> own;
      own.Attach(static_cast<IMFMediaSession *>(static_cast<CMediaSession *>(native)));
      std::vector<CStringW> lines;
      static_cast<CMediaSession *>(native)->GetDescription(lines);
      CStringW joined;
      for (const CStringW &line : lines) {
        if (!joined.IsEmpty()) joined += u"\n";
        joined += line;
      }
      session.emplace(joined);
    }
    std::optional<CTextErrorContext> stream;
    if (m_pByteStream) stream.emplace(FormatString(u"ByteStream %s", m_pByteStream->FormatText().GetString()));
    CSupportErrorInfoBase::CTextErrorContext events(FormatString(
        u"m_MediaSessionReadyEvent %d, m_MediaSessionStartedEvent %d, m_MediaSessionClosedEvent %d",
        static_cast<int>(WaitForSingleObject(m_MediaSessionReadyEvent, 0)),
        static_cast<int>(WaitForSingleObject(m_MediaSessionStartedEvent, 0)),
        static_cast<int>(WaitForSingleObject(m_MediaSessionClosedEvent, 0))));
    CSupportErrorInfoBase::CTextErrorContext event(FormatMediaEvent(pMediaEvent));
    CStringW lines;
    CErrorInfoScope::AppendContextText(lines, &scope);
    description = FormatString(u"Media pipeline error\n%s", lines.GetString());
  }
  ReportErrorToSite(site, status, description);
}

void CMultiplexer::ReportErrorToSite(IMultiplexerSite *site, HRESULT hr, const CStringW &description) {
  CComObject<CExceptionWrap> *wrap = nullptr;
  if (const HRESULT created = CExceptionWrap::CreateInstance(&wrap); FAILED(created)) AtlThrow(created);
  CComPtr<IExceptionWrap> error(wrap);
  wrap->hr = hr;
  wrap->description = description;
  (void)site->OnError(static_cast<IMultiplexer *>(this), error);
}

// ---- frames ----

HRESULT CMultiplexer::WriteFrame(IUnknown *pFrame) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::WriteFrame");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    ZP_CHECK_CODE(Fail, source, pFrame, E_INVALIDARG);
    // The frame's sample; a frame object without one gives nothing.
    CComPtr<IMFSample> sample;
    if (FAILED(pFrame->QueryInterface(IMFSample::iid, reinterpret_cast<void **>(&sample))) || !sample) return S_FALSE;
    NotifyFrame(sample);
    return S_OK;
  });
}

void CMultiplexer::NotifyFrame(IMFSample *Sample) {
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::NotifyFrame");
  ZP_CHECK_CODE(Fail, source, Sample, E_INVALIDARG);
  CComPtr<CComObject<CVideoMediaSource>> media_source;
  CComPtr<CComObject<CMultiplexerByteStream>> byte_stream;
  {
    Guard lock(m_StateLock);
    media_source = m_pMediaSource;
    byte_stream = m_pByteStream;
  }
  if (media_source) media_source->InjectSample(Sample);
  if (byte_stream && byte_stream->TakeKeyFrameDue()) ForceEncoderKeyFrame();
}

void CMultiplexer::RequestFrameRepeat(UINT32 value) {
  CComPtr<CComObject<CVideoMediaSource>> media_source;
  {
    Guard lock(m_StateLock);
    media_source = m_pMediaSource;
  }
  // The request travels the media session's event path to the handler.
  if (media_source) media_source->QueueExtendedEvent(MEExtendedType_RepeatFrame, value);
}

}  // namespace DesktopCapture
