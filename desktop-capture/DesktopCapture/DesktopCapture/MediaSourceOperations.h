#pragma once
// What the engine's media sources share around their serial work queue: the
// start, stop and pause operations (each runs one step of its owner under the
// owner's lock and reports the step's failure as the step's completion
// event), the argument check of Start, the check of a started presentation
// descriptor and the queuing of events.
//
// An owner names its steps OnStart(descriptor, position), OnStop(queue) and
// OnPause() for the operations it posts, and has QueueSourceEvent(type,
// status, value) and ReportError(hr) (the operation's error entry, reached
// when a run fails outside the step). It derives from MF::COperationQueueT.
#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/MfOperationQueue.h"
#include "win/atl/atlbase.h"
#include "win/com/oleauto.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace DesktopCapture {

// Queues an event on a queue; no queue (released) and a queue already shut
// down are no error, any other failure is thrown.
void QueueMediaEvent(IMFMediaEventQueue *queue, MediaEventType type, HRESULT status, const PROPVARIANT *value);

// Start's own refusals: E_INVALIDARG for a null descriptor or position,
// MF_E_UNSUPPORTED_TIME_FORMAT for a time format other than GUID_NULL or a
// position neither VT_EMPTY nor VT_I8; S_OK otherwise.
HRESULT CheckStartArguments(IMFPresentationDescriptor *descriptor, const GUID *time_format,
                            const PROPVARIANT *position);

// The failure codes of a source's check of its started descriptor.
struct CStreamSelectionCodes {
  // Reading the stream descriptors failed; S_OK: that failure as it is.
  HRESULT descriptors_failed = S_OK;
  // The descriptor holds no stream; S_OK: counted as not exactly one.
  HRESULT no_stream = S_OK;
  HRESULT not_one_selected = S_OK;
  HRESULT wrong_identifier = S_OK;
  HRESULT not_selected = S_OK;
};

// The one stream of a presentation descriptor, which must be selected and
// have the identifier 0; otherwise the matching code is thrown.
void GetSingleSelectedStream(IMFPresentationDescriptor *descriptor, const CStreamSelectionCodes &codes,
                             CComPtr<IMFStreamDescriptor> &out);

// A PROPVARIANT of VT_I8 (a time).
PROPVARIANT TimeValue(LONGLONG time);

template <typename Owner>
class CSourceStartOperationT : public MF::COperationQueueBase::COperation<Owner> {
 public:
  CSourceStartOperationT() { PropVariantInit(&m_position); }
  ~CSourceStartOperationT() override { PropVariantClear(&m_position); }

  HRESULT Initialize(IMFPresentationDescriptor *descriptor, const PROPVARIANT *position) {
    m_descriptor = descriptor;
    return position != nullptr ? PropVariantCopy(&m_position, position) : S_OK;
  }
  HRESULT Run() override {
    Owner *owner = this->GetOwner();
    const HRESULT hr = ResultOfAction([&] { owner->OnStart(m_descriptor, m_position); });
    // Every failure of a start reaches the pipeline as the status of
    // MESourceStarted; only a failure to say so is the operation's error.
    if (FAILED(hr)) owner->QueueSourceEvent(MESourceStarted, hr, nullptr);
    return S_OK;
  }
  HRESULT OnError(HRESULT hr) override { return this->GetOwner()->ReportError(hr); }

 private:
  CComPtr<IMFPresentationDescriptor> m_descriptor;
  PROPVARIANT m_position;  // a copy of the one given to Start
};

template <typename Owner>
class CSourceStopOperationT : public MF::COperationQueueBase::COperation<Owner> {
 public:
  ~CSourceStopOperationT() override = default;
  // The queue the stop was posted to.
  HRESULT Initialize(DWORD queue) {
    m_queue = queue;
    return S_OK;
  }
  HRESULT Run() override {
    Owner *owner = this->GetOwner();
    const HRESULT hr = ResultOfAction([&] { owner->OnStop(m_queue); });
    if (FAILED(hr)) owner->QueueSourceEvent(MESourceStopped, hr, nullptr);
    return S_OK;
  }
  HRESULT OnError(HRESULT hr) override { return this->GetOwner()->ReportError(hr); }

 private:
  DWORD m_queue = 0;
};

template <typename Owner>
class CSourcePauseOperationT : public MF::COperationQueueBase::COperation<Owner> {
 public:
  ~CSourcePauseOperationT() override = default;
  HRESULT Initialize() { return S_OK; }
  HRESULT Run() override {
    Owner *owner = this->GetOwner();
    const HRESULT hr = ResultOfAction([&] { owner->OnPause(); });
    if (FAILED(hr)) owner->QueueSourceEvent(MESourcePaused, hr, nullptr);
    return S_OK;
  }
  HRESULT OnError(HRESULT hr) override { return this->GetOwner()->ReportError(hr); }
};

// Makes one of the operations above for the owner and puts it on `queue`
// with the owner's operation callback. MF_E_SHUTDOWN from the platform is
// ignored (Media Foundation is going away); other failures are thrown.
template <template <typename> class Operation, typename Owner, typename... Arguments>
void PostSourceOperation(Owner *owner, DWORD queue, Arguments &&...arguments) {
  CComObject<Operation<Owner>> *operation = nullptr;
  CheckResult(CComObject<Operation<Owner>>::CreateInstance(&operation));
  CComPtr<IQueuedOperation> hold(operation);
  operation->SetOwner(owner);
  CheckResult(operation->Initialize(static_cast<Arguments &&>(arguments)...));
  owner->SetWorkQueue(queue);
  (void)owner->QueueOperation(hold);
}

}  // namespace DesktopCapture
