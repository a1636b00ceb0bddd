// Critical sections and slim reader/writer locks.
#include <sched.h>

#include <atomic>
#include <mutex>
#include <new>

#include "base/fault.h"
#include "win/kernel32/synch.h"
#include "win/kernel32/thread.h"

namespace {

std::recursive_mutex &mutex_of(LPCRITICAL_SECTION section) {
  return *static_cast<std::recursive_mutex *>(section->impl);
}

void initialize(LPCRITICAL_SECTION section, DWORD spin_count) {
  *section = CRITICAL_SECTION{};
  section->impl = new std::recursive_mutex;
  section->LockCount = -1;
  section->SpinCount = spin_count & 0x00FFFFFF;  // the high byte holds Windows' flags
}

// Windows ignores spin counts on a single processor: the holder cannot let
// the lock go while the spinner has the processor.
bool spinning_helps() {
  static const bool several = [] {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return several;
}

// After the lock is taken: the owner and depth, kept for inspection only.
void entered(LPCRITICAL_SECTION section) {
  section->OwningThread = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(GetCurrentThreadId()));
  ++section->RecursionCount;
}

// The lock word: bit 0 is held exclusively, the bits above count shared
// holders. Waiters sleep on the word itself (std::atomic_ref::wait).
constexpr std::uintptr_t k_exclusive = 1;
constexpr std::uintptr_t k_shared_one = 2;

std::atomic_ref<std::uintptr_t> word(PSRWLOCK lock) { return std::atomic_ref<std::uintptr_t>(lock->Ptr); }

bool try_exclusive(PSRWLOCK lock) {
  std::uintptr_t expected = 0;
  return word(lock).compare_exchange_strong(expected, k_exclusive, std::memory_order_acquire,
                                            std::memory_order_relaxed);
}

// Tries once; `seen` gets the word when it is held exclusively.
bool try_shared(PSRWLOCK lock, std::uintptr_t &seen) {
  auto w = word(lock);
  seen = w.load(std::memory_order_relaxed);
  while ((seen & k_exclusive) == 0) {
    if (w.compare_exchange_weak(seen, seen + k_shared_one, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) { initialize(section, 0); }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spin_count) {
  if (zp::platform::injected_failure("InitializeCriticalSectionAndSpinCount")) return FALSE;
  initialize(section, spin_count);
  return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spin_count, DWORD) {
  if (zp::platform::injected_failure("InitializeCriticalSectionEx")) return FALSE;
  initialize(section, spin_count);
  return TRUE;
}

// As on Windows, a critical section with a spin count tries that many
// times before it sleeps: a lock held for a few instructions by a thread on
// another processor (one that just handed this thread work or an event, and
// is leaving its lock) is taken without a sleep and a wake-up, each of
// which costs more than the wait.
void EnterCriticalSection(LPCRITICAL_SECTION section) {
  std::recursive_mutex &mutex = mutex_of(section);
  if (section->SpinCount != 0 && spinning_helps()) {
    for (ULONG_PTR turn = 0; turn < section->SpinCount; ++turn) {
      if (mutex.try_lock()) {
        entered(section);
        return;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  mutex.lock();
  entered(section);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  if (!mutex_of(section).try_lock()) return FALSE;
  entered(section);
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  if (--section->RecursionCount == 0) section->OwningThread = nullptr;
  mutex_of(section).unlock();
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  delete static_cast<std::recursive_mutex *>(section->impl);
  section->impl = nullptr;
}

void InitializeSRWLock(PSRWLOCK lock) { word(lock).store(0, std::memory_order_release); }

void AcquireSRWLockExclusive(PSRWLOCK lock) {
  while (!try_exclusive(lock)) {
    const std::uintptr_t seen = word(lock).load(std::memory_order_relaxed);
    if (seen != 0) word(lock).wait(seen, std::memory_order_relaxed);
  }
}

void AcquireSRWLockShared(PSRWLOCK lock) {
  std::uintptr_t seen = 0;
  while (!try_shared(lock, seen)) word(lock).wait(seen, std::memory_order_relaxed);
}

BOOL TryAcquireSRWLockExclusive(PSRWLOCK lock) { return try_exclusive(lock) ? TRUE : FALSE; }

BOOL TryAcquireSRWLockShared(PSRWLOCK lock) {
  std::uintptr_t seen = 0;
  return try_shared(lock, seen) ? TRUE : FALSE;
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
  word(lock).store(0, std::memory_order_release);
  word(lock).notify_all();
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
  if (word(lock).fetch_sub(k_shared_one, std::memory_order_release) == k_shared_one) word(lock).notify_all();
}
