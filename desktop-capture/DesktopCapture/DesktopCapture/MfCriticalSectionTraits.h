#pragma once
// The locking traits of the engine's MF:: object templates. Both give one
// recursive critical section per object, taken around each method and each
// queued operation; the light one is for objects whose lock is held only for
// short work (it spins briefly before it sleeps).
#include "win/atl/atlbase.h"
#include "win/kernel32/synch.h"

namespace DesktopCapture::MF {

class CCriticalSection {
 public:
  explicit CCriticalSection(DWORD spin_count) {
    if (!InitializeCriticalSectionEx(&m_sec, spin_count, 0)) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  }
  ~CCriticalSection() { DeleteCriticalSection(&m_sec); }
  CCriticalSection(const CCriticalSection &) = delete;
  CCriticalSection &operator=(const CCriticalSection &) = delete;
  void Lock() { EnterCriticalSection(&m_sec); }
  void Unlock() { LeaveCriticalSection(&m_sec); }

 private:
  CRITICAL_SECTION m_sec;
};

struct CRoCriticalSectionTraits {
  class CriticalSection : public CCriticalSection {
   public:
    CriticalSection() : CCriticalSection(0) {}
  };
};

struct CRoLightCriticalSectionTraits {
  class CriticalSection : public CCriticalSection {
   public:
    CriticalSection() : CCriticalSection(4000) {}
  };
};

// Holds an object's lock for a scope.
template <typename Lockable>
class CLockGuard {
 public:
  explicit CLockGuard(Lockable &lock) : m_lock(lock) { m_lock.Lock(); }
  ~CLockGuard() { m_lock.Unlock(); }
  CLockGuard(const CLockGuard &) = delete;
  CLockGuard &operator=(const CLockGuard &) = delete;

 private:
  Lockable &m_lock;
};

}  // namespace DesktopCapture::MF
