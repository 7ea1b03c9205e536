// The forwarding tasks: one per feed channel of a mode run, each taking the channel's records
// in order and storing them in the view-state cells it was given.
//
// Every task follows the same loop: wait for the next records (every record queued by then, up
// to a limit, is taken at once, so a burst costs one wake-up and one lock per cell rather than
// one per record); once the channel is closed and drained, end; otherwise store the records,
// taking one cell lock at a time and holding it only for that batch's stores (so no task ever
// waits for a second lock while holding one, and the screen's fixed lock order cannot deadlock
// against it). A cell that only keeps the latest value (volume, VWAP, contract, status, LULD)
// gets the batch's last one. Records still queued when the feed releases its sending side are
// all stored before the task ends.
//
// A poisoned cell (core::Cell::lock() gives nothing) means an earlier holder left its critical
// section by an exception; the mark is never cleared. A task that meets one ends at once and
// quietly: the record is lost, the cell keeps what it held, and the task's receiver is released,
// so the feed's next send on that channel fails as "receiver gone".
#pragma once

#include "book/order_book.hpp"
#include "core/cell.hpp"
#include "core/channel.hpp"
#include "feed/records.hpp"
#include "tui/view_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <optional>
#include <string>

namespace tarnwell::app {

// Applies each depth update to the book.
boost::asio::awaitable<void> forward_depth_updates(core::Receiver<book::DepthUpdate> depth_rx,
                                                   core::SharedCell<book::OrderBook> order_book);

// Puts each trade's price into the price history (newest 300) and then the trade into time and
// sales (newest 200), under two successive locks.
boost::asio::awaitable<void> forward_trade_ticks(
    core::Receiver<feed::TradeTick> trade_rx, core::SharedCell<std::deque<double>> price_history,
    core::SharedCell<std::deque<feed::TradeTick>> time_and_sales);

// Relay modes: stores both fields of every record, the relay sending them together.
boost::asio::awaitable<void> forward_volume_ticks(core::Receiver<feed::VolumeTick> volume_rx,
                                                  core::SharedCell<double> total_volume,
                                                  core::SharedCell<double> vwap);

// Broker modes: the broker feed sends one value per record and 0 in the other field; a field
// of 0 leaves its cell as it was, so a volume record does not blank the VWAP and the reverse.
boost::asio::awaitable<void> forward_broker_volume_ticks(core::Receiver<feed::VolumeTick> volume_rx,
                                                         core::SharedCell<double> total_volume,
                                                         core::SharedCell<double> vwap);

// A present summary replaces the shown one whole; an absent item changes nothing.
boost::asio::awaitable<void> forward_contract_summary(
    core::Receiver<std::optional<feed::ContractSummary>> contract_rx,
    core::SharedCell<std::optional<feed::ContractSummary>> contract);

// Each status replaces the shown text, an empty one too.
boost::asio::awaitable<void> forward_feed_status(core::Receiver<feed::FeedStatus> status_rx,
                                                 core::SharedCell<std::string> status_text);

// Relay modes: every band sets luld_connected and stores both limits. When the channel closes,
// luld_connected turns false if the relay connection (`relay_connected`, the client's
// ConnectionFlag) has already ended, and stays as it was otherwise.
boost::asio::awaitable<void> forward_relay_luld_bands(core::Receiver<feed::LuldBands> luld_rx,
                                                      feed::AtomicFlag luld_connected,
                                                      core::SharedCell<double> luld_up,
                                                      core::SharedCell<double> luld_down,
                                                      feed::AtomicFlag relay_connected);

// Broker modes: stores both limits of every band (the LULD client keeps luld_connected itself).
boost::asio::awaitable<void> forward_luld_bands(core::Receiver<feed::LuldBands> luld_rx,
                                                core::SharedCell<double> luld_up,
                                                core::SharedCell<double> luld_down);

}  // namespace tarnwell::app
