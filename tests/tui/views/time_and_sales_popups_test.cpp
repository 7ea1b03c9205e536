// The time-and-sales panel and the three popups.
#include "tui/views/popups.hpp"
#include "tui/views/time_and_sales.hpp"

#include "tui/tui_test_support.hpp"

#include <gtest/gtest.h>

namespace tarnwell::tui {
namespace {

using testing::region_text;

// Times count up by index in the last digit, with venue NSDQ and size 100 on each trade.
std::deque<feed::TradeTick> trades_at(std::initializer_list<double> prices) {
  std::deque<feed::TradeTick> q;
  int i = 0;
  for (double p : prices)
    q.push_back(feed::TradeTick{"09:30:0" + std::to_string(i++), "NSDQ", p, 100});
  return q;
}

TEST(TimeAndSales, ColoursFollowThePriceMoveWithATolerance) {
  using C = Color;
  // Each trade is compared with the one before it, and the first is white: 10.000005 stays within
  // the tolerance and is white, while 10.00002 is green and the equal price after it is white
  // again.
  EXPECT_EQ(trade_colours(trades_at({10.00, 10.000005, 9.99})),
            (std::vector<C>{C::White, C::White, C::Red}));
  EXPECT_EQ(trade_colours(trades_at({10.00, 10.00002, 10.00002})),
            (std::vector<C>{C::White, C::Green, C::White}));
  EXPECT_TRUE(trade_colours({}).empty());
}

TEST(TimeAndSales, NewestFirstWithPriceTextsAndColours) {
  // The deque is oldest first; the panel draws it newest first.
  std::deque<feed::TradeTick> q = {feed::TradeTick{"09:30:01", "ARCA", 0.5, 200},
                                   feed::TradeTick{"09:30:02", "NSDQ", 12.3, 15},
                                   feed::TradeTick{"09:30:03", "IEX", 123456.789, 1234567}};
  Buffer buf(40, 8);
  draw_time_and_sales(buf, buf.area(), q);
  // Prices under 1 take four decimals and others two, with 123456.789 rounded to 123456.79; sizes
  // are right-aligned.
  EXPECT_EQ(buf.text(),
            "┌ T&S ─────────────────────────────────┐\n"
            "│ Time     Price     Size    Exch      │\n"
            "│ ─────────────────────────────────    │\n"
            "│ 09:30:03 123456.79 1234567  IEX      │\n"
            "│ 09:30:02    12.30      15  NSDQ      │\n"
            "│ 09:30:01   0.5000     200  ARCA      │\n"
            "│                                      │\n"
            "└──────────────────────────────────────┘");
  EXPECT_EQ(buf.at(2, 3).fg, Color::Green);   // 123456.789 above 12.3
  EXPECT_EQ(buf.at(2, 4).fg, Color::Green);   // 12.3 above 0.5
  EXPECT_EQ(buf.at(12, 5).fg, Color::White);  // the oldest
  EXPECT_EQ(buf.at(28, 4).fg, Color::Gray);   // exchange
  EXPECT_EQ(buf.at(2, 1).fg, Color::Gray);
  EXPECT_EQ(buf.at(2, 0), (ScreenCell{U'T', Color::White, true}));
}

TEST(TimeAndSales, RowCountIsHeightMinusFive) {
  std::deque<feed::TradeTick> q;
  for (int i = 0; i < 200; ++i) q.push_back(feed::TradeTick{std::to_string(i), "X", 10.0 + i, 1});
  struct Case {
    int height;
    int rows;
  };
  // Five rows go to the two borders, the header, the separator and an empty last row: a height of
  // 25 leaves 20 trade rows, and a height of 5 or less leaves none.
  for (Case c : {Case{25, 20}, Case{6, 1}, Case{5, 0}, Case{3, 0}, Case{80, 75}}) {
    Buffer buf(40, c.height);
    draw_time_and_sales(buf, buf.area(), q);
    int shown = 0;
    // Starts below the separator and stops above the bottom border.
    for (int y = 3; y < c.height - 1; ++y)
      if (buf.row_text(y).find("  X") != std::string::npos) ++shown;
    EXPECT_EQ(shown, c.rows) << c.height;
  }
  Buffer buf(40, 6);
  draw_time_and_sales(buf, buf.area(), q);
  // Row 3 holds the newest trade, numbered 199.
  EXPECT_NE(buf.row_text(3).find(" 199 "), std::string::npos);  // the newest trade

  Buffer empty(40, 6);
  draw_time_and_sales(empty, empty.area(), {});
  // An empty list leaves both trade rows as spaces.
  EXPECT_EQ(region_text(empty, 1, 3, 39, 5), std::string(38, ' ') + "\n" + std::string(38, ' '));
}

TEST(Popups, RectangleIsCentredAndCutToTheScreen) {
  // The left edge is (100-36)/2=32 and the top row is (40-17)/2=11.5, rounded down to 11.
  EXPECT_EQ(popup_rect(Rect{0, 0, 100, 40}, 36, 17),
            (Rect{32, 11, 36, 17}));  // columns 32-67, rows 11-27
  // When the area is narrower than the popup, the width is cut to the area and x becomes 0.
  EXPECT_EQ(popup_rect(Rect{0, 0, 30, 40}, 36, 17), (Rect{0, 11, 30, 17}));
  // (101-64)/2=18.5 rounds down to 18, and the height is cut to the 10 rows available.
  EXPECT_EQ(popup_rect(Rect{0, 0, 101, 10}, 64, 17), (Rect{18, 0, 64, 10}));
  // Halves of one column and one row round down to 0.
  EXPECT_EQ(popup_rect(Rect{0, 0, 35, 4}, 34, 3), (Rect{0, 0, 34, 3}));
}

// A screen full of coloured "#" so that masking shows.
Buffer filled(int w, int h) {
  // Every cell starts as a red bold "#", so any cell the popup clears shows up as blank and
  // unstyled.
  Buffer buf(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) buf.put(x, y, U'#', fg_bold(Color::Red), w);
  return buf;
}

TEST(Popups, HelpIsDrawnWholeOverAMaskedArea) {
  Buffer buf = filled(40, 19);
  // The popup sizes itself at 36 by 17, so on a 40 by 19 screen it sits at (2,1) with a two-column
  // and one-row margin.
  draw_help_popup(buf);
  EXPECT_EQ(region_text(buf, 0, 0, 40, 19),
            "########################################\n"
            "##┌ Keybindings ─────────────────────┐##\n"
            "##│                                  │##\n"
            "##│  /  s    Change symbol           │##\n"
            "##│  +  =    Increase depth          │##\n"
            "##│  -       Decrease depth          │##\n"
            "##│  l       Toggle LULD bands       │##\n"
            "##│  c       Toggle price chart      │##\n"
            "##│  o       Settings                │##\n"
            "##│  ?  h    This help               │##\n"
            "##│  q       Quit                    │##\n"
            "##│                                  │##\n"
            "##│    Press any key to close        │##\n"
            "##│                                  │##\n"
            "##│                                  │##\n"
            "##│                                  │##\n"
            "##│                                  │##\n"
            "##└──────────────────────────────────┘##\n"
            "########################################");
  EXPECT_EQ(buf.at(2, 1), (ScreenCell{U'┌', Color::Cyan, false}));
  EXPECT_EQ(buf.at(4, 1), (ScreenCell{U'K', Color::Cyan, true}));
  EXPECT_EQ(buf.at(5, 3), (ScreenCell{U'/', Color::Cyan, false}));
  EXPECT_EQ(buf.at(13, 3), (ScreenCell{U'C', Color::White, false}));
  EXPECT_EQ(buf.at(7, 12), (ScreenCell{U'P', Color::Gray, false}));
  // Cells inside the popup that hold no text are reset to a default cell.
  EXPECT_EQ(buf.at(30, 5), ScreenCell{});  // masked: blank and unstyled
}

TEST(Popups, SymbolLineFitsTenLettersAndIsCutOnNarrowScreens) {
  Buffer buf = filled(40, 5);
  // The box is 34 wide and 3 high, so it sits at x=(40-34)/2=3 and y=(5-3)/2=1.
  draw_symbol_popup(buf, "ABCDEFGHIJ");
  EXPECT_EQ(region_text(buf, 0, 1, 40, 4),
            "###┌ Change Symbol ─────────────────┐###\n"
            "###│ Symbol: ABCDEFGHIJ_            │###\n"
            "###└────────────────────────────────┘###");
  EXPECT_EQ(buf.at(5, 2).fg, Color::White);
  EXPECT_EQ(buf.at(3, 1).fg, Color::Yellow);

  Buffer narrow = filled(20, 3);
  draw_symbol_popup(narrow, "ABCDEFGHIJ");
  // On a 20-column screen the box is cut to the screen width, and the text loses "J_" at the right
  // border.
  EXPECT_EQ(narrow.row_text(1), "│ Symbol: ABCDEFGHI│");
}

TEST(Popups, SettingsShowsFocusAndMasksTheKey) {
  SettingsForm form;
  // The fields are protocol, remote URL, QUIC URL, host, port and key, and focus 5 selects the
  // key.
  form.fields = {"quic", "wss://r/api/ws/l2", "quic://r:4433", "127.0.0.1", "4001", "sëcret"};
  form.focus = 5;
  Buffer buf(64, 17);
  draw_settings_popup(buf, form);
  // The key "sëcret" is seven bytes but six characters, and it shows six stars, so masking counts
  // characters.
  EXPECT_EQ(buf.text(),
            "┌ Settings ────────────────────────────────────────────────────┐\n"
            "│                                                              │\n"
            "│  Protocol   quic  (ws/quic/direct)                           │\n"
            "│  Remote URL wss://r/api/ws/l2                                │\n"
            "│  QUIC URL   quic://r:4433                                    │\n"
            "│                                                              │\n"
            "│  IBKR Host  127.0.0.1                                        │\n"
            "│  IBKR Port  4001                                             │\n"
            "│                                                              │\n"
            "│  API Key    ******_                                          │\n"
            "│                                                              │\n"
            "│  Tab: next field   Enter: save   Esc: cancel                 │\n"
            "│                                                              │\n"
            "│                                                              │\n"
            "│                                                              │\n"
            "│                                                              │\n"
            "└──────────────────────────────────────────────────────────────┘");
  EXPECT_EQ(buf.at(3, 2).fg, Color::Gray);       // label
  EXPECT_EQ(buf.at(14, 2).fg, Color::White);     // unfocused value
  EXPECT_EQ(buf.at(20, 2).fg, Color::DarkGray);  // protocol hint
  EXPECT_EQ(buf.at(14, 9).fg, Color::Yellow);    // focused value
  EXPECT_EQ(buf.at(3, 11).fg, Color::DarkGray);

  form.focus = 0;
  // remote() gives write access to the remote URL field.
  form.remote() = std::string(80, 'x');
  draw_settings_popup(buf, form);
  // The cursor "_" follows the focus to the protocol value, which turns yellow.
  EXPECT_EQ(buf.row_text(2), "│  Protocol   quic_  (ws/quic/direct)                          │");
  EXPECT_EQ(buf.at(14, 2).fg, Color::Yellow);
  // The 13-column label leaves 49 columns before the border, so the 80-character URL is cut there.
  EXPECT_EQ(buf.row_text(3), "│  Remote URL " + std::string(49, 'x') + "│");  // cut at the border
  // The unfocused key stays masked and loses its cursor.
  EXPECT_EQ(buf.row_text(9), "│  API Key    ******                                           │");
}

}  // namespace
}  // namespace tarnwell::tui
