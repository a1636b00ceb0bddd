#pragma once
// A capture context on the default adapter's first output at 30 frames per
// second: what a multiplexer binds to when a capture session starts; and the
// contexts and capture sessions the multiplexer's tests set up.
#include <gtest/gtest.h>

#include <utility>

#include "DesktopCapture/MultiplexerOutput.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/VideoInputs.h"
#include "sim/machine.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

// configure may add to the configuration (its properties) before the
// context takes it.
template <typename Configure>
void MakeCaptureContext(CComPtr<CComObject<CSession::CContext>> &context, Configure &&configure) {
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
  configure(configuration);
  context->Initialize(description, configuration);
}

inline void MakeCaptureContext(CComPtr<CComObject<CSession::CContext>> &context) {
  MakeCaptureContext(context, [](CSession::CConfiguration &) {});
}

// A context with no capture behind it, as a multiplexer's tests bind one:
// 320x240 ARGB32 at 30 frames per second.
inline CComPtr<CComObject<CSession::CContext>> MakeVideoContext(LONG pointer_mode) {
  CComObject<CSession::CContext> *made = nullptr;
  EXPECT_EQ(CSession::CContext::CreateInstance(&made), S_OK);
  CComPtr<CComObject<CSession::CContext>> context(made);
  if (!context) return context;
  CComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_ARGB32);
  type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{320} << 32) | 240);
  context->output_type = type;
  context->frame_rate_numerator = 30;
  context->frame_rate_denominator = 1;
  context->pointer_mode = pointer_mode;
  return context;
}

// A capture session on the primary video input.
inline void MakePrimarySession(CComPtr<CComObject<CSession>> &session) {
  CComObject<CVideoInputs> *inputs = nullptr;
  ASSERT_EQ(CVideoInputs::CreateInstance(&inputs), S_OK);
  CComPtr<IVideoInputs> held(inputs);
  CComPtr<IVideoInput> input;
  ASSERT_EQ(held->get_Primary(&input), S_OK);
  CComObject<CSession> *made = nullptr;
  ASSERT_EQ(CSession::CreateInstance(&made), S_OK);
  session = made;
  session->Initialize(input);
}

// Hooks the session up to feed the multiplexer directly: starter as its
// site, a CMultiplexerSessionSiteEx over the multiplexer (feed_site) as its
// extended site.
inline void FeedMultiplexer(CSession *session, ISessionSite *starter, IMultiplexer *multiplexer,
                            CComPtr<IMultiplexerSessionSiteEx> &feed_site) {
  CComObject<CMultiplexerSessionSiteEx> *feeder = nullptr;
  ASSERT_EQ(CMultiplexerSessionSiteEx::CreateInstance(&feeder), S_OK);
  feed_site = feeder;
  ASSERT_EQ(feed_site->put_Multiplexer(multiplexer), S_OK);
  ASSERT_EQ(session->put_Site(starter), S_OK);
  CComQIPtr<ISessionSiteEx> extended(feed_site);
  ASSERT_TRUE(extended);
  ASSERT_EQ(session->put_SiteEx(extended), S_OK);
}

}  // namespace DesktopCapture
