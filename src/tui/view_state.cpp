#include "tui/view_state.hpp"

#include <utility>

namespace tarnwell::tui {

ViewState make_view_cells(const ViewCellsConfig& config) {
  ViewState view;
  // Every cell of a mode run is made here at once, status_text too; the run hands them to its
  // forwarding tasks once its feed has started.
  view.order_book = core::make_cell<book::OrderBook>(config.symbol);
  view.display_depth = std::make_shared<std::atomic<std::size_t>>(config.depth);
  view.flow_metrics = core::make_cell<book::FlowMetrics>();
  // std::deque has no reserve: the two queues start empty and grow block by block.
  view.time_and_sales = core::make_cell<std::deque<feed::TradeTick>>();
  view.total_volume = core::make_cell<double>(0.0);
  view.vwap = core::make_cell<double>(0.0);
  view.contract = core::make_cell<std::optional<feed::ContractSummary>>();
  view.luld_up = core::make_cell<double>(0.0);
  view.luld_down = core::make_cell<double>(0.0);
  view.luld_connected = feed::make_flag(false);
  view.luld_enabled = feed::make_flag(config.luld_enabled);
  view.chart_enabled = feed::make_flag(config.chart_enabled);
  view.price_history = core::make_cell<std::deque<double>>();
  view.status_text = core::make_cell<std::string>();
  return view;
}

}  // namespace tarnwell::tui
