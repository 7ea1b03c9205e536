/*
 * Draws one line per row from the top of the clipped area; set_line cuts each line at the area's
 * width.
 */
#include "tui/widgets/paragraph.hpp"

#include <algorithm>

namespace tarnwell::tui {

void render_paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines) {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  int rows = std::min<int>(area.height, static_cast<int>(lines.size()));
  for (int i = 0; i < rows; ++i) buf.set_line(area.x, area.y + i, lines[i], area.width);
}

}  // namespace tarnwell::tui
