/*
 * Decodes the video of a watched stream with libavcodec and turns the outcome into report lines. A
 * frame is split into NAL units, offered to the gate once there is one and, if let through,
 * decoded; its picture is compared byte for byte with the pattern redrawn from the number read off
 * it. Counters, latency samples and the first error gather in Impl until report() sums them up.
 * announce() has to come before the first frame, since without a decoder a frame counts as failed.
 */
#include "desktop_watch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "h264_units.hpp"
#include "png_file.hpp"
#include "sim/desktop_pattern.h"
#include "video_gate.hpp"

#include "av_handles.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace zp::test_peer {

namespace {

namespace zm = models::zephane;

// libavcodec reports damage it conceals through its log only; the watch
// decodes on one thread, and this is the frame being decoded's error slot.
thread_local std::string *decoding_error = nullptr;

void log_callback(void *, int level, const char *format, va_list args) {
  // In libavutil a lower level is more severe, so this keeps errors and worse. The first message
  // stays, as later ones tend to follow from it, and outside decode() the slot is null and
  // messages are dropped.
  if (level > AV_LOG_ERROR || decoding_error == nullptr || !decoding_error->empty()) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  *decoding_error = text;
  while (!decoding_error->empty() && decoding_error->back() == '\n') decoding_error->pop_back();
}



// 100-ns units from 1601 to 1970.
constexpr std::int64_t kFileTimeAtUnixEpoch = 116'444'736'000'000'000;
// Beyond this either way, a frame's time is not on this machine's clock.
constexpr double kPlausibleLatencyMs = 60'000;

}  // namespace

std::int64_t system_file_time() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds become 100-ns units before the shift of epoch: one second after the start of 1970
  // gives 10,000,000 + 116,444,736,000,000,000.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 + kFileTimeAtUnixEpoch;
}

std::int64_t counter_time() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // The steady clock's starting point is unspecified, so this value means something only against
  // another reading of the same clock.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

std::string latency_line(std::vector<double> ms) {
  if (ms.empty()) return "no frame with a capture time decoded";
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    // Nearest rank, counted from 1: of 10 samples p50 is rank 5 (index 4) and p95 is ceil(9.5) =
    // 10, the largest. The clamp below keeps the index inside the vector.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ms.size())));
    return ms[std::min(ms.size(), std::max<std::size_t>(rank, 1)) - 1];
  };
  char text[160];
  std::snprintf(text, sizeof text, "%zu frames: p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms", ms.size(),
                at(0.50), at(0.95), at(0.99), ms.back());
  return text;
}

std::string capture_latency(const std::vector<CaptureSample> &samples) {
  if (samples.empty()) return "no frame with a capture time decoded";
  // The clock the capture times are on: the one they are plausibly close to.
  const auto plausible = [&](auto now) {
    std::vector<double> ms;
    for (const auto &s : samples) {
      const double d = static_cast<double>(now(s) - static_cast<std::int64_t>(s.captured)) / 1e4;
      // One sample out of range rejects the whole clock. The samples are not empty here, so an
      // empty result can stand for "not this clock".
      if (!(d > -kPlausibleLatencyMs && d < kPlausibleLatencyMs)) return std::vector<double>{};
      ms.push_back(d);
    }
    return ms;
  };
  // The counter is tried first and so wins when both clocks would fit.
  if (auto ms = plausible([](const CaptureSample &s) { return s.counter; }); !ms.empty()) {
    return latency_line(std::move(ms)) + " (from the frames' time stamps, on the machine's monotonic counter)";
  }
  if (auto ms = plausible([](const CaptureSample &s) { return s.system; }); !ms.empty()) {
    return latency_line(std::move(ms)) + " (from the frames' time stamps, on the system clock)";
  }
  return "the frames' capture times are on neither of this machine's clocks (" + std::to_string(samples.size()) +
         " frames)";
}

struct DesktopWatch::Impl {
  std::string png_path;
  std::function<void()> ask_for_key_frame;
  // While this is null, piece() accepts all pieces and frame() goes straight to decode().
  std::unique_ptr<VideoGate> gate;  // from the announcement on
  std::string stream = "nothing announced";
  std::string codec_name;
  // Non-null also means that an announcement has taken hold; it stays null after a failed open(),
  // so a later announcement can try again.
  std::unique_ptr<AVCodecContext, FreeContext> decoder;
  std::unique_ptr<AVFrame, FreeFrame> picture{av_frame_alloc()};
  // The newest decoded picture, kept for the PNG. Its format stays negative until a picture is
  // moved in, which is how report() tells that there is none.
  std::unique_ptr<AVFrame, FreeFrame> last{av_frame_alloc()};
  std::optional<std::uint16_t> last_pattern;
  // A received frame ends up decoded, skipped or failed; failures have no counter, and report()
  // gets them by subtraction. `matched` is raised in decode() as pictures come out, the others in
  // frame().
  std::uint64_t received = 0, decoded = 0, matched = 0, skipped = 0;
  std::string first_error;
  std::vector<CaptureSample> latency;  // each decoded frame with a capture time
  std::string paint_log;
  // When each pattern was first decoded (the monotonic clock, 100-ns units).
  std::map<std::uint32_t, std::int64_t> first_decoded;
  // The reference picture of the pattern: BGRA, then NV12.
  std::vector<std::uint8_t> bgra, y, uv;

  void open(AVCodecID id) {
    const AVCodec *codec = avcodec_find_decoder(id);
    if (codec == nullptr) {
      first_error = "libavcodec has no " + codec_name + " decoder";
      return;
    }
    decoder.reset(avcodec_alloc_context3(codec));
    // One picture out for each frame in, at once, and every error an error.
    decoder->thread_count = 1;
    // Low delay asks the decoder not to hold pictures back for reordering; decode() treats a
    // packet that yields no picture as an error.
    decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    decoder->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
    if (avcodec_open2(decoder.get(), codec, nullptr) != 0) {
      decoder.reset();
      first_error = "the " + codec_name + " decoder did not open";
    }
  }

  // Whether the picture is exactly the converted pattern its cells number.
  bool shows_pattern(const AVFrame &p) {
    // The comparison below assumes 8-bit planar 4:2:0 with chroma planes of exactly w/2 by h/2, so
    // other formats and odd sizes count as no match.
    if (p.format != AV_PIX_FMT_YUV420P || p.width % 2 != 0 || p.height % 2 != 0) return false;
    const auto w = static_cast<std::uint32_t>(p.width), h = static_cast<std::uint32_t>(p.height);
    const auto k = sim::read_desktop_pattern(p.data[0], static_cast<std::size_t>(p.linesize[0]), w, h);
    if (!k) return false;
    bgra.resize(std::size_t{w} * h * 4);
    y.resize(std::size_t{w} * h);
    // NV12 has one interleaved chroma plane half the size of the luma: 1920x1080 takes 2,073,600
    // bytes in y and 1,036,800 in uv. The buffers are members so that their storage is reused from
    // picture to picture.
    uv.resize(std::size_t{w} * h / 2);
    sim::draw_desktop_pattern({bgra.data(), w * 4u, w, h}, *k);
    sim::bgra_to_nv12({bgra.data(), w * 4u, w, h}, {y.data(), w, uv.data(), w, w, h});
    for (std::uint32_t row = 0; row < h; ++row) {
      // Compared row by row because linesize can exceed the width; the padding bytes are not part
      // of the picture.
      if (std::memcmp(p.data[0] + row * p.linesize[0], &y[row * w], w) != 0) return false;
    }
    for (std::uint32_t row = 0; row < h / 2; ++row) {
      const std::uint8_t *u = p.data[1] + row * p.linesize[1];
      const std::uint8_t *v = p.data[2] + row * p.linesize[2];
      const std::uint8_t *ref = &uv[row * w];
      for (std::uint32_t x = 0; x < w / 2; ++x) {
        // The decoder's U and V are separate planes while the reference alternates them: x = 3 is
        // checked against ref[6] and ref[7].
        if (u[x] != ref[2 * x] || v[x] != ref[2 * x + 1]) return false;
      }
    }
    return true;
  }

  // The frame's error, empty when it decoded to one clean picture.
  std::string decode(const std::vector<h264::Unit> &units) {
    // After a failed open() its reason comes back for each frame; frame() keeps the first error,
    // so that reason reaches the verdict unchanged.
    if (!decoder) return first_error.empty() ? "no decoder" : first_error;
    const std::vector<std::uint8_t> annex_b = h264::annex_b(units);
    std::unique_ptr<AVPacket, FreePacket> packet(av_packet_alloc());
    // av_new_packet also allocates the zeroed padding behind the data that libavcodec's bitstream
    // readers may run into; a plain buffer of this size would lack it.
    if (av_new_packet(packet.get(), static_cast<int>(annex_b.size())) != 0) return "no memory for the packet";
    std::memcpy(packet->data, annex_b.data(), annex_b.size());
    std::string error;
    // The slot points at a local string, so it has to be cleared again before this method returns.
    decoding_error = &error;
    av_log_set_callback(log_callback);
    int pictures = 0;
    int r = avcodec_send_packet(decoder.get(), packet.get());
    // The logged text says more than the return code, so the code is used only if nothing was
    // logged.
    if (r < 0 && error.empty()) error = av_text(r);
    while (r >= 0 && (r = avcodec_receive_frame(decoder.get(), picture.get())) == 0) {
      ++pictures;
      if (shows_pattern(*picture)) ++matched;
      last_pattern = sim::read_desktop_pattern(picture->data[0], static_cast<std::size_t>(picture->linesize[0]),
                                               static_cast<std::uint32_t>(picture->width),
                                               static_cast<std::uint32_t>(picture->height));
      // emplace leaves an existing entry alone, so a pattern shown in several pictures keeps the
      // time of its first.
      if (last_pattern) first_decoded.emplace(*last_pattern, counter_time());
      av_frame_unref(last.get());
      // The target of av_frame_move_ref must hold no reference, hence the unref before it; the
      // move leaves `picture` blank for the next receive.
      av_frame_move_ref(last.get(), picture.get());
    }
    // EAGAIN is the normal end of the loop: the decoder has given what it had and wants the next
    // packet.
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF && error.empty()) error = av_text(r);
    decoding_error = nullptr;
    if (error.empty() && pictures != 1) error = std::to_string(pictures) + " pictures out of one frame";
    return error;
  }
};

DesktopWatch::DesktopWatch(std::string png_path, std::function<void()> ask_for_key_frame)
    : impl_(std::make_unique<Impl>()) {
  impl_->png_path = std::move(png_path);
  impl_->ask_for_key_frame = std::move(ask_for_key_frame);
}

// Defined here, where Impl is complete, as the unique_ptr in the header cannot delete an
// incomplete type.
DesktopWatch::~DesktopWatch() = default;

void DesktopWatch::paint_log(std::string path) { impl_->paint_log = std::move(path); }

std::string paint_latency(const std::string &log, const std::map<std::uint32_t, std::int64_t> &first_decoded) {
  std::ifstream in(log);
  if (!in) return "no paint log at " + log;
  // Reading stops at the first entry that is not two numbers, and a pattern painted more than once
  // keeps its first time.
  std::map<std::uint32_t, std::int64_t> painted;
  std::uint32_t k = 0;
  long long at = 0;
  while (in >> k >> at) painted.emplace(k, at);
  std::vector<double> ms;
  for (const auto &[pattern, decoded] : first_decoded) {
    const auto it = painted.find(pattern);
    // Both times must be on the same counter in 100-ns units: painted at 1,000,000 and decoded at
    // 1,250,000 gives 25 ms. Patterns missing from the log are left out.
    if (it != painted.end()) ms.push_back(static_cast<double>(decoded - it->second) / 1e4);
  }
  if (ms.empty()) return "no decoded pattern is in the paint log (" + std::to_string(painted.size()) + " paints)";
  return latency_line(std::move(ms)) + " (each pattern from its painting to its first decoded picture)";
}

void DesktopWatch::announce(const zm::VideoCodec &codec) {
  if (impl_->decoder) return;  // the first announcement holds
  const bool hevc = codec.codec_type == zm::VideoCodecKind::H265;
  impl_->codec_name = hevc ? "HEVC" : "H.264";
  impl_->stream = std::to_string(codec.width) + "x" + std::to_string(codec.height) + " at " +
                  std::to_string(codec.refresh_rate) + " Hz, " + impl_->codec_name;
  // Cleared before open(), which leaves its own failure here.
  impl_->first_error.clear();
  impl_->open(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  impl_->gate = std::make_unique<VideoGate>(impl_->ask_for_key_frame, !hevc);
}

bool DesktopWatch::piece(std::uint16_t chunk_id) { return !impl_->gate || impl_->gate->piece(chunk_id); }

void DesktopWatch::frame(std::span<const std::uint8_t> data, models::zephane::FrameKind kind, std::uint64_t timestamp,
                         std::optional<std::uint16_t> chunk_id) {
  Impl &m = *impl_;
  // Counted before any check, so malformed and skipped frames are in the total that the verdict is
  // worked out from.
  ++m.received;
  const auto units = h264::units(data);
  std::string error;
  if (!units) {
    error = "a NAL unit's length runs past the frame";
  } else if (m.gate && !m.gate->frame(*units, kind, timestamp, chunk_id)) {
    ++m.skipped;
    return;
  } else {
    error = m.decode(*units);
  }
  if (error.empty()) {
    ++m.decoded;
    // A timestamp of 0 means no capture time. Both clocks are read now because which one the
    // capture times are on is settled only in capture_latency().
    if (timestamp != 0) m.latency.push_back({timestamp, counter_time(), system_file_time()});
  } else if (m.first_error.empty()) {
    m.first_error = "frame " + std::to_string(m.received) + ": " + error;
  }
}

std::vector<std::string> DesktopWatch::report(double seconds) {
  Impl &m = *impl_;
  std::vector<std::string> lines;
  std::string stream = "stream: " + m.stream;
  // The profile is asked for only after a decoded frame, since the decoder learns it from the
  // stream.
  if (m.decoder && m.decoded > 0) {
    const char *profile = avcodec_profile_name(m.decoder->codec_id, m.decoder->profile);
    stream += std::string(", profile ") + (profile != nullptr ? profile : "unknown");
  }
  lines.push_back(stream);
  char rate[64];
  std::snprintf(rate, sizeof rate, "%g s (%.1f frames/s)", seconds,
                seconds > 0 ? static_cast<double>(m.decoded) / seconds : 0.0);
  lines.push_back("frames: " + std::to_string(m.received) + " received, " + std::to_string(m.decoded) +
                  " decoded, " + std::to_string(m.skipped) + " skipped in " + rate);
  if (!m.gate || m.gate->counters().losses == 0) {
    lines.push_back("losses: none");
  } else {
    const auto &g = m.gate->counters();
    lines.push_back("losses: " + std::to_string(g.losses) + " (the first: " + g.first_loss + "), " +
                    std::to_string(g.asked) + " key frames asked for");
  }
  lines.push_back("pattern: " + std::to_string(m.matched) + " of " + std::to_string(m.decoded) +
                  " decoded pictures equal the pattern their cells number");

  lines.push_back("latency: capture to decoded, " + capture_latency(m.latency));
  if (!m.paint_log.empty()) lines.push_back("paint latency: " + paint_latency(m.paint_log, m.first_decoded));

  std::string png_error;
  if (m.png_path.empty()) {
    lines.push_back("last frame: not asked for");
  } else if (m.last->format < 0) {
    png_error = "no picture to write";
    lines.push_back("last frame: none (no picture decoded)");
  } else if (png_error = write_png(*m.last, m.png_path); png_error.empty()) {
    lines.push_back("last frame: " + m.png_path + " (" + std::to_string(m.last->width) + "x" +
                    std::to_string(m.last->height) + ", pattern " +
                    (m.last_pattern ? std::to_string(*m.last_pattern) : std::string("unread")) + ")");
  } else {
    lines.push_back("last frame: not written: " + png_error);
  }

  // The first failure that applies is the verdict. "ok" takes at least one decoded frame, no
  // failed one, at least one matching picture and, if a PNG was asked for, its writing; skipped
  // frames alone do not spoil it. The verdict must stay the last line, as the caller takes it from
  // the back.
  if (m.received == 0) {
    lines.push_back("video: failed: no video frame arrived");
  } else if (m.decoded + m.skipped < m.received) {
    // With 150 received, 140 decoded and 6 skipped, 4 frames failed.
    lines.push_back("video: failed: " + std::to_string(m.received - m.decoded - m.skipped) + " of " +
                    std::to_string(m.received) + " frames did not decode (" + m.first_error + ")");
  } else if (m.decoded == 0) {
    lines.push_back("video: failed: no frame went to the decoder (" + std::to_string(m.skipped) +
                    " skipped waiting for a key frame)");
  } else if (m.matched == 0) {
    lines.push_back("video: failed: no decoded picture shows the pattern");
  } else if (!png_error.empty()) {
    lines.push_back("video: failed: the last picture was not written");
  } else {
    lines.push_back("video: ok");
  }
  return lines;
}

}  // namespace zp::test_peer
