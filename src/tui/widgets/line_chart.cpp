/*
 * Renders a LineChart in two passes. First the labels and axis go straight into the buffer. Then
 * each point maps to a dot of an off-screen BrailleGrid, consecutive mapped points are joined by
 * Bresenham lines, and each cell with any dot set gets one braille character. line_chart_plot_area
 * decides where the plot starts, and render works out the same label width so the axis sits in the
 * column just left of the plot.
 */
#include "tui/widgets/line_chart.hpp"

#include "tui/widgets/char_width.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tarnwell::tui {

namespace {

// Dot bits of a braille cell, by dot column (0, 1) and dot row (0 to 3).
constexpr std::uint8_t kBrailleBits[4][2] = {
    {0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

// Holds one byte of dot bits per cell, two dots across and four down. set ignores dots off the
// grid.
class BrailleGrid {
 public:
  BrailleGrid(int width, int height)
      : w_(width), h_(height), bits_(static_cast<std::size_t>(width) * height, 0) {}
  int dots_x() const { return w_ * 2; }
  int dots_y() const { return h_ * 4; }
  void set(int dx, int dy) {
    if (dx < 0 || dy < 0 || dx >= dots_x() || dy >= dots_y()) return;
    // Dot (3, 5) lands in cell (1, 1), at dot column 1 and dot row 1.
    bits_[static_cast<std::size_t>(dy / 4) * w_ + dx / 2] |= kBrailleBits[dy % 4][dx % 2];
  }
  // Bresenham between two dots.
  void line(int x0, int y0, int x1, int y1) {
    int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
      set(x0, y0);
      if (x0 == x1 && y0 == y1) break;
      int e2 = 2 * err;
      // Both tests can pass in one step, giving a diagonal move. The loop stops exactly on (x1,
      // y1).
      if (e2 >= dy) err += dy, x0 += sx;
      if (e2 <= dx) err += dx, y0 += sy;
    }
  }
  std::uint8_t at(int cx, int cy) const { return bits_[static_cast<std::size_t>(cy) * w_ + cx]; }

 private:
  int w_, h_;
  std::vector<std::uint8_t> bits_;
};

}  // namespace

Rect line_chart_plot_area(Rect area, int widest_label, bool has_labels) {
  if (!has_labels) return area;
  // With area width 30 and a widest label of 12, the label column is 10, the axis is at x + 10,
  // and the plot is 19 wide from x + 11.
  int label_w = std::min(widest_label, area.width / 3);
  int axis_x = area.x + label_w;
  // With no column left for the plot, the result is empty at the area's right edge.
  if (axis_x + 1 >= area.right()) return Rect{area.right(), area.y, 0, area.height};
  return Rect{axis_x + 1, area.y, area.right() - axis_x - 1, area.height};
}

void LineChart::render(Buffer& buf, Rect area) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  int widest = 0;
  for (const Span& l : y_labels) widest = std::max(widest, text_width(l.text));
  const bool labels = !y_labels.empty();
  Rect plot = line_chart_plot_area(area, widest, labels);

  if (labels) {
    int label_w = std::min(widest, area.width / 3);
    // Same test as in line_chart_plot_area, so the axis is drawn only when the plot has a column.
    if (area.x + label_w + 1 < area.right()) {
      int axis_x = area.x + label_w;
      for (int y = plot.top(); y < plot.bottom(); ++y)
        buf.put(axis_x, y, U'│', axis_style, buf.width());
    }
    const int n = static_cast<int>(y_labels.size());
    for (int i = 0; i < n; ++i) {
      // Integer division spreads the labels. Three labels on a plot of height 9 give dy 0, 4 and
      // 8: bottom, middle and top rows.
      int dy = n == 1 ? 0 : i * (plot.height - 1) / (n - 1);
      int row = plot.bottom() - 1 - dy;
      if (row < plot.top()) continue;
      // Labels are drawn even when the plot is empty, and each is cut to label_w columns.
      buf.set_string(area.x, row, y_labels[i].text, y_labels[i].style, label_w);
    }
  }
  if (plot.empty()) return;

  BrailleGrid grid(plot.width, plot.height);
  const double xs = x_max - x_min, ys = y_max - y_min;
  auto to_dot = [&](std::pair<double, double> p, int& dx, int& dy) {
    // The negated form also fails NaN coordinates, so they break the line too.
    if (!(p.first >= x_min && p.first <= x_max && p.second >= y_min && p.second <= y_max))
      return false;
    if (!(xs > 0.0) || !(ys > 0.0)) return false;
    // Truncation maps x_min to dot 0 and x_max to the last dot. Y is flipped because dot rows grow
    // downward.
    dx = static_cast<int>((p.first - x_min) * (grid.dots_x() - 1) / xs);
    dy = static_cast<int>((y_max - p.second) * (grid.dots_y() - 1) / ys);
    return true;
  };
  int px = 0, py = 0;
  bool have_prev = false;
  for (const auto& p : points) {
    int dx = 0, dy = 0;
    // An unmappable point ends the segment, so the next point starts a new one instead of joining
    // across the gap.
    if (!to_dot(p, dx, dy)) {
      have_prev = false;
      continue;
    }
    if (have_prev) {
      grid.line(px, py, dx, dy);
    } else {
      grid.set(dx, dy);
    }
    px = dx, py = dy, have_prev = true;
  }
  const Style dots = fg(line_color);
  for (int cy = 0; cy < plot.height; ++cy) {
    for (int cx = 0; cx < plot.width; ++cx) {
      std::uint8_t bits = grid.at(cx, cy);
      // Cells without dots are left as they are. 0x2800 plus the bits gives the braille character
      // for those dots.
      if (bits)
        buf.put(plot.x + cx, plot.y + cy, static_cast<char32_t>(0x2800 + bits), dots, buf.width());
    }
  }
}

}  // namespace tarnwell::tui
