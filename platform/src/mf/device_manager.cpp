// MFCreateDXGIDeviceManager: the device a pipeline shares, its handles and
// its lock.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/fault.h"
#include "d3d11/objects.h"
#include "win/mf/dxgi_manager.h"

namespace zp::platform {

namespace {

// Source of a different token for each manager. Atomic, as managers may be created on several
// threads at once.
std::atomic<UINT> next_token{0x5EED0001};

// Shares one device among holders of handles. Each handle records the device generation it was
// opened on, so replacing the device makes the older handles fail until their owners open new
// ones. One mutex guards the device, the handle table and the lock state.
class DeviceManager final : public IMFDXGIDeviceManager {
 public:
  explicit DeviceManager(UINT token) : token_(token) {}
  virtual ~DeviceManager() {
    // Gives back the reference that ResetDevice took.
    if (device_ != nullptr) device_->Release();
  }
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<DeviceManager, IUnknown, IMFDXGIDeviceManager>(this, riid, out);
  }
  ZP_COM_REFCOUNT

  HRESULT CloseDeviceHandle(HANDLE handle) override {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(key(handle));
    if (it == handles_.end()) return E_HANDLE;
    if (locker_ == key(handle)) {
      locker_ = 0;
      // Closing the handle that owns the device lock also frees the lock, so waiting threads must
      // be woken.
      unlocked_.notify_all();
    }
    handles_.erase(it);
    return S_OK;
  }

  HRESULT GetVideoService(HANDLE handle, REFIID riid, void **service) override {
    if (injected_failure("IMFDXGIDeviceManager::GetVideoService")) return HRESULT_FROM_WIN32(GetLastError());
    if (service == nullptr) return E_POINTER;
    *service = nullptr;
    std::lock_guard lock(mutex_);
    // A current handle also proves that device_ is not null: handles open only once a device is
    // set, and ResetDevice does not set it to null.
    if (const HRESULT hr = check(handle); FAILED(hr)) return hr;
    return device_->QueryInterface(riid, service);
  }

  HRESULT LockDevice(HANDLE handle, REFIID riid, void **service, BOOL block) override {
    if (service == nullptr) return E_POINTER;
    *service = nullptr;
    std::unique_lock lock(mutex_);
    if (const HRESULT hr = check(handle); FAILED(hr)) return hr;
    const auto k = key(handle);
    // The handle that already owns the lock passes straight through, so its calls nest.
    if (locker_ != 0 && locker_ != k) {
      if (!block) return MF_E_DXGI_VIDEO_DEVICE_LOCKED;
      unlocked_.wait(lock, [&] { return locker_ == 0 || handles_.count(k) == 0; });
      // The wait gives up the mutex, so meanwhile the handle may have been closed or the device
      // replaced. It must be checked again before device_ is used.
      if (const HRESULT hr = check(handle); FAILED(hr)) return hr;
    }
    const HRESULT hr = device_->QueryInterface(riid, service);
    // Ownership is taken only when the service was obtained; a failed query leaves the lock as it
    // was.
    if (SUCCEEDED(hr)) {
      locker_ = k;
      ++lock_depth_;
    }
    return hr;
  }

  HRESULT OpenDeviceHandle(HANDLE *handle) override {
    if (injected_failure("IMFDXGIDeviceManager::OpenDeviceHandle")) return HRESULT_FROM_WIN32(GetLastError());
    if (handle == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (device_ == nullptr) return MF_E_DXGI_DEVICE_NOT_INITIALIZED;
    const std::uintptr_t k = next_handle_;
    // The counter moves on with each open and closed values are not handed out again, so an old
    // handle does not turn into someone else's.
    next_handle_ += 4;
    handles_[k] = generation_;
    *handle = reinterpret_cast<HANDLE>(k);
    return S_OK;
  }

  HRESULT ResetDevice(IUnknown *device, UINT token) override {
    if (injected_failure("IMFDXGIDeviceManager::ResetDevice")) return HRESULT_FROM_WIN32(GetLastError());
    // The cast accepts only this platform's own Device class. Null and foreign devices are
    // refused, as is a token other than the one given out with this manager.
    auto *ours = device == nullptr ? nullptr : dynamic_cast<Device *>(device);
    if (ours == nullptr || token != token_) return E_INVALIDARG;
    // Taken before the old device is released, so passing the current device again cannot drop its
    // count to zero.
    ours->AddRef();
    Device *old = nullptr;
    {
      std::lock_guard lock(mutex_);
      old = device_;
      device_ = ours;
      // Outdates the open handles. One opened at generation 1 gets MF_E_DXGI_NEW_VIDEO_DEVICE once
      // this reaches 2, even for the same device.
      ++generation_;
      locker_ = 0;
      lock_depth_ = 0;
      unlocked_.notify_all();
    }
    // Released outside the mutex, because the last release may run the device's destructor.
    if (old != nullptr) old->Release();
    return S_OK;
  }

  HRESULT TestDevice(HANDLE handle) override {
    std::lock_guard lock(mutex_);
    return check(handle);
  }

  HRESULT UnlockDevice(HANDLE handle, BOOL) override {
    std::lock_guard lock(mutex_);
    const auto k = key(handle);
    if (handles_.count(k) == 0) return E_HANDLE;
    // After ResetDevice has cleared the lock, its former owner ends up here.
    if (locker_ != k) return E_INVALIDARG;
    if (--lock_depth_ == 0) {
      locker_ = 0;
      unlocked_.notify_all();
    }
    return S_OK;
  }

 private:
  static std::uintptr_t key(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }
  // Lock held.
  HRESULT check(HANDLE handle) {
    auto it = handles_.find(key(handle));
    if (it == handles_.end()) return E_HANDLE;
    if (it->second != generation_) return MF_E_DXGI_NEW_VIDEO_DEVICE;
    return S_OK;
  }

  std::atomic<ULONG> refs_{1};
  const UINT token_;
  std::mutex mutex_;
  std::condition_variable unlocked_;
  Device *device_ = nullptr;
  std::uint64_t generation_ = 0;
  std::map<std::uintptr_t, std::uint64_t> handles_;  // handle -> device generation it was opened on
  std::uintptr_t next_handle_ = 0x4D460004;
  // Key of the handle that holds the device lock. Zero means free, which works because handles
  // start at a nonzero value.
  std::uintptr_t locker_ = 0;
  int lock_depth_ = 0;
};

}  // namespace

}  // namespace zp::platform

HRESULT MFCreateDXGIDeviceManager(UINT *token, IMFDXGIDeviceManager **manager) {
  if (zp::platform::injected_failure("MFCreateDXGIDeviceManager")) return HRESULT_FROM_WIN32(GetLastError());
  if (token == nullptr || manager == nullptr) return E_POINTER;
  *token = zp::platform::next_token++;
  *manager = new zp::platform::DeviceManager(*token);
  return S_OK;
}
