/*
 * Turns the price history into a line chart. Each price becomes a point at its index. The axes
 * come from the lowest and highest prices, ignoring NaN, widened by a margin and labelled with the
 * unpadded extremes. draw_price_chart always draws the " Price " block. With an empty history it
 * shows waiting text instead of a chart.
 */
#include "tui/views/price_chart.hpp"

#include "tui/views/price_text.hpp"
#include "tui/widgets/block.hpp"
#include "tui/widgets/line_chart.hpp"
#include "tui/widgets/paragraph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwell::tui {

std::vector<std::pair<double, double>> chart_points(const std::deque<double>& prices) {
  std::vector<std::pair<double, double>> points;
  points.reserve(prices.size());
  for (std::size_t i = 0; i < prices.size(); ++i)
    points.emplace_back(static_cast<double>(i), prices[i]);
  return points;
}

PriceChartAxes price_chart_axes(const std::deque<double>& prices) {
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  for (double p : prices) {
    // NaN entries are left out of the extremes but still get a point.
    if (std::isnan(p)) continue;
    lowest = std::min(lowest, p);
    highest = std::max(highest, p);
  }
  // A flat history gets 0.01 on each side. Otherwise the margin is 5 % of the range, so 100 to 110
  // gives a y axis from 99.5 to 110.5.
  const double margin = (highest - lowest) < 1e-9 ? 0.01 : 0.05 * (highest - lowest);
  PriceChartAxes axes;
  // A single price would give x_max 0. The floor of 1 keeps the x range non-empty.
  axes.x_max = std::max(static_cast<double>(prices.size()) - 1.0, 1.0);
  axes.y_min = lowest - margin;
  axes.y_max = highest + margin;
  // The labels show the real extremes, not the padded axis ends.
  axes.low_label = price_text(lowest);
  axes.high_label = price_text(highest);
  return axes;
}

void draw_price_chart(Buffer& buf, Rect area, const std::deque<double>& prices) {
  Block block;
  block.border_style = fg(Color::Gray);
  block.title_style = fg_bold(Color::White);
  block.title = Line{{" Price ", {}}};
  block.render(buf, area);
  const Rect inner = Block::inner(area);
  // This check comes after the block is drawn, so the panel keeps its border and title while it
  // waits.
  if (prices.empty()) {
    render_paragraph(buf, inner, {Line{{" Waiting for trades...", fg(Color::Gray)}}});
    return;
  }
  const PriceChartAxes axes = price_chart_axes(prices);
  LineChart chart;
  chart.points = chart_points(prices);
  chart.line_color = Color::Cyan;
  chart.x_min = 0.0;
  chart.x_max = axes.x_max;
  chart.y_min = axes.y_min;
  chart.y_max = axes.y_max;
  chart.y_labels = {Span{axes.low_label, fg(Color::Gray)}, Span{axes.high_label, fg(Color::Gray)}};
  chart.axis_style = fg(Color::Gray);
  chart.render(buf, inner);
}

}  // namespace tarnwell::tui
