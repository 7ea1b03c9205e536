/*
 * Draws a bordered box into a buffer. The area is clipped to the buffer first. Edges are drawn,
 * then corners when there is room, then the top-left title and the optional bottom-right title,
 * both cut so they never cover the right corner column.
 */
#include "tui/widgets/block.hpp"

#include "tui/widgets/char_width.hpp"

#include <algorithm>

namespace tarnwell::tui {

namespace {

int line_width(const Line& line) {
  int w = 0;
  for (const Span& s : line.spans) w += text_width(s.text);
  return w;
}

void draw_title(Buffer& buf, int x, int y, int limit, const Line& title, Style base) {
  for (const Span& span : title.spans) {
    // draw_title stops once the limit is reached, so later spans of a cut title are not drawn.
    if (x >= limit) break;
    x = buf.set_string(x, y, span.text, base.patch(span.style), limit - x);
  }
}

}  // namespace

void Block::render(Buffer& buf, Rect area) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  // r and b are the last column and last row themselves, not one past them.
  const int l = area.left(), r = area.right() - 1, t = area.top(), b = area.bottom() - 1;
  for (int x = l; x <= r; ++x) {
    buf.put(x, t, U'─', border_style, buf.width());
    buf.put(x, b, U'─', border_style, buf.width());
  }
  for (int y = t; y <= b; ++y) {
    buf.put(l, y, U'│', border_style, buf.width());
    buf.put(r, y, U'│', border_style, buf.width());
  }
  // Corners need at least 2 x 2. A one-row or one-column area keeps only plain lines.
  if (area.width >= 2 && area.height >= 2) {
    buf.put(l, t, U'┌', border_style, buf.width());
    buf.put(r, t, U'┐', border_style, buf.width());
    buf.put(l, b, U'└', border_style, buf.width());
    buf.put(r, b, U'┘', border_style, buf.width());
  }
  // A width of 2 or less leaves no column between the corners for a title.
  if (area.width <= 2) return;
  // Titles sit between the corners and are cut there.
  draw_title(buf, l + 1, t, r, title, title_style);
  if (!bottom_right_title.spans.empty() && area.height >= 2) {
    int w = line_width(bottom_right_title);
    // A 10-wide title with l 0 and r 39 starts at 29 and ends at 38. A title wider than the room
    // starts at l + 1 and is cut at r.
    int start = std::max(l + 1, r - w);
    draw_title(buf, start, b, r, bottom_right_title, title_style);
  }
}

}  // namespace tarnwell::tui
