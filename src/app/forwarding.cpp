#include "app/forwarding.hpp"

#include <utility>

namespace tarnwell::app {

namespace {

// Changes a cell under its own lock, released before returning. False when the cell is
// poisoned: the caller's task then ends.
template <class T, class Change>
bool store(const core::SharedCell<T>& cell, Change&& change) {
  auto guard = cell->lock();
  if (!guard) return false;
  change(**guard);
  return true;
}

template <class T>
void append_bounded(std::deque<T>& queue, T item, std::size_t limit) {
  queue.push_back(std::move(item));
  while (queue.size() > limit) queue.pop_front();
}

// Which fields of a float-pair record reach their cells.
enum class ZeroField {
  Store,  // every field, 0 included
  Keep,   // a field of 0 leaves its cell unchanged
};

// The loop shared by the volume and LULD tasks: two fields of a record into two float cells,
// one after the other.
template <class Record>
boost::asio::awaitable<void> forward_float_pair(core::Receiver<Record> rx, core::SharedCell<double> first,
                                                core::SharedCell<double> second, double Record::*first_field,
                                                double Record::*second_field, ZeroField zeros) {
  while (auto record = co_await rx.recv()) {
    const double a = (*record).*first_field;
    const double b = (*record).*second_field;
    if (!(zeros == ZeroField::Keep && a == 0.0) && !store(first, [a](double& v) { v = a; })) co_return;
    if (!(zeros == ZeroField::Keep && b == 0.0) && !store(second, [b](double& v) { v = b; })) co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> forward_depth_updates(core::Receiver<book::DepthUpdate> depth_rx,
                                                   core::SharedCell<book::OrderBook> order_book) {
  while (auto update = co_await depth_rx.recv()) {
    if (!store(order_book, [&](book::OrderBook& b) { b.apply_update(std::move(*update)); })) co_return;
  }
}

boost::asio::awaitable<void> forward_trade_ticks(core::Receiver<feed::TradeTick> trade_rx,
                                                 core::SharedCell<std::deque<double>> price_history,
                                                 core::SharedCell<std::deque<feed::TradeTick>> time_and_sales) {
  while (auto trade = co_await trade_rx.recv()) {
    const double price = trade->price;
    if (!store(price_history, [price](auto& h) { append_bounded(h, price, tui::kPriceHistoryLimit); })) co_return;
    if (!store(time_and_sales, [&](auto& t) { append_bounded(t, std::move(*trade), tui::kTimeAndSalesLimit); })) {
      co_return;
    }
  }
}

boost::asio::awaitable<void> forward_volume_ticks(core::Receiver<feed::VolumeTick> volume_rx,
                                                  core::SharedCell<double> total_volume,
                                                  core::SharedCell<double> vwap) {
  return forward_float_pair(std::move(volume_rx), std::move(total_volume), std::move(vwap),
                            &feed::VolumeTick::total_volume, &feed::VolumeTick::vwap, ZeroField::Store);
}

boost::asio::awaitable<void> forward_broker_volume_ticks(core::Receiver<feed::VolumeTick> volume_rx,
                                                         core::SharedCell<double> total_volume,
                                                         core::SharedCell<double> vwap) {
  return forward_float_pair(std::move(volume_rx), std::move(total_volume), std::move(vwap),
                            &feed::VolumeTick::total_volume, &feed::VolumeTick::vwap, ZeroField::Keep);
}

boost::asio::awaitable<void> forward_contract_summary(
    core::Receiver<std::optional<feed::ContractSummary>> contract_rx,
    core::SharedCell<std::optional<feed::ContractSummary>> contract) {
  while (auto item = co_await contract_rx.recv()) {
    if (!item->has_value()) continue;
    if (!store(contract, [&](std::optional<feed::ContractSummary>& c) { c = std::move(*item); })) co_return;
  }
}

boost::asio::awaitable<void> forward_feed_status(core::Receiver<feed::FeedStatus> status_rx,
                                                 core::SharedCell<std::string> status_text) {
  while (auto status = co_await status_rx.recv()) {
    if (!store(status_text, [&](std::string& t) { t = std::move(status->text); })) co_return;
  }
}

boost::asio::awaitable<void> forward_relay_luld_bands(core::Receiver<feed::LuldBands> luld_rx,
                                                      feed::AtomicFlag luld_connected,
                                                      core::SharedCell<double> luld_up,
                                                      core::SharedCell<double> luld_down,
                                                      feed::AtomicFlag relay_connected) {
  while (auto bands = co_await luld_rx.recv()) {
    luld_connected->store(true);
    const double up = bands->limit_up;
    const double down = bands->limit_down;
    if (!store(luld_up, [up](double& v) { v = up; })) co_return;
    if (!store(luld_down, [down](double& v) { v = down; })) co_return;
  }
  // The channel closed: the LULD line is live only while the relay connection still is.
  if (!relay_connected->load()) luld_connected->store(false);
}

boost::asio::awaitable<void> forward_luld_bands(core::Receiver<feed::LuldBands> luld_rx,
                                                core::SharedCell<double> luld_up,
                                                core::SharedCell<double> luld_down) {
  return forward_float_pair(std::move(luld_rx), std::move(luld_up), std::move(luld_down), &feed::LuldBands::limit_up,
                            &feed::LuldBands::limit_down, ZeroField::Store);
}

}  // namespace tarnwell::app
