#pragma once
// Two devices on the simulated adapter sharing keyed-mutex textures: the
// map works on the second device's views, the first device plays the other
// user. HeldByOther tells whether someone holds a mutex, from the first
// device's side, without waiting.
#include "DesktopCapture/KeyedMutexLockMap.h"
#include "graphics_fixture.h"

class KeyedMutexTest : public GraphicsEngine {
 protected:
  // A keyed-mutex texture made on `owner` and its view on `user`.
  struct Shared {
    CComPtr<ID3D11Texture2D> owner_view;
    CComPtr<ID3D11Texture2D> user_view;
    CComPtr<IDXGIKeyedMutex> owner_mutex;
    CComPtr<IDXGIKeyedMutex> user_mutex;
  };
  static Shared Share(ID3D11Device *owner, ID3D11Device *user) {
    const D3D11_TEXTURE2D_DESC desc{4, 4, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, 0, 0,
                                    D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX};
    Shared s;
    EXPECT_EQ(owner->CreateTexture2D(&desc, nullptr, &s.owner_view), S_OK);
    s.user_view = DesktopCapture::OpenSharedTexture(s.owner_view, user);
    DesktopCapture::QueryKeyedMutex(s.owner_mutex, s.owner_view);
    DesktopCapture::QueryKeyedMutex(s.user_mutex, s.user_view);
    return s;
  }

  // Whether the mutex is held (by anyone but the probing side).
  static bool HeldByOther(IDXGIKeyedMutex *probe) {
    const HRESULT hr = probe->AcquireSync(0, 0);
    if (hr == S_OK) {
      probe->ReleaseSync(0);
      return false;
    }
    EXPECT_EQ(hr, DXGI_WAIT_TIMEOUT);
    return true;
  }
};
