// The multiplexer's output path: the byte stream sinks write to, the output
// data queue and its data thread that hands every write to the site, the
// session site that feeds frames in, and the data accumulator.
#include "DesktopCapture/MultiplexerOutput.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EngineFunctions.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/Module.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/MultiplexerChecks.h"
#include "win/com/combase.h"
#include "win/kernel32/synch.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"
#include "win/schedule/avrt.h"

namespace DesktopCapture {

namespace {

using Guard = CComCritSecLock<CComCriticalSection>;

// What BeginWrite's result object carries to EndWrite: the count written.
class CWriteResult : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
 public:
  // The private interface identifier hands out the object itself, not an interface. That lets
  // EndWrite recognise results made by BeginWrite and cast the pointer straight back to this
  // class.
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    if (out != nullptr && iid == IID_CByteStreamWriteResult) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
  }
  ULONG written = 0;

 protected:
  virtual ~CWriteResult() = default;
};

}  // namespace

// ---- the byte stream ----

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::CreateInstance(CComObject<CByteStreamT> **out) {
  GetModule();  // CComObject counts the stream in the module
  return CComObject<CByteStreamT>::CreateInstance(out);
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::_InternalQueryInterface(REFIID iid, void **out) {
  return AtlQueryInterfaces<CByteStreamT, IMFByteStream, IMFSampleOutputStream, IMFGetService, IInternalByteStream>(
      this, iid, out);
}

// The raw pointer is for calls, and the identity reference beside it keeps the owner alive.
// Position and key frame bookkeeping start again at zero with each call, so byte counts belong to
// one owner. A null owner detaches the stream, after which writes fail with the without-owner
// codes.
template <typename Owner, typename Position>
void CByteStreamT<Owner, Position>::SetOwner(Owner *owner, Position mode) {
  Guard lock(m_lock);
  m_owner = owner;
  m_owner_reference = owner != nullptr ? owner->GetIdentity() : nullptr;
  m_mode = mode;
  m_position = 0;
  m_key_frame_interval = 0;
  m_last_forced_position = 0;
}

template <typename Owner, typename Position>
void CByteStreamT<Owner, Position>::SetKeyFrameByteInterval(Position interval) {
  Guard lock(m_lock);
  m_key_frame_interval = interval;
}

// A true answer uses up the due key frame, so a caller must act on it. With an interval of 1000
// and nothing forced yet, position 999 gives false and 1000 gives true. If the position had jumped
// to 2500, there would be one true answer and the next would be due at 3500, not at 3000. An
// interval of 0 turns this off.
template <typename Owner, typename Position>
bool CByteStreamT<Owner, Position>::TakeKeyFrameDue() {
  Guard lock(m_lock);
  if (m_key_frame_interval == 0 || m_position - m_last_forced_position < m_key_frame_interval) return false;
  m_last_forced_position = m_position;
  return true;
}

template <typename Owner, typename Position>
Position CByteStreamT<Owner, Position>::GetPosition() {
  Guard lock(m_lock);
  return m_position;
}

template <typename Owner, typename Position>
CStringW CByteStreamT<Owner, Position>::FormatText() {
  return FormatString(u"m_nPosition %I64u", static_cast<unsigned long long>(GetPosition()));
}

// Pointer and reference are read under one lock so that they belong together. The caller must hold
// the returned reference for as long as it uses owner, because SetOwner may replace it meanwhile.
template <typename Owner, typename Position>
CComPtr<IUnknown> CByteStreamT<Owner, Position>::TakeOwnerReference(Owner *&owner) {
  Guard lock(m_lock);
  owner = m_owner;
  return m_owner_reference;
}

// The stream reports itself as writable but neither readable nor seekable, which matches the
// reading, seeking and length methods below that answer E_NOTIMPL.
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::GetCapabilities(DWORD *capabilities) {
  if (capabilities == nullptr) return E_POINTER;
  *capabilities = MFBYTESTREAM_IS_WRITABLE | MFBYTESTREAM_DOES_NOT_USE_NETWORK;
  return S_OK;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::GetLength(QWORD *length) {
  return length == nullptr ? E_POINTER : E_NOTIMPL;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::SetLength(QWORD) {
  return E_NOTIMPL;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::GetCurrentPosition(QWORD *position) {
  if (position == nullptr) return E_POINTER;
  *position = static_cast<QWORD>(GetPosition());
  return S_OK;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::SetCurrentPosition(QWORD) {
  return E_NOTIMPL;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::IsEndOfStream(BOOL *end) {
  return end == nullptr ? E_POINTER : E_NOTIMPL;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::Read(BYTE *, ULONG, ULONG *) {
  return E_NOTIMPL;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::BeginRead(BYTE *, ULONG, IMFAsyncCallback *, IUnknown *) {
  return E_NOTIMPL;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::EndRead(IMFAsyncResult *, ULONG *) {
  return E_NOTIMPL;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::Write(const BYTE *buffer, ULONG size, ULONG *written) {
  // A null buffer is allowed for an empty write, which still goes to the owner as a request of
  // zero bytes.
  if (buffer == nullptr && size != 0) return E_INVALIDARG;
  if (written == nullptr) return E_POINTER;
  return ResultOf([&]() -> HRESULT {
    Owner *owner = nullptr;
    const CComPtr<IUnknown> keep = TakeOwnerReference(owner);
    if (owner == nullptr) return kWriteWithoutOwner;
    Position mode = 0;
    {
      // The stream's lock is held only to read the mode. QueueWrite may wait for room or call the
      // site, and GetPosition and SetOwner must not be blocked for that long.
      Guard lock(m_lock);
      mode = m_mode;
    }
    // The span and the request live on this stack frame and refer to the caller's memory, so they
    // must not be kept beyond QueueWrite. The queued path copies the bytes for that reason.
    const SWriteSpan span{buffer, size};
    SWriteRequest request;
    request.spans = &span;
    request.span_count = 1;
    owner->QueueWrite(mode, request);
    *written = size;
    Guard lock(m_lock);
    // The position counts bytes handed to the owner. QueueWrite returns no result, so a write it
    // dropped is counted too.
    m_position += size;
    return S_OK;
  });
}

// The bytes are written synchronously by Write, and the asynchronous form only wraps its count. A
// failed write returns its error directly and the callback is then not invoked.
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::BeginWrite(const BYTE *buffer, ULONG size, IMFAsyncCallback *callback,
                                                  IUnknown *state) {
  return ResultOf([&]() -> HRESULT {
    ULONG written = 0;
    if (const HRESULT hr = Write(buffer, size, &written); FAILED(hr)) return hr;
    CComObject<CWriteResult> *made = nullptr;
    CheckResult(CComObject<CWriteResult>::CreateInstance(&made));
    // The new object has no reference yet. This pointer takes the first, so the object is freed if
    // creating the asynchronous result fails.
    CComPtr<IUnknown> result_object(static_cast<IUnknown *>(made));
    made->written = written;
    CComPtr<IMFAsyncResult> result;
    CheckResult(MFCreateAsyncResult(result_object, callback, state, &result));
    // Completed at once: the callback runs before BeginWrite returns.
    if (callback != nullptr) callback->Invoke(result);
    return S_OK;
  });
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::EndWrite(IMFAsyncResult *result, ULONG *written) {
  if (result == nullptr) return E_INVALIDARG;
  if (written == nullptr) return E_POINTER;
  CComPtr<IUnknown> object;
  if (const HRESULT hr = result->GetObject(&object); FAILED(hr)) return hr;
  void *native = nullptr;
  // A result that was not made by BeginWrite does not know this identifier and is refused before
  // the cast.
  if (!object || FAILED(object->QueryInterface(IID_CByteStreamWriteResult, &native))) return E_INVALIDARG;
  CComPtr<IUnknown> keep;
  // Takes over the reference QueryInterface added, so that it is released on return.
  keep.Attach(static_cast<IUnknown *>(static_cast<CWriteResult *>(native)));
  *written = static_cast<CWriteResult *>(native)->written;
  return S_OK;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::Seek(MFBYTESTREAM_SEEK_ORIGIN, LONGLONG, DWORD, QWORD *) {
  return E_NOTIMPL;
}

// The stream itself buffers nothing, so there is nothing to push out. Success does not mean that
// queued data has reached the site.
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::Flush() {
  return S_OK;
}

// Closing leaves the owner attached: only SetOwner ends the link, and writes after Close are still
// passed on.
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::Close() {
  return S_OK;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::BeginWriteSample(IMFSample *, IMFAsyncCallback *, IUnknown *) {
  return E_NOTIMPL;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::EndWriteSample(IMFAsyncResult *) {
  return E_NOTIMPL;
}

template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::GetService(REFGUID, REFIID, LPVOID *object) {
  return object == nullptr ? E_POINTER : MF_E_UNSUPPORTED_SERVICE;
}

// Works as Write does, but passes on the caller's request unchanged, with its several spans,
// flags, times and sample. Data from several pieces thus becomes one record and the position grows
// by their total.
template <typename Owner, typename Position>
HRESULT CByteStreamT<Owner, Position>::WriteRequest(const SWriteRequest *request) {
  if (request == nullptr) return E_POINTER;
  return ResultOf([&]() -> HRESULT {
    Owner *owner = nullptr;
    const CComPtr<IUnknown> keep = TakeOwnerReference(owner);
    if (owner == nullptr) return kRequestWithoutOwner;
    Position mode = 0;
    {
      Guard lock(m_lock);
      mode = m_mode;
    }
    owner->QueueWrite(mode, *request);
    Guard lock(m_lock);
    m_position += static_cast<Position>(request->TotalLength());
    return S_OK;
  });
}

// The template bodies are in this source file, so other source files can link only to this
// instantiation. Another owner or position type needs its own line here.
template class CByteStreamT<CMultiplexer, LONGLONG>;

// ---- the output data queue ----

void CMultiplexer::StartDataThread() {
  auto &queue = m_OutputData;
  // A previous data thread stops first: only one takes from the queue.
  CComPtr<ThreadObject> previous;
  {
    Guard lock(queue.lock);
    // The reference is moved out under the lock but released after it. DataThread takes the same
    // lock, so waiting for its end while holding the lock could never finish.
    previous.Attach(queue.data_thread.Detach());
  }
  previous.Release();
  {
    Guard lock(queue.lock);
    // The buffer is allocated at the first start and reused by later ones. Its size is the
    // capacity QueueWrite measures against, so it has to stay at kCapacity.
    if (queue.buffer.empty()) queue.buffer.resize(queue.kCapacity);
    queue.pending = 0;
    queue.records.clear();
    queue.records.reserve(queue.kReservedRecords);
    queue.accepting = 1;
    if (queue.data_event == nullptr) {
      // A manual reset event, so it stays set until DataThread resets it under the queue lock. It
      // is created once and kept for later starts.
      queue.data_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (queue.data_event == nullptr) {
        queue.accepting = 0;
        AtlThrowLastWin32();
      }
    }
  }
  ThreadObject *made = nullptr;
  CComPtr<ThreadObject> thread;
  try {
    CheckResult(CThreadT<CMultiplexer>::CreateInstance(&made));
    thread = made;
    if (!thread->Start(this, &CMultiplexer::DataThread)) AtlThrowLastWin32();
  } catch (...) {
    // Nobody would ever take what writers queue.
    Guard lock(queue.lock);
    // QueueWrite tests this flag on each turn, so clearing it also releases writers that are
    // already waiting for room.
    queue.accepting = 0;
    throw;
  }
  Guard lock(queue.lock);
  queue.data_thread = thread;
}

// Delivers on the caller's thread in synchronous mode; otherwise it copies the bytes into the
// queue for DataThread. When the queue is full, the caller is held here until there is room or the
// queue stops accepting, which slows the sink down to the pace of the site.
void CMultiplexer::QueueWrite(LONGLONG mode, const SWriteRequest &request) {
  const std::size_t total = request.TotalLength();
  if (mode == kByteStreamSynchronous) {
    CComPtr<IMultiplexerSite> site = GetSite();
    // Without a site the data is dropped silently, as it is in DataThread.
    if (!site) return;
    std::vector<CWriteSpan> spans;
    spans.reserve(request.span_count);
    for (std::size_t i = 0; i < request.span_count; ++i) spans.push_back({request.spans[i].data, request.spans[i].length});
    // Flags, times and sample of the request are not passed on in this mode: the site gets zeros
    // and null. The capacity limit of the queue does not apply either.
    const CWriteRecord record{spans.data(), spans.size(), 0, 0, 0, nullptr};
    CreateByteSafeArray(static_cast<IMultiplexer *>(this), site, 1, record);
    return;
  }
  auto &queue = m_OutputData;
  if (total > queue.kCapacity) {
    // It could never fit: waiting would stall the sink for good.
    bool accepting = false;
    {
      Guard lock(queue.lock);
      accepting = queue.accepting != 0;
    }
    // Reporting calls the site, so it happens after the lock is released. A queue that is not
    // accepting drops the write without a report.
    if (accepting) ReportDroppedWrite(total);
    return;
  }
  for (;;) {
    bool queued = false;
    bool was_empty = false;
    {
      Guard lock(queue.lock);
      if (queue.accepting == 0) return;
      // pending never exceeds the buffer size, so the unsigned subtraction cannot wrap. With 10
      // bytes free, a write of 10 fits and one of 11 waits; an empty write fits at once.
      if (queue.buffer.size() - queue.pending >= total) {
        was_empty = queue.records.empty();
        // The spans are laid end to end behind the bytes already pending. The record keeps just
        // the total length, so DataThread finds each write by adding up the lengths in record
        // order, and bytes and records must be added under the same lock.
        BYTE *at = queue.buffer.data() + queue.pending;
        for (std::size_t i = 0; i < request.span_count; ++i) {
          const SWriteSpan &span = request.spans[i];
          // An empty span may carry a null pointer, which memcpy must not be given even for zero
          // bytes.
          if (span.length != 0) std::memcpy(at, span.data, span.length);
          at += span.length;
          queue.pending += span.length;
        }
        queue.records.push_back({total, request.flags, request.first_time, request.second_time, request.sample});
        queued = true;
      }
    }
    if (queued) {
      // Only the write that found the queue empty wakes the data thread.
      if (was_empty) SetEvent(queue.data_event);
      return;
    }
    // Full: the data thread takes the whole buffer at its next turn.
    Sleep(10);
  }
}

void CMultiplexer::ReportDroppedWrite(std::size_t length) {
  CComPtr<IMultiplexerSite> site = GetSite();
  if (!site) return;
  ReportErrorToSite(site, E_OUTOFMEMORY,
                    FormatString(u"A write of %I64u bytes does not fit the output queue of %I64u bytes and was dropped",
                                 static_cast<unsigned long long>(length),
                                 static_cast<unsigned long long>(m_OutputData.kCapacity)));
}

// Registration with the multimedia scheduler is optional: when it fails, the thread goes on at its
// normal scheduling. Failing to set the priority is an error, and the registration is undone here
// because DataThread does not call Leave after a failed Enter.
HRESULT CMultiplexer::CWorkerThreadScope::Enter() {
  DWORD task_index = 0;
  m_Task = AvSetMmThreadCharacteristicsW(u"Capture", &task_index);
  if (m_Task != nullptr && !AvSetMmThreadPriority(m_Task, AVRT_PRIORITY_NORMAL)) {
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    AvRevertMmThreadCharacteristics(m_Task);
    m_Task = nullptr;
    return hr;
  }
  // The result is only stored. Leave needs it to decide whether COM has to be uninitialized.
  m_Com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  return S_OK;
}

HRESULT CMultiplexer::CWorkerThreadScope::Leave(HRESULT result) {
  // S_FALSE counts as success and must be balanced as well, while a failed initialization must not
  // be. Resetting both members afterwards makes a second call harmless.
  if (SUCCEEDED(m_Com)) CoUninitialize();
  m_Com = E_FAIL;
  // A failure to revert is reported only when the thread itself succeeded, so it does not hide an
  // earlier error.
  if (m_Task != nullptr && !AvRevertMmThreadCharacteristics(m_Task) && SUCCEEDED(result)) {
    result = HRESULT_FROM_WIN32(GetLastError());
  }
  m_Task = nullptr;
  return result;
}

// Works with two buffers: under the lock it swaps the filled one for its own empty one, then
// delivers without the lock while writers fill the other. Order is kept because this one thread
// takes whole batches and walks them from the front.
HRESULT CMultiplexer::DataThread(CThreadT<CMultiplexer> *, HANDLE &started_event, HANDLE &stop_event) {
  auto &queue = m_OutputData;
  CWorkerThreadScope thread_scope;
  if (const HRESULT hr = thread_scope.Enter(); FAILED(hr)) return hr;
  // The site is read once for the life of the thread, while the synchronous path in QueueWrite
  // asks for it at each write.
  CComPtr<IMultiplexerSite> site = GetSite();
  HANDLE data_event = nullptr;
  std::vector<BYTE> buffer;
  std::vector<SMultiplexerWriteRecord> records;
  HRESULT result = S_OK;
  try {
    {
      Guard lock(queue.lock);
      data_event = queue.data_event;
      ResetEvent(data_event);
      queue.pending = 0;
      // The local buffer must be as large as the queue's, because after a swap it becomes the
      // queue's buffer and QueueWrite takes its size as the capacity.
      buffer.resize(queue.buffer.size());
      records.reserve(queue.kReservedRecords);
    }
    SetEvent(started_event);
    // The stop event comes first because the lowest signalled index wins. When both are set the
    // loop ends, and writes still in the queue are not delivered.
    const HANDLE handles[2] = {stop_event, data_event};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      {
        Guard lock(queue.lock);
        // Empty writes hold no bytes but are records all the same.
        if (queue.pending > 0 || !queue.records.empty()) {
          std::swap(buffer, queue.buffer);
          std::swap(records, queue.records);
          queue.pending = 0;
        }
        // The reset must be under the same lock as the swap. A writer that comes later finds the
        // records empty and sets the event again; a reset after unlocking could erase that signal
        // and leave its write lying there.
        ResetEvent(data_event);
      }
      // For records of 3, 0 and 5 bytes the offsets are 0, 3 and 3. The offset moves on even
      // without a site, so the walk does not depend on delivery.
      std::size_t offset = 0;
      for (const SMultiplexerWriteRecord &record : records) {
        const CWriteSpan span{buffer.data() + offset, record.length};
        const CWriteRecord write{&span, 1, record.flags, record.first_time, record.second_time, record.sample};
        offset += record.length;
        if (site) CreateByteSafeArray(static_cast<IMultiplexer *>(this), site, 0, write);
      }
      // The vector goes back to the queue at the next swap and must be empty by then, or old
      // writes would be delivered again.
      records.clear();
    }
  } catch (const CAtlException &error) {
    result = error.m_hr;
  } catch (const std::bad_alloc &) {
    result = E_OUTOFMEMORY;
  }
  if (FAILED(result)) {
    // Writers would otherwise wait for a thread that is gone.
    Guard lock(queue.lock);
    queue.accepting = 0;
  }
  // Records and site are let go before Leave, because COM references should not be released after
  // CoUninitialize.
  records.clear();
  site.Release();
  return thread_scope.Leave(result);
}

// ---- the session site ----

HRESULT CMultiplexerSessionSiteEx::CreateInstance(CComObject<CMultiplexerSessionSiteEx> **out) {
  GetModule();
  return CComObject<CMultiplexerSessionSiteEx>::CreateInstance(out);
}

HRESULT CMultiplexerSessionSiteEx::_InternalQueryInterface(REFIID iid, void **out) {
  return AtlQueryInterfaces<CMultiplexerSessionSiteEx, IMultiplexerSessionSiteEx, IDispatch, IProvideClassInfo2,
                            IProvideClassInfo, ISupportErrorInfo, ISessionSiteEx, CSession::IInternalSessionSite>(
      this, iid, out);
}

HRESULT CMultiplexerSessionSiteEx::put_Multiplexer(IMultiplexer *pMultiplexer) {
  if (pMultiplexer == nullptr) return E_INVALIDARG;
  void *native = nullptr;
  // The class identifier query proves that the object is the engine's own multiplexer. OnFrame,
  // OnFrameMissed and OnPointer rely on it when they cast the stored interface down to
  // CMultiplexer.
  if (FAILED(pMultiplexer->QueryInterface(CLSID_Multiplexer, &native)) || native == nullptr) return E_NOINTERFACE;
  // The query was only a test, so its reference is returned at once; the assignment below takes
  // the one that is kept.
  static_cast<IMultiplexer *>(static_cast<CMultiplexer *>(native))->Release();
  Guard lock(m_lock);
  m_pMultiplexer = pMultiplexer;
  return S_OK;
}

// Returns a counted copy, so the callbacks can work without the lock and the multiplexer stays
// alive even if another one is put meanwhile.
CComPtr<IMultiplexer> CMultiplexerSessionSiteEx::TakeMultiplexer() {
  Guard lock(m_lock);
  return m_pMultiplexer;
}

HRESULT CMultiplexerSessionSiteEx::OnCaptureStarted(ISession *, ISessionContext *) { return S_OK; }
HRESULT CMultiplexerSessionSiteEx::OnCaptureStopped(ISession *, ISessionContext *, LONG) { return S_OK; }
HRESULT CMultiplexerSessionSiteEx::OnDuplicationRestarted(ISession *, ISessionContext *, HRESULT) { return S_OK; }

// The capture session hands frames and pointer items over the internal
// interface; these two slots carry nothing here.
HRESULT CMultiplexerSessionSiteEx::Reserved5() { return E_NOTIMPL; }
HRESULT CMultiplexerSessionSiteEx::Reserved6() { return E_NOTIMPL; }

HRESULT CMultiplexerSessionSiteEx::OnFrame(IMFSample **sample) {
  if (sample == nullptr) return E_POINTER;
  CComPtr<IMultiplexer> multiplexer = TakeMultiplexer();
  // A frame that arrives with no multiplexer set is ignored and reported as success, so the
  // capture session sees no error.
  if (!multiplexer) return S_OK;
  // ResultOfAction turns the outcome of the action into the HRESULT this interface needs, since
  // NotifyFrame returns none that is used here.
  return ResultOfAction([&] { static_cast<CMultiplexer *>(multiplexer.p)->NotifyFrame(*sample); });
}

HRESULT CMultiplexerSessionSiteEx::OnFrameMissed(LONG index) {
  CComPtr<IMultiplexer> multiplexer = TakeMultiplexer();
  if (!multiplexer) return S_OK;
  return ResultOfAction(
      [&] { static_cast<CMultiplexer *>(multiplexer.p)->RequestFrameRepeat(static_cast<UINT32>(index)); });
}

HRESULT CMultiplexerSessionSiteEx::OnPointer(CSession::CPointerData *pointer) {
  CComPtr<IMultiplexer> multiplexer = TakeMultiplexer();
  if (!multiplexer) return S_OK;
  return ResultOfAction([&] { static_cast<CMultiplexer *>(multiplexer.p)->QueuePointer(pointer); });
}

// ---- the data accumulator ----

HRESULT CMultiplexerDataAccumulator::CreateInstance(CComObject<CMultiplexerDataAccumulator> **out) {
  GetModule();
  return CComObject<CMultiplexerDataAccumulator>::CreateInstance(out);
}

HRESULT CMultiplexerDataAccumulator::_InternalQueryInterface(REFIID iid, void **out) {
  return AtlQueryInterfaces<CMultiplexerDataAccumulator, IMultiplexerDataAccumulator, IDispatch, IProvideClassInfo2,
                            IProvideClassInfo, ISupportErrorInfo, IMultiplexerSite>(this, iid, out);
}

CMultiplexerDataAccumulator::~CMultiplexerDataAccumulator() { FreeBuffer(); }

// Takes no lock itself: Clear holds it already, and the destructor runs when nobody else has a
// reference.
void CMultiplexerDataAccumulator::FreeBuffer() {
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
  m_nCapacity = 0;
  m_nCount = 0;
}

HRESULT CMultiplexerDataAccumulator::put_Site(IMultiplexerSite *pSite) {
  if (pSite == nullptr) return E_INVALIDARG;
  Guard lock(m_lock);
  m_pSite = pSite;
  return S_OK;
}

// Drops the site along with the bytes. Afterwards OnBytes and OnData answer S_FALSE until a site
// is put again.
HRESULT CMultiplexerDataAccumulator::Clear() {
  Guard lock(m_lock);
  m_pSite.Release();
  FreeBuffer();
  return S_OK;
}

std::size_t CMultiplexerDataAccumulator::GetCapacity() {
  Guard lock(m_lock);
  return static_cast<std::size_t>(m_nCapacity);
}

std::size_t CMultiplexerDataAccumulator::GetCount() {
  Guard lock(m_lock);
  return static_cast<std::size_t>(m_nCount);
}

// Appends the bytes to the buffer and calls nobody; they stay there until OnData hands them on as
// one array.
HRESULT CMultiplexerDataAccumulator::OnBytes(IMultiplexer *, SAFEARRAY *data) {
  if (data == nullptr) return E_INVALIDARG;
  LONG lower = 0;
  LONG upper = -1;
  if (const HRESULT hr = SafeArrayGetLBound(data, 1, &lower); FAILED(hr)) return hr;
  if (const HRESULT hr = SafeArrayGetUBound(data, 1, &upper); FAILED(hr)) return hr;
  // Bounds 0 and 9 give 10 bytes, and the bounds 0 and -1 of an empty array give 0. Widening
  // before the subtraction keeps extreme bounds from overflowing a LONG.
  const ULONGLONG length = upper >= lower ? static_cast<ULONGLONG>(static_cast<LONGLONG>(upper) - lower + 1) : 0;
  Guard lock(m_lock);
  if (!m_pSite) return S_FALSE;
  if (m_nCount + length > m_nCapacity) {
    // Rounds the needed size up to a multiple of kGrowth, so small appends do not reallocate each
    // time. If kGrowth were 100, a need of 230 would give 329 / 100 * 100 = 300, and a need of
    // exactly 300 would stay 300.
    const ULONGLONG capacity = (m_nCount + length + kGrowth - 1) / kGrowth * kGrowth;
    BYTE *grown = new (std::nothrow) BYTE[static_cast<std::size_t>(capacity)];
    // Nothing has been changed yet, so a failed allocation keeps the bytes collected so far.
    if (grown == nullptr) return E_OUTOFMEMORY;
    if (m_nCount != 0) std::memcpy(grown, m_pBuffer, static_cast<std::size_t>(m_nCount));
    delete[] m_pBuffer;
    m_pBuffer = grown;
    m_nCapacity = capacity;
  }
  if (length != 0) {
    void *bytes = nullptr;
    if (const HRESULT hr = SafeArrayAccessData(data, &bytes); FAILED(hr)) return hr;
    std::memcpy(m_pBuffer + m_nCount, bytes, static_cast<std::size_t>(length));
    SafeArrayUnaccessData(data);
  }
  // The count moves last: when access to the array fails above, the buffer may have grown but its
  // content is still the old one.
  m_nCount += length;
  return S_OK;
}

// Serves as the signal that a collection is complete. The data, flags and times passed in are not
// used; the site receives what OnBytes gathered, even when that is an empty array.
HRESULT CMultiplexerDataAccumulator::OnData(IMultiplexer *multiplexer, SAFEARRAY *, MultiplexerSiteDataFlag,
                                            LONGLONG, LONGLONG, IUnknown *) {
  CComPtr<IMultiplexerSite> site;
  SAFEARRAY *collected = nullptr;
  {
    Guard lock(m_lock);
    if (!m_pSite) return S_FALSE;
    site = m_pSite;
    collected = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(m_nCount));
    // On this failure and the next one the count is left alone, so the collected bytes remain for
    // a later call.
    if (collected == nullptr) return E_OUTOFMEMORY;
    if (m_nCount != 0) {
      void *bytes = nullptr;
      if (const HRESULT hr = SafeArrayAccessData(collected, &bytes); FAILED(hr)) {
        SafeArrayDestroy(collected);
        return hr;
      }
      std::memcpy(bytes, m_pBuffer, static_cast<std::size_t>(m_nCount));
      SafeArrayUnaccessData(collected);
    }
    // Only the count is reset. The buffer keeps its capacity for the next collection, and bytes
    // that arrive during the call to the site belong to that one.
    m_nCount = 0;
  }
  // Handed on as untimed data: what was collected has no times of its own.
  (void)site->OnData(multiplexer, collected, 0, 0, 0, nullptr);
  // The array is destroyed as soon as the site returns, so a site that needs the bytes longer must
  // copy them. The site's own result is ignored.
  SafeArrayDestroy(collected);
  return S_OK;
}

// Errors go straight through, ahead of bytes still being collected, which stay in the buffer. The
// site is copied under the lock and called outside it, so it may call back into the accumulator.
// Here its result is returned.
HRESULT CMultiplexerDataAccumulator::OnError(IMultiplexer *multiplexer, IUnknown *error) {
  CComPtr<IMultiplexerSite> site;
  {
    Guard lock(m_lock);
    site = m_pSite;
  }
  if (!site) return S_FALSE;
  return site->OnError(multiplexer, error);
}

// Pointer updates are forwarded in the same way as errors and do not wait for the collected data.
HRESULT CMultiplexerDataAccumulator::OnPointer(IMultiplexer *multiplexer, UINT32 output_width, UINT32 output_height,
                                               SAFEARRAY *png, UINT32 width, UINT32 height, std::int32_t hotspot_x,
                                               std::int32_t hotspot_y, VARIANT_BOOL visible, std::int32_t x,
                                               std::int32_t y) {
  CComPtr<IMultiplexerSite> site;
  {
    Guard lock(m_lock);
    site = m_pSite;
  }
  if (!site) return S_FALSE;
  return site->OnPointer(multiplexer, output_width, output_height, png, width, height, hotspot_x, hotspot_y, visible,
                         x, y);
}

}  // namespace DesktopCapture
