// The Media Foundation start-up guard and the image-size helper.
#include <gtest/gtest.h>

#include "DesktopCapture/ImageSize.h"
#include "DesktopCapture/MediaFoundationStartup.h"
#include "engine_fixture.h"
#include "sim/machine.h"
#include "win/atl/atlbase.h"

namespace {

using DesktopCapture::CalculateImageSize;
using DesktopCapture::CMediaFoundationStartup;

class MediaFoundationStartup : public Engine {};

TEST_F(MediaFoundationStartup, ShutsDownOnlyWhatItStarted) {
  {
    CMediaFoundationStartup guard;
    EXPECT_EQ(guard.Startup(), S_OK);
    EXPECT_EQ(sim::media_startup_count(), 1);
  }
  EXPECT_EQ(sim::media_startup_count(), 0);

  // Someone else's start-up survives a guard whose own start-up failed.
  ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
  sim::fail_call("MFStartup", static_cast<DWORD>(E_OUTOFMEMORY));
  {
    CMediaFoundationStartup guard;
    EXPECT_EQ(guard.Startup(), E_OUTOFMEMORY);
  }
  {
    CMediaFoundationStartup unused;
  }
  EXPECT_EQ(sim::media_startup_count(), 1);
  EXPECT_EQ(MFShutdown(), S_OK);
}

TEST_F(MediaFoundationStartup, TakesOverAResultAndFreesItsModule) {
  const std::size_t loads = sim::module_load_count("mfplat.dll");
  {
    CMediaFoundationStartup guard(MFStartup(MF_VERSION), LoadLibraryW(u"mfplat.dll"));
    ASSERT_NE(guard.GetModule(), nullptr);
    EXPECT_EQ(sim::module_load_count("mfplat.dll"), loads + 1);
    EXPECT_EQ(sim::media_startup_count(), 1);
  }
  EXPECT_EQ(sim::module_load_count("mfplat.dll"), loads);
  EXPECT_EQ(sim::media_startup_count(), 0);
}

TEST_F(MediaFoundationStartup, ImageSizesAndRefusals) {
  EXPECT_EQ(CalculateImageSize(MFVideoFormat_NV12, 640, 480), 640u * 480u * 3u / 2u);
  EXPECT_EQ(CalculateImageSize(MFVideoFormat_RGB32, 640, 480), 640u * 480u * 4u);
  try {
    CalculateImageSize(GUID_NULL, 640, 480);
    FAIL() << "an unknown subtype has no image size";
  } catch (const CAtlException &error) {
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(error)));
  }
}

}  // namespace
