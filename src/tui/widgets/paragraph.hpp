// A paragraph of styled lines: left-aligned from the area's first cell, no wrapping and no
// scrolling; a line wider than the area is cut at its right edge, lines below it are not shown.
#pragma once

#include "tui/widgets/buffer.hpp"
#include "tui/widgets/layout.hpp"
#include "tui/widgets/text.hpp"

#include <vector>

namespace tarnwell::tui {

void render_paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines);

}  // namespace tarnwell::tui
