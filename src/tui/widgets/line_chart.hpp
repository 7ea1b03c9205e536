// A line chart drawn with braille dots (2 x 4 dots per cell): one data set joined point to
// point, fixed axis ranges, and labels along the Y axis.
//
// Layout inside the area: the Y labels in a column on the left (as wide as the widest label,
// at most a third of the area), then the Y axis line, then the plot. The first label sits on
// the plot's bottom row, the last on its top row, the others spread evenly between.
#pragma once

#include "tui/widgets/buffer.hpp"
#include "tui/widgets/layout.hpp"
#include "tui/widgets/text.hpp"

#include <utility>
#include <vector>

namespace tarnwell::tui {

struct LineChart {
  std::vector<std::pair<double, double>> points;  // (x, y), joined in this order
  Color line_color = Color::Reset;                // colour of the dots
  double x_min = 0.0, x_max = 1.0;                // X axis range
  double y_min = 0.0, y_max = 1.0;                // Y axis range
  std::vector<Span> y_labels;                     // bottom to top; none draws no Y axis
  Style axis_style;                               // the axis line

  void render(Buffer& buf, Rect area) const;
};

// The rectangle the dots go into, for a chart with labels of the given widths.
Rect line_chart_plot_area(Rect area, int widest_label, bool has_labels);

}  // namespace tarnwell::tui
