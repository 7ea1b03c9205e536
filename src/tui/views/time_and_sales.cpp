/*
 * Draws the time-and-sales panel. trade_colours walks the history oldest first and compares each
 * trade with the one before it. draw_time_and_sales shows a header and a rule, then as many trades
 * as the panel height allows, starting from the newest. Each row uses the colour at that trade's
 * own index, so colours follow history order even though rows are drawn in reverse. The exchange
 * is always grey.
 */
#include "tui/views/time_and_sales.hpp"

#include "tui/views/price_text.hpp"
#include "tui/widgets/block.hpp"
#include "tui/widgets/paragraph.hpp"

#include <fmt/format.h>

namespace tarnwell::tui {

namespace {
constexpr double kPriceTolerance = 0.00001;
constexpr int kNonTradeRows = 5;  // two borders, header, separator, and one row kept free
}  // namespace

std::vector<Color> trade_colours(const std::deque<feed::TradeTick>& trades) {
  std::vector<Color> colours;
  colours.reserve(trades.size());
  for (std::size_t i = 0; i < trades.size(); ++i) {
    // The oldest trade has no predecessor to compare with.
    if (i == 0) {
      colours.push_back(Color::White);
      continue;
    }
    double prev = trades[i - 1].price, p = trades[i].price;
    colours.push_back(p > prev + kPriceTolerance   ? Color::Green
                      : p < prev - kPriceTolerance ? Color::Red
                                                   : Color::White);
  }
  return colours;
}

void draw_time_and_sales(Buffer& buf, Rect area, const std::deque<feed::TradeTick>& trades) {
  Block block;
  block.border_style = fg(Color::Gray);
  block.title_style = fg_bold(Color::White);
  block.title = Line{{" T&S ", {}}};
  block.render(buf, area);

  // A height of 20 leaves 15 trade rows. A height of 5 or less leaves none, and only the header
  // and rule are attempted.
  const std::size_t rows =
      area.height > kNonTradeRows ? static_cast<std::size_t>(area.height - kNonTradeRows) : 0;
  std::vector<Line> lines;
  lines.reserve(2 + std::min(rows, trades.size()));
  lines.push_back(Line{{" Time     Price     Size    Exch", fg(Color::Gray)}});
  std::string rule = " ";
  for (int i = 0; i < 33; ++i) rule += "─";
  lines.push_back(Line{{rule, fg(Color::Gray)}});

  if (rows > 0 && !trades.empty()) {
    const std::vector<Color> colours = trade_colours(trades);
    std::size_t shown = 0;
    // The loop counts down from the newest trade. The post-decrement test stops at index 0 without
    // the unsigned index wrapping.
    for (std::size_t i = trades.size(); i-- > 0 && shown < rows; ++shown) {
      const feed::TradeTick& t = trades[i];
      // colours is indexed by history position, so it lines up with trades[i] for every row.
      const Style s = fg(colours[i]);
      lines.push_back(Line{{fmt::format(" {}", t.time), s},
                           {fmt::format(" {:>8}", price_text(t.price)), s},
                           {fmt::format(" {:>7}", t.size), s},
                           {fmt::format("  {}", t.exchange), fg(Color::Gray)}});
    }
  }
  render_paragraph(buf, Block::inner(area), lines);
}

}  // namespace tarnwell::tui
