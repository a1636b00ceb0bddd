// The session object: its slots, its property object and its lifecycle.
// Start launches the capture thread and waits until it reports its first
// capture set-up done or ends; Stop ends it.
#include "DesktopCapture/Session.h"
#include "ComResult.h"

#include <algorithm>

#include "DesktopCapture/Module.h"
#include "win/kernel32/synch.h"
#include "win/kernel32/thread.h"
#include "win/user32.h"
#include "win/wil/result.h"

namespace DesktopCapture {

namespace {

constexpr const char *kSourceFile = "DesktopCapture\\Session";
constexpr DWORD kSnapshotWaitMs = 1000;

template <typename T>
void Assign(CComPtr<T> &target, T *value) {
  target = value;
}

}  // namespace

void CSession::Fail(HRESULT hr, const CSourceReference &source) {
  FailCheck<CSessionError>(hr, source, &ThrowSessionError);
}

HRESULT CSession::CreateInstance(CComObject<CSession> **out) {
  GetModule();  // CComObject counts the session in the module
  return CComObject<CSession>::CreateInstance(out);
}

HRESULT CSession::_InternalQueryInterface(REFIID iid, void **out) {
  if (out != nullptr && iid == CLSID_Session) {
    *out = this;
    static_cast<ISession *>(this)->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CSession, ISession, IDispatch, IProvideClassInfo, IProvideClassInfo2, ISupportErrorInfo,
                            ISessionEx>(this, iid, out);
}

ULONG CSession::InternalRelease() {
  const ULONG left = CComObjectRootEx<CComMultiThreadModelNoCS>::InternalRelease();
  // Only the running capture thread holds the session: nobody can stop it
  // any more, so it stops itself; its own last release destroys the session
  // once it has left the run.
  if (left == 1 && m_thread_reference.load()) {
    if (const HANDLE stop = m_stop_event.load(); stop != nullptr) SetEvent(stop);
  }
  return left;
}

CSession::~CSession() {
  // Joins a thread still running (not its own).
  m_pThread.Release();
  m_pContext.Release();
}

void CSession::Initialize(IVideoInput *input) {
  void *object = nullptr;
  if (input == nullptr || FAILED(input->QueryInterface(CLSID_VideoInput, &object))) AtlThrow(E_NOINTERFACE);
  auto *native = static_cast<CVideoInput *>(object);
  auto release = wil::scope_exit([&] { static_cast<IVideoInput *>(native)->Release(); });
  const CVideoInputDescription description = native->GetDescription();
  Guard lock(m_lock);
  m_input = input;
  m_input_description = description;
}

CStringW CSession::FormatInputText() {
  CVideoInputDescription description;
  {
    Guard lock(m_lock);
    description = m_input_description;
  }
  return description.output ? description.Format() : CStringW();
}

CComPtr<CComObject<CSession::CContext>> CSession::GetContext() {
  Guard lock(m_lock);
  return m_pContext;
}

HRESULT CSession::GetThreadError(CStringW *description) {
  Guard lock(m_lock);
  if (description != nullptr) *description = m_thread_error_description;
  return m_thread_error;
}

// ---- ISession ----

HRESULT CSession::get_Site(ISessionSite **ppSite) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::get_Site");
  return RunFullForm<CSessionError>(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, ppSite);
    Guard lock(m_lock);
    *ppSite = CComPtr<ISessionSite>(m_site).Detach();
    return S_OK;
  });
}

HRESULT CSession::put_Site(ISessionSite *pSite) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::put_Site");
  return RunFullForm<CSessionError>(scope, [&]() -> HRESULT {
    Guard lock(m_lock);
    if (m_site == pSite) return S_FALSE;
    ZP_CHECK_AT(Fail, source, !m_pContext, 0x1126);
    Assign(m_site, pSite);
    return S_OK;
  });
}

HRESULT CSession::get_SiteEx(ISessionSiteEx **ppSiteEx) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::get_SiteEx");
  return RunFullForm<CSessionError>(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, ppSiteEx);
    Guard lock(m_lock);
    *ppSiteEx = CComPtr<ISessionSiteEx>(m_site_ex).Detach();
    return S_OK;
  });
}

HRESULT CSession::put_SiteEx(ISessionSiteEx *pSiteEx) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::put_SiteEx");
  return RunFullForm<CSessionError>(scope, [&]() -> HRESULT {
    Guard lock(m_lock);
    if (m_site_ex == pSiteEx) return S_FALSE;
    ZP_CHECK_AT(Fail, source, !m_pContext, 0x11C5);
    Assign(m_site_ex, pSiteEx);
    return S_OK;
  });
}

HRESULT CSession::Start() {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::Start");
  return RunFullForm<CSessionError>(scope, [&]() -> HRESULT {
    CComCritSecLock<CComCriticalSection> thread_lock(m_thread_lock);
    if (m_pThread) return S_FALSE;
    {
      Guard lock(m_lock);
      auto snapshot = std::make_shared<CPropertyMap>();
      m_properties.ForEach([&](const CStringW &name, const VARIANT &value) { snapshot->SetValue(name, value); });
      m_configuration.properties = snapshot;
      m_capture_thread_id = 0;
    }
    CSupportErrorInfoBase::CTextErrorContext inputs_context(FormatVideoInputsContext());
    CSupportErrorInfoBase::CTextErrorContext input_context(FormatInputText());

    ThreadObject *thread = nullptr;
    Check(CThreadT<CSession>::CreateInstance(&thread));
    m_pThread = thread;
    // The thread holds the session while it runs (see InternalRelease).
    static_cast<ISession *>(this)->AddRef();
    m_thread_reference = true;
    bool started = false;
    try {
      started = m_pThread->Start(this, &CSession::ThreadEntry);
    } catch (...) {
      m_thread_reference = false;
      static_cast<ISession *>(this)->Release();
      throw;
    }
    if (started) return S_OK;
    const HRESULT nResult = HRESULT_FROM_WIN32(GetLastError());
    HRESULT stored = S_OK;
    CStringW description;
    {
      Guard lock(m_lock);
      stored = m_thread_error;
      description = m_thread_error_description;
    }
    if (FAILED(stored)) throw CSessionError(stored, description);
    ZP_CHECK_HR(Fail, source, nResult);
    return S_OK;
  });
}

HRESULT CSession::Stop() {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::Stop");
  return RunFullForm<CSessionError>(scope, [&]() -> HRESULT {
    bool on_capture_thread = false;
    {
      Guard lock(m_lock);
      on_capture_thread = m_capture_thread_id != 0 && m_capture_thread_id == GetCurrentThreadId();
    }
    if (on_capture_thread) {
      const LONG nEndOfCaptureCount = m_end_count.load();
      ZP_CHECK_AT(Fail, source, nEndOfCaptureCount != 0, 0x10B3);
      CComPtr<CComObject<CContext>> context = GetContext();
      if (context) context->Shutdown();
      return S_OK;
    }
    CComCritSecLock<CComCriticalSection> thread_lock(m_thread_lock);
    CComPtr<ThreadObject> thread;
    thread.Attach(m_pThread.Detach());
    thread.Release();  // its final release sets the stop event and joins
    Guard lock(m_lock);
    m_capture_thread_id = 0;
    return S_OK;
  });
}

HRESULT CSession::get_PerformanceData(BSTR *psPerformanceData) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::get_PerformanceData");
  return RunFullForm<CSessionError>(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, psPerformanceData);
    *psPerformanceData = nullptr;
    return S_OK;
  });
}

HRESULT CSession::SetResolution(LONG nWidth, LONG nHeight) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::SetResolution");
  return RunFullForm<CSessionError>(scope, [&]() -> HRESULT {
    ZP_CHECK_CODE(Fail, source, nWidth > 0 && nHeight > 0, E_INVALIDARG);
    Guard lock(m_lock);
    if (m_configuration.requested_size && m_configuration.requested_size->cx == nWidth &&
        m_configuration.requested_size->cy == nHeight) {
      return S_FALSE;
    }
    m_configuration.requested_size = SIZE{nWidth, nHeight};
    ++m_configuration.change_count;
    return S_OK;
  });
}

HRESULT CSession::ResetResolution() {
  CErrorInfoScope scope;
  return RunFullForm<CSessionError>(scope, [&]() -> HRESULT {
    Guard lock(m_lock);
    if (!m_configuration.requested_size) return S_FALSE;
    m_configuration.requested_size.reset();
    ++m_configuration.change_count;
    return S_OK;
  });
}

HRESULT CSession::SetProperty(BSTR sName, VARIANT vValue) {
  CErrorInfoScope scope;
  return RunFullForm<CSessionError>(scope, [&] {
    Guard lock(m_lock);
    m_properties.SetValue(sName != nullptr ? sName : u"", vValue);
    return S_OK;
  });
}

HRESULT CSession::GetProperty(BSTR sName, VARIANT *pvValue) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::GetProperty");
  return RunFullForm<CSessionError>(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, pvValue);
    VariantInit(pvValue);
    Guard lock(m_lock);
    m_properties.GetValue(sName != nullptr ? sName : u"", pvValue);
    return S_OK;
  });
}

HRESULT CSession::get_Properties(ISessionProperties1 **ppProperties) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::get_Properties");
  return RunFullForm<CSessionError>(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, ppProperties);
    *ppProperties = nullptr;
    Check(CSessionProperties::CreateInstance(this, ppProperties));
    return S_OK;
  });
}

HRESULT CSession::TakeSnapshot(ISessionSnapshot **ppSnapshot) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::TakeSnapshot");
  return RunFullForm<CSessionError>(scope, [&]() -> HRESULT {
    ZP_CHECK_POINTER(Fail, source, ppSnapshot);
    *ppSnapshot = nullptr;
    CComPtr<CComObject<CContext>> context = GetContext();
    if (!context) return S_FALSE;
    CComObject<CSnapshotFrame> *made = nullptr;
    Check(CSnapshotFrame::CreateInstance(&made));
    CComPtr<CComObject<CSnapshotFrame>> snapshot(made);
    context->AddSnapshot(snapshot);
    // Without the object lock: the capture thread serves the request.
    const DWORD waited = WaitForSingleObject(snapshot->ReadyEvent(), kSnapshotWaitMs);
    context->RemoveSnapshot(snapshot);
    if (waited != WAIT_OBJECT_0) return S_FALSE;
    *ppSnapshot = snapshot.Detach();
    return S_OK;
  });
}

// ---- ISessionEx ----

HRESULT CSession::EnableProcessMask(BOOL bEnable) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::EnableProcessMask");
  return RunFullForm<CSessionError>(scope, [&] {
    CComCritSecLock<CComCriticalSection> thread_lock(m_thread_lock);
    ZP_CHECK_AT(Fail, source, !m_pThread, 0x121B);
    Guard lock(m_lock);
    m_configuration.process_mask_enabled = bEnable != FALSE;
    return S_OK;
  });
}

HRESULT CSession::ClearProcessMaskProcesses() {
  CErrorInfoScope scope;
  return RunFullForm<CSessionError>(scope, [&]() -> HRESULT {
    Guard lock(m_lock);
    if (!m_configuration.process_ids) return S_FALSE;
    m_configuration.process_ids.reset();
    return S_OK;
  });
}

HRESULT CSession::SetProcessMaskProcesses(SAFEARRAY *pProcesses) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::SetProcessMaskProcesses");
  return RunFullForm<CSessionError>(scope, [&]() -> HRESULT {
    // The array is the call's on every path, refusals included.
    auto destroy = wil::scope_exit([&] { SafeArrayDestroy(pProcesses); });
    // The caller's array is read only as one dimension of 32-bit ids: any
    // other shape would be read past its data.
    ZP_CHECK_CODE(Fail, source, pProcesses != nullptr, E_INVALIDARG);
    VARTYPE type = VT_EMPTY;
    ZP_CHECK_HR(Fail, source, SafeArrayGetVartype(pProcesses, &type));
    ZP_CHECK_CODE(Fail, source, (type == VT_UI4 || type == VT_I4) && pProcesses->cbElements == sizeof(UINT32),
                  E_INVALIDARG);
    ZP_CHECK_CODE(Fail, source, pProcesses->cDims == 1, E_INVALIDARG);
    LONG lower = 0, upper = 0;
    ZP_CHECK_HR(Fail, source, SafeArrayGetLBound(pProcesses, 1, &lower));
    ZP_CHECK_HR(Fail, source, SafeArrayGetUBound(pProcesses, 1, &upper));
    // An empty array's upper bound is one below its lower bound.
    const LONGLONG count = LONGLONG{upper} - lower + 1;
    ZP_CHECK_CODE(Fail, source, count >= 0, E_INVALIDARG);
    void *data = nullptr;
    ZP_CHECK_HR(Fail, source, SafeArrayAccessData(pProcesses, &data));
    auto unaccess = wil::scope_exit([&] { SafeArrayUnaccessData(pProcesses); });
    const auto *values = static_cast<const UINT32 *>(data);
    std::vector<UINT32> ids(values, values + count);
    Guard lock(m_lock);
    if (m_configuration.process_ids && *m_configuration.process_ids == ids) return S_FALSE;
    m_configuration.process_ids = std::move(ids);
    return S_OK;
  });
}

HRESULT CSession::RefreshProcessMask() {
  CErrorInfoScope scope;
  return RunFullForm<CSessionError>(scope, [&] {
    // Without the object lock: the window actions send messages that may
    // wait for other threads.
    CComPtr<CComObject<CContext>> context = GetContext();
    if (context) context->process_mask.EnumerateWindows();
    return S_OK;
  });
}

HRESULT CSession::HitTest(LONG x, LONG y, BOOL *InProcessMask) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::HitTest");
  return RunFullForm<CSessionError>(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, InProcessMask);
    const HWND window = WindowFromPoint(POINT{x, y});
    Guard lock(m_lock);
    if (!m_configuration.process_mask_enabled) {
      *InProcessMask = -1;
      return S_OK;
    }
    *InProcessMask = 0;
    if (window != nullptr && m_configuration.process_ids) {
      DWORD process = 0;
      GetWindowThreadProcessId(window, &process);
      const auto &ids = *m_configuration.process_ids;
      if (std::find(ids.begin(), ids.end(), process) != ids.end()) *InProcessMask = -1;
    }
    return S_OK;
  });
}

HRESULT CSession::ProcessMaskWindows(UINT32 *pWindows, UINT32 *WindowCount) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::ProcessMaskWindows");
  return RunFullForm<CSessionError>(scope, [&]() -> HRESULT {
    ZP_CHECK_POINTER(Fail, source, WindowCount);
    std::vector<HWND> windows;
    {
      Guard lock(m_lock);
      // The mask's data lock inside the object lock; a mask that was not
      // set up lists nothing.
      if (m_pContext) windows = m_pContext->process_mask.SelectedWindows();
    }
    if (pWindows != nullptr) {
      if (*WindowCount < windows.size()) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
      for (std::size_t i = 0; i < windows.size(); ++i) {
        pWindows[i] = static_cast<UINT32>(reinterpret_cast<std::uintptr_t>(windows[i]));
      }
    }
    *WindowCount = static_cast<UINT32>(windows.size());
    return S_OK;
  });
}

HRESULT CSession::GetProduce(ISessionProduce **Produce) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::GetProduce");
  return RunFullForm<CSessionError>(scope, [&] {
    ZP_CHECK_POINTER(Fail, source, Produce);
    Guard lock(m_lock);
    *Produce = CComPtr<ISessionProduce>(m_producer).Detach();
    return S_OK;
  });
}

HRESULT CSession::SetProduce(ISessionProduce *pProduce) {
  CErrorInfoScope scope;
  CSourceReference source(kSourceFile, "CSession::SetProduce");
  return RunFullForm<CSessionError>(scope, [&]() -> HRESULT {
    Guard lock(m_lock);
    if (m_producer == pProduce) return S_FALSE;
    ZP_CHECK_AT(Fail, source, !m_pContext, 0x12BD);
    Assign(m_producer, pProduce);
    return S_OK;
  });
}

// ---- the property object ----

HRESULT CSessionProperties::CreateInstance(CSession *session, ISessionProperties1 **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  GetModule();
  CComObject<CSessionProperties> *made = nullptr;
  if (const HRESULT hr = CComObject<CSessionProperties>::CreateInstance(&made); FAILED(hr)) return hr;
  made->m_session = static_cast<ISession *>(session);
  made->AddRef();
  *out = made;
  return S_OK;
}

HRESULT CSessionProperties::Set(const WCHAR *name, LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  CComBSTR text(name);
  return m_session->SetProperty(text, v);
}

}  // namespace DesktopCapture
