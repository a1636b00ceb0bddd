/*
 * Drives a simulated desktop through sim:: calls (draw, present, move the pointer, change the
 * mode) and checks what the duplication interfaces report in return. The fixture holds one device
 * and one output; duplicate() opens a duplication on that pair, and acquire() packs one attempt's
 * result, metadata and texture into a Frame. A held frame blocks the next acquire, so each
 * successful acquire is followed by ReleaseFrame. The last test carries a captured frame across a
 * shared texture to a second device and compares the NV12 output with one computed from the same
 * desktop pixels.
 */
#include <atomic>
#include <thread>

#include "graphics_fixture.h"
#include "sim/pixels.h"
#include "win/kernel32/time.h"

namespace {

class Duplication : public Graphics {
 protected:
  // The loss test calls this again after sim::reset(), so it has to work on a fixture already
  // filled: the move assignments release the earlier device, context and output.
  void SetUp() override {
    Graphics::SetUp();
    d_ = device();
    auto a = adapter();
    Ref<IDXGIOutput> o;
    ASSERT_EQ(a->EnumOutputs(0, o.put()), S_OK);
    output_ = o.as<IDXGIOutput1>();
  }
  // Expects success, so tests that look for a refusal call DuplicateOutput themselves.
  Ref<IDXGIOutputDuplication> duplicate() {
    Ref<IDXGIOutputDuplication> dup;
    EXPECT_EQ(output_->DuplicateOutput(d_.device.get(), dup.put()), S_OK);
    return dup;
  }
  struct Frame {
    HRESULT hr;
    DXGI_OUTDUPL_FRAME_INFO info;
    Ref<ID3D11Texture2D> texture;
  };
  // With ms at 0 this polls without waiting. The texture stays empty if no resource came back;
  // otherwise it holds its own reference, which outlives the local resource.
  static Frame acquire(IDXGIOutputDuplication *dup, UINT ms) {
    Frame f{};
    Ref<IDXGIResource> resource;
    f.hr = dup->AcquireNextFrame(ms, &f.info, resource.put());
    if (resource) f.texture = resource.as<ID3D11Texture2D>();
    return f;
  }
  DeviceAndContext d_;
  Ref<IDXGIOutput1> output_;
  const std::string display_ = "\\\\.\\DISPLAY1";
};

TEST_F(Duplication, FirstAcquireDeliversTheCurrentImageThenOnlyPresentsWake) {
  sim::fill_desktop(display_, 0xFF102030);
  auto dup = duplicate();
  DXGI_OUTDUPL_DESC desc;
  dup->GetDesc(&desc);
  EXPECT_EQ(desc.ModeDesc.Width, 1920u);
  EXPECT_EQ(desc.ModeDesc.RefreshRate.Numerator, 60u);
  EXPECT_EQ(desc.ModeDesc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);

  auto first = acquire(dup.get(), 0);
  ASSERT_EQ(first.hr, S_OK);
  // Nothing was presented after the duplication was made, yet a zero timeout is enough and the
  // present time is already set.
  EXPECT_NE(first.info.LastPresentTime.QuadPart, 0);
  auto bytes = read_back(d_.device.get(), d_.context.get(), first.texture.get());
  // 0xFF102030 lies in memory as the bytes 30 20 10 FF, so byte 0 is blue and byte 2 is red.
  EXPECT_EQ(bytes[0], 0x30);
  EXPECT_EQ(bytes[2], 0x10);
  // A second acquire while the frame is held is refused.
  EXPECT_EQ(acquire(dup.get(), 0).hr, DXGI_ERROR_INVALID_CALL);
  ASSERT_EQ(dup->ReleaseFrame(), S_OK);
  EXPECT_EQ(dup->ReleaseFrame(), DXGI_ERROR_INVALID_CALL);

  // Drawn but not presented: nothing to deliver.
  sim::fill_desktop(display_, 0xFF000000);
  EXPECT_EQ(acquire(dup.get(), 20).hr, DXGI_ERROR_WAIT_TIMEOUT);

  // A present from another thread ends a waiting acquire.
  std::thread presenter([&] { sim::present_desktop(display_); });
  // The infinite wait makes the result independent of thread timing: the present may land before
  // the acquire starts or while it is blocked.
  auto next = acquire(dup.get(), INFINITE);
  presenter.join();
  ASSERT_EQ(next.hr, S_OK);
  LARGE_INTEGER now;
  // Read after the acquire, so it is an upper bound for the present time, which is in the same
  // performance counter units.
  QueryPerformanceCounter(&now);
  EXPECT_GT(next.info.LastPresentTime.QuadPart, 0);
  EXPECT_LE(next.info.LastPresentTime.QuadPart, now.QuadPart);
  EXPECT_EQ(next.info.AccumulatedFrames, 1u);
  // Red was 0x10 in the first image; 0x00 shows that the black fill drawn earlier arrives with
  // this present.
  EXPECT_EQ(read_back(d_.device.get(), d_.context.get(), next.texture.get())[2], 0x00);
  dup->ReleaseFrame();
}

TEST_F(Duplication, PointerOnlyUpdatesAndShapes) {
  auto dup = duplicate();
  // Takes the initial desktop image out of the way, so that the next frame carries pointer changes
  // alone.
  ASSERT_EQ(acquire(dup.get(), 0).hr, S_OK);
  dup->ReleaseFrame();

  // A pitch of 8 over 2 rows gives the 16 bytes of shape data that the size checks below expect.
  const sim::PointerShape arrow{2, 2, 2, 8, {1, 1}, std::vector<BYTE>(16, 0xAB)};
  sim::set_pointer(display_, {100, 50}, true, arrow);
  auto f = acquire(dup.get(), 0);
  ASSERT_EQ(f.hr, S_OK);
  // A zero present time marks a frame whose desktop image did not change; only the mouse time
  // moves.
  EXPECT_EQ(f.info.LastPresentTime.QuadPart, 0);
  EXPECT_NE(f.info.LastMouseUpdateTime.QuadPart, 0);
  EXPECT_EQ(f.info.PointerPosition.Position.x, 100);
  EXPECT_TRUE(f.info.PointerPosition.Visible);
  EXPECT_EQ(f.info.PointerShapeBufferSize, 16u);
  BYTE small[8];
  UINT required = 0;
  DXGI_OUTDUPL_POINTER_SHAPE_INFO shape{};
  // Eight bytes cannot hold the 16-byte shape. The call reports the size needed and leaves the
  // frame held, so the retry with a larger buffer can succeed.
  EXPECT_EQ(dup->GetFramePointerShape(sizeof small, small, &required, &shape), DXGI_ERROR_MORE_DATA);
  EXPECT_EQ(required, 16u);
  BYTE buffer[32];
  ASSERT_EQ(dup->GetFramePointerShape(sizeof buffer, buffer, &required, &shape), S_OK);
  EXPECT_EQ(shape.Type, 2u);
  EXPECT_EQ(shape.Pitch, 8u);
  EXPECT_EQ(shape.HotSpot.x, 1);
  EXPECT_EQ(buffer[15], 0xAB);
  dup->ReleaseFrame();

  // A move without a new shape: no shape buffer size.
  sim::set_pointer(display_, {110, 50}, true);
  f = acquire(dup.get(), 0);
  ASSERT_EQ(f.hr, S_OK);
  EXPECT_EQ(f.info.PointerShapeBufferSize, 0u);
  EXPECT_EQ(f.info.PointerPosition.Position.x, 110);
  dup->ReleaseFrame();
  // The move was consumed by the acquire before, so nothing is pending.
  EXPECT_EQ(acquire(dup.get(), 0).hr, DXGI_ERROR_WAIT_TIMEOUT);
}

TEST_F(Duplication, LossesLastUntilANewDuplication) {
  struct Case {
    const char *name;
    std::function<void()> lose;
  } cases[] = {
      {"injected", [&] { sim::lose_duplications(display_); }},
      {"mode change", [&] { ASSERT_TRUE(sim::change_display_mode(display_, 1280, 720)); }},
      {"secure desktop", [&] {
         // The desktop is back to normal before the acquire, so the test shows that the loss
         // outlasts its cause.
         sim::set_input_desktop_secure(true);
         sim::set_input_desktop_secure(false);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset machine, and SetUp then fetches a new device and output to go
    // with it.
    sim::reset();
    SetUp();
    auto dup = duplicate();
    ASSERT_EQ(acquire(dup.get(), 0).hr, S_OK);
    dup->ReleaseFrame();
    c.lose();
    EXPECT_EQ(acquire(dup.get(), 0).hr, DXGI_ERROR_ACCESS_LOST);
    // A present would satisfy a working duplication; a lost one keeps answering ACCESS_LOST.
    sim::present_desktop(display_);
    EXPECT_EQ(acquire(dup.get(), 0).hr, DXGI_ERROR_ACCESS_LOST);
    dup.reset();
    auto fresh = duplicate();
    auto f = acquire(fresh.get(), 0);
    ASSERT_EQ(f.hr, S_OK);
    D3D11_TEXTURE2D_DESC td;
    f.texture->GetDesc(&td);
    DXGI_OUTPUT_DESC od;
    output_->GetDesc(&od);
    // Compared with the output's own rectangle rather than a constant, because only the mode
    // change case alters the width.
    EXPECT_EQ(td.Width, static_cast<UINT>(od.DesktopCoordinates.right - od.DesktopCoordinates.left));
    fresh->ReleaseFrame();
  }
}

TEST_F(Duplication, ModeChangeThroughUser32LosesTheDuplication) {
  auto dup = duplicate();
  DEVMODEA mode{};
  mode.dmSize = sizeof mode;
  // dmFields names the members that count, so just the width and height are requested.
  mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
  mode.dmPelsWidth = 1280;
  mode.dmPelsHeight = 720;
  ASSERT_EQ(ChangeDisplaySettingsExA(display_.c_str(), &mode, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(acquire(dup.get(), 0).hr, DXGI_ERROR_ACCESS_LOST);
  EXPECT_EQ(sim::desktop_pixels(display_).size(), 1280u * 720u * 4u);
}

TEST_F(Duplication, RefusalsOfDuplicateOutput) {
  // Secure desktop, injected refusal, four at most, another adapter's device.
  sim::set_input_desktop_secure(true);
  Ref<IDXGIOutputDuplication> dup;
  EXPECT_EQ(output_->DuplicateOutput(d_.device.get(), dup.put()), E_ACCESSDENIED);
  sim::set_input_desktop_secure(false);
  // The injected failure covers a single call: the loop below succeeds without clearing it.
  sim::fail_call("IDXGIOutput1::DuplicateOutput", static_cast<DWORD>(E_ACCESSDENIED));
  EXPECT_EQ(output_->DuplicateOutput(d_.device.get(), dup.put()), E_ACCESSDENIED);

  std::vector<Ref<IDXGIOutputDuplication>> four;
  for (int i = 0; i < 4; ++i) four.push_back(duplicate());
  EXPECT_EQ(output_->DuplicateOutput(d_.device.get(), dup.put()), DXGI_ERROR_NOT_CURRENTLY_AVAILABLE);
  EXPECT_EQ(sim::live_duplication_count(display_), 4u);
  // Dropping one reference frees a slot under the limit of four, so the next request goes through.
  four.pop_back();
  EXPECT_EQ(output_->DuplicateOutput(d_.device.get(), dup.put()), S_OK);
  // The refused ones are not counted; one released still is.
  EXPECT_EQ(sim::duplications_made(display_), 5u);

  // The second adapter gets its own LUID, which makes device(1) foreign to output_, still an
  // output of the first adapter.
  sim::Adapter second = sim::default_adapter();
  second.luid = {0x5555, 0};
  second.instance_id = "PCI\\VEN_10DE&DEV_1111\\1";
  sim::set_adapters({sim::default_adapter(), second});
  auto other = device(1);
  Ref<IDXGIOutputDuplication> foreign;
  EXPECT_EQ(output_->DuplicateOutput(other.device.get(), foreign.put()), E_INVALIDARG);
}

// Frames drawn, duplicated, copied under keyed mutexes into a texture shared
// with a second device, processed to NV12 there and read back: the bytes are
// the reference converter's.
TEST_F(Duplication, DesktopToNv12ThroughASharedTexture) {
  constexpr UINT W = 1920, H = 1080, OW = 640, OH = 360;
  sim::draw_desktop(display_, [](const sim::BgraTarget &t) {
    for (std::uint32_t y = 0; y < t.height; ++y) {
      for (std::uint32_t x = 0; x < t.width; ++x) {
        std::uint8_t *p = t.data + y * t.pitch + 4 * x;
        // Each channel keeps the low byte: at x = 300, y = 5 the pixel is blue 44, green 5, red
        // 41.
        p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = static_cast<std::uint8_t>(x ^ y);
        p[3] = 255;
      }
    }
  });
  sim::present_desktop(display_);
  auto consumer = device();
  consumer.device.as<ID3D10Multithread>()->SetMultithreadProtected(TRUE);

  // The frame texture: on the capture device, NT-shared with a keyed mutex.
  auto frame = texture(d_.device.get(), desc(W, H, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT,
                                             D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, 0x900));
  HANDLE handle = nullptr;
  ASSERT_EQ(frame.as<IDXGIResource1>()->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE,
                                                           nullptr, &handle),
            S_OK);
  Ref<ID3D11Texture2D> consumer_view;
  ASSERT_EQ(consumer.device.as<ID3D11Device1>()->OpenSharedResource1(handle, uuid_of<ID3D11Texture2D>(),
                                                                     consumer_view.put_void()),
            S_OK);
  // The opened texture keeps the shared resource alive, so the handle is no longer needed.
  CloseHandle(handle);

  auto dup = duplicate();
  auto acquired = acquire(dup.get(), 100);
  ASSERT_EQ(acquired.hr, S_OK);
  auto capture_mutex = frame.as<IDXGIKeyedMutex>();
  ASSERT_EQ(capture_mutex->AcquireSync(0, INFINITE), S_OK);
  // The copy must finish being recorded before ReleaseFrame, which ends access to the acquired
  // image, and must sit inside the mutex. Releasing with key 0 lets the consumer acquire with key
  // 0.
  d_.context->CopyResource(frame.get(), acquired.texture.get());
  ASSERT_EQ(capture_mutex->ReleaseSync(0), S_OK);
  dup->ReleaseFrame();

  // The consumer scales to 640x360 NV12 with an overlay of a half-transparent
  // square near the bottom-right corner, clipped by the output.
  auto nv12 = texture(consumer.device.get(), desc(OW, OH, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET));
  std::vector<std::uint32_t> square(16 * 16, 0x80FFFFFF);
  const D3D11_SUBRESOURCE_DATA square_data{square.data(), 16 * 4, 0};
  auto overlay = texture(consumer.device.get(), desc(16, 16), &square_data);
  auto video = consumer.device.as<ID3D11VideoDevice>();
  auto vc = consumer.context.as<ID3D11VideoContext>();
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC cd{D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE, {1, 1}, W, H, {1, 1}, OW, OH,
                                              D3D11_VIDEO_USAGE_OPTIMAL_SPEED};
  Ref<ID3D11VideoProcessorEnumerator> enumerator;
  ASSERT_EQ(video->CreateVideoProcessorEnumerator(&cd, enumerator.put()), S_OK);
  Ref<ID3D11VideoProcessor> processor;
  ASSERT_EQ(video->CreateVideoProcessor(enumerator.get(), 0, processor.put()), S_OK);
  const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC ovd{D3D11_VPOV_DIMENSION_TEXTURE2D, {0}};
  Ref<ID3D11VideoProcessorOutputView> out_view;
  ASSERT_EQ(video->CreateVideoProcessorOutputView(nv12.get(), enumerator.get(), &ovd, out_view.put()), S_OK);
  const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC ivd{0, D3D11_VPIV_DIMENSION_TEXTURE2D, {0, 0}};
  Ref<ID3D11VideoProcessorInputView> in_view, overlay_view;
  ASSERT_EQ(video->CreateVideoProcessorInputView(consumer_view.get(), enumerator.get(), &ivd, in_view.put()), S_OK);
  ASSERT_EQ(video->CreateVideoProcessorInputView(overlay.get(), enumerator.get(), &ivd, overlay_view.put()), S_OK);
  // Clipped: 16x16 at (630, 350) leaves 10x10; the source rectangle says so.
  const RECT source{0, 0, 10, 10};
  // Source and destination are both 10x10, so the overlay is not scaled, matching the plain blend
  // in the reference.
  const RECT dest{630, 350, 640, 360};
  vc->VideoProcessorSetStreamSourceRect(processor.get(), 1, TRUE, &source);
  vc->VideoProcessorSetStreamDestRect(processor.get(), 1, TRUE, &dest);
  // A stream alpha of 1.0 leaves the pixels' own alpha in charge; the reference passes 255 for the
  // same purpose.
  vc->VideoProcessorSetStreamAlpha(processor.get(), 1, TRUE, 1.0f);
  D3D11_VIDEO_PROCESSOR_STREAM streams[2] = {};
  streams[0].Enable = TRUE;
  streams[0].pInputSurface = in_view.get();
  streams[1].Enable = TRUE;
  streams[1].pInputSurface = overlay_view.get();
  auto consumer_mutex = consumer_view.as<IDXGIKeyedMutex>();
  // The blit reads the shared texture, so the consumer must own the mutex around it.
  ASSERT_EQ(consumer_mutex->AcquireSync(0, INFINITE), S_OK);
  ASSERT_EQ(vc->VideoProcessorBlt(processor.get(), out_view.get(), 0, 2, streams), S_OK);
  ASSERT_EQ(consumer_mutex->ReleaseSync(0), S_OK);
  const auto got = read_back(consumer.device.get(), consumer.context.get(), nv12.get());

  // The reference: the same arithmetic on the drawn picture.
  const auto desktop = sim::desktop_pixels(display_);
  std::vector<std::uint8_t> composed(OW * OH * 4);
  // Scaling comes before blending and conversion last; another order would round differently and
  // break the byte comparison.
  sim::scale_bilinear({desktop.data(), W * 4, W, H}, {composed.data(), OW * 4, OW, OH});
  sim::blend_over({reinterpret_cast<const std::uint8_t *>(square.data()), 16 * 4, 10, 10},
                  {composed.data(), OW * 4, OW, OH}, 630, 350, 255);
  // 640 * 360 = 230400 luma bytes, then 115200 bytes of interleaved chroma at half height.
  std::vector<std::uint8_t> expected(OW * OH * 3 / 2);
  ASSERT_TRUE(sim::bgra_to_nv12({composed.data(), OW * 4, OW, OH},
                                {expected.data(), OW, expected.data() + OW * OH, OW, OW, OH}));
  EXPECT_EQ(got, expected);
  // The overlay changed the corner: white at half alpha over the scaled desktop.
  EXPECT_NE(got[359 * OW + 639], got[359 * OW + 600]);
  EXPECT_TRUE(sim::abandoned_texture_accesses().empty());
}

}  // namespace
