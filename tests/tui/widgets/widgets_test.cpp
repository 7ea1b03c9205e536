// The widget layer: cell buffer, layout, blocks, paragraphs, clearing and the frame diff.
#include "tui/widgets/block.hpp"
#include "tui/widgets/buffer.hpp"
#include "tui/widgets/buffer_diff.hpp"
#include "tui/widgets/layout.hpp"
#include "tui/widgets/paragraph.hpp"

#include <gtest/gtest.h>

namespace tarnwell::tui {
namespace {

TEST(Layout, PercentSplitsAddUpAndRoundHalfUp) {
  struct Case {
    int total;
    int first;
    int second;
  };
  for (Case c : {Case{100, 65, 35}, Case{101, 66, 35}, Case{80, 52, 28}, Case{200, 130, 70},
                 Case{1, 1, 0}, Case{0, 0, 0}}) {
    auto cols = split_horizontal(Rect{3, 2, c.total, 5}, {65, 35});
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0], (Rect{3, 2, c.first, 5})) << c.total;
    EXPECT_EQ(cols[1], (Rect{3 + c.first, 2, c.second, 5})) << c.total;
  }
  auto rows = split_vertical(Rect{0, 0, 10, 25}, {50, 50});
  EXPECT_EQ(rows[0], (Rect{0, 0, 10, 13}));
  EXPECT_EQ(rows[1], (Rect{0, 13, 10, 12}));
}

TEST(Buffer, WideCharactersTakeTwoCellsAndNeverLeaveHalves) {
  Buffer buf(6, 1);
  EXPECT_EQ(buf.set_string(0, 0, "a漢b", Style{}, 10), 4);
  EXPECT_EQ(buf.row_text(0), "a漢b  ");
  EXPECT_EQ(buf.at(2, 0).symbol, 0u);

  // Overwriting the right half blanks the left half, and the other way round.
  buf.put(2, 0, U'x', Style{}, 6);
  EXPECT_EQ(buf.row_text(0), "a xb  ");
  buf.set_string(0, 0, "漢字", Style{}, 6);
  buf.put(0, 0, U'y', Style{}, 6);
  EXPECT_EQ(buf.row_text(0), "y 字  ");

  // A wide character that does not fit whole is left out, and ends the text.
  Buffer narrow(3, 1);
  EXPECT_EQ(narrow.set_string(0, 0, "ab漢c", Style{}, 3), 2);
  EXPECT_EQ(narrow.row_text(0), "ab ");
}

// A combining mark stays with the character before it, in its cell, as a terminal keeps it;
// controls and zero-width format characters are dropped.
TEST(Buffer, CombiningMarksStayWithTheirCharacter) {
  struct Case {
    std::string text;
    int max_width;
    int next_column;
    std::string row;
  };
  const Case cases[] = {
      {"Cafe\u0301", 6, 4, "Cafe\u0301  "},
      {"e\u0301\u0323x", 6, 2, "e\u0301\u0323x    "},
      {"ab\u0301c", 2, 2, "ab\u0301    "},      // the last character's mark still comes
      {"\u0301ab", 6, 2, "ab    "},             // nothing before it: dropped
      {"a\x1b[2Jb\x07\u009b", 6, 5, "a[2Jb "},  // controls dropped
      {"a\u202eb\u200bc", 6, 3, "abc   "},      // direction override, zero-width space
      {"a\u0301\u0302\u0303\u0304\u0305", 6, 1,
       "a\u0301\u0302\u0303\u0304     "},  // a cell holds four marks
      {"漢\u0301x", 6, 3, "漢\u0301x   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Buffer buf(6, 1);
    EXPECT_EQ(buf.set_string(0, 0, c.text, Style{}, c.max_width), c.next_column);
    EXPECT_EQ(buf.row_text(0), c.row);
  }

  // A new character in the cell leaves the old one's marks behind.
  Buffer buf(3, 1);
  buf.set_string(0, 0, "e\u0301", Style{}, 3);
  EXPECT_EQ(buf.at(0, 0).text(), "e\u0301");
  buf.set_string(0, 0, "e", Style{}, 3);
  EXPECT_EQ(buf.at(0, 0), (ScreenCell{U'e', Color::Reset, false}));
}

TEST(Buffer, StylesLayOverEachOther) {
  Buffer buf(3, 1);
  buf.set_string(0, 0, "abc", fg_bold(Color::White), 3);
  buf.set_string(0, 0, "X", fg(Color::DarkGray), 3);
  buf.set_string(1, 0, "Y", Style{}, 3);
  EXPECT_EQ(buf.at(0, 0), (ScreenCell{U'X', Color::DarkGray, true}));
  EXPECT_EQ(buf.at(1, 0), (ScreenCell{U'Y', Color::White, true}));
}

TEST(Block, BordersAndBothTitles) {
  Buffer buf(16, 4);
  Block b;
  b.border_style = fg(Color::Gray);
  b.title_style = fg_bold(Color::White);
  b.title = Line{{" Top ", {}}};
  b.bottom_right_title = Line{{" v1 ", fg(Color::DarkGray)}};
  b.render(buf, buf.area());
  EXPECT_EQ(buf.text(),
            "┌ Top ─────────┐\n"
            "│              │\n"
            "│              │\n"
            "└────────── v1 ┘");
  EXPECT_EQ(buf.at(0, 0).fg, Color::Gray);
  EXPECT_FALSE(buf.at(0, 0).bold);
  EXPECT_EQ(buf.at(2, 0), (ScreenCell{U'T', Color::White, true}));
  // The version title keeps its own colour over the bold title style.
  EXPECT_EQ(buf.at(12, 3), (ScreenCell{U'v', Color::DarkGray, true}));
  EXPECT_EQ(Block::inner(buf.area()), (Rect{1, 1, 14, 2}));

  // A title longer than the top border is cut before the corner.
  Buffer small(6, 2);
  b.render(small, small.area());
  EXPECT_EQ(small.row_text(0), "┌ Top┐");
}

TEST(Paragraph, CutsAtTheRightEdgeAndDropsLinesBelow) {
  Buffer buf(7, 3);
  Block{}.render(buf, buf.area());
  render_paragraph(
      buf, Block::inner(buf.area()),
      {Line{{"ab", fg(Color::Red)}, {"cdefgh", Style{}}}, Line{{"1", {}}}, Line{{"hidden", {}}}});
  EXPECT_EQ(buf.text(),
            "┌─────┐\n"
            "│abcde│\n"
            "└─────┘");
  EXPECT_EQ(buf.at(2, 1).fg, Color::Red);
  EXPECT_EQ(buf.at(3, 1).fg, Color::Reset);
}

TEST(Buffer, ClearBlanksTheAreaAndSplitWideCharacters) {
  Buffer buf(6, 2);
  buf.set_string(0, 0, "漢漢漢", fg(Color::Red), 6);
  buf.set_string(0, 1, "abcdef", fg(Color::Red), 6);
  buf.clear(Rect{1, 0, 2, 2});
  EXPECT_EQ(buf.row_text(0), "    漢");
  EXPECT_EQ(buf.row_text(1), "a  def");
  EXPECT_EQ(buf.at(1, 1), ScreenCell{});
}

TEST(BufferDiff, ListsOnlyChangedCells) {
  Buffer a(4, 2), b(4, 2);
  EXPECT_TRUE(diff_buffers(a, b).empty());
  b.set_string(1, 1, "x", fg(Color::Cyan), 1);
  auto d = diff_buffers(a, b);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].x, 1);
  EXPECT_EQ(d[0].y, 1);
  EXPECT_EQ(d[0].cell.fg, Color::Cyan);

  // A style change alone is a change.
  Buffer c = b;
  c.set_style(1, 1, Style{std::nullopt, true});
  EXPECT_EQ(diff_buffers(b, c).size(), 1u);

  // A wide character is listed once, by its left half, even when only its right half differs.
  Buffer w1(4, 1), w2(4, 1);
  w1.set_string(0, 0, "a", Style{}, 4);
  w2.set_string(0, 0, "漢", Style{}, 4);
  d = diff_buffers(w1, w2);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].cell.symbol, U'漢');

  // A mark alone changes its cell.
  Buffer m1(4, 1), m2(4, 1);
  m1.set_string(0, 0, "Cafe", Style{}, 4);
  m2.set_string(0, 0, "Cafe\u0301", Style{}, 4);
  d = diff_buffers(m1, m2);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].x, 3);
  EXPECT_EQ(d[0].cell.text(), "e\u0301");

  // Another size: every cell of the new frame but continuation cells.
  EXPECT_EQ(diff_buffers(Buffer(3, 3), w2).size(), 3u);
}

}  // namespace
}  // namespace tarnwell::tui
