// The book panel: status line forms, the optional lines, the ladder with bars and venue
// sub-rows, colours, and the whole panel as drawn.
#include "tui/views/book_panel.hpp"

#include "tui/widgets/buffer.hpp"

#include <gtest/gtest.h>

namespace tarnwell::tui {
namespace {

using book::FlowSnapshot;
using book::LevelVenue;
using book::OrderBook;
using book::PriceLevel;

// Concatenates the span texts of a line, so a test can compare what the line reads while ignoring
// its styles.
std::string line_text(const Line& l) {
  std::string s;
  for (const Span& sp : l.spans) s += sp.text;
  return s;
}

// One panel's inputs, with setters for what a test changes.
struct PanelInputs {
  // The book supplies the status line's depth, spread and update count, while bids and asks are
  // the levels the ladder draws, so a test can set one without the other.
  OrderBook book{"ABAT"};
  std::size_t depth = 10;
  bool connected = true;
  std::vector<PriceLevel> bids, asks;
  FlowSnapshot metrics;
  double volume = 0.0, vwap = 0.0;
  std::optional<feed::ContractSummary> contract;
  double luld_up = 0.0, luld_down = 0.0;
  bool luld_connected = false, luld_enabled = false;
  std::string status;
  std::string notice;

  // Each call goes through apply_update as an Insert, so each call also raises book.update_count
  // by one; one row gives "Updates: 1" in the depth-zero test.
  void row(book::Side side, std::int32_t pos, double price, std::int64_t size,
           std::string ex = "NSDQ") {
    book.apply_update(
        book::DepthUpdate{pos, book::DepthOperation::Insert, side, price, size, std::move(ex)});
  }
  // The aggregate is built by position, so this list has to follow the member order of
  // BookPanelData exactly.
  BookPanelData data() const {
    return BookPanelData{book,      depth,          connected,    bids,     asks,
                         metrics,   volume,         vwap,         contract, luld_up,
                         luld_down, luld_connected, luld_enabled, status,   notice};
  }
  // Rebuilt on every call, so a field changed between two calls shows in the second.
  std::vector<Line> lines() const { return book_panel_lines(data()); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Line& l : lines()) out.push_back(line_text(l));
    return out;
  }
  // The line that starts with `prefix`, or nothing.
  std::optional<Line> line_starting(std::string_view prefix) const {
    // rfind with position 0 only matches at the start, which makes this a starts-with test.
    for (const Line& l : lines())
      if (line_text(l).rfind(prefix, 0) == 0) return l;
    return std::nullopt;
  }
};

// A level given no venues gets a single NSDQ venue holding the whole size; the ladder tests show
// that a single venue draws no sub-row.
PriceLevel level(double price, std::int64_t size, std::vector<LevelVenue> venues = {}) {
  if (venues.empty()) venues.push_back({"NSDQ", size});
  return PriceLevel{price, size, std::move(venues)};
}

TEST(BookPanelStatus, FormsAndSpreadTexts) {
  PanelInputs p;
  p.connected = false;
  // With no rows and a live feed the status reads "Waiting for data..." rather than depth and
  // spread.
  EXPECT_EQ(status_line_text(p.data()), " ABAT L2 | DISCONNECTED");
  p.connected = true;
  EXPECT_EQ(status_line_text(p.data()), " ABAT L2 | Waiting for data...");

  struct Case {
    std::optional<double> bid, ask;
    const char* spread;
  };
  // The spread is ask minus bid, so a crossed book gives a negative value, and a missing side
  // gives "--". In these cases a spread under 1 takes four decimals ($0.0200) and $1.50 takes two.
  const Case cases[] = {
      {10.00, 10.02, "Spread: $0.0200"},   {98.50, 100.00, "Spread: $1.50"},
      {10.01, 10.00, "Spread: $-0.0100"},  {10.00, std::nullopt, "Spread: --"},
      {std::nullopt, 10.00, "Spread: --"},
  };
  for (const Case& c : cases) {
    PanelInputs q;
    q.depth = 0;  // the row test looks at the book, not at the displayed levels
    if (c.bid) q.row(book::Side::Bid, 0, *c.bid, 100);
    if (c.ask) q.row(book::Side::Ask, 0, *c.ask, 100);
    // The update count is read from the book, so it is 1 or 2 here depending on how many sides
    // were filled.
    EXPECT_EQ(status_line_text(q.data()), std::string(" ABAT L2 | Depth: 0 | ") + c.spread +
                                              " | Updates: " + std::to_string(q.book.update_count));
  }

  // Disconnected wins over rows in the book; the metrics line stays.
  PanelInputs r;
  r.row(book::Side::Bid, 0, 10.0, 100);
  r.connected = false;
  EXPECT_EQ(status_line_text(r.data()), " ABAT L2 | DISCONNECTED");
  // The metrics line depends on rows in the book, not on the connection, so it still appears while
  // disconnected.
  EXPECT_TRUE(r.line_starting(" Pressure: "));
  EXPECT_EQ(r.lines()[0].spans[0].style, fg_bold(Color::White));

  // The shell's note for the run follows on the same line, in yellow.
  r.notice = "settings not saved: create folder /h/.config: Not a directory";
  // The notice is joined to the status text with " | " as the last span.
  const Line status = r.lines()[0];
  EXPECT_EQ(line_text(status),
            " ABAT L2 | DISCONNECTED | settings not saved: create folder /h/.config: Not a "
            "directory");
  EXPECT_EQ(status.spans.back().style, fg(Color::Yellow));
}

TEST(BookPanelMetrics, TextsAndColours) {
  struct Case {
    FlowSnapshot m;
    const char* text;
    Color pressure, z, c100, c20, c5;
  };
  // Ticks are fixed at 3 up and 2 down, so only pressure, z and the three sums vary between cases.
  auto snap = [](std::optional<double> z, double p, double c100, double c20, double c5) {
    FlowSnapshot s;
    s.z = z, s.pressure = p, s.cum100 = c100, s.cum20 = c20, s.cum5 = c5, s.ticks_up = 3,
    s.ticks_down = 2;
    return s;
  };
  // Colours follow the raw values, not the rounded text: -0.00001 prints "-0.0" but is red, 1e-9
  // prints "+0.0" but is green, and -0.0 prints "+0.0" in white. Pressure 1.5 is green, 1.0 white
  // and 0.5 red; z -0.3 stays white while -0.6 is red.
  const Case cases[] = {
      {snap(1.234, 1.5, 12.0, -3.25, 0.0),
       " Pressure: 1.50  Z: +1.23  Cum100/20/5: +12.0/-3.2/+0.0  Ticks: 3/2", Color::Green,
       Color::Green, Color::Green, Color::Red, Color::White},
      {snap(-0.3, 1.0, 0.0, 0.0, -0.00001),
       " Pressure: 1.00  Z: -0.30  Cum100/20/5: +0.0/+0.0/-0.0  Ticks: 3/2", Color::White,
       Color::White, Color::White, Color::White, Color::Red},
      {snap(0.0, 0.5, -0.0, 1e-9, 0.0),
       " Pressure: 0.50  Z: +0.00  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 3/2", Color::Red,
       Color::White, Color::White, Color::Green, Color::White},
      {snap(std::nullopt, 1.0, 0.0, 0.0, 0.0),
       " Pressure: 1.00  Z: --  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 3/2", Color::White,
       Color::White, Color::White, Color::White, Color::White},
      {snap(-0.6, 1.0, 0.0, 0.0, 0.0),
       " Pressure: 1.00  Z: -0.60  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 3/2", Color::White,
       Color::Red, Color::White, Color::White, Color::White},
  };
  for (const Case& c : cases) {
    PanelInputs p;
    p.row(book::Side::Ask, 0, 10.0, 1);
    p.metrics = c.m;
    auto l = p.line_starting(" Pressure: ");
    ASSERT_TRUE(l);
    // Fourteen spans: five gray label or "/" spans each followed by a coloured value, then the
    // Ticks label, the green up count, a gray "/" and the red down count.
    ASSERT_EQ(l->spans.size(), 14u);
    EXPECT_EQ(line_text(*l), c.text);
    const Color want[14] = {Color::Gray, c.pressure,   Color::Gray, c.z,         Color::Gray,
                            c.c100,      Color::Gray,  c.c20,       Color::Gray, c.c5,
                            Color::Gray, Color::Green, Color::Gray, Color::Red};
    for (int i = 0; i < 14; ++i)
      EXPECT_EQ(l->spans[i].style, fg(want[i])) << c.text << " span " << i;
  }
  // With no rows in the book there is no metrics line at all.
  PanelInputs empty;
  EXPECT_FALSE(empty.line_starting(" Pressure: "));
}

TEST(BookPanelVolume, TextsAndWhenShown) {
  struct Case {
    double v;
    const char* text;
  };
  // 25'600 rounds to "26K", and 999'999 becomes "1000K" rather than moving up to millions; values
  // under 1000 are printed whole.
  for (Case c : {Case{1'500'000, "1.5M"}, Case{25'600, "26K"}, Case{999, "999"},
                 Case{999'999, "1000K"}, Case{1000, "1K"}, Case{0, "0"}}) {
    EXPECT_EQ(volume_text(c.v), c.text) << c.v;
  }
  PanelInputs p;
  // With volume and VWAP both zero the line is hidden; setting only the VWAP brings it back with a
  // volume of "0".
  EXPECT_FALSE(p.line_starting(" Vol: "));
  p.vwap = 0.85;
  auto l = p.line_starting(" Vol: ");
  ASSERT_TRUE(l);
  // A VWAP under 1 takes four decimals (0.8500), and 12.3 takes two (12.30).
  EXPECT_EQ(line_text(*l), " Vol: 0  VWAP: 0.8500");
  EXPECT_EQ(l->spans[1].style, fg(Color::Cyan));
  EXPECT_EQ(l->spans[3].style, fg(Color::Cyan));
  p.volume = 25'600;
  p.vwap = 12.3;
  EXPECT_EQ(line_text(*p.line_starting(" Vol: ")), " Vol: 26K  VWAP: 12.30");
}

TEST(BookPanelLuld, BandsWaitingAndOff) {
  PanelInputs p;
  // The LULD line is absent while the feature is disabled, whatever the bands hold.
  EXPECT_FALSE(p.line_starting(" LULD"));
  p.luld_enabled = true;
  p.luld_up = 12.5;
  p.luld_down = 10.2;
  EXPECT_EQ(line_text(*p.line_starting(" LULD")), " LULD: connecting...");  // not connected
  p.luld_connected = true;
  auto l = p.line_starting(" LULD");
  EXPECT_EQ(line_text(*l), " LULD: ▲12.50 / ▼10.20");
  EXPECT_EQ(l->spans[1].style, fg(Color::Magenta));
  EXPECT_EQ(l->spans[2].style, fg(Color::Gray));
  EXPECT_EQ(l->spans[3].style, fg(Color::Magenta));
  // A zero down band falls back to "connecting..." even while connected.
  p.luld_down = 0.0;
  EXPECT_EQ(line_text(*p.line_starting(" LULD")), " LULD: connecting...");
}

TEST(BookPanelLines, StatusTextAndContract) {
  PanelInputs p;
  p.status = "resubscribing";
  p.contract = feed::ContractSummary{"Abat Corp", "", ""};
  auto texts = p.texts();
  EXPECT_EQ(texts[1], " ⚠ Depth: resubscribing");
  EXPECT_EQ(texts[2], " Abat Corp");
  EXPECT_EQ(p.lines()[1].spans[0].style, fg(Color::Yellow));
  p.contract = feed::ContractSummary{"Abat Corp", "Industrial", ""};
  auto l = p.lines()[2];
  // An empty third field still leaves the trailing "/ " separator in the text.
  EXPECT_EQ(line_text(l), " Abat Corp | Industrial / ");
  EXPECT_EQ(l.spans[1].style, fg(Color::Gray));
}

TEST(BookPanelLadder, BarsScaleToTheLargestLevel) {
  struct Case {
    std::int64_t size, scale;
    std::size_t blocks;
  };
  // Bars take ten blocks at the scale, rounded up: 250/1000 gives 2.5 and draws 3, and 1/10'000
  // still draws 1. Zero and negative sizes draw none.
  for (Case c : {Case{1000, 1000, 10}, Case{250, 1000, 3}, Case{500, 1000, 5}, Case{1, 10'000, 1},
                 Case{0, 1, 0}, Case{-5, 1, 0}, Case{1, 1, 10}}) {
    EXPECT_EQ(bar_blocks(c.size, c.scale), c.blocks) << c.size << "/" << c.scale;
  }
  PanelInputs p;
  p.bids = {level(10.00, 1000), level(9.99, 250)};
  p.asks = {level(10.01, 500)};
  auto t = p.texts();
  // status, metrics? (no rows in the book), empty, header, separator, 2 rows, empty, footer
  ASSERT_EQ(t.size(), 8u);
  // The layout mirrors around the "│" column: bid size, bar and price on the left, then ask price,
  // bar and size on the right.
  EXPECT_EQ(t[2], "     Size  Bar          Price │ Price          Bar  Size");
  EXPECT_EQ(t[3], " ─────────────────────────────┼──────────────────────────────");
  // The scale is the largest level on either side, so the ask of 500 draws 5 blocks against the
  // bid of 1000.
  EXPECT_EQ(t[4], "     1000 ██████████    10.00 │ 10.01    █████      500     ");
  // When bids outnumber asks, the ask half of the row is 29 spaces.
  EXPECT_EQ(t[5], "      250        ███     9.99 │ " + std::string(29, ' '));
  EXPECT_EQ(t[7], " +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit");
  auto rows = p.lines();
  // The bid size and bar are green, the prices white, the separator gray, and the ask bar and size
  // red.
  EXPECT_EQ(rows[4].spans[0].style, fg(Color::Green));
  EXPECT_EQ(rows[4].spans[1].style, fg(Color::Green));
  EXPECT_EQ(rows[4].spans[2].style, fg(Color::White));
  EXPECT_EQ(rows[4].spans[3].style, fg(Color::Gray));
  EXPECT_EQ(rows[4].spans[4].style, fg(Color::White));
  EXPECT_EQ(rows[4].spans[5].style, fg(Color::Red));
  EXPECT_EQ(rows[4].spans[6].style, fg(Color::Red));
  EXPECT_EQ(rows[5].spans[4].style, Style{});  // the missing ask part has no colour
}

TEST(BookPanelLadder, MissingBidsAndVenueSubRows) {
  PanelInputs p;
  // The venue sizes add up to the level's 600, and one venue has an empty name.
  p.bids = {level(10.00, 600, {{"NSDQ", 300}, {"ARCA", 200}, {"", 100}})};
  p.asks = {level(10.01, 100), level(10.02, 200),
            level(10.03, 300, {{"EDGX", 200}, {"LONGNAME", 100}})};
  auto t = p.texts();
  // Drops the status, empty, header and separator lines at the front and the empty line and footer
  // at the end, leaving only ladder rows.
  const std::vector<std::string> ladder(t.begin() + 4, t.end() - 2);
  // Venue sub-rows follow their level: on the bid side the size comes before the label, on the ask
  // side after it. Short names are padded inside the brackets, and a long one is kept whole. Ask
  // bars use the shared scale of 600: 100, 200 and 300 give 2, 4 and 5 blocks.
  const std::vector<std::string> want = {
      "      600 ██████████    10.00 │ 10.01    ██         100     ",
      "      300 [NSDQ]              │ ",
      "      200 [ARCA]              │ ",
      "      100 [L1  ]              │ ",
      "                              │ 10.02    ████       200     ",
      "                              │ 10.03    █████      300     ",
      "                              │               [EDGX] 200",
      "                              │               [LONGNAME] 100",
  };
  EXPECT_EQ(ladder, want);
  EXPECT_EQ(p.lines()[5].spans[0].style, fg(Color::Gray));
}

TEST(BookPanelLadder, DepthZeroDrawsNoLevelRows) {
  PanelInputs p;
  p.depth = 0;
  p.row(book::Side::Bid, 0, 10.0, 100);
  auto t = p.texts();
  // Even with no levels shown, the status line reads the book; the spread is "--" because only a
  // bid was added.
  EXPECT_EQ(t[0], " ABAT L2 | Depth: 0 | Spread: -- | Updates: 1");
  // status, metrics, empty, header, separator, empty, footer
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[5], "");
}

TEST(BookPanel, WholePanelInABuffer) {
  PanelInputs p;
  p.row(book::Side::Bid, 0, 10.00, 1000);
  p.row(book::Side::Ask, 0, 10.02, 500);
  p.bids = {level(10.00, 1000)};
  p.asks = {level(10.02, 500)};
  // At 70 columns the footer is cut at the right border, and the rows below the panel's lines stay
  // blank.
  Buffer buf(70, 12);
  draw_book_panel(buf, buf.area(), p.data());
  EXPECT_EQ(buf.text(),
            "┌ ABAT L2 Book ──────────────────────────────────────────────────────┐\n"
            "│ ABAT L2 | Depth: 10 | Spread: $0.0200 | Updates: 2                 │\n"
            "│ Pressure: 1.00  Z: --  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0     │\n"
            "│                                                                    │\n"
            "│     Size  Bar          Price │ Price          Bar  Size            │\n"
            "│ ─────────────────────────────┼──────────────────────────────       │\n"
            "│     1000 ██████████    10.00 │ 10.02    █████      500             │\n"
            "│                                                                    │\n"
            "│ +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q q│\n"
            "│                                                                    │\n"
            "│                                                                    │\n"
            "└─────────────────────────────────────────────── v0.9.108 (04057239) ┘");
  // The border is gray, the title white and bold, the bottom-right label dark gray and bold, and
  // the status line white and bold.
  EXPECT_EQ(buf.at(0, 0).fg, Color::Gray);
  EXPECT_EQ(buf.at(2, 0), (ScreenCell{U'A', Color::White, true}));
  EXPECT_EQ(buf.at(49, 11), (ScreenCell{U'v', Color::DarkGray, true}));
  EXPECT_EQ(buf.at(2, 1), (ScreenCell{U'A', Color::White, true}));
}

// A contract name sent with combining accents shows them, on the character they belong to, and
// the rest of the line keeps its columns.
TEST(BookPanel, AContractNameKeepsItsCombiningAccents) {
  PanelInputs p;
  // The accents are written as separate combining code points after the base letters.
  p.contract = feed::ContractSummary{"Cafe\u0301 Ba\u0308r", "Food", ""};
  Buffer buf(40, 6);
  draw_book_panel(buf, buf.area(), p.data());
  // The 20 spaces of padding show that each combining accent takes no column of its own.
  EXPECT_EQ(buf.row_text(2), "│ Cafe\u0301 Ba\u0308r | Food /" + std::string(20, ' ') + "│");
  // The base letter and its accent share a single cell.
  EXPECT_EQ(buf.at(5, 2).text(), "e\u0301");
  EXPECT_EQ(buf.at(5, 2).fg, Color::Yellow);
  EXPECT_EQ(buf.at(11, 2).text(), "|");
  EXPECT_EQ(buf.at(11, 2).fg, Color::Gray);  // "|" of the industry span, where it always was
}

}  // namespace
}  // namespace tarnwell::tui
