// Rectangles of screen cells and their split by percentages.
#pragma once

#include <initializer_list>
#include <vector>

namespace tarnwell::tui {

// A rectangle of cells; (x, y) is its top-left cell, the screen's top-left cell is (0, 0).
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int left() const { return x; }
  int top() const { return y; }
  int right() const { return x + width; }    // one past the last column
  int bottom() const { return y + height; }  // one past the last row
  bool empty() const { return width <= 0 || height <= 0; }
  // The rectangle shrunk by `margin` cells on every side (empty when too small).
  Rect inner(int margin) const;
  Rect intersection(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

// Splits `area` into columns (horizontal) or rows (vertical) of the given percentages.
//
// Rounding: the boundary after part i sits at round(total * (p0 + ... + pi) / 100), halves
// rounding up, so every remainder cell goes to the part whose share of it is largest and the
// parts add up exactly to the whole; when the percentages add up to 100 the last part ends at
// the area's edge. 65/35 of 101 columns gives 66 and 35; 50/50 of 25 rows gives 13 and 12.
std::vector<Rect> split_horizontal(Rect area, std::initializer_list<int> percents);
std::vector<Rect> split_vertical(Rect area, std::initializer_list<int> percents);

}  // namespace tarnwell::tui
