/*
 * Converts one decoded picture to RGB, encodes it as a PNG in memory and only then opens the file,
 * so a failed conversion or encode leaves whatever is at the path untouched. Each library object
 * sits in a smart pointer, so the early returns with an error text free what was made before them.
 */
#include "png_file.hpp"

#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace zp::test_peer {

std::string write_png(const AVFrame &picture, const std::string &path) {
  const int w = picture.width, h = picture.height;
  std::unique_ptr<SwsContext, void (*)(SwsContext *)> sws(
      sws_getContext(w, h, static_cast<AVPixelFormat>(picture.format), w, h, AV_PIX_FMT_RGB24,
                     SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr),
      sws_freeContext);
  if (!sws) return "libswscale cannot convert the picture's format";
  // 0 and 1 are the limited and full range flags. The last three numbers are brightness, contrast
  // and saturation in 16.16 fixed point, where 1 << 16 is 1.0, so these leave the picture as it
  // is.
  const int *bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Limited range in (the encoder's), full range out (what a viewer shows).
  sws_setColorspaceDetails(sws.get(), bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);

  std::unique_ptr<AVFrame, void (*)(AVFrame *)> rgb(av_frame_alloc(), [](AVFrame *f) { av_frame_free(&f); });
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = w;
  rgb->height = h;
  // Format and size must be set first: the buffer is laid out from them.
  if (av_frame_get_buffer(rgb.get(), 0) < 0) return "no memory for the RGB picture";
  sws_scale(sws.get(), picture.data, picture.linesize, 0, h, rgb->data, rgb->linesize);

  const AVCodec *png = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (png == nullptr) return "libavcodec has no PNG encoder";
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext *)> encoder(
      avcodec_alloc_context3(png), [](AVCodecContext *c) { avcodec_free_context(&c); });
  encoder->width = w;
  encoder->height = h;
  encoder->pix_fmt = AV_PIX_FMT_RGB24;
  encoder->time_base = {1, 1};
  if (avcodec_open2(encoder.get(), png, nullptr) < 0) return "the PNG encoder did not open";
  std::unique_ptr<AVPacket, void (*)(AVPacket *)> packet(av_packet_alloc(), [](AVPacket *p) { av_packet_free(&p); });
  if (avcodec_send_frame(encoder.get(), rgb.get()) < 0 || avcodec_receive_packet(encoder.get(), packet.get()) < 0) {
    return "the PNG encoder refused the picture";
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return "cannot create " + path;
  // Closing flushes buffered bytes, so a full disk may show only there. release() gives the handle
  // up first, or the deleter would close it twice.
  if (std::fwrite(packet->data, 1, static_cast<std::size_t>(packet->size), file.get()) !=
          static_cast<std::size_t>(packet->size) ||
      std::fclose(file.release()) != 0) {
    return "cannot write " + path;
  }
  return {};
}

}  // namespace zp::test_peer
