#include "tui/widgets/buffer_diff.hpp"

namespace tarnwell::tui {

std::vector<CellChange> diff_buffers(const Buffer& previous, const Buffer& next) {
  std::vector<CellChange> out;
  const bool same_size = previous.width() == next.width() && previous.height() == next.height();
  for (int y = 0; y < next.height(); ++y) {
    for (int x = 0; x < next.width(); ++x) {
      const ScreenCell& c = next.at(x, y);
      if (same_size && previous.at(x, y) == c) continue;
      if (c.symbol == 0) {
        // A changed right half means its left half changed too, or the left half was a
        // narrow character now widened: list the left half so the wide character is redrawn.
        if (x > 0 && (out.empty() || out.back().x != x - 1 || out.back().y != y))
          out.push_back(CellChange{x - 1, y, next.at(x - 1, y)});
        continue;
      }
      out.push_back(CellChange{x, y, c});
    }
  }
  return out;
}

}  // namespace tarnwell::tui
