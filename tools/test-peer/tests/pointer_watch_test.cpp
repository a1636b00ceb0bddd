#include "pointer_watch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

using zp::test_peer::PointerWatch;
using Kind = PointerWatch::Kind;

// A 32 x 32 RGBA PNG, every pixel's alpha `alpha(x)` by column.
template <class Alpha>
std::vector<std::uint8_t> png(Alpha alpha) {
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext *)> c(avcodec_alloc_context3(codec),
                                                               [](AVCodecContext *p) { avcodec_free_context(&p); });
  c->width = c->height = 32;
  c->pix_fmt = AV_PIX_FMT_RGBA;
  c->time_base = {1, 1};
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return {};
  std::unique_ptr<AVFrame, void (*)(AVFrame *)> f(av_frame_alloc(), [](AVFrame *p) { av_frame_free(&p); });
  f->width = f->height = 32;
  f->format = AV_PIX_FMT_RGBA;
  if (av_frame_get_buffer(f.get(), 0) < 0) return {};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      std::uint8_t *p = f->data[0] + y * f->linesize[0] + x * 4;
      p[0] = static_cast<std::uint8_t>(x * 8);
      p[1] = static_cast<std::uint8_t>(y * 8);
      p[2] = 0x40;
      p[3] = alpha(x);
    }
  }
  std::unique_ptr<AVPacket, void (*)(AVPacket *)> packet(av_packet_alloc(), [](AVPacket *p) { av_packet_free(&p); });
  if (avcodec_send_frame(c.get(), f.get()) < 0 || avcodec_receive_packet(c.get(), packet.get()) < 0) return {};
  return {packet->data, packet->data + packet->size};
}

std::vector<std::uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A run of updates as the host's scripted machine sends them, with a shape
// that is not PNG among them: each shape's kind, the counts (a hidden
// pointer's changes of place, and those with a new shape, are no moves), and
// the last shape that decoded in the file.
TEST(PointerWatch, CountsShapesByKindMovesAndHidesAndKeepsTheLastGoodShape) {
  const auto soft = png([](int x) { return static_cast<std::uint8_t>(x >= 28 ? 0x80 : 0xFF); });
  const auto binary = png([](int x) { return static_cast<std::uint8_t>(x < 16 ? 0 : 0xFF); });
  ASSERT_FALSE(soft.empty());
  const std::vector<std::uint8_t> not_png{0x89, 'P', 'N', 'G', 1, 2, 3};
  const std::string path = "/tmp/zephane-pointer-watch-" + std::to_string(getpid()) + ".png";
  unlink(path.c_str());
  PointerWatch watch(path);
  struct Step {
    const std::vector<std::uint8_t> *shape;
    std::int32_t x, y;
    bool visible;
    std::uint32_t height;  // as reported
    std::optional<Kind> kind;
  } steps[] = {
      {&soft, 10, 10, true, 32, Kind::colour},
      {nullptr, 20, 10, true, 32, std::nullopt},
      {&soft, 20, 10, true, 64, Kind::monochrome},  // half the height reported: AND and XOR masks
      {&binary, 30, 10, true, 32, Kind::masked_colour},
      {&not_png, 30, 10, true, 32, std::nullopt},
      {nullptr, 40, 10, false, 32, std::nullopt},
      {nullptr, 50, 10, false, 32, std::nullopt},
      {nullptr, 50, 10, true, 32, std::nullopt},
      {nullptr, 60, 10, true, 32, std::nullopt},
  };
  const auto start = PointerWatch::Clock::now();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto &s = steps[i];
    PointerWatch::Update u;
    if (s.shape) u.png = *s.shape;
    u.x = s.x, u.y = s.y, u.visible = s.visible, u.width = 32, u.height = s.height, u.hot_x = 5, u.hot_y = 9;
    EXPECT_EQ(watch.update(u, start + std::chrono::milliseconds(i)), s.kind) << "step " << i;
  }
  const auto lines = watch.report();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "pointer: 9 updates, 4 shapes (1 colour, 1 monochrome, 1 masked colour), 1 not PNG, 2 moves, "
                       "1 hide",
                       "pointer shape: " + path + " (32x32, hot spot 5,9)", "pointer check: ok"}));
  EXPECT_EQ(read_file(path), binary) << "the last shape that decoded";
  unlink(path.c_str());
  EXPECT_EQ(watch.first_change_to(Kind::masked_colour), start + std::chrono::milliseconds(3));
  EXPECT_FALSE(watch.first_change_to(Kind::colour)) << "the first shape is no change";
  // The scripted machine's pointer: all shown with as many moves, not with more.
  EXPECT_TRUE(watch.saw_script(2));
  EXPECT_FALSE(watch.saw_script(3));

  // The same shapes and a hide standing still, the place the updates give
  // shifted by each shape's hot spot and elsewhere while hidden: no move,
  // never all shown.
  PointerWatch still("");
  std::int32_t hot = 0;
  for (const auto &s : steps) {
    PointerWatch::Update u;
    if (s.shape) u.png = *s.shape;
    if (s.shape == &soft) hot = 5;
    if (s.shape == &binary) hot = 16;
    u.x = u.y = s.visible ? 10 + hot : 0, u.visible = s.visible, u.width = 32, u.height = s.height;
    still.update(u);
  }
  EXPECT_FALSE(still.saw_script(1));
  EXPECT_NE(still.report()[0].find(" 0 moves, 1 hide"), std::string::npos) << still.report()[0];
}

// Without a shape that decodes the check fails, saying which.
TEST(PointerWatch, FailsWithoutAShapeThatDecodes) {
  PointerWatch none("");
  none.update({});
  EXPECT_EQ(none.report().back(), "pointer check: failed: no pointer shape arrived");
  PointerWatch broken("");
  const std::vector<std::uint8_t> not_png{1, 2, 3};
  PointerWatch::Update u;
  u.png = not_png;
  EXPECT_FALSE(broken.update(u));
  EXPECT_EQ(broken.report().back(), "pointer check: failed: no pointer shape decoded as PNG");
}

}  // namespace
