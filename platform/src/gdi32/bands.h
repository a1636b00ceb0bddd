#pragma once
// Regions as y-x banded rectangle lists, the form GDI hands out: bands top
// to bottom, each a run of disjoint x intervals left to right, neighbouring
// bands with equal runs merged. Boolean operations on such lists are exact,
// whatever the coordinate type, so Direct2D's rectangle geometries share this
// with the GDI regions.
#include <algorithm>
#include <vector>

namespace zp::platform::bands {

template <typename T>
struct Rect {
  T left;
  T top;
  T right;
  T bottom;
  bool operator==(const Rect &) const = default;
};

enum class Op { intersect, unite, exclusive_or, subtract };

namespace detail {

template <typename T>
struct Interval {
  T from;
  T to;
  bool operator==(const Interval &) const = default;
};

// The x intervals of the rectangles spanning band [top, bottom), joined.
template <typename T>
std::vector<Interval<T>> runs_in(const std::vector<Rect<T>> &rects, T top, T bottom) {
  std::vector<Interval<T>> runs;
  for (const auto &r : rects) {
    if (r.top <= top && r.bottom >= bottom) runs.push_back({r.left, r.right});
  }
  std::sort(runs.begin(), runs.end(), [](const auto &a, const auto &b) { return a.from < b.from; });
  std::vector<Interval<T>> joined;
  for (const auto &run : runs) {
    if (!joined.empty() && run.from <= joined.back().to) {
      joined.back().to = std::max(joined.back().to, run.to);
    } else {
      joined.push_back(run);
    }
  }
  return joined;
}

inline bool apply(Op op, bool a, bool b) {
  switch (op) {
    case Op::intersect: return a && b;
    case Op::unite: return a || b;
    case Op::exclusive_or: return a != b;
    case Op::subtract: return a && !b;
  }
  return false;
}

template <typename T>
bool covers(const std::vector<Interval<T>> &runs, T from, T to) {
  for (const auto &run : runs) {
    if (run.from <= from && run.to >= to) return true;
  }
  return false;
}

}  // namespace detail

// The banded form of `a` op `b`. Inputs may overlap and be in any order;
// empty rectangles count for nothing.
template <typename T>
std::vector<Rect<T>> combine(const std::vector<Rect<T>> &a, const std::vector<Rect<T>> &b, Op op) {
  using detail::Interval;
  auto valid = [](const Rect<T> &r) { return r.left < r.right && r.top < r.bottom; };
  std::vector<Rect<T>> first, second;
  std::copy_if(a.begin(), a.end(), std::back_inserter(first), valid);
  std::copy_if(b.begin(), b.end(), std::back_inserter(second), valid);

  std::vector<T> ys;
  for (const auto *list : {&first, &second}) {
    for (const auto &r : *list) {
      ys.push_back(r.top);
      ys.push_back(r.bottom);
    }
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());

  struct Band {
    T top;
    T bottom;
    std::vector<Interval<T>> runs;
  };
  std::vector<Band> result;
  for (std::size_t i = 0; i + 1 < ys.size(); ++i) {
    const T top = ys[i];
    const T bottom = ys[i + 1];
    const auto runs_a = detail::runs_in(first, top, bottom);
    const auto runs_b = detail::runs_in(second, top, bottom);
    std::vector<T> xs;
    for (const auto *runs : {&runs_a, &runs_b}) {
      for (const auto &run : *runs) {
        xs.push_back(run.from);
        xs.push_back(run.to);
      }
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::vector<Interval<T>> runs;
    for (std::size_t j = 0; j + 1 < xs.size(); ++j) {
      const bool in = detail::apply(op, detail::covers(runs_a, xs[j], xs[j + 1]),
                                    detail::covers(runs_b, xs[j], xs[j + 1]));
      if (!in) continue;
      if (!runs.empty() && runs.back().to == xs[j]) {
        runs.back().to = xs[j + 1];
      } else {
        runs.push_back({xs[j], xs[j + 1]});
      }
    }
    if (runs.empty()) continue;
    if (!result.empty() && result.back().bottom == top && result.back().runs == runs) {
      result.back().bottom = bottom;
    } else {
      result.push_back({top, bottom, std::move(runs)});
    }
  }

  std::vector<Rect<T>> rects;
  for (const auto &band : result) {
    for (const auto &run : band.runs) rects.push_back({run.from, band.top, run.to, band.bottom});
  }
  return rects;
}

// The banded form of a list alone.
template <typename T>
std::vector<Rect<T>> normalise(const std::vector<Rect<T>> &rects) {
  return combine(rects, {}, Op::unite);
}

// The bounding box of a banded list; all zero when empty.
template <typename T>
Rect<T> bounds(const std::vector<Rect<T>> &rects) {
  if (rects.empty()) return {};
  Rect<T> box = rects.front();
  for (const auto &r : rects) {
    box.left = std::min(box.left, r.left);
    box.top = std::min(box.top, r.top);
    box.right = std::max(box.right, r.right);
    box.bottom = std::max(box.bottom, r.bottom);
  }
  return box;
}

}  // namespace zp::platform::bands
