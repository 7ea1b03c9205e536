// The record through which the feeds and the screen meet during one mode run.
//
// Every cell has its own lock (or is atomic); there is no lock over the whole record. Writers
// take one cell lock at a time; the screen takes the locks of one frame in a fixed order:
// order_book, time_and_sales, total_volume, vwap, contract, luld_up, luld_down, flow_metrics,
// price_history, status_text.
#pragma once

#include "book/flow_metrics.hpp"
#include "book/order_book.hpp"
#include "core/cell.hpp"
#include "feed/flag.hpp"
#include "feed/records.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace tarnwell::tui {

inline constexpr std::size_t kTimeAndSalesLimit = 200;  // trades kept for the T&S panel
inline constexpr std::size_t kPriceHistoryLimit = 300;  // trade prices kept for the chart

using AtomicSize = std::shared_ptr<std::atomic<std::size_t>>;

struct ViewState {
  std::string host;      // broker host shown in the settings popup ("127.0.0.1" when unset)
  std::string api_key;   // the configured key; empty when none
  std::string protocol;  // the protocol text as merged with the saved settings
  std::string remote;    // the WebSocket relay URL
  std::string quic_url;  // the QUIC relay URL
  std::string notice;    // the shell's note for the run's status line; empty when none

  core::SharedCell<book::OrderBook> order_book;
  core::SharedCell<book::FlowMetrics> flow_metrics;
  AtomicSize display_depth;         // levels shown per side; changed by "+", "=", "-"
  feed::AtomicFlag feed_connected;  // the feed's own flag, shared
  core::SharedCell<std::deque<feed::TradeTick>> time_and_sales;  // at most 200, oldest first
  core::SharedCell<double> total_volume;
  core::SharedCell<double> vwap;
  core::SharedCell<std::optional<feed::ContractSummary>> contract;
  core::SharedCell<double> luld_up;
  core::SharedCell<double> luld_down;
  feed::AtomicFlag luld_connected;
  feed::AtomicFlag luld_enabled;                       // toggled by "l"
  feed::AtomicFlag chart_enabled;                      // toggled by "c"
  core::SharedCell<std::deque<double>> price_history;  // at most 300 trade prices, oldest first
  core::SharedCell<std::string> status_text;

  std::size_t max_depth = 0;  // upper limit of display_depth for "+"
  std::uint16_t port = 4001;  // broker port shown in the settings popup
};

// The cells of one mode run, created in the order the shell creates them, with their initial
// values. The connection texts, max_depth, port and feed_connected are filled in by the caller.
struct ViewCellsConfig {
  std::string symbol;          // upper-cased symbol of the run
  std::size_t depth = 10;      // initial display depth
  bool luld_enabled = false;   // initial LULD line
  bool chart_enabled = false;  // initial price chart
};
ViewState make_view_cells(const ViewCellsConfig& config);

}  // namespace tarnwell::tui
