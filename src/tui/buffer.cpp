/*
 * Holds a grid of styled screen cells that text is written into, and reads it back as text. A wide
 * character fills two cells: the first holds the symbol, and the second holds a copy of its style
 * with symbol 0. Any write or clear that covers only one of those two cells blanks the other to a
 * space. set_line passes each span to set_string, which decodes UTF-8 and places each character
 * with put; row_text and text skip the 0 cells.
 */
#include "tui/buffer.hpp"

#include "tui/char_width.hpp"

#include <algorithm>

namespace tarnwell::tui {

void Buffer::resize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  // Every cell is reset, so resizing keeps none of the earlier content.
  cells_.assign(static_cast<std::size_t>(width_) * height_, ScreenCell{});
}

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), ScreenCell{}); }

namespace {

void apply_style(ScreenCell& cell, Style style) {
  if (style.fg) cell.fg = *style.fg;
  if (style.bold) cell.bold = true;
}

}  // namespace

int Buffer::put(int x, int y, char32_t c, Style style, int limit) {
  if (y < 0 || y >= height_ || x < 0) return 0;
  // The character must end before limit, capped at the width: with width 80 and limit 100, a
  // 2-wide character at x=79 ends at 81 > 80 and is refused with 0.
  limit = std::min(limit, width_);
  int w = char_width(c);
  if (w == 0 || x + w > limit) return 0;
  // Blank whatever half of a wide character this write would split.
  ScreenCell& first = at(x, y);
  // A symbol of 0 here means x is the right half of a wide character starting at x-1.
  if (first.symbol == 0 && x > 0) at(x - 1, y).symbol = U' ';
  int end = x + w;
  if (end < width_ && at(end, y).symbol == 0) at(end, y).symbol = U' ';
  first.symbol = c;
  apply_style(first, style);
  if (w == 2) {
    ScreenCell& second = at(x + 1, y);
    second = first;
    second.symbol = 0;
  }
  return w;
}

void Buffer::set_style(int x, int y, Style style) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  apply_style(at(x, y), style);
}

int Buffer::set_string(int x, int y, std::string_view text, Style style, int max_width) {
  if (y < 0 || y >= height_) return x;
  // With x=5, max_width=10 and width 12, limit is min(15, 12) = 12.
  int limit = std::min(x + std::max(max_width, 0), width_);
  std::size_t pos = 0;
  while (pos < text.size() && x < limit) {
    char32_t c = next_code_point(text, pos);
    int w = char_width(c);
    // next_code_point has already moved pos past the character, so skipping cannot loop forever.
    if (w == 0) continue;  // combining marks and controls take no cell of their own
    if (x + w > limit) break;
    x += put(x, y, c, style, limit);
  }
  return x;
}

int Buffer::set_line(int x, int y, const Line& line, int max_width) {
  int end = x + std::max(max_width, 0);
  for (const Span& span : line.spans) {
    if (x >= end) break;
    // Each span gets only the columns left before end, and set_string returns the next free
    // column.
    x = set_string(x, y, span.text, span.style, end - x);
  }
  return x;
}

void Buffer::clear(Rect area) {
  Rect r = area.intersection(this->area());
  if (r.empty()) return;
  for (int y = r.top(); y < r.bottom(); ++y) {
    // A wide character split by either edge loses its other half too.
    if (r.left() > 0 && at(r.left(), y).symbol == 0) at(r.left() - 1, y).symbol = U' ';
    if (r.right() < width_ && at(r.right(), y).symbol == 0) at(r.right(), y).symbol = U' ';
    for (int x = r.left(); x < r.right(); ++x) at(x, y) = ScreenCell{};
  }
}

std::string Buffer::row_text(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) {
    char32_t c = at(x, y).symbol;
    if (c != 0) append_utf8(out, c);
  }
  return out;
}

std::string Buffer::text() const {
  std::string out;
  for (int y = 0; y < height_; ++y) {
    if (y) out.push_back('\n');
    out += row_text(y);
  }
  return out;
}

}  // namespace tarnwell::tui
