// The cells that changed between two frames: what a backend writes to the terminal.
#pragma once

#include "tui/widgets/buffer.hpp"

#include <vector>

namespace tarnwell::tui {

struct CellChange {
  int x = 0;
  int y = 0;
  ScreenCell cell;
};

// Every cell of `next` that differs from `previous`; all of `next` (continuation cells left
// out) when the sizes differ. The right half of a wide character is never listed: its left
// half covers it.
std::vector<CellChange> diff_buffers(const Buffer& previous, const Buffer& next);

}  // namespace tarnwell::tui
