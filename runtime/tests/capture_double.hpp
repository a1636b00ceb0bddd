#pragma once
// A capture engine the test drives: it offers one adapter-bound encoder, starts
// and stops on request, records restarts, bitrates and starts, and publishes
// encoded samples (or lags or closes its site) when the test says so.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture/engine.hpp"

namespace zp::testing {

// An SPS of the High profile behind a start code.
inline const std::vector<std::uint8_t> kHighSps{0, 0, 0, 1, 0x67, 100, 0, 0x1F};

struct EngineRecord {
  mutable std::mutex mutex;
  capture::CaptureState state = capture::CaptureState::Inactive;
  std::vector<capture::AudioSource> audio;
  std::vector<capture::Encoder> encoders{{"software", true}, {"hardware", false}};
  std::vector<capture::EncoderVariant> variants{{"H264 High", kHighSps}};
  std::optional<std::string> fail_start;
  // The session starts, then the engine closes its samples at once.
  bool close_on_start = false;
  // What the engine saw.
  std::vector<capture::CaptureConfiguration> starts;
  // (width, height, rate numerator) of every variant listing.
  std::vector<std::vector<std::uint32_t>> listed;
  int stops = 0;
  int restarts = 0;
  int refreshes = 0;
  int destroyed = 0;  // engines of this record gone
  std::vector<std::uint32_t> bitrates;
  std::shared_ptr<capture::EventSite> site;

  template <class F>
  auto with(F f) const {
    std::lock_guard lock(mutex);
    return f();
  }
  int restart_count() const { return with([&] { return restarts; }); }
  std::vector<std::uint32_t> bitrate_list() const { return with([&] { return bitrates; }); }
  std::vector<std::vector<std::uint32_t>> listings() const { return with([&] { return listed; }); }
  std::size_t start_count() const { return with([&] { return starts.size(); }); }

  void publish(capture::CaptureEvent event) {
    auto s = with([&] { return site; });
    if (s) s->publish(std::move(event));
  }
  void publish_video(std::size_t size, bool key = true, std::uint64_t time = 1) {
    capture::VideoData v;
    v.data.assign(size, 0xAB);
    v.time = time;
    v.key_frame = key;
    v.content = {0, 0, 1920, 1080};
    publish({std::move(v)});
  }
  void close() {
    auto s = with([&] { return site; });
    if (s) s->close();
  }
};

class EngineDouble final : public capture::Engine {
 public:
  explicit EngineDouble(std::shared_ptr<EngineRecord> record) : r_(std::move(record)) {}
  ~EngineDouble() override {
    r_->with([&] { ++r_->destroyed; });
  }

  Result<std::vector<capture::AudioSource>> audio_inputs() override {
    return r_->with([&] { return r_->audio; });
  }
  std::vector<capture::Encoder> encoders(const std::string &) override {
    return r_->with([&] { return r_->encoders; });
  }
  std::vector<capture::EncoderVariant> variants(const capture::Encoder &encoder, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t rate, std::uint32_t) override {
    return r_->with([&] {
      r_->listed.push_back({width, height, rate});
      return encoder.no_adapter ? std::vector<capture::EncoderVariant>{} : r_->variants;
    });
  }
  void attach(std::shared_ptr<capture::EventSite> site) override {
    r_->with([&] { r_->site = std::move(site); });
  }
  capture::CaptureState state() const override {
    return r_->with([&] { return r_->state; });
  }
  // Records a host-fed start like any other.
  bool takes_host_frames() const override { return true; }
  Result<void> start(const capture::CaptureConfiguration &configuration) override {
    bool close = false;
    auto started = r_->with([&]() -> Result<void> {
      r_->starts.push_back(configuration);
      if (r_->fail_start) return Error(*r_->fail_start);
      r_->state = capture::CaptureState::Active;
      close = r_->close_on_start;
      return {};
    });
    if (close) r_->close();
    return started;
  }
  Result<void> stop() override {
    return r_->with([&]() -> Result<void> {
      ++r_->stops;
      r_->state = capture::CaptureState::Inactive;
      return {};
    });
  }
  void restart_stream() override {
    r_->with([&] { ++r_->restarts; });
  }
  Result<void> update_bitrate(std::uint32_t bitrate) override {
    return r_->with([&]() -> Result<void> {
      r_->bitrates.push_back(bitrate);
      return {};
    });
  }
  Result<std::vector<HWND>> application_windows() override { return std::vector<HWND>{}; }
  void refresh() override {
    r_->with([&] { ++r_->refreshes; });
  }

 private:
  std::shared_ptr<EngineRecord> r_;
};

// Capture objects made from now on run on a new double; the record is returned.
inline std::shared_ptr<EngineRecord> install_engine_double() {
  auto record = std::make_shared<EngineRecord>();
  capture::set_engine_factory([record] { return std::make_unique<EngineDouble>(record); });
  return record;
}

}  // namespace zp::testing
