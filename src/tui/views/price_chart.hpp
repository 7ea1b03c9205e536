// The price chart: the trade prices of the history as a braille line, newest at the right.
#pragma once

#include "tui/widgets/buffer.hpp"
#include "tui/widgets/layout.hpp"

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell::tui {

// One point per price, in history order: x is the price's index, y the price.
std::vector<std::pair<double, double>> chart_points(const std::deque<double>& prices);

// The axes of a chart of a non-empty history.
struct PriceChartAxes {
  double x_max = 1.0;      // X runs from 0 to the larger of (count - 1) and 1
  double y_min = 0.0;      // lowest price minus the margin
  double y_max = 0.0;      // highest price plus the margin
  std::string low_label;   // the lowest price, as price text
  std::string high_label;  // the highest price, as price text
};
PriceChartAxes price_chart_axes(const std::deque<double>& prices);

// The " Price " block with the chart, or the waiting text while there are no trades.
void draw_price_chart(Buffer& buf, Rect area, const std::deque<double>& prices);

}  // namespace tarnwell::tui
