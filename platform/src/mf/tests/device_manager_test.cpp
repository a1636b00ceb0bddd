/*
 * Exercises the DXGI device manager's handle rules: what a handle answers before and after the
 * device is replaced, and how the device lock passes from one handle to another. Both tests create
 * a manager with its reset token, give it a device through ResetDevice, then open handles and
 * close them at the end. Ref releases the COM pointers when a test returns.
 */
#include "fixture.h"
#include "win/mf/dxgi_manager.h"

#include <atomic>
#include <thread>

namespace {

template <typename T>
struct Ref {
  // Brace initialisation sets p directly and takes over the caller's reference without AddRef. Do
  // not copy a Ref: both copies would release that one reference.
  T *p = nullptr;
  ~Ref() {
    if (p != nullptr) p->Release();
  }
  T *operator->() const { return p; }
};

using DeviceManager = Machine;

ID3D11Device *make_device() {
  ID3D11Device *device = nullptr;
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, 0,
                              D3D11_SDK_VERSION, &device, nullptr, nullptr),
            S_OK);
  return device;
}

TEST_F(DeviceManager, HandlesFollowTheDeviceAcrossResets) {
  UINT token = 0;
  Ref<IMFDXGIDeviceManager> manager;
  ASSERT_EQ(MFCreateDXGIDeviceManager(&token, &manager.p), S_OK);
  HANDLE handle = nullptr;
  EXPECT_EQ(manager->OpenDeviceHandle(&handle), MF_E_DXGI_DEVICE_NOT_INITIALIZED);

  Ref<ID3D11Device> first{make_device()};
  // Only the token handed out with this manager is accepted, and the refused call must not stop
  // the next one from succeeding.
  EXPECT_EQ(manager->ResetDevice(first.p, token + 1), E_INVALIDARG);
  ASSERT_EQ(manager->ResetDevice(first.p, token), S_OK);
  ASSERT_EQ(manager->OpenDeviceHandle(&handle), S_OK);
  Ref<ID3D11Device> got;
  ASSERT_EQ(manager->GetVideoService(handle, ID3D11Device::iid, reinterpret_cast<void **>(&got.p)), S_OK);
  EXPECT_EQ(got.p, first.p);
  Ref<ID3D11VideoDevice> video;
  EXPECT_EQ(manager->GetVideoService(handle, ID3D11VideoDevice::iid, reinterpret_cast<void **>(&video.p)), S_OK);

  // A reset leaves old handles stale until they are closed and opened anew.
  Ref<ID3D11Device> second{make_device()};
  ASSERT_EQ(manager->ResetDevice(second.p, token), S_OK);
  void *service = nullptr;
  EXPECT_EQ(manager->GetVideoService(handle, ID3D11Device::iid, &service), MF_E_DXGI_NEW_VIDEO_DEVICE);
  EXPECT_EQ(manager->TestDevice(handle), MF_E_DXGI_NEW_VIDEO_DEVICE);
  ASSERT_EQ(manager->CloseDeviceHandle(handle), S_OK);
  EXPECT_EQ(manager->CloseDeviceHandle(handle), E_HANDLE);
  ASSERT_EQ(manager->OpenDeviceHandle(&handle), S_OK);
  EXPECT_EQ(manager->TestDevice(handle), S_OK);
  manager->CloseDeviceHandle(handle);
}

TEST_F(DeviceManager, OneHandleLocksTheDeviceAtATime) {
  UINT token = 0;
  Ref<IMFDXGIDeviceManager> manager;
  ASSERT_EQ(MFCreateDXGIDeviceManager(&token, &manager.p), S_OK);
  Ref<ID3D11Device> device{make_device()};
  ASSERT_EQ(manager->ResetDevice(device.p, token), S_OK);
  HANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(manager->OpenDeviceHandle(&a), S_OK);
  ASSERT_EQ(manager->OpenDeviceHandle(&b), S_OK);
  ID3D11Device *locked = nullptr;
  ASSERT_EQ(manager->LockDevice(a, ID3D11Device::iid, reinterpret_cast<void **>(&locked), FALSE), S_OK);
  // This drops only the returned interface reference. Handle a keeps the lock until UnlockDevice,
  // as the refused lock on b shows.
  locked->Release();
  void *other = nullptr;
  EXPECT_EQ(manager->LockDevice(b, ID3D11Device::iid, &other, FALSE), MF_E_DXGI_VIDEO_DEVICE_LOCKED);
  std::atomic<HRESULT> waited{E_FAIL};
  // With TRUE the call waits for the lock instead of failing. The expected result is the same
  // whether the thread gets there before or after the unlock below.
  std::thread waiter([&] {
    ID3D11Device *d = nullptr;
    waited = manager->LockDevice(b, ID3D11Device::iid, reinterpret_cast<void **>(&d), TRUE);
    if (d != nullptr) d->Release();
  });
  ASSERT_EQ(manager->UnlockDevice(a, FALSE), S_OK);
  waiter.join();
  EXPECT_EQ(waited.load(), S_OK);
  // The lock has passed to b, so a has nothing left to unlock.
  EXPECT_EQ(manager->UnlockDevice(a, FALSE), E_INVALIDARG);
  EXPECT_EQ(manager->UnlockDevice(b, FALSE), S_OK);
  manager->CloseDeviceHandle(a);
  manager->CloseDeviceHandle(b);
}

}  // namespace
