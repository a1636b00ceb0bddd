/*
 * Decodes H.264 or HEVC access units with libavcodec and hands back the pictures as tightly packed
 * planes, with whatever the decoder logged. Both public decode functions go through one shared
 * routine that differs only in codec id and name. It points a global at the result's complaint
 * list, feeds packets one by one while collecting frames, then drains. A separate helper rewrites
 * length-prefixed NAL units with start codes, the form the decode functions' input takes.
 */
#include "h264_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace codec_test {
namespace {

// libavcodec logs through one process-wide callback; tests decode on one
// thread at a time, so the current decode's list is a plain global.
std::vector<std::string> *g_complaints = nullptr;

void log_callback(void *, int level, const char *fmt, va_list args) {
  // Lower levels are more severe in libavutil, so this keeps warnings and errors and drops info
  // and debug. The callback stays installed after a decode; the null check makes it ignore
  // messages logged then.
  if (level > AV_LOG_WARNING || g_complaints == nullptr) return;
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, args);
  g_complaints->emplace_back(text);
}

// One access unit per packet through libavcodec's decoder for `id`, then
// the decoder drained.
Decoded decode(AVCodecID id, const char *name, const std::vector<std::vector<std::uint8_t>> &access_units) {
  Decoded result;
  g_complaints = &result.complaints;
  av_log_set_callback(log_callback);
  // Clears the global on every return path, so it can't be left pointing into a result that has
  // gone.
  struct Unhook {
    ~Unhook() { g_complaints = nullptr; }
  } unhook;

  const AVCodec *codec = avcodec_find_decoder(id);
  if (codec == nullptr) {
    ADD_FAILURE() << "libavcodec has no " << name << " decoder";
    return result;
  }
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext *)> ctx(
      avcodec_alloc_context3(codec), [](AVCodecContext *c) { avcodec_free_context(&c); });
  // One thread keeps decoding and its logging on the caller's thread, as the unguarded global
  // needs.
  ctx->thread_count = 1;
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
  if (avcodec_open2(ctx.get(), codec, nullptr) != 0) {
    ADD_FAILURE() << "cannot open the " << name << " decoder";
    return result;
  }
  std::unique_ptr<AVFrame, void (*)(AVFrame *)> frame(av_frame_alloc(), [](AVFrame *f) { av_frame_free(&f); });
  auto receive = [&] {
    // Ends on any nonzero code, which covers both "needs more input" and "fully drained".
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
      DecodedPicture p;
      p.width = frame->width;
      p.height = frame->height;
      p.type = frame->pict_type;
      p.y.reserve(static_cast<std::size_t>(frame->width) * frame->height);
      p.u.reserve(p.y.capacity() / 4);
      p.v.reserve(p.y.capacity() / 4);
      for (int row = 0; row < frame->height; ++row) {
        // A row's stride can exceed its width, so rows are copied singly to leave the padding out.
        const std::uint8_t *src = frame->data[0] + row * frame->linesize[0];
        p.y.insert(p.y.end(), src, src + frame->width);
      }
      for (int row = 0; row < frame->height / 2; ++row) {
        const std::uint8_t *u = frame->data[1] + row * frame->linesize[1];
        const std::uint8_t *v = frame->data[2] + row * frame->linesize[2];
        p.u.insert(p.u.end(), u, u + frame->width / 2);
        p.v.insert(p.v.end(), v, v + frame->width / 2);
      }
      result.pictures.push_back(std::move(p));
      av_frame_unref(frame.get());
    }
  };
  for (const auto &au : access_units) {
    std::unique_ptr<AVPacket, void (*)(AVPacket *)> packet(av_packet_alloc(), [](AVPacket *p) { av_packet_free(&p); });
    EXPECT_EQ(av_new_packet(packet.get(), static_cast<int>(au.size())), 0);
    std::copy(au.begin(), au.end(), packet->data);
    EXPECT_EQ(avcodec_send_packet(ctx.get(), packet.get()), 0);
    receive();
  }
  // A null packet starts draining, which releases pictures still held back for output order.
  EXPECT_EQ(avcodec_send_packet(ctx.get(), nullptr), 0);
  receive();
  result.profile = ctx->profile;
  result.level = ctx->level;
  return result;
}

}  // namespace

Decoded decode_h264(const std::vector<std::vector<std::uint8_t>> &access_units) {
  return decode(AV_CODEC_ID_H264, "H.264", access_units);
}

Decoded decode_hevc(const std::vector<std::vector<std::uint8_t>> &access_units) {
  return decode(AV_CODEC_ID_HEVC, "HEVC", access_units);
}

std::vector<std::uint8_t> annex_b(std::span<const std::uint8_t> sample) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  // `at` never passes the end, so the subtraction can't wrap. Bytes 00 00 00 02 67 42 give length
  // 2 and come out as 00 00 00 01 67 42.
  while (sample.size() - at >= 4) {
    const std::size_t length = (std::size_t{sample[at]} << 24) | (std::size_t{sample[at + 1]} << 16) |
                               (std::size_t{sample[at + 2]} << 8) | sample[at + 3];
    at += 4;
    // Comparing with what remains avoids overflow in `at + length`.
    if (length > sample.size() - at) {
      ADD_FAILURE() << "a NAL unit's length runs past the sample";
      return {};
    }
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(at),
               sample.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  EXPECT_EQ(at, sample.size()) << "bytes after the last NAL unit";
  return out;
}

}  // namespace codec_test
