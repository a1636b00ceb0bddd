// The engine's MF:: object templates assembled into one test media object:
// shutdown state, event generator, queued operations on a Media Foundation
// work queue, the asynchronous callback and the forwarding attribute slots.
#include <functional>

#include "DesktopCapture/MfAsyncCallback.h"
#include "DesktopCapture/MfAttributes.h"
#include "DesktopCapture/MfMediaEventGenerator.h"
#include "DesktopCapture/MfOperationQueue.h"
#include "DesktopCapture/MfShutdown.h"
#include "DesktopCapture/MfShutdownAware.h"
#include "engine_fixture.h"
#include "win/atl/atlcom.h"

using namespace DesktopCapture;
using namespace DesktopCapture::MF;

namespace {

using Traits = CRoLightCriticalSectionTraits;

// Assembles one COM object from the engine's templates and checks it from outside, through the
// interfaces a client would use. Queue gives an operation its owner and outcome and hands it to
// the object's work queue; there Run, or OnError after a throw, queues an event, which NextEvent
// picks up on the test's thread. The event queue and the operation callback are made in
// FinalConstruct, so an object from CreateInstance is ready for use. CheckCallback tests the
// callback template apart from this object, with an owner that counts its calls, once per
// ownership policy.
class CTestObject : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                    public CShutdownAwareT<Traits>,
                    public CShutdownT<CTestObject>,
                    public CMediaEventGeneratorT<CTestObject, IMFMediaEventGenerator>,
                    public COperationQueueT<CTestObject, Traits>,
                    public Private::CAttributesT<IMFAttributes, Traits> {
 public:
  // Bases are built in the order listed and CAttributesT is last, so the others already exist when
  // GetCriticalSection is called for its argument. The attribute slots then share that lock.
  CTestObject() : CAttributesT(&GetCriticalSection()) {}
  virtual ~CTestObject() = default;

  // Runs inside CreateInstance, after the constructor; a failure returned here makes
  // CreateInstance fail. The event queue comes first because operations report through it.
  HRESULT FinalConstruct() {
    if (const HRESULT hr = CreateEventQueue(); FAILED(hr)) return hr;
    return CreateOperationCallback();
  }
  void FinalRelease() { ReleaseOperationCallback(); }
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CTestObject, IMFShutdown, IMFMediaEventGenerator, IMFAttributes>(this, iid, out);
  }
  // The object has several interface bases, so a plain conversion to IUnknown would be ambiguous.
  // Going through IMFShutdown gives the same pointer each time, as COM identity requires.
  IUnknown *GetIdentity() { return static_cast<IMFShutdown *>(this); }
  void OnShutdown() {
    // Lets a test see that a second Shutdown does not get here again.
    ++shutdowns;
    ShutdownEventQueue();
  }
  using CAttributesT::SetAttributeStore;

  // A queued operation: Run queues the event it was given, or fails.
  class COperation : public COperationQueueBase::COperation<CTestObject> {
   public:
    ~COperation() override = default;
    HRESULT Run() override {
      // Throws rather than returns the failure, to take the path from an exception in Run to
      // OnError: Queue(E_OUTOFMEMORY) ends as an MEError event with that status.
      if (FAILED(fail_with)) AtlThrow(fail_with);
      GetOwner()->QueueEventOfType(MEExtendedType, S_OK);
      return S_OK;
    }
    HRESULT OnError(HRESULT hr) override {
      GetOwner()->QueueEventOfType(MEError, hr);
      return S_OK;
    }
    // Must be set before the operation is queued, since Run reads it on a work queue thread.
    HRESULT fail_with = S_OK;
  };

  int shutdowns = 0;
};

class MfTemplates : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    // CreateInstance hands out an object with no references yet; the assignment to object_ takes
    // the first.
    CComObject<CTestObject> *object = nullptr;
    ASSERT_EQ(CComObject<CTestObject>::CreateInstance(&object), S_OK);
    object_ = object;
  }
  void TearDown() override {
    object_.Release();
    MFShutdown();
    Engine::TearDown();
  }

  void Queue(HRESULT fail_with) {
    CComObject<CTestObject::COperation> *operation = nullptr;
    ASSERT_EQ(CComObject<CTestObject::COperation>::CreateInstance(&operation), S_OK);
    // Holds the new operation while it is set up and queued. This reference ends with the
    // function, so from then on the queue's own keeps the operation alive.
    CComPtr<IQueuedOperation> hold(operation);
    operation->SetOwner(object_);
    operation->fail_with = fail_with;
    EXPECT_TRUE(object_->QueueOperation(hold));
  }

  // Waits (the watchdog is the time limit) for the next event.
  std::pair<MediaEventType, HRESULT> NextEvent() {
    CComPtr<IMFMediaEvent> event;
    EXPECT_EQ(object_->GetEvent(0, &event), S_OK);
    MediaEventType type = 0;
    HRESULT status = S_OK;
    // Without an event the pair stays {0, S_OK}, which matches none of the expected ones.
    if (event) {
      event->GetType(&type);
      event->GetStatus(&status);
    }
    return {type, status};
  }

  CComPtr<CComObject<CTestObject>> object_;
};

TEST_F(MfTemplates, QueuedOperationsRunAndReportFailuresAsEvents) {
  // A serial queue, as the engine's objects use: operations run in order.
  DWORD queue = 0;
  ASSERT_EQ(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_STANDARD, &queue), S_OK);
  object_->SetWorkQueue(queue);
  Queue(S_OK);
  Queue(E_OUTOFMEMORY);
  EXPECT_EQ(NextEvent(), std::make_pair(MEExtendedType, S_OK));
  EXPECT_EQ(NextEvent(), std::make_pair(MEError, E_OUTOFMEMORY));
  // Each operation gave its hold on the object back (the work items are
  // finished once Media Foundation has shut down).
  MFUnlockWorkQueue(queue);
  MFShutdown();
  // AddRef returns the new count: object_'s one reference and this one make 2, so an operation
  // still holding its owner would show as 3.
  EXPECT_EQ(object_.p->AddRef(), 2u);
  object_.p->Release();
}

TEST_F(MfTemplates, ShutdownEndsTheGeneratorOnce) {
  CComPtr<IMFMediaEvent> event;
  EXPECT_EQ(object_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_NO_EVENTS_AVAILABLE);
  MFSHUTDOWN_STATUS status{};
  EXPECT_EQ(object_->GetShutdownStatus(&status), MF_E_INVALIDREQUEST);
  // Leaves an event waiting, so that GetEvent after the shutdown must answer MF_E_SHUTDOWN
  // although there is something to deliver.
  EXPECT_EQ(object_->QueueEvent(MEError, GUID_NULL, E_FAIL, nullptr), S_OK);

  EXPECT_EQ(object_->Shutdown(), S_OK);
  EXPECT_EQ(object_->Shutdown(), MF_E_SHUTDOWN);
  EXPECT_EQ(object_->shutdowns, 1);
  EXPECT_EQ(object_->GetShutdownStatus(&status), S_OK);
  EXPECT_EQ(status, MFSHUTDOWN_COMPLETED);
  EXPECT_EQ(object_->GetShutdownState(), MF_E_SHUTDOWN);

  EXPECT_EQ(object_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
  EXPECT_EQ(object_->BeginGetEvent(nullptr, nullptr), MF_E_SHUTDOWN);
  EXPECT_EQ(object_->EndGetEvent(nullptr, &event), MF_E_SHUTDOWN);
  EXPECT_EQ(object_->QueueEvent(MEError, GUID_NULL, E_FAIL, nullptr), MF_E_SHUTDOWN);
  // Queuing from inside the object after shutdown is no error.
  object_->QueueEventOfType(MEError, E_FAIL);
}

TEST_F(MfTemplates, AttributeSlotsForwardToTheStore) {
  UINT32 value = 0;
  EXPECT_EQ(object_->GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &value), E_NOINTERFACE);
  CComPtr<IMFAttributes> store;
  ASSERT_EQ(MFCreateAttributes(&store, 1), S_OK);
  object_->SetAttributeStore(store);
  // Written through the object and read from the store itself, which shows that the slots forward
  // and keep no copy.
  EXPECT_EQ(object_->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 4), S_OK);
  EXPECT_EQ(store->GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &value), S_OK);
  EXPECT_EQ(value, 4u);
  UINT32 count = 0;
  EXPECT_EQ(object_->GetCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  object_->SetAttributeStore(nullptr);
}

// An owner of callbacks, counting calls.
class CCallbackOwner : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
 public:
  virtual ~CCallbackOwner() = default;
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CCallbackOwner, IUnknown>(this, iid, out);
  }
  void OnCall(IMFAsyncCallback *, IMFAsyncResult *) {
    // Counted before the throw, so a failing call counts too.
    ++calls;
    if (FAILED(fail_with)) AtlThrow(fail_with);
  }
  int calls = 0;
  HRESULT fail_with = S_OK;
};

template <typename Ownership>
void CheckCallback() {
  CComObject<CCallbackOwner> *owner_object = nullptr;
  ASSERT_EQ(CComObject<CCallbackOwner>::CreateInstance(&owner_object), S_OK);
  CComPtr<CComObject<CCallbackOwner>> owner(owner_object);
  using Callback = CAsyncCallbackT<CCallbackOwner, Ownership>;
  CComObject<Callback> *callback_object = nullptr;
  ASSERT_EQ(Callback::CreateInstance(&callback_object), S_OK);
  CComPtr<CComObject<Callback>> callback(callback_object);
  CComPtr<IMFAsyncResult> result;
  ASSERT_EQ(MFCreateAsyncResult(nullptr, callback, nullptr, &result), S_OK);

  DWORD flags = 0, queue = 0;
  EXPECT_EQ(callback->GetParameters(&flags, &queue), E_NOTIMPL);
  EXPECT_EQ(callback->Invoke(nullptr), E_INVALIDARG);
  // Without an owner the call is a quiet no-op: S_FALSE, and nothing is added to the owner's
  // count, which is 2 after the two bound calls below.
  EXPECT_EQ(callback->Invoke(result), S_FALSE) << "unbound";

  callback->Bind(owner, &CCallbackOwner::OnCall);
  EXPECT_EQ(callback->Invoke(result), S_OK);
  owner->fail_with = E_ACCESSDENIED;
  // The owner's exception must not leave Invoke: it becomes the return value and the status of the
  // result.
  EXPECT_EQ(callback->Invoke(result), E_ACCESSDENIED);
  EXPECT_EQ(result->GetStatus(), E_ACCESSDENIED);
  EXPECT_EQ(owner->calls, 2);
  // The callback is still bound here, yet the count is the local reference plus this one. So
  // binding leaves no lasting reference under either policy.
  EXPECT_EQ(owner.p->AddRef(), 2u) << "no reference kept after the call";
  owner.p->Release();

  callback->BindQueue(4, MFASYNC_CALLBACK_QUEUE_STANDARD);
  EXPECT_EQ(callback->GetParameters(&flags, &queue), S_OK);
  EXPECT_EQ(flags, 4u);
  EXPECT_EQ(queue, MFASYNC_CALLBACK_QUEUE_STANDARD);
  callback->Unbind();
  EXPECT_EQ(callback->Invoke(result), S_FALSE);
  result.Release();
}

TEST_F(MfTemplates, CallbacksCallTheirOwnerWhileBound) {
  CheckCallback<CStrongOwner>();
  CheckCallback<CWeakOwner>();
}

}  // namespace
