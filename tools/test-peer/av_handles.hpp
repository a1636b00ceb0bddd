#pragma once
// Owners of libavcodec's objects and its error texts, for the watches.
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace zp::test_peer {

struct FreeContext {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FreeFrame {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct FreePacket {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};

inline std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace zp::test_peer
