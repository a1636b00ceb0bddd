// Video frames larger than the peer's channel can take at once, over a real
// transport channel under netns-run: the stream loop sends on the peer's
// ZP_Video channel of one wrapper connection, with the connection's send
// buffer made small, and the other connection reassembles the chunk parts
// and "decodes" them with a codec model in which a delta frame needs the
// frame before it. Frames come faster than the channel drains them, so some
// must be dropped; none may reach the peer broken, a dropped frame is
// followed by nothing but a key frame, and the drops show in the stream's
// statistics, the encoder's key-frame requests and one warning per run.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture_double.hpp"
#include "eventual_channel.hpp"
#include "log_capture.hpp"
#include "models/zephane/media.hpp"
#include "network/peer/data_channels.hpp"
#include "sim/machine.h"
#include "stream/stream_loop.hpp"
#include "wrapper_pair.hpp"
#include "zp/task/spawn.hpp"

namespace zp::stream {
namespace {

namespace wire = models::zephane;
using tovrin::Channel;
using tovrin::ChannelInner;

constexpr StreamId kId = 3;
constexpr PeerId kUs{1000};
constexpr std::uint64_t kPeer = 41;
constexpr std::uint64_t kBufferLimit = 256 * 1024;
constexpr std::size_t kKeySize = 200 * 1024;  // fits the empty buffer, not much more
constexpr std::size_t kDeltaSize = 24 * 1024;
constexpr char kDropWarning[] = "Dropped a video frame of ";
constexpr auto kSafety = wrapper_test::kSafety;  // a safety net only

// A frame's bytes: its index, whether it is a key frame, then a pattern of
// the index, so that a frame put together wrongly shows.
std::vector<std::uint8_t> frame_bytes(std::uint32_t index, bool key, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(index >> (8 * i));
  out[4] = key ? 1 : 0;
  for (std::size_t i = 5; i < size; ++i) out[i] = static_cast<std::uint8_t>(index * 31 + i);
  return out;
}

// The peer: reassembles chunk parts and decodes with the codec model.
class ModelPeer {
 public:
  void on_message(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    auto d = wire::MediaDatagram::deserialize_checked(bytes, kUs.value, kPeer);
    if (!d.ok()) {
      faults_.push_back("undecodable datagram");
      return;
    }
    if (const auto *part = std::get_if<wire::ChunkPart>(&d->body.value)) {
      on_part(*part);
    } else if (const auto *frame = std::get_if<wire::VideoFrame>(&d->body.value)) {
      decode(*frame);
    }
    changed_.notify_all();
  }

  struct Seen {
    std::vector<std::uint32_t> decoded;  // frame indices, in arrival order
    std::vector<std::string> faults;
    std::optional<std::uint32_t> picture;  // the frame the peer shows
  };
  Seen seen() {
    std::lock_guard lock(mutex_);
    return {decoded_, faults_, picture_};
  }
  // Safety net only.
  bool wait_for(std::size_t frames) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSafety, [&] { return decoded_.size() >= frames; });
  }

 private:
  void on_part(const wire::ChunkPart &part) {
    if (part.chunk_id != chunk_id_) {
      if (!pieces_.empty()) faults_.push_back("chunk " + std::to_string(chunk_id_) + " left incomplete");
      pieces_.clear();
      chunk_id_ = part.chunk_id;
      count_ = part.count;
    }
    if (part.index != pieces_.size() || part.count != count_) {
      faults_.push_back("piece out of order in chunk " + std::to_string(part.chunk_id));
      return;
    }
    pieces_.emplace_back(part.data.begin(), part.data.end());
    if (pieces_.size() < count_) return;
    std::vector<std::uint8_t> joined;
    for (const auto &p : pieces_) joined.insert(joined.end(), p.begin(), p.end());
    pieces_.clear();
    auto whole = wire::MediaDatagram::deserialize_checked(joined, kUs.value, kPeer);
    const auto *frame = whole.ok() ? std::get_if<wire::VideoFrame>(&whole->body.value) : nullptr;
    if (frame == nullptr) {
      faults_.push_back("chunk " + std::to_string(part.chunk_id) + " is no video frame");
      return;
    }
    decode(*frame);
  }

  void decode(const wire::VideoFrame &frame) {
    if (frame.data.size() < 5) {
      faults_.push_back("short frame");
      return;
    }
    std::uint32_t index = 0;
    for (int i = 0; i < 4; ++i) index |= static_cast<std::uint32_t>(frame.data[i]) << (8 * i);
    const bool key = frame.data[4] != 0;
    if (key != (frame.frame_kind == wire::FrameKind::Key)) faults_.push_back("frame kind differs from its bytes");
    std::vector<std::uint8_t> expected = frame_bytes(index, key, frame.data.size());
    if (!std::equal(frame.data.begin(), frame.data.end(), expected.begin()))
      faults_.push_back("frame " + std::to_string(index) + " corrupted");
    // A delta frame predicts from the frame before it.
    if (!key && picture_ != index - 1)
      faults_.push_back("frame " + std::to_string(index) + " decoded without the frame before it");
    decoded_.push_back(index);
    picture_ = index;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint16_t chunk_id_ = 0;
  std::size_t count_ = 0;
  std::vector<std::vector<std::uint8_t>> pieces_;
  std::vector<std::uint32_t> decoded_;
  std::vector<std::string> faults_;
  std::optional<std::uint32_t> picture_;
};

// Counts the items the loop handled, so the publisher keeps one step ahead
// of it (the sample broadcast would drop frames the loop falls behind on).
class Progress {
 public:
  void bump() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSafety, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

boost::asio::awaitable<void> run_and_signal(StreamLoopArgs args, std::shared_ptr<std::promise<void>> done) {
  co_await stream_loop(std::move(args));
  done->set_value();
}

struct LargeFrames : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
    sim::reset();
    sim::Monitor m{{0, 0, 1920, 1080}, true};
    m.modes = {{1920, 1080, 60}};
    m.current = sim::DisplayMode{1920, 1080};
    sim::set_monitors({m});
    log_ = &testing::LogRecord::install();
    log_->take();
    engine_ = testing::install_engine_double();
  }
  void TearDown() override {
    capture::set_engine_factory(nullptr);
    sim::reset();
  }

  std::vector<testing::LogLine> drop_warnings() {
    auto lines = log_->take_warnings();
    std::erase_if(lines, [](const testing::LogLine &l) { return !l.message.starts_with(kDropWarning); });
    return lines;
  }

  testing::LogRecord *log_ = nullptr;
  std::shared_ptr<testing::EngineRecord> engine_;
};

TEST_F(LargeFrames, FramesThatFindNoRoomAreDroppedUntilAKeyFrameAndNoneArrivesBroken) {
  auto peer = std::make_shared<ModelPeer>();
  wrapper_test::Pair p;
  ASSERT_TRUE(p.built);
  p.b.on_remote_channel = [peer](Channel &c) {
    c.on_message([peer](ChannelInner &, std::span<const std::uint8_t> m) { peer->on_message(m); });
  };
  ASSERT_TRUE(p.a.connection->set_send_buffer_limit(kBufferLimit));
  auto video = std::make_shared<EventualChannel>();
  ASSERT_TRUE(network::peer::DataChannels::create_channel(*p.a.connection, "ZP_Video", true, video,
                                                          [](std::span<const std::uint8_t>) {}));
  ASSERT_TRUE(p.connect());
  // Frames sent before the channel opens wait in memory, where any amount
  // fits: the test's frames start once it is open.
  auto opened = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  video->channel()->chain_callback(
      [opened, once](ChannelInner &) { std::call_once(*once, [&] { opened->set_value(); }); });
  ASSERT_EQ(opened->get_future().wait_for(kSafety), std::future_status::ready);

  // A desktop stream at a high frame rate: a frame waits at most 1 ms for
  // room, far less than the channel needs to drain a key frame.
  auto capture = capture::Capture::create();
  ASSERT_TRUE(capture);
  auto [events_tx, events_rx] = task::bounded<RuntimeEvent>(kRuntimeEventCapacity);
  OutboundStreamConfig config;
  config.id = kId;
  config.capture = std::move(capture).value();
  config.requested = {1920, 1080, 1000, std::nullopt};
  config.runtime_events = events_tx;
  auto stream = std::make_shared<OutboundStream>(std::move(config));
  auto start = stream->start_capture({1920, 1080, 60, std::nullopt});
  ASSERT_TRUE(start) << start.error().display();
  log_->take();

  auto progress = std::make_shared<Progress>();
  auto [stop_tx, stop_rx] = task::bounded<StreamStopSignal>(kPeerControlCapacity);
  const std::uint64_t token = stream->join(kPeer, std::move(stop_tx));
  auto [control_tx, control_rx] = task::bounded<StreamControl>(kStreamControlCapacity);
  auto samples = stream->capture()->subscribe();
  ASSERT_TRUE(samples);
  StreamLoopArgs args{kUs,
                      PeerId{kPeer},
                      stream,
                      token,
                      std::move(*samples),
                      std::nullopt,
                      std::move(control_rx),
                      std::move(stop_rx),
                      eventual_media_channels(video, nullptr, nullptr),
                      events_tx,
                      {},
                      [progress] { progress->bump(); },
                      {}};
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  ASSERT_TRUE(task::spawn(run_and_signal(std::move(args), done), "large_frames_loop"));

  // The encoder: a key frame every 8 frames, and two frames after one is
  // asked for (the frames in between still build on the dropped one).
  std::uint32_t index = 0;
  int restarts_seen = 0;
  std::optional<std::uint32_t> key_due;
  auto publish = [&](bool force_key = false) {
    if (const int restarts = engine_->restart_count(); restarts != restarts_seen) {
      restarts_seen = restarts;
      if (!key_due) key_due = index + 2;
    }
    const bool key = force_key || index % 8 == 0 || key_due == index;
    if (key) key_due.reset();
    capture::VideoData v;
    const auto bytes = frame_bytes(index, key, key ? kKeySize : kDeltaSize);
    v.data.assign(bytes.begin(), bytes.end());
    v.time = index + 1;
    v.key_frame = key;
    v.content = {0, 0, 1920, 1080};
    const int handled = progress->count();
    engine_->publish({std::move(v)});
    ++index;
    ASSERT_TRUE(progress->wait_for(handled + 1));
  };
  for (int i = 0; i < 160; ++i) publish();

  // Once everything that went has arrived the buffer is empty: a key frame
  // and what follows it go through, and the peer shows the last frame.
  const auto report = [&] {
    const auto seen = peer->seen();
    const auto stats = stream->statistics();
    return "decoded " + std::to_string(seen.decoded.size()) + ", sent " + std::to_string(stats.video_frames_sent) +
           ", dropped " + std::to_string(stats.video_frames_dropped) + ", faults " +
           std::to_string(seen.faults.size()) + (seen.faults.empty() ? "" : ": " + seen.faults.front());
  };
  ASSERT_TRUE(peer->wait_for(stream->statistics().video_frames_sent)) << report();
  publish(true);
  for (int i = 0; i < 3; ++i) publish();
  const std::uint32_t published = index;
  ASSERT_TRUE(peer->wait_for(stream->statistics().video_frames_sent)) << report();

  const auto seen = peer->seen();
  const auto stats = stream->statistics();
  EXPECT_TRUE(seen.faults.empty()) << seen.faults.front();
  EXPECT_EQ(seen.picture, published - 1);
  EXPECT_EQ(seen.decoded.size(), stats.video_frames_sent);
  EXPECT_EQ(stats.video_frames_sent + stats.video_frames_dropped, published);
  EXPECT_GT(stats.video_frames_dropped, 0u) << "the channel drained faster than frames came";
  // Every run of drops asked for a key frame (and again when that key frame
  // found no room either) and was reported once.
  std::size_t runs = 0;
  for (std::size_t i = 0; i < seen.decoded.size(); ++i) {
    const std::uint32_t before = i == 0 ? 0 : seen.decoded[i - 1] + 1;
    if (seen.decoded[i] != before) ++runs;
  }
  EXPECT_GE(runs, 1u);
  EXPECT_EQ(drop_warnings().size(), runs);
  EXPECT_GE(stats.key_frames_requested, runs);
  EXPECT_EQ(static_cast<std::uint64_t>(engine_->restart_count()), stats.key_frames_requested);

  stream->close();
  EXPECT_EQ(ended.wait_for(kSafety), std::future_status::ready);
}

}  // namespace
}  // namespace zp::stream
