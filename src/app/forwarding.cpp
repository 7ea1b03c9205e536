#include "app/forwarding.hpp"

#include <utility>
#include <vector>

namespace tarnwell::app {

namespace {

// The most records one pass takes from a channel: a burst is stored under one lock per cell,
// and the screen never waits for more than this many stores.
constexpr std::size_t kBatchLimit = 256;

// The records queued in a channel, taken together; each pass waits for at least one.
template <class T>
class Batches {
 public:
  explicit Batches(core::Receiver<T> rx) : rx_(std::move(rx)) { batch_.reserve(kBatchLimit); }

  // Waits for the next batch, oldest first; false once the channel is closed and drained.
  boost::asio::awaitable<bool> next() {
    batch_.clear();
    co_return co_await rx_.recv_batch(batch_, kBatchLimit);
  }

  std::vector<T>& batch() { return batch_; }

 private:
  core::Receiver<T> rx_;
  std::vector<T> batch_;
};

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
boost::asio::awaitable<void> forward_float_pair(core::Receiver<Record> rx,
                                                core::SharedCell<double> first,
                                                core::SharedCell<double> second,
                                                double Record::*first_field,
                                                double Record::*second_field, ZeroField zeros) {
  Batches<Record> records(std::move(rx));
  while (co_await records.next()) {
    auto& batch = records.batch();
    // Each cell ends as the last record of the batch leaves it; one store per cell.
    std::optional<double> a, b;
    for (const Record& record : batch) {
      if (!(zeros == ZeroField::Keep && record.*first_field == 0.0)) a = record.*first_field;
      if (!(zeros == ZeroField::Keep && record.*second_field == 0.0)) b = record.*second_field;
    }
    if (a && !store(first, [&](double& v) { v = *a; })) co_return;
    if (b && !store(second, [&](double& v) { v = *b; })) co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> forward_depth_updates(core::Receiver<book::DepthUpdate> depth_rx,
                                                   core::SharedCell<book::OrderBook> order_book) {
  Batches<book::DepthUpdate> updates(std::move(depth_rx));
  while (co_await updates.next()) {
    auto& batch = updates.batch();
    if (!store(order_book, [&](book::OrderBook& b) {
          for (auto& update : batch) b.apply_update(std::move(update));
        })) {
      co_return;
    }
  }
}

boost::asio::awaitable<void> forward_trade_ticks(
    core::Receiver<feed::TradeTick> trade_rx, core::SharedCell<std::deque<double>> price_history,
    core::SharedCell<std::deque<feed::TradeTick>> time_and_sales) {
  Batches<feed::TradeTick> trades(std::move(trade_rx));
  while (co_await trades.next()) {
    auto& batch = trades.batch();
    // Every price of the batch reaches the history before its tick reaches time and sales.
    if (!store(price_history, [&](auto& h) {
          for (const auto& trade : batch) append_bounded(h, trade.price, tui::kPriceHistoryLimit);
        })) {
      co_return;
    }
    if (!store(time_and_sales, [&](auto& t) {
          for (auto& trade : batch) append_bounded(t, std::move(trade), tui::kTimeAndSalesLimit);
        })) {
      co_return;
    }
  }
}

boost::asio::awaitable<void> forward_volume_ticks(core::Receiver<feed::VolumeTick> volume_rx,
                                                  core::SharedCell<double> total_volume,
                                                  core::SharedCell<double> vwap) {
  return forward_float_pair(std::move(volume_rx), std::move(total_volume), std::move(vwap),
                            &feed::VolumeTick::total_volume, &feed::VolumeTick::vwap,
                            ZeroField::Store);
}

boost::asio::awaitable<void> forward_broker_volume_ticks(core::Receiver<feed::VolumeTick> volume_rx,
                                                         core::SharedCell<double> total_volume,
                                                         core::SharedCell<double> vwap) {
  return forward_float_pair(std::move(volume_rx), std::move(total_volume), std::move(vwap),
                            &feed::VolumeTick::total_volume, &feed::VolumeTick::vwap,
                            ZeroField::Keep);
}

boost::asio::awaitable<void> forward_contract_summary(
    core::Receiver<std::optional<feed::ContractSummary>> contract_rx,
    core::SharedCell<std::optional<feed::ContractSummary>> contract) {
  Batches<std::optional<feed::ContractSummary>> items(std::move(contract_rx));
  while (co_await items.next()) {
    auto& batch = items.batch();
    // The last present summary is the one that stays shown.
    std::optional<feed::ContractSummary>* last = nullptr;
    for (auto& item : batch) {
      if (item.has_value()) last = &item;
    }
    if (last &&
        !store(contract, [&](std::optional<feed::ContractSummary>& c) { c = std::move(*last); }))
      co_return;
  }
}

boost::asio::awaitable<void> forward_feed_status(core::Receiver<feed::FeedStatus> status_rx,
                                                 core::SharedCell<std::string> status_text) {
  Batches<feed::FeedStatus> statuses(std::move(status_rx));
  while (co_await statuses.next()) {
    auto& batch = statuses.batch();
    if (!store(status_text, [&](std::string& t) { t = std::move(batch.back().text); })) co_return;
  }
}

boost::asio::awaitable<void> forward_relay_luld_bands(core::Receiver<feed::LuldBands> luld_rx,
                                                      feed::AtomicFlag luld_connected,
                                                      core::SharedCell<double> luld_up,
                                                      core::SharedCell<double> luld_down,
                                                      feed::AtomicFlag relay_connected) {
  Batches<feed::LuldBands> bands(std::move(luld_rx));
  while (co_await bands.next()) {
    auto& batch = bands.batch();
    luld_connected->store(true);
    const feed::LuldBands last = batch.back();
    if (!store(luld_up, [&](double& v) { v = last.limit_up; })) co_return;
    if (!store(luld_down, [&](double& v) { v = last.limit_down; })) co_return;
  }
  // The channel closed: the LULD line is live only while the relay connection still is.
  if (!relay_connected->load()) luld_connected->store(false);
}

boost::asio::awaitable<void> forward_luld_bands(core::Receiver<feed::LuldBands> luld_rx,
                                                core::SharedCell<double> luld_up,
                                                core::SharedCell<double> luld_down) {
  return forward_float_pair(std::move(luld_rx), std::move(luld_up), std::move(luld_down),
                            &feed::LuldBands::limit_up, &feed::LuldBands::limit_down,
                            ZeroField::Store);
}

}  // namespace tarnwell::app
