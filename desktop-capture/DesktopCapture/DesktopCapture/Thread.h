#pragma once
// The engine's long-running threads: a reference-counted thread object runs
// one member function of its owner (the body) on a new thread, tells the
// starter whether the body got going (it sets the started event) or ended
// first, turns what the body returns or throws into the thread's exit code,
// and at destruction sets the stop event and joins the thread.
//
// What a body must do: its set-up, then set the started event (a set-up
// failure is returned or thrown before that); watch the stop event and
// return soon after it is set; undo its own set-up before returning.
#include <new>

#include "DesktopCapture/Module.h"
#include "DesktopCapture/Pool.h"
#include "win/atl/atlcom.h"
#include "win/kernel32/thread.h"

namespace DesktopCapture {

// The exit code of a thread terminated when its join failed: the HRESULT
// of ERROR_TIMEOUT.
inline constexpr DWORD kThreadTerminatedExitCode = 0x800705B4;

template <typename Owner>
class CThreadT : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
 public:
  using Body = HRESULT (Owner::*)(CThreadT *thread, HANDLE &started_event, HANDLE &stop_event);

  // A new thread object with both events and no thread (reference count 0);
  // E_OUTOFMEMORY when an event cannot be made.
  static HRESULT CreateInstance(CComObject<CThreadT> **out) {
    GetModule();  // CComObject counts the object in the module
    return CComObject<CThreadT>::CreateInstance(out);
  }

  HRESULT FinalConstruct() {
    m_started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_started != nullptr) m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return m_started != nullptr && m_stop != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
  }

  // Runs owner.*body on a new thread and waits until the body has set the
  // started event (true) or the thread has ended (false; its exit code is
  // then the caller's last error). Throws the last error's HRESULT when the
  // thread cannot be created. Once per object.
  bool Start(Owner *owner, Body body) {
    m_owner = owner;
    m_body = body;
    unsigned id = 0;
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, &CThreadT::ThreadProc, this, 0, &id);
    if (thread == 0) AtlThrowLastWin32();
    m_thread = reinterpret_cast<HANDLE>(thread);
    m_thread_id = id;
    // The thread's handle first: when both are signalled, the thread ended.
    const HANDLE handles[2] = {m_thread, m_started};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) {
      DWORD exit_code = 0;
      GetExitCodeThread(m_thread, &exit_code);
      CloseHandle(m_thread);
      m_thread = nullptr;
      SetLastError(exit_code);
      return false;
    }
    return true;
  }

  HANDLE ThreadHandle() const { return m_thread; }
  DWORD ThreadId() const { return m_thread_id; }

 protected:
  CThreadT() = default;
  ~CThreadT() { Stop(); }

 private:
  static unsigned ThreadProc(void *argument) { return static_cast<unsigned>(Run(static_cast<CThreadT *>(argument))); }

  // Nothing here touches the object after the body returns: the body may
  // have released its last reference.
  static HRESULT Run(CThreadT *thread) {
    try {
      Owner *owner = thread->m_owner;
      const Body body = thread->m_body;
      return (owner->*body)(thread, thread->m_started, thread->m_stop);
    } catch (const CAtlException &error) {
      return error.m_hr;
    } catch (...) {
      return E_FAIL;
    }
  }

  void Stop() {
    if (m_thread != nullptr) {
      SetEvent(m_stop);
      // The body itself released the last reference: it must not wait for
      // its own end.
      if (GetCurrentThreadId() != m_thread_id && WaitForSingleObject(m_thread, INFINITE) != WAIT_OBJECT_0) {
        TerminateThread(m_thread, kThreadTerminatedExitCode);
      }
      CloseHandle(m_thread);
      m_thread = nullptr;
    }
    if (m_stop != nullptr) CloseHandle(m_stop);
    m_stop = nullptr;
    if (m_started != nullptr) CloseHandle(m_started);
    m_started = nullptr;
  }

  Owner *m_owner = nullptr;
  Body m_body = nullptr;
  HANDLE m_started = nullptr;
  HANDLE m_stop = nullptr;
  HANDLE m_thread = nullptr;
  DWORD m_thread_id = 0;
};

}  // namespace DesktopCapture
