// A bordered block: plain single-line borders on all four sides, a title on the top border at
// the left and, optionally, one on the bottom border at the right.
#pragma once

#include "tui/widgets/buffer.hpp"
#include "tui/widgets/layout.hpp"
#include "tui/widgets/text.hpp"

namespace tarnwell::tui {

struct Block {
  Style border_style;       // colour of the border lines
  Line title;               // top border, from the second column
  Line bottom_right_title;  // bottom border, ending before the bottom-right corner
  Style title_style;        // laid under both titles' own span styles

  // The area inside the borders.
  static Rect inner(Rect area) { return area.inner(1); }

  // Draws the borders and titles into `area` of `buf` (clipped to the buffer).
  void render(Buffer& buf, Rect area) const;
};

}  // namespace tarnwell::tui
