/*
 * Holds the screen as a grid of cells. A wide character fills two cells: the first holds the
 * symbol, and the second is a copy with symbol 0, marking it as the continuation half. put keeps
 * such pairs whole by blanking any half its write would orphan. set_string decodes UTF-8, places
 * characters with put and attaches combining marks to the last placed cell. clear does the same
 * edge repair for rectangles. text and row_text print a continuation cell as nothing, so each wide
 * character appears once.
 */
#include "tui/widgets/buffer.hpp"

#include "tui/widgets/char_width.hpp"

#include <algorithm>

namespace tarnwell::tui {

void Buffer::resize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  // Resizing discards all content and leaves width times height blank cells. Negative sizes become
  // 0.
  cells_.assign(static_cast<std::size_t>(width_) * height_, ScreenCell{});
}

// Blanks every cell but keeps the size.
void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), ScreenCell{}); }

std::string ScreenCell::text() const {
  std::string out;
  if (symbol != 0) append_utf8(out, symbol);
  for (char32_t m : marks) {
    if (m == 0) break;
    append_utf8(out, m);
  }
  return out;
}

std::array<wchar_t, kMaxCombiningMarks + 2> ScreenCell::wide_text() const {
  std::array<wchar_t, kMaxCombiningMarks + 2> out{};
  out[0] = static_cast<wchar_t>(symbol);
  for (std::size_t i = 0; i < marks.size() && marks[i] != 0; ++i)
    out[i + 1] = static_cast<wchar_t>(marks[i]);
  return out;
}

// Marks fill fixed slots in order. When all slots are used, add_mark returns false and the mark is
// not stored.
bool ScreenCell::add_mark(char32_t mark) {
  for (char32_t& m : marks) {
    if (m == 0) {
      m = mark;
      return true;
    }
  }
  return false;
}

namespace {

void apply_style(ScreenCell& cell, Style style) {
  // Only fields the style sets are applied. An unset colour keeps the cell's colour, and bold can
  // be turned on but never off here.
  if (style.fg) cell.fg = *style.fg;
  if (style.bold) cell.bold = true;
}

}  // namespace

// put returns the number of columns taken, or 0 when nothing was written.
int Buffer::put(int x, int y, char32_t c, Style style, int limit) {
  if (y < 0 || y >= height_ || x < 0) return 0;
  limit = std::min(limit, width_);
  int w = char_width(c);
  // A zero-width character, or one that would cross limit or the buffer's right edge, is refused
  // whole.
  if (w == 0 || x + w > limit) return 0;
  // Blank whatever half of a wide character this write would split.
  ScreenCell& first = at(x, y);
  // Writing onto the continuation half of a wide character orphans its first half, so that half is
  // blanked.
  if (first.symbol == 0 && x > 0) at(x - 1, y).set_symbol(U' ');
  int end = x + w;
  // If the next cell is a continuation, its first half is being overwritten here, so the
  // continuation is blanked.
  if (end < width_ && at(end, y).symbol == 0) at(end, y).set_symbol(U' ');
  first.set_symbol(c);
  apply_style(first, style);
  if (w == 2) {
    ScreenCell& second = at(x + 1, y);
    // The second cell copies the style and marks of the first. Symbol 0 then marks it as the
    // continuation half.
    second = first;
    second.set_symbol(0);
  }
  return w;
}

void Buffer::set_style(int x, int y, Style style) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  apply_style(at(x, y), style);
}

int Buffer::set_string(int x, int y, std::string_view text, Style style, int max_width) {
  if (y < 0 || y >= height_) return x;
  // A negative max_width draws nothing. The limit never passes the buffer's width.
  int limit = std::min(x + std::max(max_width, 0), width_);
  std::size_t pos = 0;
  ScreenCell* last = nullptr;  // the cell of the character written last, for its marks
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    int w = char_width(c);
    if (w == 0) {
      // A mark takes no cell of its own: it joins its character's cell, even one that ended the
      // columns. Controls and zero-width format characters are dropped.
      if (last != nullptr && is_combining_mark(c)) (void)last->add_mark(c);
      continue;
    }
    // Drawing stops at the first character that does not fit, so a wide character at the edge is
    // left out rather than cut.
    if (x + w > limit) break;
    const int taken = put(x, y, c, style, limit);
    // last is cleared when put wrote nothing, so a following mark cannot join an earlier
    // character.
    last = taken > 0 ? &at(x, y) : nullptr;
    x += taken;
  }
  return x;
}

int Buffer::set_line(int x, int y, const Line& line, int max_width) {
  // All spans of a line share one width budget, counted from the starting column.
  int end = x + std::max(max_width, 0);
  for (const Span& span : line.spans) {
    if (x >= end) break;
    x = set_string(x, y, span.text, span.style, end - x);
  }
  return x;
}

void Buffer::clear(Rect area) {
  Rect r = area.intersection(this->area());
  if (r.empty()) return;
  for (int y = r.top(); y < r.bottom(); ++y) {
    // A wide character split by either edge loses its other half too.
    if (r.left() > 0 && at(r.left(), y).symbol == 0) at(r.left() - 1, y).set_symbol(U' ');
    if (r.right() < width_ && at(r.right(), y).symbol == 0) at(r.right(), y).set_symbol(U' ');
    for (int x = r.left(); x < r.right(); ++x) at(x, y) = ScreenCell{};
  }
}

std::string Buffer::row_text(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) out += at(x, y).text();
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
