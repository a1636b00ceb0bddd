/*
 * Wraps raw Media Foundation, Direct2D, Direct3D and COM calls so that failures mostly leave as
 * exceptions and results land in smart pointers. Many helpers stand alone, but some build on each
 * other: node lookups fill the topology chain that Append then moves along, the selected-stream
 * list is filtered from the full one, and sample polling finds a query set and passes it to the
 * general poll. RunQueuedOperation is the receiving end of a work item and routes a failed run to
 * the operation's own error handler. The tables near the end turn event and status numbers into
 * trace text.
 */
#include "DesktopCapture/MfUtilities.h"
#include "ComResult.h"

#include <cstdio>
#include <iterator>

#include "DesktopCapture/FormatString.h"
#include "win/com/combase.h"
#include "win/com/oleauto.h"
#include "win/schedule/avrt.h"
#include "win/schedule/timeapi.h"

namespace DesktopCapture {
namespace {

}  // namespace

void ClearPropVariantPair(PROPVARIANT (&pair)[2]) {
  // PropVariantClear leaves VT_EMPTY behind, so clearing the pair twice does no harm.
  PropVariantClear(&pair[0]);
  PropVariantClear(&pair[1]);
}

HRESULT ReturnZero() { return S_OK; }

void CTopologyChain::Connect(IMFTopologyNode *downstream, DWORD input) {
  Check(node->ConnectOutput(output, downstream, input));
}

void CTopologyChain::Append(IMFTopologyNode *next) {
  // Connecting comes first: if it throws, the chain still names the old node and output.
  Check(node->ConnectOutput(output, next, 0));
  node = next;
  output = 0;
}

// A null buffer means Lock never succeeded, so there is nothing to undo. Destructors are noexcept
// by default, hence the explicit noexcept(false) for the throw below.
CMediaBufferLock::~CMediaBufferLock() noexcept(false) {
  if (!buffer) return;
  const HRESULT hr = buffer->Unlock();
  buffer.Release();
  // Throwing while another exception unwinds would end the process.
  if (FAILED(hr) && std::uncaught_exceptions() == 0) AtlThrow(hr);
}

void CMediaBufferLock::Lock(IMFMediaBuffer *media_buffer) {
  Check(media_buffer->Lock(&data, &max_length, &current_length));
  // Recorded only after the lock succeeded; otherwise the destructor would unlock a buffer that
  // was never locked. Use one object per lock, since a second call would overwrite the first
  // buffer.
  buffer = media_buffer;
}

void CMmcssTask::Revert() {
  if (handle == nullptr) return;
  if (!AvRevertMmThreadCharacteristics(handle)) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  // Cleared only after success, so a failed revert keeps the handle, and a second call after
  // success does nothing.
  handle = nullptr;
  task_index = 0;
}

CTimerPeriod::~CTimerPeriod() {
  // timeEndPeriod must pair with a successful timeBeginPeriod of the same period. The constructor
  // only records that the caller made that call and whether it failed.
  if (!begin_failed_) timeEndPeriod(period_);
}

void CreateStreamDescriptor(IMFMediaType *type, CComPtr<IMFStreamDescriptor> &out) {
  // The address of a CComPtr is meant to be taken only while it is empty, or the old reference
  // would be lost. Releasing first also means a throw leaves out null. The getters below follow
  // the same pattern.
  out.Release();
  IMFMediaType *types[1] = {type};
  Check(MFCreateStreamDescriptor(0, 1, types, &out));
}

void CreatePresentationDescriptor(IMFStreamDescriptor *stream, CComPtr<IMFPresentationDescriptor> &out) {
  out.Release();
  IMFStreamDescriptor *streams[1] = {stream};
  Check(MFCreatePresentationDescriptor(1, streams, &out));
}

void GetCurrentMediaType(IMFStreamDescriptor *stream, CComPtr<IMFMediaType> &out) {
  out.Release();
  CComPtr<IMFMediaTypeHandler> handler;
  Check(stream->GetMediaTypeHandler(&handler));
  Check(handler->GetCurrentMediaType(&out));
}

// Stream 0 is returned whether or not it is selected; the flag is read only because the call
// demands it.
void GetFirstStreamDescriptor(IMFPresentationDescriptor *presentation, CComPtr<IMFStreamDescriptor> &out) {
  out.Release();
  BOOL selected = FALSE;
  Check(presentation->GetStreamDescriptorByIndex(0, &selected, &out));
}

DWORD GetStreamDescriptors(IMFPresentationDescriptor *presentation, CInterfaceArray<IMFStreamDescriptor> &all,
                           CAtlArray<BOOL> *selected) {
  DWORD count = 0;
  Check(presentation->GetStreamDescriptorCount(&count));
  // With no streams the lists keep their earlier contents, so callers must go by the returned
  // count.
  if (count == 0) return 0;
  ReleaseInterfaceArray(all);
  if (selected != nullptr) selected->RemoveAll();
  for (DWORD i = 0; i < count; ++i) {
    BOOL flag = FALSE;
    CComPtr<IMFStreamDescriptor> stream;
    // A failure at a later index leaves the earlier streams in the array, which still owns them:
    // failing at index 2 leaves two to release.
    Check(presentation->GetStreamDescriptorByIndex(i, &flag, &stream));
    all.Add(stream.p);  // throws before the array owns anything
    stream.Detach();
    if (selected != nullptr) selected->Add(flag);
  }
  return count;
}

DWORD GetSelectedStreamDescriptors(IMFPresentationDescriptor *presentation,
                                   CInterfaceArray<IMFStreamDescriptor> &all,
                                   CAtlArray<IMFStreamDescriptor *> &selected) {
  CAtlArray<BOOL> flags;
  const DWORD count = GetStreamDescriptors(presentation, all, &flags);
  if (count != 0) {
    selected.RemoveAll();
    // Both arrays gain one entry per stream, so index i means the same stream in each. Flags 1, 0,
    // 1 put streams 0 and 2 into selected, while the function returns 3, the full count. The
    // selected pointers die with the references in all.
    for (std::size_t i = 0; i < all.GetCount(); ++i) {
      if (flags[i]) selected.Add(all[i]);
    }
  }
  return count;
}

void CreateTopologyNode(MF_TOPOLOGY_TYPE type, CComPtr<IMFTopologyNode> &out) {
  out.Release();
  Check(MFCreateTopologyNode(type, &out));
}

void GetNodeObject(IMFTopologyNode *node, CComPtr<IUnknown> &out) {
  out.Release();
  Check(node->GetObject(&out));
}

void GetNodeInput(IMFTopologyNode *node, CTopologyChain &out) {
  out.node.Release();
  out.output = 0;
  // Yields the upstream node feeding input 0 and the index of its output, so the chain can be
  // continued from there. An unconnected input throws.
  Check(node->GetInput(0, &out.node, &out.output));
}

void GetNodeOutput(IMFTopologyNode *node, CTopologyChain &out) {
  out.node.Release();
  out.output = 0;
  // Here the output field receives the input index on the downstream node, not an output index;
  // Connect or Append would take it for an output.
  Check(node->GetOutput(0, &out.node, &out.output));
}

// Finds the first connected output and returns the node behind it, with that node's input index in
// out.output. MF_E_NOT_FOUND marks an existing but unconnected output and moves on; an index past
// the last output fails with another code, which is thrown and ends the loop. With only output 2
// connected, two rounds are skipped.
void FindConnectedOutput(IMFTopologyNode *node, CTopologyChain &out) {
  for (DWORD i = 0;; ++i) {
    out.node.Release();
    out.output = 0;
    const HRESULT hr = node->GetOutput(i, &out.node, &out.output);
    if (SUCCEEDED(hr)) return;
    out.node.Release();
    if (hr != MF_E_NOT_FOUND) AtlThrow(hr);
  }
}

DWORD GetCollectionCount(IMFCollection *collection) {
  // A missing collection counts as empty, so a loop over the count never reaches
  // GetCollectionElement, which needs a real pointer.
  if (collection == nullptr) return 0;
  DWORD count = 0;
  Check(collection->GetElementCount(&count));
  return count;
}

void GetCollectionElement(IMFCollection *collection, DWORD index, CComPtr<IUnknown> &out) {
  out.Release();
  Check(collection->GetElement(index, &out));
}

bool PutWaitingWorkItem(HANDLE event, IMFAsyncResult *result, MFWORKITEM_KEY *key) {
  const HRESULT hr = MFPutWaitingWorkItem(event, 0, result, key);
  // Shutdown is an expected outcome: nothing was queued, so the caller must not wait for the
  // callback.
  if (hr == MF_E_SHUTDOWN) return false;
  Check(hr);
  return true;
}

void RunQueuedOperation(IMFAsyncResult *result) {
  CComPtr<IUnknown> state;
  Check(result->GetState(&state));
  CComPtr<IQueuedOperation> operation;
  // Without an operation there is no OnError to tell, so this failure goes to the caller instead.
  if (!state || FAILED(state->QueryInterface(uuid_of<IQueuedOperation>(), reinterpret_cast<void **>(&operation)))) {
    AtlThrow(E_NOINTERFACE);
  }
  try {
    // Check turns a failed result into an exception, so returned and thrown failures meet in the
    // same handlers. An exception from OnError itself escapes to the caller, and its return value
    // is ignored.
    Check(operation->Run());
  } catch (const CAtlException &e) {
    operation->OnError(e.m_hr);
  } catch (...) {
    operation->OnError(E_FAIL);
  }
}

void SetCodecApiUInt32(const CCodecApiValue &value, UINT32 number) {
  VARIANT v;
  VariantInit(&v);
  // The type tag must match the union member that is filled, here ulVal.
  v.vt = VT_UI4;
  v.ulVal = number;
  Check(value.codec->SetValue(&value.property, &v));
}

void SetCodecApiTrue(const CCodecApiValue &value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not the Win32 TRUE of 1.
  v.boolVal = VARIANT_TRUE;
  Check(value.codec->SetValue(&value.property, &v));
}

// Needs a holder whose manager is set. The device handle is open only for the lookup and is closed
// on success and failure alike; the device reference in out outlives it.
void GetD3D11DeviceFromManager(const CDeviceManagerHolder &holder, CComPtr<ID3D11Device> &out) {
  out.Release();
  HANDLE handle = nullptr;
  Check(holder.manager->OpenDeviceHandle(&handle));
  const HRESULT hr = holder.manager->GetVideoService(handle, uuid_of<ID3D11Device>(), reinterpret_cast<void **>(&out));
  if (FAILED(hr)) {
    // The close result is dropped here so that the first failure is the one reported.
    holder.manager->CloseDeviceHandle(handle);
    AtlThrow(hr);
  }
  const HRESULT closed = holder.manager->CloseDeviceHandle(handle);
  if (FAILED(closed)) {
    // Emptied so that a throw never leaves a device in out.
    out.Release();
    AtlThrow(closed);
  }
}

HRESULT CombineGeometry(ID2D1Geometry *geometry, ID2D1Geometry *other, D2D1_COMBINE_MODE mode,
                        ID2D1SimplifiedGeometrySink *sink) {
  return geometry->CombineWithGeometry(other, mode, nullptr, 0.25f, sink);
}

void CreateDxgiSurfaceRenderTarget(ID2D1Factory *factory, CComPtr<ID2D1RenderTarget> &target, IDXGISurface *surface,
                                   const D2D1_RENDER_TARGET_PROPERTIES &properties) {
  // Built in a local first, so a failure leaves the caller's target as it was.
  CComPtr<ID2D1RenderTarget> made;
  Check(factory->CreateDxgiSurfaceRenderTarget(surface, &properties, &made));
  target = made;
}

BYTE PollGpuQueries(CGpuQuerySet &set, BYTE start) {
  AcquireSRWLockShared(&set.lock);
  BYTE status = start;
  for (auto &[context, query] : set.queries) {
    UINT32 data = 0;
    const HRESULT hr = context->GetData(query, &data, sizeof(data), 0);
    // Only S_OK counts as done; a pending query and a failed call both give 1. From start 0, done,
    // pending, done runs 2, 9, 38 (binary 10 01 10). A fifth query pushes the first out of the
    // byte, and an empty set returns start unchanged.
    status = static_cast<BYTE>((status << 2) | (hr == S_OK ? 2 : 1));
  }
  ReleaseSRWLockShared(&set.lock);
  return status;
}

bool PollSampleGpuQueries(IMFSample *sample, BYTE start, BYTE &state) {
  CComPtr<IGpuQuerySet> set;
  if (sample == nullptr ||
      FAILED(sample->GetUnknown(MFSampleExtension_GpuQueries, IID_IGpuQuerySet, reinterpret_cast<void **>(&set))) ||
      !set) {
    return false;
  }
  // The local reference keeps the set alive while its queries are read.
  state = PollGpuQueries(set->GetQuerySet(), start);
  return true;
}

namespace {

struct NamedValue {
  UINT32 value;
  const char *name;
};

// The event names the stand-in knows, plus the first-of-a-shared-value
// names and the table's end. Ascending by value.
constexpr NamedValue kEventNames[] = {
    {0, "MEUnknown"},
    {1, "MEError"},
    {2, "MEExtendedType"},
    {3, "MENonFatalError"},
    {101, "MESessionTopologySet"},
    {103, "MESessionStarted"},
    {105, "MESessionStopped"},
    {106, "MESessionClosed"},
    {107, "MESessionEnded"},
    {111, "MESessionTopologyStatus"},
    {129, "MESessionStreamSinkFormatChanged"},
    {201, "MESourceStarted"},
    {202, "MEStreamStarted"},
    {205, "MENewStream"},
    {206, "MEUpdatedStream"},
    {207, "MESourceStopped"},
    {208, "MEStreamStopped"},
    {209, "MESourcePaused"},
    {210, "MEStreamPaused"},
    {211, "MEEndOfPresentation"},
    {212, "MEEndOfStream"},
    {213, "MEMediaSample"},
    {222, "MESequencerSourceTopologyUpdated"},
    {301, "MEStreamSinkStarted"},
    {302, "MEStreamSinkStopped"},
    {303, "MEStreamSinkPaused"},
    {305, "MEStreamSinkRequestSample"},
    {306, "MEStreamSinkMarker"},
    {321, "MEAudioSessionExclusiveModeOverride"},
    {327, "MECaptureAudioSessionServerShutdown"},
    {403, "MEPolicySet"},
    {516, "MEWMDRMRevocationDownloadCompleted"},
    {601, "METransformNeedInput"},
    {602, "METransformHaveOutput"},
    {603, "METransformDrainComplete"},
    {803, "MEEncodingParameters"},
    {900, "MEContentProtectionMetadata"},
};

constexpr NamedValue kTopologyStatusNames[] = {
    {0, "MF_TOPOSTATUS_INVALID"},          {100, "MF_TOPOSTATUS_READY"},
    {200, "MF_TOPOSTATUS_STARTED_SOURCE"}, {210, "MF_TOPOSTATUS_DYNAMIC_CHANGED"},
    {300, "MF_TOPOSTATUS_SINK_SWITCHED"},  {400, "MF_TOPOSTATUS_ENDED"},
};

template <std::size_t N>
CStringW NameOf(const NamedValue (&table)[N], UINT32 value) {
  // A linear search where the first match wins, so the lookup does not depend on the table's
  // order. A number not listed becomes hex text.
  for (const auto &entry : table) {
    if (entry.value == value) return Widen(entry.name);
  }
  return FormatString(u"0x%X", value);
}

}  // namespace

// For example, 213 gives MEMediaSample, while 104 is not in the table and gives 0x68.
CStringW MediaEventTypeToText(MediaEventType type) { return NameOf(kEventNames, type); }
CStringW TopologyStatusToText(UINT32 status) { return NameOf(kTopologyStatusNames, status); }

}  // namespace DesktopCapture
