/*
 * Runs one thread per stream that submits numbered test pictures and a steady tone to the engine
 * until the stream is stopped. host_feed_start puts a Feed in a table keyed by stream id and
 * starts its thread; the other entry points look the Feed up there and signal the thread through
 * its flags and condition variable. The thread moves from the first frame, through the wait for a
 * peer, to the numbered frames, then holds the last one, checking for a stop at each wait.
 * Stopping takes the Feed out of the table before joining the thread.
 */
#include "host_feed.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "sim/desktop_pattern.h"
#include "win/atl/atlbase.h"
#include "win/d3d/d3d11.h"
#include "zephane.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kBlockFrames = kRate / 100;  // 10 ms
constexpr auto kHoldFirstAfterJoin = std::chrono::seconds(1);
constexpr auto kFramePeriod = std::chrono::milliseconds(100);
// Both the pause before a refused frame is tried again and the longest sleep in wait_until, so the
// tone is topped up about once per block.
constexpr auto kRetry = std::chrono::milliseconds(10);

// The fields up to `say` are set before the thread starts and then only read, so they need no
// lock. `mutex` guards `joined` and `stopping`, and `changed` announces a change to either.
struct Feed {
  uint32_t stream = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames = 0;
  void (*say)(const char *, ...) = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  bool joined = false;
  bool stopping = false;
  std::thread thread;
};

// Guards the table, not the feeds in it. It is never held while a thread is joined, so a slow stop
// does not hold up calls for other streams.
std::mutex feeds_mutex;
std::map<uint32_t, std::shared_ptr<Feed>> feeds;

CComPtr<ID3D11Texture2D> pattern_texture(ID3D11Device *device, uint32_t width, uint32_t height, uint32_t k) {
  // Four bytes per pixel in rows without padding: 1280x720 takes 3,686,400 bytes. The size is
  // widened first so that the product is not computed in 32 bits. CreateTexture2D copies the
  // pixels, so the buffer can go when this returns.
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  sim::draw_desktop_pattern({bgra.data(), width * 4, width, height}, k);
  D3D11_TEXTURE2D_DESC d{};
  d.Width = width;
  d.Height = height;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc = {1, 0};
  d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  const D3D11_SUBRESOURCE_DATA initial{bgra.data(), width * 4, 0};
  CComPtr<ID3D11Texture2D> made;
  if (FAILED(device->CreateTexture2D(&d, &initial, &made))) return nullptr;
  return made;
}

void run(const std::shared_ptr<Feed> &feed) {
  CComPtr<ID3D11Device> device;
  if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                               D3D11_SDK_VERSION, &device, nullptr, nullptr))) {
    feed->say("host-feed-failed %u no device", feed->stream);
    return;
  }
  const Clock::time_point began = Clock::now();
  std::int64_t blocks_sent = 0;
  std::vector<std::int16_t> block(kBlockFrames * 2);
  // The tone blocks due by now.
  auto feed_audio = [&] {
    // Counted from `began` rather than from the last call, so late wake-ups do not add up to
    // drift. At 57 ms 5 blocks are due; if 2 were sent, the loop sends 3.
    const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() / 10;
    for (; blocks_sent < due; ++blocks_sent) {
      for (int i = 0; i < kBlockFrames; ++i) {
        // The index runs on across blocks, so the wave has no jump at a block edge. One period is
        // 48000 / 1000 = 48 samples, ten to a block.
        const double n = static_cast<double>(blocks_sent * kBlockFrames + i);
        const auto v = static_cast<std::int16_t>(std::lrint(16383.0 * std::sin(2 * std::numbers::pi * 1000.0 * n / kRate)));
        block[2 * i] = block[2 * i + 1] = v;
      }
      const ZephaneAudioSubmitOptions options{kRate, 2, kBlockFrames, 0, block.data()};
      const ZephaneResult r = zephane_outbound_stream_submit_audio(feed->stream, &options);
      // A refused block is reported and still counted, so it is dropped, not retried, and the tone
      // stays in step with the clock.
      if (r != ZEPHANE_SUCCESS) feed->say("host-feed-audio %u %u", feed->stream, r);
    }
  };
  // Frame k, submitted until the engine takes it; false when stopping.
  auto submit = [&](uint32_t k) {
    CComPtr<ID3D11Texture2D> texture = pattern_texture(device, feed->width, feed->height, k);
    for (;;) {
      const ZephaneVideoSubmitOptions options{0, texture.p};
      const ZephaneResult r = zephane_outbound_stream_submit_video(feed->stream, &options);
      if (r == ZEPHANE_SUCCESS) return true;
      // Not being ready is expected while the session comes up, so it is retried silently; any
      // other result is printed on each try.
      if (r != ZEPHANE_BYOFB_SESSION_NOT_READY) feed->say("host-feed-video %u %u %u", feed->stream, k, r);
      std::unique_lock lock(feed->mutex);
      // The predicate ignores a wake-up caused by a joining peer, so only a stop cuts the pause
      // short. The lock is taken after the submission, so the engine is never called with it held.
      if (feed->changed.wait_for(lock, kRetry, [&] { return feed->stopping; })) return false;
    }
  };
  // Waits until `until` while the tone goes on; false when stopping.
  auto wait_until = [&](Clock::time_point until, bool for_join) {
    for (;;) {
      feed_audio();
      std::unique_lock lock(feed->mutex);
      // Tested before the goal, so a stop wins even when the deadline has passed or a peer has
      // joined.
      if (feed->stopping) return false;
      if (for_join ? feed->joined : Clock::now() >= until) return true;
      // May wake early, which is harmless because the loop checks everything again. A deadline can
      // be overrun by about one kRetry.
      feed->changed.wait_for(lock, kRetry);
    }
  };

  if (!submit(0)) return;
  // Once the engine takes frames, what a host's mistakes get: no texture,
  // and one of another size. The peer sees neither.
  {
    const ZephaneVideoSubmitOptions none{0, nullptr};
    CComPtr<ID3D11Texture2D> small = pattern_texture(device, feed->width / 2, feed->height / 2, 0);
    const ZephaneVideoSubmitOptions wrong{0, small.p};
    const ZephaneResult without = zephane_outbound_stream_submit_video(feed->stream, &none);
    const ZephaneResult other_size = zephane_outbound_stream_submit_video(feed->stream, &wrong);
    feed->say("host-feed-refused %u %u %u", feed->stream, without, other_size);
  }
  // The empty time point is not used when waiting for a join. `joined` is never reset, so a peer
  // that came during the first submission counts.
  if (!wait_until({}, true)) return;
  if (!wait_until(Clock::now() + kHoldFirstAfterJoin, false)) return;
  // Pattern 0 is already out, so 60 frames mean patterns 1 to 59, about 5.9 seconds. With 0 or 1
  // the loop is skipped and the feed is done at once. Each period starts after the submission
  // succeeds, so retries push later frames back instead of bunching them.
  for (uint32_t k = 1; k < feed->frames; ++k) {
    if (!submit(k) || !wait_until(Clock::now() + kFramePeriod, false)) return;
  }
  feed->say("host-feed-done %u %u", feed->stream, feed->frames);
  // The last frame stays; the tone goes on.
  while (wait_until(Clock::now() + kFramePeriod, false)) {
  }
}

}  // namespace

extern "C" void host_feed_start(uint32_t stream_id, uint32_t width, uint32_t height, uint32_t frames,
                                void (*say)(const char *format, ...)) {
  auto feed = std::make_shared<Feed>();
  feed->stream = stream_id;
  feed->width = width;
  feed->height = height;
  feed->frames = frames;
  feed->say = say;
  {
    std::lock_guard lock(feeds_mutex);
    // A second start for a stream already in the table changes nothing: the running feed keeps its
    // size and frame count.
    if (feeds.count(stream_id) != 0) return;
    feeds[stream_id] = feed;
  }
  // The lambda holds its own reference, so the Feed outlives its table entry for as long as the
  // thread runs.
  feed->thread = std::thread([feed] { run(feed); });
}

namespace {
// The stream's feed, taken out of the table when `remove`; null when none.
std::shared_ptr<Feed> find_feed(uint32_t stream_id, bool remove) {
  std::lock_guard lock(feeds_mutex);
  auto it = feeds.find(stream_id);
  if (it == feeds.end()) return nullptr;
  // Copied before the erase, which could otherwise destroy the Feed. As the entry goes under the
  // lock, just one of several stopping callers gets the feed and joins its thread.
  std::shared_ptr<Feed> feed = it->second;
  if (remove) feeds.erase(it);
  return feed;
}
}  // namespace

extern "C" void host_feed_joined(uint32_t stream_id) {
  const std::shared_ptr<Feed> feed = find_feed(stream_id, false);
  if (!feed) return;
  std::lock_guard lock(feed->mutex);
  // Set under the feed's mutex so that the change cannot fall between the thread's check and its
  // sleep.
  feed->joined = true;
  feed->changed.notify_all();
}

namespace {
// The lock is released before the join because the thread needs it to see `stopping`; holding it
// would deadlock. Must not run on the feed's own thread, which would then wait for itself.
void end(const std::shared_ptr<Feed> &feed) {
  {
    std::lock_guard lock(feed->mutex);
    feed->stopping = true;
    feed->changed.notify_all();
  }
  if (feed->thread.joinable()) feed->thread.join();
}
}  // namespace

extern "C" void host_feed_stop(uint32_t stream_id) {
  if (const std::shared_ptr<Feed> feed = find_feed(stream_id, true)) end(feed);
}

extern "C" void host_feed_stop_all(void) {
  std::map<uint32_t, std::shared_ptr<Feed>> all;
  {
    std::lock_guard lock(feeds_mutex);
    // Swapping empties the table in one step, so the joins below run without feeds_mutex and a
    // later host_feed_stop finds nothing to end twice.
    all.swap(feeds);
  }
  for (auto &[id, feed] : all) end(feed);
}
