#pragma once
// What the engine's asynchronous encoder transforms answer alike, so each
// one keeps only its own types, status rules and processing.
//
// CEncoderEventGeneratorT<T>: the event generator of an encoder transform;
// requests for input and drain completions name input stream 0, as the
// media session expects of an asynchronous transform.
//
// CEncoderTransformProtocolT<T>: the IMFTransform slots that do not depend
// on the codec: one input and one output stream with fixed IDs, whole
// samples in, samples the transform provides out, no stream attributes,
// the transform's attribute store and its current types. T (a
// CShutdownAwareT with a CLock) befriends it and brings
//   CComPtr<IMFAttributes> m_attributes;             // made at construction
//   CComPtr<IMFMediaType> m_inputType, m_outputType;  // null while not set
//   bool AcceptsInput();    // under the object lock: GetInputStatus
//   bool HasOutputReady();  // under the object lock: GetOutputStatus
// and implements the remaining slots itself.
#include "DesktopCapture/MfMediaEventGenerator.h"
#include "win/atl/atlbase.h"
#include "win/mf/mferror.h"
#include "win/mf/mftransform.h"

namespace DesktopCapture {

template <typename T>
class CEncoderEventGeneratorT : public MF::CMediaEventGeneratorT<T, IMFMediaEventGenerator> {
  using CEvents = MF::CMediaEventGeneratorT<T, IMFMediaEventGenerator>;

 public:
  HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) override {
    if (event == nullptr) return E_POINTER;
    if (const HRESULT hr = CEvents::EndGetEvent(result, event); FAILED(hr)) return hr;
    MediaEventType type = MEUnknown;
    if (const HRESULT hr = (*event)->GetType(&type); FAILED(hr)) return hr;
    if (type == METransformNeedInput || type == METransformDrainComplete) {
      if (const HRESULT hr = (*event)->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, 0); FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // The transform's own events (no value); a queue already shut down is no
  // error, other failures are thrown.
  void QueueTransformEvent(MediaEventType type, HRESULT status = S_OK) { this->QueueEventOfType(type, status); }

 protected:
  CEncoderEventGeneratorT() = default;
  ~CEncoderEventGeneratorT() = default;
};

template <typename T>
class CEncoderTransformProtocolT : public IMFTransform {
 public:
  HRESULT GetStreamCount(DWORD *inputs, DWORD *outputs) override {
    if (inputs == nullptr || outputs == nullptr) return E_POINTER;
    *inputs = *outputs = 1;
    return S_OK;
  }
  HRESULT GetStreamIDs(DWORD, DWORD *, DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT AddInputStreams(DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }

  HRESULT GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO *info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (info == nullptr) return E_POINTER;
    *info = {};
    info->dwFlags = MFT_INPUT_STREAM_WHOLE_SAMPLES | MFT_INPUT_STREAM_FIXED_SAMPLE_SIZE;
    return S_OK;
  }
  HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO *info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (info == nullptr) return E_POINTER;
    *info = {};
    info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    info->cbSize = 8192;
    return S_OK;
  }

  HRESULT GetAttributes(IMFAttributes **attributes) override {
    if (attributes == nullptr) return E_POINTER;
    typename T::CLock lock(Owner()->GetCriticalSection());
    *attributes = Owner()->m_attributes;
    (*attributes)->AddRef();
    return S_OK;
  }
  HRESULT GetInputStreamAttributes(DWORD stream, IMFAttributes **attributes) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (attributes == nullptr) return E_POINTER;
    *attributes = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetOutputStreamAttributes(DWORD stream, IMFAttributes **attributes) override {
    return GetInputStreamAttributes(stream, attributes);
  }

  HRESULT GetInputCurrentType(DWORD stream, IMFMediaType **type) override {
    return CurrentType(stream, type, Owner()->m_inputType);
  }
  HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType **type) override {
    return CurrentType(stream, type, Owner()->m_outputType);
  }

  HRESULT GetInputStatus(DWORD stream, DWORD *flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (flags == nullptr) return E_POINTER;
    typename T::CLock lock(Owner()->GetCriticalSection());
    *flags = Owner()->AcceptsInput() ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
    return S_OK;
  }
  HRESULT GetOutputStatus(DWORD *flags) override {
    if (flags == nullptr) return E_POINTER;
    typename T::CLock lock(Owner()->GetCriticalSection());
    *flags = Owner()->HasOutputReady() ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
    return S_OK;
  }

 protected:
  CEncoderTransformProtocolT() = default;
  ~CEncoderTransformProtocolT() = default;

 private:
  T *Owner() { return static_cast<T *>(this); }

  // `current` is read under the lock: SetInputType and SetOutputType
  // replace it there.
  HRESULT CurrentType(DWORD stream, IMFMediaType **type, const CComPtr<IMFMediaType> &current) {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (type == nullptr) return E_POINTER;
    typename T::CLock lock(Owner()->GetCriticalSection());
    if (!current) return MF_E_TRANSFORM_TYPE_NOT_SET;
    return current.CopyTo(type);
  }
};

}  // namespace DesktopCapture
