#pragma once
// What the injector needs to know of the stream an input came through: where
// clicks and scrolls are accepted, and, for a stream that isolates an
// application, that application's processes and windows.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "win/types.h"
#include "zp/result.hpp"

namespace zp::input {

// Relative to the capture display's top-left corner.
struct RegionRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const RegionRect &) const = default;
};

// Where a stream accepts clicks and scrolls: nowhere, the whole desktop, or
// inside any of a list of rectangles (an empty list accepts nothing).
class InputRegion {
 public:
  enum class Kind : std::uint8_t { Nowhere, WholeDesktop, Rects };

  static InputRegion nowhere() { return InputRegion(Kind::Nowhere, {}); }
  static InputRegion whole_desktop() { return InputRegion(Kind::WholeDesktop, {}); }
  static InputRegion rects(std::vector<RegionRect> rects) { return InputRegion(Kind::Rects, std::move(rects)); }

  Kind kind() const { return kind_; }
  const std::vector<RegionRect> &rects() const { return rects_; }  // empty unless Rects
  bool operator==(const InputRegion &) const = default;

  // Whether a point relative to the capture display's top-left corner lies
  // inside (left and top edges in, right and bottom edges out).
  bool contains(std::int64_t x, std::int64_t y) const;

 private:
  InputRegion(Kind kind, std::vector<RegionRect> rects) : kind_(kind), rects_(std::move(rects)) {}
  Kind kind_;
  std::vector<RegionRect> rects_;
};

// What isolation_state reports.
enum class IsolationState : std::uint8_t {
  EmptyMask = 0,    // isolating an application, but its process list is empty
  Isolating = 1,    // isolating an application with at least one process
  NotIsolating = 2, // any other stream
};

// The stream as the injector sees it. Implemented by outbound streams.
class InjectionContext {
 public:
  virtual ~InjectionContext() = default;

  virtual IsolationState isolation_state() const = 0;
  // The isolated application's process ids; nullopt for other streams.
  virtual std::optional<std::set<std::uint32_t>> application_mask() const = 0;
  // The top-level windows of the isolated application, as the stream's
  // capture session knows them.
  virtual Result<std::vector<HWND>> application_windows() const = 0;
  // The region the stream keeps for an isolated application.
  virtual InputRegion input_region() const = 0;
};

}  // namespace zp::input
