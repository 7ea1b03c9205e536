// The cell buffer that widgets draw into: one symbol (a character and the combining marks that go
// with it, as a terminal keeps them in one cell), a foreground colour and bold per cell.
//
// A wide character takes two cells: the left one holds the character, the right one is a
// continuation cell (symbol 0) that the backend skips. Writing over either half of a wide
// character blanks the other half, so no half character is ever left behind.
#pragma once

#include "tui/widgets/layout.hpp"
#include "tui/widgets/style.hpp"
#include "tui/widgets/text.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::tui {

// The combining marks a cell keeps after its character; a terminal cell holds no more (curses:
// five characters in all). Further marks are dropped.
inline constexpr std::size_t kMaxCombiningMarks = 4;

struct ScreenCell {
  char32_t symbol = U' ';  // 0 marks the right half of a wide character
  Color fg = Color::Reset;
  bool bold = false;
  std::array<char32_t, kMaxCombiningMarks> marks{};  // after `symbol`, up to the first 0

  bool operator==(const ScreenCell&) const = default;

  // The character and its marks, as UTF-8.
  std::string text() const;
  // The character and its marks as wide characters, 0-terminated, for a curses cell.
  std::array<wchar_t, kMaxCombiningMarks + 2> wide_text() const;
  // A new character: its marks go with the old one.
  void set_symbol(char32_t c) {
    symbol = c;
    marks = {};
  }
  // Keeps `mark` with the character; false when the cell has no room left.
  bool add_mark(char32_t mark);
};

class Buffer {
 public:
  Buffer() = default;
  Buffer(int width, int height) { resize(width, height); }

  // Resizes to width x height and blanks every cell.
  void resize(int width, int height);
  // Blanks every cell (space, default colour, not bold).
  void reset();

  Rect area() const { return Rect{0, 0, width_, height_}; }
  int width() const { return width_; }
  int height() const { return height_; }

  const ScreenCell& at(int x, int y) const {
    return cells_[static_cast<std::size_t>(y) * width_ + x];
  }
  ScreenCell& at(int x, int y) { return cells_[static_cast<std::size_t>(y) * width_ + x]; }
  const std::vector<ScreenCell>& cells() const { return cells_; }

  // Puts one character at (x, y) with `style` laid over the cell's style. A wide character
  // that would not fit before `limit` (one past the last usable column) is not written.
  // Returns the columns taken (0, 1 or 2).
  int put(int x, int y, char32_t c, Style style, int limit);

  // Patches the style of one cell without changing its symbol.
  void set_style(int x, int y, Style style);

  // Writes `text` from (x, y), taking at most `max_width` columns and never past the buffer's
  // right edge; a character that does not fit whole ends the text. A combining mark stays with
  // the character before it in its cell (one with no character before it in `text` is dropped);
  // control characters are dropped. Returns the next column.
  int set_string(int x, int y, std::string_view text, Style style, int max_width);

  // Writes the spans of `line` one after another from (x, y), cut after `max_width` columns.
  int set_line(int x, int y, const Line& line, int max_width);

  // Resets every cell of `area` to a blank cell with no style.
  void clear(Rect area);

  // The characters of row y with their marks (continuation cells skipped), for tests and
  // diagnostics.
  std::string row_text(int y) const;
  // Every row joined by newlines.
  std::string text() const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<ScreenCell> cells_;
};

}  // namespace tarnwell::tui
