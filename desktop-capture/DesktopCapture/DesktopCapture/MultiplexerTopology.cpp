// Building and releasing a multiplexer's pipeline: the video topology from
// the multiplexer's context, properties and encoder choice, the media
// session it runs under, the session's events and callback; and the
// encoder output types.
#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EncoderSelection.h"
#include "DesktopCapture/MediaSession.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/TopologyMediaTypes.h"
#include "DesktopCapture/TransformActivate.h"
#include "DesktopCapture/VideoTopology.h"
#include "win/kernel32/synch.h"

namespace DesktopCapture {

namespace {

constexpr unsigned kSetTopologyCheckLine = 2454;

void CreateOrResetEvent(HANDLE &event) {
  if (event == nullptr) {
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  }
  ResetEvent(event);
}

}  // namespace

CComPtr<IMFMediaType> CMultiplexer::CreateH264OutputType(IMFMediaType *input_type) {
  Guard lock(m_StateLock);
  return CreateEncoderOutputType(input_type, MFVideoFormat_H264, m_PropertyMap);
}

CComPtr<IMFMediaType> CMultiplexer::CreateHevcOutputType(IMFMediaType *input_type) {
  Guard lock(m_StateLock);
  return CreateEncoderOutputType(input_type, MFVideoFormat_HEVC, m_PropertyMap);
}

void CMultiplexer::CreateMediaSession() {
  Guard lock(m_StateLock);
  if (!m_pContext || !m_pInputMediaType || !m_pOutputMediaType) AtlThrow(MF_E_NOT_INITIALIZED);

  // The video sink's byte stream, delivering through the output queue.
  {
    CComObject<CMultiplexerByteStream> *stream = nullptr;
    CheckResult(CMultiplexerByteStream::CreateInstance(&stream));
    m_pByteStream = stream;
  }
  m_pByteStream->SetOwner(this, kByteStreamQueued);

  CVideoTopologyInputs inputs;
  inputs.context = m_pContext;
  inputs.properties = &m_PropertyMap;
  inputs.input_type = m_pInputMediaType;
  inputs.output_type = m_pOutputMediaType;
  inputs.byte_stream = static_cast<IMFByteStream *>(m_pByteStream.p);
  inputs.audio_bound = m_AudioInputEx != nullptr || m_Produce != nullptr;
  inputs.resolve_encoder = [this] {
    CResolvedEncoder resolved;
    ResolveVideoInputEncoder(resolved.entry, resolved.variant);
    resolved.record = GetEncoderRecord(resolved.entry);
    return resolved;
  };
  inputs.format_encoder_context = [this] { return FormatEncoderContext(); };
  CVideoTopology built;
  BuildVideoTopology(inputs, built);

  m_pMediaSource = built.media_source;
  m_pMediaSink = built.media_sink;
  m_pTopology = built.topology;
  m_pEncoderTransform = built.encoder;
  m_pFrameRateTransform = built.frame_rate_transform;
  m_pOutputMediaType = built.output_type;
  m_EncoderClassIdentifier = built.encoder_class;
  m_bEncodingParametersEventAvailable = built.encoding_parameters_event ? 1 : 0;
  m_bDynamicFrameSizeAvailable = built.dynamic_frame_size ? 1 : 0;
  if (built.key_frame_byte_interval != 0) {
    m_pByteStream->SetKeyFrameByteInterval(static_cast<LONGLONG>(built.key_frame_byte_interval));
  }
  // The raw sink has no key/value stream; only the fragmented-MP4 sink
  // would give one.
  m_pKeyValueStream.Release();

  CComPtr<IMFMediaSession> session;
  CheckResult(CMediaSession::CreateInstance(&session));
  m_pMediaSession = session;
  if (const HRESULT hr = m_pMediaSession->SetTopology(0, m_pTopology); FAILED(hr)) {
    FailMultiplexerCheck(hr, kSetTopologyCheckLine, "CMultiplexer::CreateMediaSession",
                         ZP_ENGINE_QUOTE(m_pMediaSession->SetTopology(0, m_pTopology)));
  }

  CreateOrResetEvent(m_MediaSessionReadyEvent);
  CreateOrResetEvent(m_MediaSessionStartedEvent);
  CreateOrResetEvent(m_MediaSessionClosedEvent);
  CComObject<CAsyncCallback> *callback = nullptr;
  CheckResult(CAsyncCallback::CreateInstance(&callback));
  m_pAsyncCallback = callback;
  m_pAsyncCallback->Bind(this, &CMultiplexer::AsyncCallbackInvoke);
}

void CMultiplexer::ReleaseMediaSession() {
  {
    Guard lock(m_StateLock);
    if (m_pMediaSession) {
      m_pMediaSession->Shutdown();
      m_pMediaSession.Release();
    }
    m_pMediaSink.Release();
    m_pByteStream.Release();
    m_pFrameRateTransform.Release();
    if (m_pAsyncCallback) {
      m_pAsyncCallback->Unbind();
      m_pAsyncCallback.Release();
    }
  }
  Terminate();
}

}  // namespace DesktopCapture
