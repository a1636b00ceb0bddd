/*
 * Declares the concrete classes behind the capture interfaces for inputs, encoders and codec data
 * variants. A collection starts empty and is filled by update; a video input has no encoders until
 * its own update is called, and an encoder looks up its variants on request for a given mode. The
 * classes with private constructors are made through create, which puts them in a shared_ptr from
 * the start, as enable_shared_from_this needs. List accessors return a new vector over shared
 * objects, so a later update does not resize a list already handed out.
 */
#pragma once
// The snapshots over the engine's COM collections. Each object is read
// whole at construction (throwing on an engine failure) and keeps a counted
// reference to its engine object, which a session later hands back to the
// engine.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DesktopCapture/AudioInputs.h"
#include "DesktopCapture/VideoInputEncoders.h"
#include "DesktopCapture/VideoInputs.h"
#include "capture/inputs.hpp"
#include "win/atl/atlbase.h"

namespace zp::capture::emulation::implementation {

struct AudioInput : std::enable_shared_from_this<AudioInput> {
  explicit AudioInput(DesktopCapture::IAudioInput *engine);

  std::string id;  // the identity when collections merge
  std::string name;
  // True for a render endpoint, whose output is what a loopback capture records.
  bool loopback = false;
  bool primary = false;  // the default render endpoint
  bool defaultCapture = false;
  bool defaultCommunicationsCapture = false;
  CComPtr<DesktopCapture::IAudioInput> input;
};

class AudioInputs : public capture::AudioInputs, public std::enable_shared_from_this<AudioInputs> {
 public:
  // Uses new directly because make_shared cannot reach a private constructor.
  static std::shared_ptr<AudioInputs> create() { return std::shared_ptr<AudioInputs>(new AudioInputs()); }

  bool update() override;
  std::vector<std::shared_ptr<AudioInput>> inputs() const override { return vector; }

  // Render endpoints for loopback only: this system never asks for capture
  // devices.
  bool captureDevices = false;
  // Goes up by one with each finished update and wraps at 32 bits, so compare it for a difference,
  // not for order.
  std::uint32_t revision = 0;
  std::vector<std::shared_ptr<AudioInput>> vector;

 private:
  AudioInputs() = default;
};

class VideoInputEncoder : public capture::VideoInputEncoder, public std::enable_shared_from_this<VideoInputEncoder> {
 public:
  class Variant : public capture::VideoInputEncoder::Variant, public std::enable_shared_from_this<Variant> {
   public:
    static std::shared_ptr<Variant> create(DesktopCapture::IVideoInputEncoderCodecDataVariant *engine,
                                           std::int32_t subtype) {
      return std::shared_ptr<Variant>(new Variant(engine, subtype));
    }

    std::optional<std::uint16_t> h264_profile_level() const override;
    // Variants of this kind never report an extra profile.
    std::optional<std::uint8_t> extra_profile() const override { return std::nullopt; }
    std::string name() const override { return name_; }
    // Empty when the engine gave no data for the variant.
    std::vector<std::uint8_t> codec_data() const override { return codecData; }

    std::string name_;
    std::vector<std::uint8_t> codecData;
    // Handed down from the encoder; h264_profile_level answers nothing unless it is 0.
    std::int32_t subtype = 0;  // 0 H.264, 1 HEVC
    // Null for a bare record made without an engine object, so test it before use.
    CComPtr<DesktopCapture::IVideoInputEncoderCodecDataVariant> variant;

   private:
    Variant(DesktopCapture::IVideoInputEncoderCodecDataVariant *engine, std::int32_t subtype);
  };

  static std::shared_ptr<VideoInputEncoder> create(DesktopCapture::IVideoInputEncoder *engine) {
    return std::shared_ptr<VideoInputEncoder>(new VideoInputEncoder(engine));
  }

  std::vector<std::shared_ptr<capture::VideoInputEncoder::Variant>> variants(const VideoInputMode &mode) override;
  std::string friendly_name() const override { return friendlyName; }
  // The class alone does not tell apart entries of one encoder class on different adapters, so the
  // adapter's identifier is added after a space when there is one: "{...}" or "{...} adapter".
  std::string identifier() const override {
    return encoderAdapterId.empty() ? classIdentifier : classIdentifier + " " + encoderAdapterId;
  }
  bool no_adapter() const override { return noAdapter; }

  std::int32_t subtype = 0;  // 0 H.264, 1 HEVC
  std::string friendlyName;
  std::string classIdentifier;  // "{...}", upper-case
  // Taken from the engine's IsSoftware: a software encoder is bound to no adapter.
  bool noAdapter = false;
  bool crossAdapter = false;
  std::string encoderAdapterId;  // empty unless the encoder sits on another adapter
  std::string encoderAdapterDescription;
  CComPtr<DesktopCapture::IVideoInputEncoder> encoder;

 private:
  explicit VideoInputEncoder(DesktopCapture::IVideoInputEncoder *engine);
};

class VideoInput : public capture::VideoInput, public std::enable_shared_from_this<VideoInput> {
 public:
  static std::shared_ptr<VideoInput> create(DesktopCapture::IVideoInput *engine) {
    return std::shared_ptr<VideoInput>(new VideoInput(engine));
  }

  void update() override;
  HMONITOR monitor() override;
  std::string name() const override { return displayName; }
  bool primary() const override { return primary_; }
  // A vector of derived pointers does not convert to one of base pointers, so a new one is built
  // from the range; its elements share the same encoder objects.
  std::vector<std::shared_ptr<capture::VideoInputEncoder>> encoders() const override {
    return {encoderVector.begin(), encoderVector.end()};
  }

  std::string adapterDescription;
  std::string displayName;  // the identity when collections merge
  std::string adapterLuid;
  std::uint16_t vendorId = 0;
  bool primary_ = false;  // set when the input first enters a collection
  std::vector<std::shared_ptr<VideoInputEncoder>> encoderVector;
  CComPtr<DesktopCapture::IVideoInput> input;

 private:
  explicit VideoInput(DesktopCapture::IVideoInput *engine);
};

class VideoInputs : public capture::VideoInputs, public std::enable_shared_from_this<VideoInputs> {
 public:
  static std::shared_ptr<VideoInputs> create() { return std::shared_ptr<VideoInputs>(new VideoInputs()); }

  bool update() override;
  bool start_monitor(std::function<void()> notify) override;
  // Has nothing to undo, since start_monitor starts nothing, and may be called at any time.
  void stop_monitor() override {}
  std::vector<std::shared_ptr<capture::VideoInput>> inputs() const override { return {vector.begin(), vector.end()}; }

  std::uint32_t revision = 0;
  std::vector<std::shared_ptr<VideoInput>> vector;

 private:
  VideoInputs() = default;
};

}  // namespace zp::capture::emulation::implementation
