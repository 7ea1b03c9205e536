// The time-and-sales panel: the latest trades, newest first, coloured by the price move from
// the trade before.
#pragma once

#include "feed/records.hpp"
#include "tui/widgets/buffer.hpp"
#include "tui/widgets/layout.hpp"
#include "tui/widgets/style.hpp"

#include <deque>
#include <vector>

namespace tarnwell::tui {

void draw_time_and_sales(Buffer& buf, Rect area, const std::deque<feed::TradeTick>& trades);

// The colour of every trade, oldest first: White for the oldest, then Green for a price above
// the previous trade's by more than 0.00001, Red for one below it by more, White otherwise.
std::vector<Color> trade_colours(const std::deque<feed::TradeTick>& trades);

}  // namespace tarnwell::tui
