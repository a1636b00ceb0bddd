#include "DesktopCapture/AsynchronousTransform.h"

#include <new>

#include "DesktopCapture/ComResult.h"

namespace DesktopCapture {

HRESULT CAsynchronousTransform::FinalConstruct() {
  if (const HRESULT hr = MFCreateAttributes(&m_attributes, 8); FAILED(hr)) return hr;
  if (const HRESULT hr = m_attributes->SetUINT32(MF_TRANSFORM_ASYNC, 1); FAILED(hr)) return hr;
  if (const HRESULT hr = CreateEventQueue(); FAILED(hr)) return hr;
  m_inputRequests = -1;
  return S_OK;
}

void CAsynchronousTransform::FinalRelease() {
  // The callback first: once unbound, no inner event reaches this object
  // (a call in flight finishes before Unbind returns).
  if (m_callback) {
    m_callback->Unbind();
    m_callback.Release();
  }
  m_eventQueue.Release();
  m_innerEvents.Release();
  m_transform.Release();
  m_attributes.Release();
}

HRESULT CAsynchronousTransform::_InternalQueryInterface(REFIID iid, void **out) {
  if (out != nullptr && iid == CLSID_CAsynchronousTransform) {
    *out = GetIdentity();
    GetIdentity()->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CAsynchronousTransform, IMFShutdown, IMFMediaEventGenerator, IMFTransform,
                            IAsynchronousTransform>(this, iid, out);
}

void CAsynchronousTransform::SetTransform(IMFTransform *transform) {
  // The callback runs its member under its own lock and the member takes
  // this object's: binding and unbinding happen outside this object's lock.
  CComPtr<IMFMediaEventGenerator> generator;
  CComPtr<CComObject<CCallback>> callback;
  if (transform != nullptr &&
      SUCCEEDED(transform->QueryInterface(uuid_of<IMFMediaEventGenerator>(), reinterpret_cast<void **>(&generator)))) {
    CComObject<CCallback> *created = nullptr;
    CheckResult(CCallback::CreateInstance(&created));
    callback = created;
    callback->Bind(this, &CAsynchronousTransform::OnInnerEvent);
  }
  CComPtr<CComObject<CCallback>> replaced;
  {
    CLock lock(GetCriticalSection());
    m_transform = transform;
    if (CComPtr<IMFAttributes> inner; transform != nullptr && SUCCEEDED(transform->GetAttributes(&inner)) && inner) {
      CheckResult(inner->SetUINT32(MF_TRANSFORM_ASYNC, 1));
      m_attributes = inner;
    }
    if (generator) {
      replaced = m_callback;
      m_innerEvents = generator;
      m_callback = callback;
    }
  }
  if (replaced) replaced->Unbind();
  if (generator) CheckResult(generator->BeginGetEvent(callback, nullptr));
}

HRESULT CAsynchronousTransform::SetTransform(IUnknown *transform) {
  CComPtr<IMFTransform> inner;
  if (transform == nullptr ||
      FAILED(transform->QueryInterface(uuid_of<IMFTransform>(), reinterpret_cast<void **>(&inner)))) {
    return E_INVALIDARG;
  }
  return ResultOf([&] {
    SetTransform(inner.p);
    return S_OK;
  });
}

void CAsynchronousTransform::OnShutdown() {
  ShutdownEventQueue();
  CComPtr<IMFTransform> inner;
  {
    CLock lock(GetCriticalSection());
    inner = m_transform;
  }
  if (CComQIPtr<IMFShutdown> shutdown(static_cast<IUnknown *>(inner.p)); shutdown) (void)shutdown->Shutdown();
}

HRESULT CAsynchronousTransform::EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) {
  if (event == nullptr) return E_POINTER;
  CLock lock(GetCriticalSection());
  if (const HRESULT hr = CMediaEventGeneratorT::EndGetEvent(result, event); FAILED(hr)) return hr;
  MediaEventType type = MEUnknown;
  if (const HRESULT hr = (*event)->GetType(&type); FAILED(hr)) return hr;
  if (type == METransformNeedInput || type == METransformDrainComplete) {
    if (const HRESULT hr = (*event)->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, 0); FAILED(hr)) return hr;
  }
  return S_OK;
}

// ---- the event rules ----

void CAsynchronousTransform::RequestInput() {
  if (m_inputRequests != 0) return;
  DWORD flags = 0;
  CheckResult(m_transform->GetInputStatus(0, &flags));
  if (flags & MFT_INPUT_STATUS_ACCEPT_DATA) {
    ++m_inputRequests;
    QueueEventOfType(METransformNeedInput, S_OK);
  }
}

void CAsynchronousTransform::AnnounceOutput() {
  if (m_outputs != 0) return;
  DWORD flags = 0;
  // A transform that cannot tell counts as ready: it answers the
  // ProcessOutput with MF_E_TRANSFORM_NEED_MORE_INPUT when it has nothing.
  if (FAILED(m_transform->GetOutputStatus(&flags)) || (flags & MFT_OUTPUT_STATUS_SAMPLE_READY)) {
    ++m_outputs;
    QueueEventOfType(METransformHaveOutput, S_OK);
  } else {
    CompleteDrain();
  }
}

void CAsynchronousTransform::CompleteDrain() {
  if (m_inputRequests != -2) return;
  m_inputRequests = -1;
  QueueEventOfType(METransformDrainComplete, S_OK);
}

HRESULT CAsynchronousTransform::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    if (!m_transform) return E_UNEXPECTED;
    switch (message) {
      case MFT_MESSAGE_COMMAND_FLUSH:
        m_outputs = 0;
        m_inputRequests = -1;
        break;
      case MFT_MESSAGE_COMMAND_DRAIN:
        // Completed only after the inner transform has drained (below).
        m_inputRequests = -2;
        break;
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
        m_inputRequests = -1;
        break;
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        m_inputRequests = 0;
        m_outputs = 0;
        break;
      default:
        break;
    }
    const HRESULT hr = m_transform->ProcessMessage(message, param);
    if (message == MFT_MESSAGE_COMMAND_DRAIN) {
      // Output the drain released is announced first; with none (or when the
      // drain failed) the drain completes now.
      if (SUCCEEDED(hr)) {
        AnnounceOutput();
      } else {
        CompleteDrain();
      }
    } else if (SUCCEEDED(hr) && message == MFT_MESSAGE_NOTIFY_START_OF_STREAM) {
      RequestInput();
      AnnounceOutput();
    }
    return hr;
  });
}

HRESULT CAsynchronousTransform::ProcessInput(DWORD stream, IMFSample *sample, DWORD flags) {
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    if (m_inputRequests < 1 || !m_transform) return MF_E_NOTACCEPTING;
    --m_inputRequests;
    const HRESULT hr = m_transform->ProcessInput(stream, sample, flags);
    if (SUCCEEDED(hr)) {
      RequestInput();
      AnnounceOutput();
    }
    return hr;
  });
}

HRESULT CAsynchronousTransform::ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers,
                                              DWORD *status) {
  CLock lock(GetCriticalSection());
  return ResultOf([&] {
    if (m_outputs < 1 || !m_transform) return E_UNEXPECTED;
    --m_outputs;
    const HRESULT hr = m_transform->ProcessOutput(flags, count, buffers, status);
    if (SUCCEEDED(hr)) {
      AnnounceOutput();
      RequestInput();
      return hr;
    }
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
      RequestInput();
      CompleteDrain();
      return E_UNEXPECTED;
    }
    return hr;
  });
}

void CAsynchronousTransform::OnInnerEvent(IMFAsyncCallback *callback, IMFAsyncResult *result) {
  HRESULT failure = S_OK;
  CComPtr<IMFMediaEvent> event;
  CComPtr<IMFMediaEventGenerator> generator;
  {
    CLock lock(GetCriticalSection());
    generator = m_innerEvents;
  }
  if (!generator) return;
  failure = generator->EndGetEvent(result, &event);
  if (SUCCEEDED(failure)) {
    MediaEventType type = MEUnknown;
    {
      CLock lock(GetCriticalSection());
      failure = event->GetType(&type);
    }
    if (SUCCEEDED(failure) && type == MEError) {
      HRESULT status = S_OK;
      failure = event->GetStatus(&status);
      if (SUCCEEDED(failure)) failure = FAILED(status) ? status : kInnerErrorWithoutFailure;
    } else if (SUCCEEDED(failure)) {
      // Anything else is dropped; ask for the next one.
      failure = generator->BeginGetEvent(callback, nullptr);
      if (SUCCEEDED(failure)) {
        result->SetStatus(S_OK);
        return;
      }
    }
  }
  // No further inner events are asked for.
  result->SetStatus(failure);
  QueueEventOfType(MEError, failure);
}

// ---- forwarded as they are ----

#define ZP_FORWARD(call)                       \
  {                                            \
    CLock lock(GetCriticalSection());          \
    if (!m_transform) return E_UNEXPECTED;     \
    return m_transform->call;                  \
  }

HRESULT CAsynchronousTransform::GetStreamLimits(DWORD *input_min, DWORD *input_max, DWORD *output_min,
                                                DWORD *output_max)
    ZP_FORWARD(GetStreamLimits(input_min, input_max, output_min, output_max))
HRESULT CAsynchronousTransform::GetStreamCount(DWORD *inputs, DWORD *outputs)
    ZP_FORWARD(GetStreamCount(inputs, outputs))
HRESULT CAsynchronousTransform::GetStreamIDs(DWORD input_size, DWORD *input_ids, DWORD output_size,
                                             DWORD *output_ids)
    ZP_FORWARD(GetStreamIDs(input_size, input_ids, output_size, output_ids))
HRESULT CAsynchronousTransform::GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO *info)
    ZP_FORWARD(GetInputStreamInfo(stream, info))
HRESULT CAsynchronousTransform::GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO *info)
    ZP_FORWARD(GetOutputStreamInfo(stream, info))
HRESULT CAsynchronousTransform::GetInputStreamAttributes(DWORD stream, IMFAttributes **attributes)
    ZP_FORWARD(GetInputStreamAttributes(stream, attributes))
HRESULT CAsynchronousTransform::GetOutputStreamAttributes(DWORD stream, IMFAttributes **attributes)
    ZP_FORWARD(GetOutputStreamAttributes(stream, attributes))
HRESULT CAsynchronousTransform::DeleteInputStream(DWORD stream) ZP_FORWARD(DeleteInputStream(stream))
HRESULT CAsynchronousTransform::AddInputStreams(DWORD count, DWORD *ids) ZP_FORWARD(AddInputStreams(count, ids))
HRESULT CAsynchronousTransform::GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType **type)
    ZP_FORWARD(GetInputAvailableType(stream, index, type))
HRESULT CAsynchronousTransform::GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType **type)
    ZP_FORWARD(GetOutputAvailableType(stream, index, type))
HRESULT CAsynchronousTransform::SetInputType(DWORD stream, IMFMediaType *type, DWORD flags)
    ZP_FORWARD(SetInputType(stream, type, flags))
HRESULT CAsynchronousTransform::SetOutputType(DWORD stream, IMFMediaType *type, DWORD flags)
    ZP_FORWARD(SetOutputType(stream, type, flags))
HRESULT CAsynchronousTransform::GetInputCurrentType(DWORD stream, IMFMediaType **type)
    ZP_FORWARD(GetInputCurrentType(stream, type))
HRESULT CAsynchronousTransform::GetOutputCurrentType(DWORD stream, IMFMediaType **type)
    ZP_FORWARD(GetOutputCurrentType(stream, type))
HRESULT CAsynchronousTransform::GetInputStatus(DWORD stream, DWORD *flags) ZP_FORWARD(GetInputStatus(stream, flags))
HRESULT CAsynchronousTransform::GetOutputStatus(DWORD *flags) ZP_FORWARD(GetOutputStatus(flags))
HRESULT CAsynchronousTransform::SetOutputBounds(LONGLONG lower, LONGLONG upper)
    ZP_FORWARD(SetOutputBounds(lower, upper))
HRESULT CAsynchronousTransform::ProcessEvent(DWORD stream, IMFMediaEvent *event) ZP_FORWARD(ProcessEvent(stream, event))
#undef ZP_FORWARD

HRESULT CAsynchronousTransform::GetAttributes(IMFAttributes **attributes) {
  if (attributes == nullptr) return E_POINTER;
  CLock lock(GetCriticalSection());
  *attributes = m_attributes;
  if (*attributes != nullptr) (*attributes)->AddRef();
  return S_OK;
}

}  // namespace DesktopCapture
