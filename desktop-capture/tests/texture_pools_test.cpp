// The capture session's texture pools on the simulated adapter: what a build
// makes for one and for two devices, lending and returning across threads,
// rebuilds with tracks still out, and clearing entries after the desktop
// image shrank.
#include <cstring>
#include <thread>
#include <vector>

#include "DesktopCapture/TexturePools.h"
#include "graphics_fixture.h"

using namespace DesktopCapture;

namespace {

using DualTrack = CComPtr<CDualTexturePool::TrackObject>;

// Each test gets its own stop event, which it passes to every Acquire so that a blocked acquirer
// can be told to give up.
class TexturePools : public GraphicsEngine {
 protected:
  void SetUp() override {
    GraphicsEngine::SetUp();
    // Manual-reset and initially unsignalled: once a test sets it, it stays set, so a thread that
    // starts waiting late still sees the stop.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop_, nullptr);
  }
  void TearDown() override {
    CloseHandle(stop_);
    GraphicsEngine::TearDown();
  }

  // Builds a pool of ten entries. Passing the same device twice asks for the one-device layout.
  // The new object starts with no references, so the smart pointer takes the first one before
  // Initialize runs.
  static CComPtr<CComObject<CDualTexturePool>> NewDualPool(ID3D11Device *capture, ID3D11Device *consumer,
                                                           SIZE size = {64, 32},
                                                           DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM) {
    CComObject<CDualTexturePool> *raw = nullptr;
    EXPECT_EQ(CDualTexturePool::CreateInstance(&raw), S_OK);
    CComPtr<CComObject<CDualTexturePool>> pool(raw);
    pool->Initialize(capture, consumer, size, format, 10);
    return pool;
  }

  // Reads the texture's first byte through a staging copy.
  static BYTE FirstByte(ID3D11Texture2D *texture) {
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    // A staging texture may have no bind flags, and the source's sharing flags must go too, or
    // creating the copy would fail. Size and format stay as they are because CopyResource needs
    // them to match.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.MiscFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    // The device comes from the texture itself, since a copy works only between resources of one
    // device. This lets the helper read a texture from either side of a pool.
    CComPtr<ID3D11Device> device = GetResourceDevice(texture);
    CComPtr<ID3D11Texture2D> staging;
    EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &staging), S_OK);
    CComPtr<ID3D11DeviceContext> context = GetImmediateContext(device);
    context->CopyResource(staging, texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Without the do-not-wait flag, Map returns only once the copy has finished, so the byte read
    // below is the copied one.
    EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    const BYTE first = *static_cast<const BYTE *>(mapped.pData);
    context->Unmap(staging, 0);
    return first;
  }

  // Fills the whole texture with one byte value, which is why reading the first byte is enough
  // later. It assumes four bytes per pixel: 64x32 takes 8192 bytes in rows of 256. An NV12 texture
  // would not fit this layout.
  static void Paint(ID3D11Texture2D *texture, BYTE value) {
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    std::vector<BYTE> pixels(static_cast<std::size_t>(desc.Width) * desc.Height * 4, value);
    GetImmediateContext(GetResourceDevice(texture))
        ->UpdateSubresource(texture, 0, nullptr, pixels.data(), desc.Width * 4, 0);
  }

  HANDLE stop_ = nullptr;
};

TEST_F(TexturePools, BuildForOneAndForTwoDevices) {
  auto consumer = Device();
  auto capture = Device();
  struct Case {
    bool same_device;
    SIZE size;
    DXGI_FORMAT format;
    // Odd sizes are rounded down to even ones: 1921x1081 becomes 1920x1080, while 640x360 stays
    // unchanged.
    SIZE expected;
    UINT misc;
    bool matches;
  } cases[] = {
      {true, {1921, 1081}, DXGI_FORMAT_B8G8R8A8_UNORM, {1920, 1080}, 0, true},
      {false, {1921, 1081}, DXGI_FORMAT_B8G8R8A8_UNORM, {1920, 1080}, 0x900, true},
      {true, {640, 360}, DXGI_FORMAT_NV12, {640, 360}, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "same device " << c.same_device << ", format " << c.format);
    auto pool = NewDualPool(c.same_device ? consumer.p : capture.p, consumer, c.size, c.format);
    EXPECT_EQ(pool->Size().cx, c.expected.cx);
    EXPECT_EQ(pool->Size().cy, c.expected.cy);
    // Matches is asked with the requested size, not the rounded one, so 1921x1081 still matches a
    // 1920x1080 pool. The size alone does not decide: the NV12 pool has exactly the size asked for
    // and still answers false.
    EXPECT_EQ(pool->Matches(c.size), c.matches);
    std::uint32_t total = 0, free = 0;
    pool->GetUsage(&total, &free);
    EXPECT_EQ(total, 10u);
    EXPECT_EQ(free, 10u);

    DualTrack track;
    ASSERT_TRUE(pool->Acquire(stop_, track));
    D3D11_TEXTURE2D_DESC desc{};
    track->ConsumerTexture()->GetDesc(&desc);
    EXPECT_EQ(desc.Width, static_cast<UINT>(c.expected.cx));
    EXPECT_EQ(desc.MiscFlags, c.misc);
    EXPECT_EQ(desc.BindFlags, 0x28u);
    EXPECT_EQ(GetResourceDevice(track->ConsumerTexture()), consumer);
    if (c.same_device) {
      // With one device both sides are the same texture; with two, each side has its own texture
      // object on its own device.
      EXPECT_EQ(track->CaptureTexture(), track->ConsumerTexture());
    } else {
      EXPECT_NE(track->CaptureTexture(), track->ConsumerTexture());
      EXPECT_EQ(GetResourceDevice(track->CaptureTexture()), capture);
    }
    track.Release();
    pool->Clear();
  }
  // Checked after every case has returned its track and cleared its pool, so the two-device build
  // must not leave a shared handle open.
  EXPECT_EQ(sim::open_handle_count(sim::HandleKind::SharedResource), 0u);
}

TEST_F(TexturePools, LendingIsCircularAndBlocksWhenEveryEntryIsOut) {
  auto device = Device();
  auto pool = NewDualPool(device, device);
  std::vector<DualTrack> lent(10);
  for (auto &track : lent) ASSERT_TRUE(pool->Acquire(stop_, track));
  std::uint32_t total = 0, free = 0;

  // A returned texture is the last one written again.
  CComPtr<ID3D11Texture2D> first = lent[0]->ConsumerTexture();
  CComPtr<ID3D11Texture2D> second = lent[1]->ConsumerTexture();
  lent[0].Release();
  lent[1].Release();
  lent[2].Release();
  pool->GetUsage(&total, &free);
  EXPECT_EQ(free, 3u);
  ASSERT_TRUE(pool->Acquire(stop_, lent[0]));
  EXPECT_EQ(lent[0]->ConsumerTexture(), first);
  ASSERT_TRUE(pool->Acquire(stop_, lent[1]));
  EXPECT_EQ(lent[1]->ConsumerTexture(), second);
  // Takes the last of the three free entries, so all ten are out again and the next acquirer has
  // to wait.
  ASSERT_TRUE(pool->Acquire(stop_, lent[2]));

  // Every entry out: an acquirer on another thread waits for a return.
  DualTrack woken;
  std::thread waiter([&] { EXPECT_TRUE(pool->Acquire(stop_, woken)); });
  // Holds the texture itself, because the track that leads to it is released on the next line.
  // That entry is the only free one, so the waiter must receive this texture, whether it began
  // waiting before or after the release.
  CComPtr<ID3D11Texture2D> returned = lent[7]->ConsumerTexture();
  lent[7].Release();
  waiter.join();
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->ConsumerTexture(), returned);

  // And gives up with no track when told to stop.
  DualTrack none;
  // Nine tracks in the vector and the woken one still hold all ten entries, so only the stop event
  // can end this call.
  std::thread stopped([&] { EXPECT_FALSE(pool->Acquire(stop_, none)); });
  SetEvent(stop_);
  stopped.join();
  EXPECT_FALSE(none);

  woken.Release();
  lent.clear();
  pool->GetUsage(&total, &free);
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(free, 10u);
  pool->Clear();
}

TEST_F(TexturePools, TracksOfAnOldBuildTouchNothingWhenTheyComeBack) {
  auto device = Device();
  auto pool = NewDualPool(device, device, {64, 32});
  DualTrack old_track;
  ASSERT_TRUE(pool->Acquire(stop_, old_track));
  // Rebuilds the same pool object while one track of the first build is still out. The ten
  // acquisitions below succeed without waiting for it, as the new build has ten entries of its
  // own.
  pool->Initialize(device, device, {128, 64}, DXGI_FORMAT_B8G8R8A8_UNORM, 10);
  std::vector<DualTrack> lent(10);
  for (auto &track : lent) ASSERT_TRUE(pool->Acquire(stop_, track));
  old_track.Release();  // its entry is gone: nothing becomes free
  std::uint32_t total = 0, free = 0;
  pool->GetUsage(&total, &free);
  EXPECT_EQ(total, 10u);
  // Had the old track been credited to the new build, this would be 1.
  EXPECT_EQ(free, 0u);
  lent.clear();
  pool->Clear();
}

TEST_F(TexturePools, ALentTrackOutlivesItsPool) {
  // The pool's owner lets go without clearing it while a frame is still
  // out; the frame's return is then the pool's last hold.
  auto device = Device();
  DualTrack track;
  {
    auto pool = NewDualPool(device, device);
    ASSERT_TRUE(pool->Acquire(stop_, track));
  }
  EXPECT_TRUE(track->ConsumerTexture());
  track.Release();  // the engine fixture checks that everything went
}

TEST_F(TexturePools, EntriesAreClearedOnceAfterTheImageShrank) {
  auto device = Device();
  auto pool = NewDualPool(device, device);
  std::vector<DualTrack> lent(10);
  for (auto &track : lent) {
    ASSERT_TRUE(pool->Acquire(stop_, track));
    EXPECT_FALSE(pool->ClearIfStale(*track));  // fresh content is valid for generation 0
    // A non-zero fill, so that a zero read later can only come from the clear.
    Paint(track->ConsumerTexture(), 0x7F);
  }
  // All entries go back first, so that the second round can borrow the ten painted textures again.
  lent.clear();
  pool->RaiseGeneration();
  lent.assign(10, DualTrack());
  for (auto &track : lent) {
    ASSERT_TRUE(pool->Acquire(stop_, track));
    // Raising the generation does not touch the pixels: the old content stays until the borrower
    // calls ClearIfStale. The first call clears and answers true, the second finds the entry up to
    // date and answers false.
    EXPECT_EQ(FirstByte(track->ConsumerTexture()), 0x7F);
    EXPECT_TRUE(pool->ClearIfStale(*track));
    EXPECT_EQ(FirstByte(track->ConsumerTexture()), 0);
    EXPECT_FALSE(pool->ClearIfStale(*track));
  }
  lent.clear();
  // The cleared generation came back with each entry: no second clear.
  DualTrack again;
  ASSERT_TRUE(pool->Acquire(stop_, again));
  EXPECT_FALSE(pool->ClearIfStale(*again));
  again.Release();
  pool->Clear();
}

TEST_F(TexturePools, CompositionPoolLendsTexturesOfItsDescription) {
  auto device = Device();
  CComObject<CTexturePool> *raw = nullptr;
  ASSERT_EQ(CTexturePool::CreateInstance(&raw), S_OK);
  CComPtr<CComObject<CTexturePool>> pool(raw);
  const D3D11_TEXTURE2D_DESC desc{96, 48, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, 0x28, 0, 0x900};
  pool->Initialize(device, desc, 10);

  std::vector<CComPtr<CTexturePool::TrackObject>> lent(10);
  for (auto &track : lent) ASSERT_TRUE(pool->Acquire(stop_, track));
  D3D11_TEXTURE2D_DESC made{};
  lent[0]->Texture()->GetDesc(&made);
  EXPECT_EQ(made.Width, 96u);
  EXPECT_EQ(made.MiscFlags, 0x900u);
  std::uint32_t total = 0, free = 0;
  pool->GetUsage(&total, &free);
  EXPECT_EQ(free, 0u);

  CComPtr<CTexturePool::TrackObject> woken;
  std::thread waiter([&] { EXPECT_TRUE(pool->Acquire(stop_, woken)); });
  // The only free entry, so the waiter can finish only through this return.
  lent[3].Release();
  waiter.join();
  EXPECT_TRUE(woken);
  // The waiter may find the entry already returned and not wait at all, so zero is allowed here.
  // Taking the time also resets it, which is why the second call gives exactly 0.
  EXPECT_GE(pool->TakeAccumulatedWaitTime(), 0);
  EXPECT_EQ(pool->TakeAccumulatedWaitTime(), 0);

  woken.Release();
  lent.clear();
  pool->GetUsage(&total, &free);
  EXPECT_EQ(free, 10u);
  pool->Clear();
}

}  // namespace
