#pragma once
// What the test peer makes of the pointer updates of a stream: the shapes
// that came, by kind, those that did not decode as PNG (counted and
// skipped), the moves (a shown pointer's changes of place under one shape:
// a hidden one's place is nothing seen, and a new shape's hot spot moves the
// place the update gives) and the hides; the last shape that decoded goes to a
// PNG file. The stream carries no shape kind; the PNG tells it: a
// monochrome shape's is half the height the update reports (its AND and XOR
// masks), a colour shape has alpha between 0 and 255 somewhere, and a masked
// colour shape's alpha is only 0 and 255.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zp::test_peer {

class PointerWatch {
 public:
  struct Update {
    std::span<const std::uint8_t> png;  // empty: no shape change
    std::int32_t x = 0, y = 0;
    bool visible = false;
    std::uint32_t width = 0, height = 0;  // as the update reports them
    std::uint32_t hot_x = 0, hot_y = 0;
  };
  enum class Kind { colour, monochrome, masked_colour };

  // `png_path` empty: no file is written.
  explicit PointerWatch(std::string png_path);
  ~PointerWatch();
  PointerWatch(const PointerWatch &) = delete;
  PointerWatch &operator=(const PointerWatch &) = delete;

  using Clock = std::chrono::steady_clock;

  // The kind of the shape, nullopt when it does not decode as PNG.
  std::optional<Kind> update(const Update &u, Clock::time_point arrival = Clock::now());

  // When the first shape of `kind` that follows one of another kind arrived.
  std::optional<Clock::time_point> first_change_to(Kind kind) const;

  // Whether the scripted machine's pointer has all shown: every kind of
  // shape, at least `moves` moves, a hide, and a change to masked colour.
  bool saw_script(std::uint64_t moves) const;

  // "pointer: 7 shapes (3 colour, 2 monochrome, 2 masked colour), 0 not
  // PNG, 140 moves, 1 hide", "pointer shape: PATH (32x32, hot spot 5,9)",
  // then "pointer check: ok" or "pointer check: failed: <why>". It writes the
  // PNG.
  std::vector<std::string> report() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zp::test_peer
