/*
 * Gives tests an owning COM pointer and static factories that lead from adapter to device to
 * texture, and back to plain bytes. The factories check their calls with non-fatal expectations,
 * so after a failure they carry on and may return an empty reference. Violations gathered during a
 * test are checked at teardown.
 */
#pragma once
// Test helpers for the graphics families: references released at scope end,
// devices on an adapter, textures, and a fixture that checks no misuse was
// recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "fixture.h"
#include "sim/machine.h"
#include "win/d3d/d3d11.h"

// Owns one COM reference. The raw pointer constructor adopts a reference without AddRef, and
// copying is disabled so that one owner makes one Release.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T *p) : p_(p) {}
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref &operator=(Ref &&o) noexcept {
    reset();
    p_ = std::exchange(o.p_, nullptr);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p_ != nullptr) p_->Release();
    // Cleared so that a later reset or the destructor does not release twice.
    p_ = nullptr;
  }
  // For out-parameters: the old reference is released first, since the callee overwrites the
  // pointer. It is gone even if the call then fails.
  T **put() {
    reset();
    return &p_;
  }
  void **put_void() { return reinterpret_cast<void **>(put()); }
  T *get() const { return p_; }
  T *operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // QueryInterface adds a reference, so the result and this object are released independently. The
  // result is empty if this one is, or if the interface is not supported.
  template <typename U>
  Ref<U> as() const {
    Ref<U> out;
    if (p_ != nullptr) p_->QueryInterface(uuid_of<U>(), out.put_void());
    return out;
  }

 private:
  T *p_ = nullptr;
};

class Graphics : public Machine {
 protected:
  void TearDown() override {
    // front() is evaluated only when the expectation fails, hence never on an empty list.
    EXPECT_TRUE(sim::graphics_violations().empty()) << sim::graphics_violations().front();
    Machine::TearDown();
  }

  static Ref<IDXGIAdapter1> adapter(UINT index = 0) {
    Ref<IDXGIFactory1> factory;
    EXPECT_EQ(CreateDXGIFactory1(uuid_of<IDXGIFactory1>(), factory.put_void()), S_OK);
    Ref<IDXGIAdapter1> out;
    EXPECT_EQ(factory->EnumAdapters1(index, out.put()), S_OK);
    return out;
  }

  struct DeviceAndContext {
    Ref<ID3D11Device> device;
    Ref<ID3D11DeviceContext> context;
  };
  static DeviceAndContext device(UINT index = 0, UINT flags = 0) {
    DeviceAndContext d;
    auto a = adapter(index);
    // An explicit adapter requires the UNKNOWN driver type.
    EXPECT_EQ(D3D11CreateDevice(a.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, flags, nullptr, 0, D3D11_SDK_VERSION,
                                d.device.put(), nullptr, d.context.put()),
              S_OK);
    return d;
  }

  static D3D11_TEXTURE2D_DESC desc(UINT width, UINT height, DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM,
                                   D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT bind = 0, UINT cpu = 0,
                                   UINT misc = 0) {
    // One mip level, one array slice, and one sample per pixel.
    return {width, height, 1, 1, format, {1, 0}, usage, bind, cpu, misc};
  }

  static Ref<ID3D11Texture2D> texture(ID3D11Device *device, const D3D11_TEXTURE2D_DESC &d,
                                      const D3D11_SUBRESOURCE_DATA *initial = nullptr) {
    Ref<ID3D11Texture2D> t;
    EXPECT_EQ(device->CreateTexture2D(&d, initial, t.put()), S_OK);
    return t;
  }

  // The bytes of a texture's first subresource, read through a staging copy:
  // each row without its padding.
  static std::vector<std::uint8_t> read_back(ID3D11Device *device, ID3D11DeviceContext *context,
                                             ID3D11Texture2D *source) {
    D3D11_TEXTURE2D_DESC d;
    source->GetDesc(&d);
    // Staging usage with CPU read access is what allows Map; size and format match the source
    // because CopyResource needs that.
    auto staging = texture(device, desc(d.Width, d.Height, d.Format, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ));
    context->CopyResource(staging.get(), source);
    D3D11_MAPPED_SUBRESOURCE mapped;
    EXPECT_EQ(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    const UINT row = d.Format == DXGI_FORMAT_NV12 ? d.Width : d.Width * 4;
    // NV12 has half as many chroma rows as luma rows, each equally wide: 640x360 gives 540 rows of
    // 640 bytes. Other formats are taken as 4 bytes per pixel.
    const UINT rows = d.Format == DXGI_FORMAT_NV12 ? d.Height * 3 / 2 : d.Height;
    std::vector<std::uint8_t> out;
    for (UINT r = 0; r < rows; ++r) {
      // Steps by RowPitch, which may exceed the bytes kept per row.
      const auto *p = static_cast<const std::uint8_t *>(mapped.pData) + static_cast<std::size_t>(r) * mapped.RowPitch;
      out.insert(out.end(), p, p + row);
    }
    context->Unmap(staging.get(), 0);
    return out;
  }
};
