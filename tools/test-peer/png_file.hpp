#pragma once
// A decoded picture as a PNG file: libswscale turns the limited-range BT.709
// YUV into full-range RGB, libavcodec's PNG encoder writes it.
#include <string>

extern "C" {
struct AVFrame;
}

namespace zp::test_peer {

// Empty on success, else what went wrong.
std::string write_png(const AVFrame &picture, const std::string &path);

}  // namespace zp::test_peer
