// One frame: metrics sampling, the main layout with and without the chart, the chart's axes,
// popups over the main view, and poisoned cells.
#include "tui/views/frame.hpp"
#include "tui/views/price_chart.hpp"

#include "tui/tui_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tarnwell::tui {
namespace {

using testing::add_row;
using testing::find_in_row;
using testing::find_row;
using testing::test_view;

// Holds what render_frame reads and writes back between frames: last_seen and snapshot carry over
// from one render call to the next.
struct Frame {
  ViewState view = test_view();
  std::uint64_t last_seen = 0;
  book::FlowSnapshot snapshot;
  Buffer buf{100, 30};

  core::Status render(const InputMode& mode = input_mode::Normal{}) {
    return render_frame(buf, view, last_seen, snapshot, mode);
  }
  // Each metrics sample adds one entry to the pressure history, so its length counts the samples.
  std::size_t samples() { return (*view.flow_metrics->lock())->pressure_history().size(); }
};

TEST(FrameMetrics, OneSamplePerChangedUpdateCount) {
  Frame f;
  ASSERT_TRUE(f.render());
  EXPECT_EQ(f.samples(), 0u);  // count and last seen are both 0
  EXPECT_EQ(f.snapshot.pressure, 1.0);

  add_row(f.view, book::Side::Bid, 0, 10.00, 300);
  add_row(f.view, book::Side::Ask, 0, 10.01, 100);
  // Bids of 300 and 300 against an ask of 100 give the pressure of 6.0 checked below.
  add_row(f.view, book::Side::Bid, 1, 9.99, 300);
  ASSERT_TRUE(f.render());
  EXPECT_EQ(f.samples(), 1u);  // three updates, one sample
  // last_seen catches up to the book's update count of 3 after sampling.
  EXPECT_EQ(f.last_seen, 3u);
  EXPECT_DOUBLE_EQ(f.snapshot.pressure, 6.0);

  book::FlowSnapshot before = f.snapshot;
  f.snapshot.pressure = 42.0;  // an unchanged count draws the cached snapshot as it is
  ASSERT_TRUE(f.render());
  EXPECT_EQ(f.samples(), 1u);
  EXPECT_NE(find_row(f.buf, "Pressure: 42.00"), -1);
  (void)before;
}

TEST(FrameLayout, BookLeftAndTimeAndSalesRightWithoutTheChart) {
  Frame f;
  ASSERT_TRUE(f.render());
  // On a 100-column screen the book block takes columns 0 to 64, and the right column starts at
  // 65.
  EXPECT_EQ(find_in_row(f.buf, 0, "┌ ABAT L2 Book "), 0);
  EXPECT_EQ(find_in_row(f.buf, 0, "┌ T&S "), 65);
  EXPECT_EQ(find_row(f.buf, "┌ Price "), -1);
  EXPECT_EQ(find_in_row(f.buf, 1, "│ ABAT L2 | Waiting for data..."), 0);
}

TEST(FrameLayout, ChartAboveTimeAndSalesWaitsForTrades) {
  Frame f;
  f.view.chart_enabled->store(true);
  ASSERT_TRUE(f.render());
  // With the chart on, it takes the top of the right column and the T&S block moves down to row
  // 15, half of the 30 rows.
  EXPECT_EQ(find_in_row(f.buf, 0, "┌ Price "), 65);
  EXPECT_EQ(find_in_row(f.buf, 15, "┌ T&S "), 65);
  // With no price history the chart shows a gray waiting line instead of a plot.
  EXPECT_EQ(find_in_row(f.buf, 1, " Waiting for trades..."), 66);
  EXPECT_EQ(f.buf.at(67, 1).fg, Color::Gray);
}

TEST(PriceChart, AxesRangesAndLabels) {
  struct Case {
    std::deque<double> prices;
    double x_max, y_min, y_max;
    const char *low, *high;
  };
  std::deque<double> three_hundred;
  for (int i = 0; i < 300; ++i) three_hundred.push_back(50.0 + i % 7);
  // Each range is padded by 5% of its span on both sides: 100 to 110 gives 99.5 to 110.5, and 50
  // to 56 gives 49.7 to 56.3. A single price is padded by 0.01 instead. NaN is left out of the
  // range but still counts toward x_max, which is the count minus one, except that a single price
  // gets 1.0. The labels are the unpadded extremes.
  const Case cases[] = {
      {{42.0}, 1.0, 41.99, 42.01, "42.00", "42.00"},
      {{0.5, 0.7}, 1.0, 0.49, 0.71, "0.5000", "0.7000"},
      {{100.0, 110.0}, 1.0, 99.5, 110.5, "100.00", "110.00"},
      {{10.0, std::nan(""), 12.0}, 2.0, 9.9, 12.1, "10.00", "12.00"},
      {three_hundred, 299.0, 49.7, 56.3, "50.00", "56.00"},
  };
  for (const Case& c : cases) {
    PriceChartAxes a = price_chart_axes(c.prices);
    EXPECT_DOUBLE_EQ(a.x_max, c.x_max);
    EXPECT_NEAR(a.y_min, c.y_min, 1e-12);
    EXPECT_NEAR(a.y_max, c.y_max, 1e-12);
    EXPECT_EQ(a.low_label, c.low);
    EXPECT_EQ(a.high_label, c.high);
  }
  // Each price is paired with its index as the x value.
  auto pts = chart_points({3.0, 4.0});
  EXPECT_EQ(pts, (std::vector<std::pair<double, double>>{{0.0, 3.0}, {1.0, 4.0}}));
}

TEST(PriceChart, BrailleLineBetweenLabelledExtremes) {
  Buffer buf(20, 6);
  draw_price_chart(buf, buf.area(), {100.0, 110.0});
  // Inside the block: labels in a 6-column gutter, the axis, then 11 columns of plot.
  EXPECT_EQ(find_in_row(buf, 1, "110.00│"), 1);
  EXPECT_EQ(find_in_row(buf, 4, "100.00"), 1);
  EXPECT_EQ(buf.at(1, 1).fg, Color::Gray);
  for (int y = 1; y <= 4; ++y) EXPECT_EQ(buf.at(7, y).symbol, U'│') << y;
  EXPECT_EQ(buf.at(7, 1).fg, Color::Gray);
  // The line rises from the plot's bottom-left to its top-right.
  const ScreenCell& low = buf.at(8, 4);
  const ScreenCell& high = buf.at(18, 1);
  // Both ends fall in the braille block, and starting above 0x2800 excludes the empty pattern.
  EXPECT_GE(low.symbol, 0x2801u);
  EXPECT_LE(low.symbol, 0x28FFu);
  EXPECT_GE(high.symbol, 0x2801u);
  EXPECT_EQ(low.fg, Color::Cyan);
  // The opposite corners stay blank, so the line runs diagonally and does not fill the plot.
  EXPECT_EQ(buf.at(18, 4).symbol, U' ');
  EXPECT_EQ(buf.at(8, 1).symbol, U' ');
}

TEST(FramePopups, DrawnOverTheMainView) {
  Frame f;
  // The help popup is 36 by 17, so its left edge is (100-36)/2=32 and its top row is (30-17)/2
  // rounded down to 6.
  ASSERT_TRUE(f.render(input_mode::Help{}));
  EXPECT_EQ(find_in_row(f.buf, 6, "┌ Keybindings "), 32);
  ASSERT_TRUE(f.render(input_mode::Symbol{"AB"}));
  // The symbol box is three rows high with its top border at row 13, so its text line is row 14.
  EXPECT_EQ(find_in_row(f.buf, 14, "│ Symbol: AB_ "), 33);
  ASSERT_TRUE(f.render(input_mode::Settings{}));
  EXPECT_EQ(find_in_row(f.buf, 6, "┌ Settings "), 18);
  ASSERT_TRUE(f.render());
  // A normal render repaints the whole buffer, so nothing of the last popup remains.
  EXPECT_EQ(find_row(f.buf, "Keybindings"), -1);
}

TEST(FrameLayout, TinyScreensAreClippedNotBroken) {
  Frame f;
  f.view.chart_enabled->store(true);
  for (int i = 0; i < 3; ++i)
    add_row(f.view, book::Side::Bid, i, 10.0 - i * 0.01, 100 * (i + 1), "VERYLONGVENUE");
  (*f.view.price_history->lock())->assign({10.0, 10.5, 9.5});
  (*f.view.time_and_sales->lock())->push_back(feed::TradeTick{"09:30:00", "NSDQ", 10.0, 1});
  const InputMode modes[] = {input_mode::Normal{}, input_mode::Help{}, input_mode::Symbol{"ABC"},
                             input_mode::Settings{}};
  // Every mode is drawn at every size, including zero width and zero height, and each must return
  // success.
  for (int w : {0, 1, 2, 3, 5, 9, 17, 40}) {
    for (int h : {0, 1, 2, 3, 4, 7}) {
      for (const InputMode& m : modes) {
        f.buf.resize(w, h);
        ASSERT_TRUE(f.render(m)) << w << "x" << h;
      }
    }
  }
  f.buf.resize(3, 3);
  ASSERT_TRUE(f.render());
  EXPECT_EQ(f.buf.text(), "┌┐│\n│││\n└┘│");  // 2 + 1 columns; a 1-wide block is a bar
}

TEST(FramePoison, APoisonedCellIsAnErrorNamingIt) {
  for (const char* name : {"order_book", "contract", "flow_metrics", "status_text"}) {
    Frame f;
    add_row(f.view, book::Side::Bid, 0, 10.0, 1);  // so that the metrics are sampled
    std::string which = name;
    // Only the named cell is poisoned in each pass.
    if (which == "order_book") f.view.order_book->poison_for_test();
    if (which == "contract") f.view.contract->poison_for_test();
    if (which == "flow_metrics") f.view.flow_metrics->poison_for_test();
    if (which == "status_text") f.view.status_text->poison_for_test();
    core::Status s = f.render();
    ASSERT_FALSE(s.ok()) << name;
    // The error message contains the name of the poisoned cell.
    EXPECT_NE(s.error().message.find(name), std::string::npos) << s.error().message;
    // Every lock taken before the failure was given back.
    EXPECT_TRUE(f.view.time_and_sales->lock().has_value());
    // The order book is checked only when it is not the poisoned cell itself.
    if (which != "order_book") {
      EXPECT_TRUE(f.view.order_book->lock().has_value());
    }
  }
}

}  // namespace
}  // namespace tarnwell::tui
