#pragma once
// An engine test on the simulated graphics machine: devices on its first
// adapter, and the check that no test broke a keyed-mutex rule the simulated
// devices record.
#include "DesktopCapture/TextureHelpers.h"

#include "engine_fixture.h"
#include "sim/graphics.h"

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
