/*
 * Takes a consistent picture of the shared view state and draws one frame from it. render_frame
 * locks the cells in a fixed order, copies the scalar cells out at once and keeps the book,
 * trades, contract and price history locked while drawing, because the frame's data holds
 * references into them. It derives the bid and ask ladders to the display depth and refreshes the
 * flow metrics only when the book's update count has moved. The caller keeps
 * last_seen_update_count and snapshot from frame to frame. draw_frame sizes the reused scratch
 * buffer to the terminal, renders into it and hands it to the terminal.
 */
#include "tui/views/frame.hpp"

#include "tui/views/book_panel.hpp"
#include "tui/views/popups.hpp"
#include "tui/views/price_chart.hpp"
#include "tui/views/time_and_sales.hpp"

#include <fmt/format.h>

namespace tarnwell::tui {

namespace {

// Builds the error for a cell whose lock reports a failed writer, naming the cell so the fatal
// message shows which one.
core::Error poisoned(std::string_view cell) {
  return core::Error(fmt::format(
      "the view state's {} cell is poisoned: a writer failed while holding its lock", cell));
}

}  // namespace

void draw_main_view(Buffer& buf, const MainViewData& d) {
  // The left 65 % holds the book panel and the right 35 % holds the trade panels.
  std::vector<Rect> columns = split_horizontal(buf.area(), {65, 35});
  draw_book_panel(
      buf, columns[0],
      BookPanelData{d.book, d.display_depth, d.feed_connected, d.bids, d.asks, d.metrics,
                    d.total_volume, d.vwap, d.contract, d.luld_up, d.luld_down, d.luld_connected,
                    d.luld_enabled, d.status_text, d.notice});
  if (d.chart_enabled) {
    // With the chart on, the right column is split in half: the chart on top and time and sales
    // below. With it off, time and sales gets the whole column.
    std::vector<Rect> halves = split_vertical(columns[1], {50, 50});
    draw_price_chart(buf, halves[0], d.price_history);
    draw_time_and_sales(buf, halves[1], d.time_and_sales);
  } else {
    draw_time_and_sales(buf, columns[1], d.time_and_sales);
  }
}

core::Status render_frame(Buffer& buf, const ViewState& view, std::uint64_t& last_seen_update_count,
                          book::FlowSnapshot& snapshot, const InputMode& mode) {
  // The scratch buffer is reused, so cells left from the last frame are blanked before anything is
  // drawn.
  buf.reset();
  // Lock order: order_book, time_and_sales, total_volume, vwap, contract, luld_up, luld_down,
  // flow_metrics, price_history, status_text. Guards are destroyed in reverse, the book last.
  auto book = view.order_book->lock();
  // An empty guard means the cell is poisoned. Returning here releases any guards already taken.
  if (!book) return poisoned("order_book");
  const std::size_t depth = view.display_depth->load();
  const bool connected = view.feed_connected->load();
  auto trades = view.time_and_sales->lock();
  if (!trades) return poisoned("time_and_sales");
  double volume = 0.0, vwap = 0.0, luld_up = 0.0, luld_down = 0.0;
  {
    // The scalar cells are copied out in their own scopes, so each lock is held only for the copy.
    auto g = view.total_volume->lock();
    if (!g) return poisoned("total_volume");
    volume = **g;
  }
  {
    auto g = view.vwap->lock();
    if (!g) return poisoned("vwap");
    vwap = **g;
  }
  auto contract = view.contract->lock();
  if (!contract) return poisoned("contract");
  {
    auto g = view.luld_up->lock();
    if (!g) return poisoned("luld_up");
    luld_up = **g;
  }
  {
    auto g = view.luld_down->lock();
    if (!g) return poisoned("luld_down");
    luld_down = **g;
  }
  const bool luld_connected = view.luld_connected->load();
  const bool luld_enabled = view.luld_enabled->load();

  // Bids pass true and asks pass false, and both are cut to the display depth. These vectors
  // outlive the metrics update and the drawing that borrow them.
  const std::vector<book::PriceLevel> bids =
      book::OrderBook::price_levels((*book)->bids, depth, true);
  const std::vector<book::PriceLevel> asks =
      book::OrderBook::price_levels((*book)->asks, depth, false);

  // The metrics are sampled once per book change. When the count is unchanged, the snapshot from
  // an earlier frame is shown again.
  if ((*book)->update_count != last_seen_update_count) {
    last_seen_update_count = (*book)->update_count;
    auto metrics = view.flow_metrics->lock();
    if (!metrics) return poisoned("flow_metrics");
    std::optional<double> best_bid;
    // With no bids, best_bid stays empty rather than reading from an empty side.
    if (!(*book)->bids.empty()) best_bid = (*book)->best_bid();
    snapshot = (*metrics)->update(bids, asks, best_bid);
  }

  const bool chart_enabled = view.chart_enabled->load();
  auto prices = view.price_history->lock();
  if (!prices) return poisoned("price_history");
  std::string status;
  {
    auto g = view.status_text->lock();
    if (!g) return poisoned("status_text");
    // The status text is copied so its lock is dropped before drawing.
    status = **g;
  }

  // Every reference in MainViewData points into a guard or local that is still alive here.
  draw_main_view(buf, MainViewData{**book, depth, connected, bids, asks, snapshot, **trades, volume,
                                   vwap, **contract, luld_up, luld_down, luld_connected,
                                   luld_enabled, chart_enabled, **prices, status, view.notice});

  // The popup is drawn after the main view so it lies on top of it. Any other mode draws no popup.
  if (const auto* s = std::get_if<input_mode::Symbol>(&mode)) {
    draw_symbol_popup(buf, s->text);
  } else if (std::holds_alternative<input_mode::Help>(mode)) {
    draw_help_popup(buf);
  } else if (const auto* st = std::get_if<input_mode::Settings>(&mode)) {
    draw_settings_popup(buf, st->form);
  }
  return {};
}

core::Status draw_frame(Terminal& terminal, Buffer& scratch, const ViewState& view,
                        std::uint64_t& last_seen_update_count, book::FlowSnapshot& snapshot,
                        const InputMode& mode) {
  core::Result<TerminalSize> size = terminal.size();
  // A failure to read the terminal size is passed back unchanged, and nothing is drawn.
  if (!size) return std::move(size).error();
  // The buffer is resized only when the terminal size changed, which avoids reallocating on every
  // frame.
  if (scratch.width() != size->width || scratch.height() != size->height)
    scratch.resize(size->width, size->height);
  if (auto s = render_frame(scratch, view, last_seen_update_count, snapshot, mode); !s) return s;
  return terminal.draw(scratch);
}

}  // namespace tarnwell::tui
