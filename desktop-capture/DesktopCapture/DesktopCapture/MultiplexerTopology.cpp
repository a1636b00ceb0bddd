// Building and releasing a multiplexer's pipeline: the topology from the
// multiplexer's context, properties, encoder choice and audio input or
// producer, the media session it runs under, the session's events and
// callback; and the encoder output types.
#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EncoderSelection.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/Fmp4StreamSinks.h"
#include "DesktopCapture/KeyValueStream.h"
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
  inputs.audio_input = m_AudioInputEx;
  inputs.produce = m_Produce;
  // An audio sink of its own writes through a second byte stream that
  // hands its bytes to the site on the writer's thread.
  CComPtr<CComObject<CMultiplexerByteStream>> audio_byte_stream;
  inputs.make_audio_byte_stream = [&]() -> CComPtr<IMFByteStream> {
    CComObject<CMultiplexerByteStream> *stream = nullptr;
    CheckResult(CMultiplexerByteStream::CreateInstance(&stream));
    audio_byte_stream = stream;
    audio_byte_stream->SetOwner(this, kByteStreamSynchronous);
    return CComPtr<IMFByteStream>(static_cast<IMFByteStream *>(stream));
  };
  inputs.resolve_encoder = [this] {
    CResolvedEncoder resolved;
    ResolveVideoInputEncoder(resolved.entry, resolved.variant);
    resolved.record = GetEncoderRecord(resolved.entry);
    return resolved;
  };
  inputs.format_encoder_context = [this] { return FormatEncoderContext(); };
  CVideoTopology built;
  try {
    BuildVideoTopology(inputs, built);
  } catch (...) {
    // Whatever still holds the audio byte stream must not keep this object.
    if (audio_byte_stream) audio_byte_stream->SetOwner(nullptr, kByteStreamSynchronous);
    throw;
  }

  m_pMediaSource = built.media_source;
  m_pMediaSink = built.media_sink;
  m_pTopology = built.topology;
  m_pEncoderTransform = built.encoder;
  m_pFrameRateTransform = built.frame_rate_transform;
  m_pAudioMediaSource = built.audio_source;
  m_pAudioEncoderTransform = built.audio_encoder;
  m_pAudioMediaSink = built.audio_sink;
  m_pAudioByteStream = audio_byte_stream;
  m_pOutputMediaType = built.output_type;
  m_EncoderClassIdentifier = built.encoder_class;
  m_bEncodingParametersEventAvailable = built.encoding_parameters_event ? 1 : 0;
  m_bDynamicFrameSizeAvailable = built.dynamic_frame_size ? 1 : 0;
  if (built.key_frame_byte_interval != 0) {
    m_pByteStream->SetKeyFrameByteInterval(static_cast<LONGLONG>(built.key_frame_byte_interval));
  }
  CComPtr<IMFMediaSession> session;
  CheckResult(CMediaSession::CreateInstance(&session));
  m_pMediaSession = session;
  // The H.264 stream sink with key/value SEI messages adds the session's
  // snapshot records to its fragments.
  if (built.h264_stream_sink) {
    CH264StreamSink *h264 =
        CH264StreamSink::FromUnknown(reinterpret_cast<CFmp4MediaSink::CStreamSink *>(built.h264_stream_sink.p));
    if (h264->KeyValueSeiMode() != 0) {
      CComPtr<IMediaSessionSnapshotKeyValue> snapshots;
      CheckResult(
          session->QueryInterface(uuid_of<IMediaSessionSnapshotKeyValue>(), reinterpret_cast<void **>(&snapshots)));
      h264->SetSnapshotProvider(snapshots);
    }
  }
  // Only the fragmented-MP4 sink answers its class identifier and has a
  // key/value stream.
  m_pKeyValueStream.Release();
  if (m_PropertyMap.GetInt32OrDefault(u"KeyValueStreamMode", 0) == 2) {
    CComPtr<IUnknown> fmp4;
    if (SUCCEEDED(m_pMediaSink->QueryInterface(CLSID_Fmp4MediaSink, reinterpret_cast<void **>(&fmp4))) && fmp4) {
      CComPtr<CFmp4MediaSink::CKeyValueStream> stream;
      CheckResult(CFmp4MediaSink::FromUnknown(fmp4)->CreateKeyValueStream(&stream));
      m_pKeyValueStream = stream->GetIdentity();
    }
  }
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

void CMultiplexer::ShutDownAudioPipeline() {
  // Not under the state lock: an audio sink writes under its own lock, and
  // its byte stream then asks this object for the site.
  CComPtr<CComObject<CMultiplexerByteStream>> byte_stream;
  CComPtr<IMFMediaSink> sink;
  CComPtr<IMFMediaSource> source;
  CComPtr<IMFTransform> encoder;
  {
    Guard lock(m_StateLock);
    byte_stream = m_pAudioByteStream;
    sink = m_pAudioMediaSink;
    source = m_pAudioMediaSource;
    encoder = m_pAudioEncoderTransform;
  }
  // The sink's last bytes (a WebM segment's cues) still reach the site.
  if (sink) sink->Shutdown();
  if (byte_stream) byte_stream->SetOwner(nullptr, kByteStreamSynchronous);
  if (source) source->Shutdown();
  if (CComQIPtr<IMFShutdown> shutdown(encoder); shutdown) shutdown->Shutdown();
}

void CMultiplexer::ReleaseAudioPipeline() {
  ShutDownAudioPipeline();
  Guard lock(m_StateLock);
  m_pAudioByteStream.Release();
  m_pAudioMediaSink.Release();
  m_pAudioMediaSource.Release();
  m_pAudioEncoderTransform.Release();
}

void CMultiplexer::ReleaseMediaSession() {
  {
    Guard lock(m_StateLock);
    if (m_pMediaSession) {
      m_pMediaSession->Shutdown();
      m_pMediaSession.Release();
    }
    // The session leaves the source and the sink to their owner; each holds
    // its stream and the stream holds it, so only a shutdown frees them.
    if (m_pMediaSource) m_pMediaSource->Shutdown();
    if (m_pMediaSink) m_pMediaSink->Shutdown();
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
