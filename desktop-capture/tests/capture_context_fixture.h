#pragma once
// A capture context on the default adapter's first output at 30 frames per
// second: what a multiplexer binds to when a capture session starts.
#include <gtest/gtest.h>

#include <utility>

#include "DesktopCapture/Session.h"
#include "DesktopCapture/VideoInputs.h"
#include "sim/machine.h"

namespace DesktopCapture {

inline void MakeCaptureContext(CComPtr<CComObject<CSession::CContext>> &context) {
  CComObject<CVideoInputs> *inputs = nullptr;
  ASSERT_EQ(CVideoInputs::CreateInstance(&inputs), S_OK);
  CComPtr<IVideoInputs> held(inputs);
  CVideoInputDescription description;
  ASSERT_TRUE(inputs->LookupItemByAdapterIdentifier(sim::default_adapter().luid, description));
  CComObject<CSession::CContext> *made = nullptr;
  ASSERT_EQ(CSession::CContext::CreateInstance(&made), S_OK);
  context = made;
  CSession::CConfiguration configuration;
  configuration.frame_rate = std::make_pair(30u, 1u);
  context->Initialize(description, configuration);
}

}  // namespace DesktopCapture
