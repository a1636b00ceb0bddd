/*
 * Gives the tests RAII ownership of COM references and events, and wraps platform startup around
 * each test. Ptr takes over references written through put() and shares them by AddRef when
 * copied, which is also how Callback objects are handed out and later deleted. MediaMachine starts
 * Media Foundation after the base machine is set up and shuts it down before that machine is torn
 * down.
 */
#pragma once
// Shared by the Media Foundation tests: a callback made of a function, an
// owning pointer, and a fixture with the platform started.
#include <atomic>
#include <functional>
#include <utility>

#include "fixture.h"
#include "win/kernel32/synch.h"
#include "win/mf/mfapi.h"

template <typename T>
class Ptr {
 public:
  Ptr() = default;
  Ptr(const Ptr &o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ptr(Ptr &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // Taking the argument by value covers copy, move and self-assignment: the old pointer is swapped
  // into o and released when o is destroyed.
  Ptr &operator=(Ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ptr() {
    if (p_) p_->Release();
  }
  // For out parameters. Any held reference is released first, and whatever is written is adopted
  // without AddRef.
  T **put() {
    reset();
    return &p_;
  }
  T *get() const { return p_; }
  T *operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T *release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T *p = std::exchange(p_, nullptr)) p->Release();
  }

 private:
  T *p_ = nullptr;
};

// Runs `invoke` on Invoke; GetParameters names `queue` (or E_NOTIMPL when
// queue is 0).
class Callback final : public IMFAsyncCallback {
 public:
  // The new object starts with refs_ at 1, and put() adopts exactly that reference.
  static Ptr<IMFAsyncCallback> make(std::function<void(IMFAsyncResult *)> invoke, DWORD queue = 0) {
    Ptr<IMFAsyncCallback> p;
    *p.put() = new Callback(std::move(invoke), queue);
    return p;
  }
  HRESULT QueryInterface(REFIID iid, void **object) override {
    if (iid == IID_IUnknown || iid == uuid_of<IMFAsyncCallback>()) {
      *object = static_cast<IMFAsyncCallback *>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetParameters(DWORD *flags, DWORD *queue) override {
    ++parameters_asked;
    if (queue_ == 0) return E_NOTIMPL;
    *flags = 0;
    *queue = queue_;
    return S_OK;
  }
  HRESULT Invoke(IMFAsyncResult *result) override {
    invoke_(result);
    return S_OK;
  }
  // Shared by all callbacks and not reset here, so a test should compare against an earlier
  // reading.
  static inline std::atomic<int> parameters_asked{0};

 private:
  Callback(std::function<void(IMFAsyncResult *)> invoke, DWORD queue) : invoke_(std::move(invoke)), queue_(queue) {}
  ~Callback() = default;
  std::atomic<ULONG> refs_{1};
  std::function<void(IMFAsyncResult *)> invoke_;
  DWORD queue_;
};

class MediaMachine : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
  }
  void TearDown() override {
    MFShutdown();
    Machine::TearDown();
  }
};

// A one-shot flag a test can wait on (with the stand-in's own events).
class Signal {
 public:
  // Manual reset, initially unset: after set(), every later wait also succeeds at once.
  Signal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Signal() { CloseHandle(event_); }
  Signal(const Signal &) = delete;
  Signal &operator=(const Signal &) = delete;
  void set() { SetEvent(event_); }
  bool wait(DWORD ms = 20000) { return WaitForSingleObject(event_, ms) == WAIT_OBJECT_0; }

 private:
  HANDLE event_;
};
