// The book panel: a bordered panel titled with the symbol, holding the status line, the feed's
// status text, the instrument, the flow metrics, volume and VWAP, the LULD bands, the two-sided
// ladder of price levels with their venue sub-rows, and the key footer.
#pragma once

#include "book/flow_metrics.hpp"
#include "book/order_book.hpp"
#include "feed/records.hpp"
#include "tui/widgets/buffer.hpp"
#include "tui/widgets/layout.hpp"
#include "tui/widgets/text.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::tui {

// The values of one frame that the panel shows; all gathered by the frame.
struct BookPanelData {
  const book::OrderBook& book;
  std::size_t display_depth;
  bool feed_connected;
  const std::vector<book::PriceLevel>& bids;  // highest price first, cut to the depth
  const std::vector<book::PriceLevel>& asks;  // lowest price first, cut to the depth
  const book::FlowSnapshot& metrics;
  double total_volume;
  double vwap;
  const std::optional<feed::ContractSummary>& contract;
  double luld_up;
  double luld_down;
  bool luld_connected;
  bool luld_enabled;
  const std::string& status_text;
  std::string_view notice;  // the shell's note for this run, shown on the status line
};

void draw_book_panel(Buffer& buf, Rect area, const BookPanelData& data);

// The panel's lines, top to bottom (what draw_book_panel puts inside the borders).
std::vector<Line> book_panel_lines(const BookPanelData& data);

// The pieces of those lines, for tests.
std::string status_line_text(const BookPanelData& data);
std::string volume_text(double total_volume);
// Full blocks of a level of `size` against the scale (the largest displayed size, at least 1).
std::size_t bar_blocks(std::int64_t size, std::int64_t scale);

}  // namespace tarnwell::tui
