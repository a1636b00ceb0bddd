/*
 * Decodes each pointer shape with libavcodec, sorts it into a kind and keeps running counts, from
 * which the verdicts and the text report are made. update() is the one place that changes the
 * state; the queries read it and can be asked at any point, also before the first update. A shape
 * that does not decode adds to the counts but leaves the last good shape and its kind in place, so
 * the report still writes that one.
 */
#include "pointer_watch.hpp"

#include <cstdio>
#include <cstring>

#include "av_handles.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace zp::test_peer {

namespace {


struct Decoded {
  std::uint32_t width = 0, height = 0;
  bool partial_alpha = false;
};

// The PNG's size and whether some pixel is neither transparent nor opaque;
// nullopt when libavcodec does not take it as one PNG picture.
std::optional<Decoded> decode_png(std::span<const std::uint8_t> png) {
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  if (codec == nullptr || png.empty()) return std::nullopt;
  std::unique_ptr<AVCodecContext, FreeContext> c(avcodec_alloc_context3(codec));
  // With frame threads the decoder could hold the picture back and ask for more input after the
  // single packet.
  c->thread_count = 1;
  // A checksum error or other damage makes decoding fail, instead of yielding a partly wrong
  // picture.
  c->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK;
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return std::nullopt;
  std::unique_ptr<AVPacket, FreePacket> packet(av_packet_alloc());
  // The bytes are copied because the decoder may read past the end of its input, and av_new_packet
  // adds the padding for that.
  if (av_new_packet(packet.get(), static_cast<int>(png.size())) != 0) return std::nullopt;
  std::memcpy(packet->data, png.data(), png.size());
  std::unique_ptr<AVFrame, FreeFrame> f(av_frame_alloc());
  if (avcodec_send_packet(c.get(), packet.get()) < 0 || avcodec_receive_frame(c.get(), f.get()) < 0) {
    return std::nullopt;
  }
  if (f->width <= 0 || f->height <= 0) return std::nullopt;
  Decoded d{static_cast<std::uint32_t>(f->width), static_cast<std::uint32_t>(f->height), false};
  // Alpha of the packed formats a PNG decodes to; others have none to read.
  const auto format = static_cast<AVPixelFormat>(f->format);
  // Bytes per pixel and the offset of alpha within them; bytes left at 0 skips the scan. 16-bit
  // alpha is big-endian, so offset 6 is its high byte, the only one looked at: 0x80FF reads as
  // 0x80 and is partial.
  int bytes = 0, at = 0;
  if (format == AV_PIX_FMT_RGBA) bytes = 4, at = 3;
  else if (format == AV_PIX_FMT_RGBA64BE) bytes = 8, at = 6;
  else if (format == AV_PIX_FMT_YA8) bytes = 2, at = 1;
  for (int y = 0; bytes > 0 && y < f->height && !d.partial_alpha; ++y) {
    // Rows are linesize apart, which can be more than width times bytes.
    const std::uint8_t *row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
    for (int x = 0; x < f->width; ++x) {
      const std::uint8_t a = row[x * bytes + at];
      if (a != 0 && a != 0xFF) d.partial_alpha = true;
    }
  }
  return d;
}

const char *name(PointerWatch::Kind k) {
  switch (k) {
    case PointerWatch::Kind::colour:
      return "colour";
    case PointerWatch::Kind::monochrome:
      return "monochrome";
    case PointerWatch::Kind::masked_colour:
      return "masked colour";
  }
  return "?";
}

}  // namespace

struct PointerWatch::Impl {
  std::string png_path;
  std::uint64_t updates = 0, shapes = 0, not_png = 0, moves = 0, hides = 0;
  // Indexed by the value of Kind, as change_to is: a new kind needs both arrays made longer.
  std::uint64_t by_kind[3] = {};
  // Empty until the first update, whose place therefore is no move.
  std::optional<std::pair<std::int32_t, std::int32_t>> at;
  bool visible = false;
  std::vector<std::uint8_t> last_png;
  Update last{};  // its png refers to nothing kept
  Decoded last_decoded;
  std::optional<Kind> last_kind;
  // The arrival of the first change to each kind.
  std::optional<Clock::time_point> change_to[3];
};

PointerWatch::PointerWatch(std::string png_path) : impl_(std::make_unique<Impl>()) {
  impl_->png_path = std::move(png_path);
}

PointerWatch::~PointerWatch() = default;

std::optional<PointerWatch::Kind> PointerWatch::update(const Update &u, Clock::time_point arrival) {
  Impl &m = *impl_;
  ++m.updates;
  // This compares with the previous update, so it has to run before the place and visibility are
  // overwritten below.
  if (m.at && m.visible && u.visible && u.png.empty() && *m.at != std::pair{u.x, u.y}) ++m.moves;
  m.at = {u.x, u.y};
  // Only the step from shown to hidden counts; further hidden updates add nothing.
  if (m.visible && !u.visible) ++m.hides;
  m.visible = u.visible;
  if (u.png.empty()) return std::nullopt;
  ++m.shapes;
  const auto decoded = decode_png(u.png);
  if (!decoded) {
    ++m.not_png;
    return std::nullopt;
  }
  // Height is tested before alpha: 64 reported for a PNG 32 high is monochrome whatever its alpha,
  // while 32 for 32 leaves it to the alpha.
  const Kind kind = u.height == 2 * decoded->height ? Kind::monochrome
                    : decoded->partial_alpha        ? Kind::colour
                                                    : Kind::masked_colour;
  ++m.by_kind[static_cast<int>(kind)];
  auto &change = m.change_to[static_cast<int>(kind)];
  // Colour, colour, masked colour sets the masked colour time at the third shape. The very first
  // shape is no change, and later changes to the same kind keep the first time.
  if (m.last_kind && *m.last_kind != kind && !change) change = arrival;
  m.last_kind = kind;
  m.last_png.assign(u.png.begin(), u.png.end());
  m.last = u;
  // The span points into the caller's memory, which may be gone by the time of the report;
  // last_png holds the copy.
  m.last.png = {};
  m.last_decoded = *decoded;
  return kind;
}

std::optional<PointerWatch::Clock::time_point> PointerWatch::first_change_to(Kind kind) const {
  return impl_->change_to[static_cast<int>(kind)];
}

bool PointerWatch::saw_script(std::uint64_t moves) const {
  const Impl &m = *impl_;
  for (const auto n : m.by_kind) {
    if (n == 0) return false;
  }
  // The change is asked for besides the counts: masked colour, colour, monochrome has every kind,
  // but nothing came before the masked one.
  return m.moves >= moves && m.hides >= 1 && m.change_to[static_cast<int>(Kind::masked_colour)].has_value();
}

std::vector<std::string> PointerWatch::report() const {
  const Impl &m = *impl_;
  std::vector<std::string> lines;
  std::string kinds;
  for (const Kind k : {Kind::colour, Kind::monochrome, Kind::masked_colour}) {
    if (!kinds.empty()) kinds += ", ";
    kinds += std::to_string(m.by_kind[static_cast<int>(k)]) + " " + name(k);
  }
  lines.push_back("pointer: " + std::to_string(m.updates) + " updates, " + std::to_string(m.shapes) + " shapes (" +
                  kinds + "), " + std::to_string(m.not_png) + " not PNG, " + std::to_string(m.moves) + " moves, " +
                  std::to_string(m.hides) + (m.hides == 1 ? " hide" : " hides"));
  // Stays empty unless something failed, and so decides the last line. Having no path to write to
  // is not a failure.
  std::string why;
  if (m.last_png.empty()) {
    lines.push_back("pointer shape: none");
    why = m.shapes == 0 ? "no pointer shape arrived" : "no pointer shape decoded as PNG";
  } else if (m.png_path.empty()) {
    lines.push_back("pointer shape: not asked for");
  } else {
    bool written = false;
    if (std::FILE *f = std::fopen(m.png_path.c_str(), "wb")) {
      written = std::fwrite(m.last_png.data(), 1, m.last_png.size(), f) == m.last_png.size();
      // fclose stands first so that the file is closed even after a short write.
      written = std::fclose(f) == 0 && written;
    }
    if (written) {
      lines.push_back("pointer shape: " + m.png_path + " (" + std::to_string(m.last_decoded.width) + "x" +
                      std::to_string(m.last_decoded.height) + ", hot spot " + std::to_string(m.last.hot_x) + "," +
                      std::to_string(m.last.hot_y) + ")");
    } else {
      lines.push_back("pointer shape: not written to " + m.png_path);
      why = "the last shape was not written";
    }
  }
  lines.push_back(why.empty() ? "pointer check: ok" : "pointer check: failed: " + why);
  return lines;
}

}  // namespace zp::test_peer
