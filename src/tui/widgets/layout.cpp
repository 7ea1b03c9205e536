/*
 * Shrinks and clips rectangles and splits them by percentages. boundaries turns running sums of
 * the percentages into cut points along one axis, and each split function turns consecutive cut
 * points into parts offset from the area's origin.
 */
#include "tui/widgets/layout.hpp"

#include <algorithm>
#include <cstdint>

namespace tarnwell::tui {

Rect Rect::inner(int margin) const {
  // When the margins meet or cross, the result is empty but still moved in by the margin.
  if (width < 2 * margin || height < 2 * margin) return Rect{x + margin, y + margin, 0, 0};
  return Rect{x + margin, y + margin, width - 2 * margin, height - 2 * margin};
}

Rect Rect::intersection(const Rect& o) const {
  int l = std::max(x, o.x), t = std::max(y, o.y);
  int r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
  // Rectangles that do not overlap give a zero-size rectangle rather than negative sizes.
  if (r <= l || b <= t) return Rect{l, t, 0, 0};
  return Rect{l, t, r - l, b - t};
}

namespace {

// Boundaries along one axis of `total` cells.
std::vector<int> boundaries(int total, std::initializer_list<int> percents) {
  std::vector<int> out;
  std::int64_t sum = 0;
  for (int p : percents) {
    sum += p;
    // round-half-up of total * sum / 100 in integers
    std::int64_t b = (static_cast<std::int64_t>(total) * sum * 2 + 100) / 200;
    out.push_back(static_cast<int>(std::clamp<std::int64_t>(b, 0, total)));
  }
  return out;
}

}  // namespace

std::vector<Rect> split_horizontal(Rect area, std::initializer_list<int> percents) {
  std::vector<Rect> parts;
  int start = 0;
  for (int b : boundaries(area.width, percents)) {
    // Keeps widths from going negative when a negative percentage pulls a boundary back.
    b = std::max(b, start);
    parts.push_back(Rect{area.x + start, area.y, b - start, area.height});
    start = b;
  }
  return parts;
}

std::vector<Rect> split_vertical(Rect area, std::initializer_list<int> percents) {
  std::vector<Rect> parts;
  int start = 0;
  for (int b : boundaries(area.height, percents)) {
    b = std::max(b, start);
    parts.push_back(Rect{area.x, area.y + start, area.width, b - start});
    start = b;
  }
  return parts;
}

}  // namespace tarnwell::tui
