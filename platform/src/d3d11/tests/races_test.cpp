// Races that only ThreadSanitizer can tell: elsewhere these tests pass
// whatever the code does, so only the ThreadSanitizer tree builds this file
// (../CMakeLists.txt).
#include <atomic>
#include <thread>

#include "graphics_fixture.h"

namespace {

// A device's last release looks through every texture of the process for
// keyed mutexes it held, textures of other devices made on other threads
// included. Those threads share no lock with it: the hand-over here is a
// relaxed flag, which orders nothing for ThreadSanitizer, so only a texture
// complete before anyone can see it keeps the release safe.
TEST_F(Graphics, ALastDeviceReleaseOnAnyThreadIsSafeBesideTexturesMadeOnAnother) {
  auto maker = device();
  auto mt = maker.device.as<ID3D10Multithread>();
  mt->SetMultithreadProtected(TRUE);
  auto going = device();
  std::atomic<bool> made{false};
  Ref<ID3D11Texture2D> keyed;
  std::thread creator([&] {
    mt->Enter();
    keyed = texture(maker.device.get(), desc(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0,
                                             D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX));
    mt->Leave();
    made.store(true, std::memory_order_relaxed);
  });
  std::thread releaser([&] {
    while (!made.load(std::memory_order_relaxed)) std::this_thread::yield();
    going.context.reset();
    going.device.reset();
  });
  creator.join();
  releaser.join();
  EXPECT_EQ(sim::live_device_count(), 1u);
  // The going device held nothing, so it left the keyed mutex as it was.
  auto m = keyed.as<IDXGIKeyedMutex>();
  EXPECT_EQ(m->AcquireSync(0, 0), S_OK);
  EXPECT_EQ(m->ReleaseSync(0), S_OK);
}

}  // namespace
