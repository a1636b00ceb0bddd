#pragma once
// An engine test on the simulated graphics machine: devices on its first
// adapter, and the check that no test broke a keyed-mutex rule the simulated
// devices record.
#include <cstdint>
#include <cstring>
#include <vector>

#include "DesktopCapture/TextureHelpers.h"

#include "engine_fixture.h"
#include "sim/graphics.h"
#include "win/mf/mfapi.h"

class GraphicsEngine : public Engine {
 protected:
  void TearDown() override {
    const auto violations = sim::graphics_violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
    Engine::TearDown();
  }

  static CComPtr<ID3D11Device> Device() {
    CComPtr<ID3D11Device> device;
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                                nullptr, nullptr),
              S_OK);
    return device;
  }
};

// Every pixel of the sample's texture (rows packed, width by height), read
// through a staging copy on the texture's own device; false where the sample
// holds no DXGI buffer.
inline bool ReadSamplePixels(IMFSample *sample, std::vector<std::uint32_t> &pixels, UINT &width, UINT &height) {
  CComPtr<IMFMediaBuffer> buffer;
  EXPECT_EQ(sample->GetBufferByIndex(0, &buffer), S_OK);
  CComQIPtr<IMFDXGIBuffer> dxgi(buffer);
  if (!dxgi) return false;
  CComPtr<ID3D11Texture2D> texture;
  EXPECT_EQ(dxgi->GetResource(uuid_of<ID3D11Texture2D>(), reinterpret_cast<void **>(&texture)), S_OK);
  CComPtr<ID3D11Device> device;
  texture->GetDevice(&device);
  CComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.MiscFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  CComPtr<ID3D11Texture2D> staging;
  EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &staging), S_OK);
  CComQIPtr<IDXGIKeyedMutex> mutex(texture);
  if (mutex) {
    EXPECT_EQ(mutex->AcquireSync(0, INFINITE), S_OK);
  }
  context->CopyResource(staging, texture);
  if (mutex) mutex->ReleaseSync(0);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
  width = desc.Width;
  height = desc.Height;
  pixels.resize(static_cast<std::size_t>(width) * height);
  for (UINT y = 0; y < height; ++y) {
    std::memcpy(pixels.data() + static_cast<std::size_t>(y) * width,
                static_cast<const BYTE *>(mapped.pData) + static_cast<std::size_t>(y) * mapped.RowPitch, width * 4u);
  }
  context->Unmap(staging, 0);
  return true;
}
