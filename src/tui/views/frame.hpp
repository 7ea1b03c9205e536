// One complete screen: a consistent picture of the view state's cells, taken under their locks
// in the fixed order, laid out as the book panel (left 65 %), time and sales (right 35 %,
// under the price chart when it is on), and the popup of the input mode over everything.
#pragma once

#include "book/flow_metrics.hpp"
#include "book/order_book.hpp"
#include "core/result.hpp"
#include "feed/records.hpp"
#include "tui/input_mode.hpp"
#include "tui/terminal/terminal.hpp"
#include "tui/view_state.hpp"
#include "tui/widgets/buffer.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::tui {

// What the main view shows, gathered by the frame.
struct MainViewData {
  const book::OrderBook& book;
  std::size_t display_depth;
  bool feed_connected;
  const std::vector<book::PriceLevel>& bids;
  const std::vector<book::PriceLevel>& asks;
  const book::FlowSnapshot& metrics;
  const std::deque<feed::TradeTick>& time_and_sales;
  double total_volume;
  double vwap;
  const std::optional<feed::ContractSummary>& contract;
  double luld_up;
  double luld_down;
  bool luld_connected;
  bool luld_enabled;
  bool chart_enabled;
  const std::deque<double>& price_history;
  const std::string& status_text;
  std::string_view notice;  // the shell's note for this run
};

// Splits the whole buffer into the book panel, the optional price chart and time and sales.
void draw_main_view(Buffer& buf, const MainViewData& data);

// Composes one frame into `buf` (already sized): takes the cell locks in the fixed order,
// samples the flow metrics when the book's update count moved past `last_seen_update_count`
// (renewing it and `snapshot`), draws the main view and the popup of `mode`. Every lock is
// released before it returns. A poisoned cell is an error naming the cell; the screen treats
// it as fatal.
core::Status render_frame(Buffer& buf, const ViewState& view, std::uint64_t& last_seen_update_count,
                          book::FlowSnapshot& snapshot, const InputMode& mode);

// One turn's frame on the terminal: its size, render_frame, then the changed cells written.
// `scratch` is the buffer reused from frame to frame.
core::Status draw_frame(Terminal& terminal, Buffer& scratch, const ViewState& view,
                        std::uint64_t& last_seen_update_count, book::FlowSnapshot& snapshot,
                        const InputMode& mode);

}  // namespace tarnwell::tui
