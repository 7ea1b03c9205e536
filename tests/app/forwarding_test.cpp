/*
 * Tests the app's forwarding tasks, each of which drains one feed channel into the shared view
 * cells that the screen reads. Most tests pre-fill a channel, drop its sender, and run one task on
 * a private io_context until the closed channel ends it. The stored values are then read back
 * through the cells' locks. The later groups cover these cases: poisoned cells, which must end a
 * task that still has an open channel and make it release its receiver; a task on a two-thread
 * runtime while the screen holds a lock; and the whole relay-mode family fed through real relay
 * channels.
 */
#include "app/forwarding.hpp"

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "feed/flag.hpp"
#include "relay/shared/relay_channels.hpp"
#include "tui/view_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace app = tarnwell::app;
namespace book = tarnwell::book;
namespace core = tarnwell::core;
namespace feed = tarnwell::feed;
namespace tui = tarnwell::tui;

namespace {

using ::testing::ElementsAre;

// A channel holding `items`, with every sender already gone: what a task sees when a feed
// released its sending side while records were still queued.
template <class T>
core::Receiver<T> closed_channel_with(std::vector<T> items, std::size_t capacity) {
  // Nothing receives while this io_context runs, so every item has to fit in `capacity` for each
  // send to complete here.
  auto [tx, rx] = core::make_channel<T>(capacity);
  asio::io_context io;
  asio::co_spawn(
      io,
      [](core::Sender<T> tx, std::vector<T> items) -> asio::awaitable<void> {
        // The sender is moved into the coroutine, so it is destroyed when the coroutine returns,
        // and the channel is closed behind the last item. Each send reports true because `rx` is
        // still alive in the enclosing function.
        for (auto& item : items) EXPECT_TRUE(co_await tx.send(std::move(item)));
      }(std::move(tx), std::move(items)),
      asio::detached);
  // This returns once the coroutine has finished and nothing else is queued. By then the channel
  // holds every item and has no sender.
  io.run();
  return std::move(rx);
}

// Runs a task on its own io_context; returns once the task has ended.
void run_to_end(asio::awaitable<void> task) {
  // Each run has a fresh single-threaded io_context, so no state carries over from an earlier
  // task.
  asio::io_context io;
  bool ended = false;
  // The completion handler rethrows a task's exception out of `io.run()`, so a failing task fails
  // the test. `ended` is set only when the task returns normally.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    ended = true;
  });
  io.run();
  // A task still waiting, for example on a channel that never closes, leaves `io.run()` with
  // nothing to do and `ended` stays false.
  EXPECT_TRUE(ended);
}

template <class T>
T value_of(const core::SharedCell<T>& cell) {
  // The guard is empty when the cell is poisoned. In that case the default `T` is returned and the
  // failure is recorded.
  auto guard = cell->lock();
  EXPECT_TRUE(guard.has_value());
  return guard ? **guard : T{};
}

template <class T>
void set_value(const core::SharedCell<T>& cell, T value) {
  // ASSERT in a void helper only returns from the helper, which leaves the cell unchanged.
  auto guard = cell->lock();
  ASSERT_TRUE(guard.has_value());
  **guard = std::move(value);
}

// The symbol is ABAT with depth 10. Going by the test below, the third field is the LULD switch
// and the fourth is the chart switch, and both are off here.
tui::ViewState fresh_cells() { return tui::make_view_cells({"ABAT", 10, false, false}); }

// Trade `i` has price 10 + i and size i. For example, `trade(1)` is 11.0 with size 1 and time
// "09:30:1".
feed::TradeTick trade(int i) {
  return feed::TradeTick{"09:30:" + std::to_string(i), "ARCA", 10.0 + i, i};
}

// --- the cells -------------------------------------------------------------------------------

TEST(MakeViewCells, CreatesEveryCellWithItsInitialValue) {
  // This uses depth 7, with LULD on and the chart off, so each flag can be told apart from the
  // defaults.
  const auto v = tui::make_view_cells({"ABAT", 7, true, false});
  {
    auto b = v.order_book->lock();
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->symbol, "ABAT");
    EXPECT_TRUE((*b)->bids.empty() && (*b)->asks.empty());
    EXPECT_EQ((*b)->update_count, 0u);
  }
  {
    auto m = v.flow_metrics->lock();
    ASSERT_TRUE(m);
    EXPECT_TRUE((*m)->pressure_history().empty());
    EXPECT_FALSE((*m)->last_best_bid().has_value());
  }
  EXPECT_EQ(v.display_depth->load(), 7u);
  EXPECT_TRUE(v.luld_enabled->load());
  EXPECT_FALSE(v.chart_enabled->load());
  EXPECT_FALSE(v.luld_connected->load());
  EXPECT_EQ(v.feed_connected, nullptr);  // the feed's own flag, set by the caller
  EXPECT_TRUE(value_of(v.time_and_sales).empty());
  EXPECT_TRUE(value_of(v.price_history).empty());
  EXPECT_EQ(value_of(v.total_volume), 0.0);
  EXPECT_EQ(value_of(v.vwap), 0.0);
  EXPECT_EQ(value_of(v.luld_up), 0.0);
  EXPECT_EQ(value_of(v.luld_down), 0.0);
  EXPECT_FALSE(value_of(v.contract).has_value());
  EXPECT_EQ(value_of(v.status_text), "");
  // Every cell is its own: a change to one shows in no other.
  set_value(v.luld_up, 1.0);
  EXPECT_EQ(value_of(v.luld_down), 0.0);
  EXPECT_EQ(value_of(v.total_volume), 0.0);
}

// --- store steps -----------------------------------------------------------------------------

TEST(ForwardDepthUpdates, AppliesEveryQueuedUpdateBeforeEnding) {
  auto v = fresh_cells();
  std::vector<book::DepthUpdate> updates;
  // Even values of i go to bids and odd ones to asks, at position i % 50. That puts 25 positions
  // on each side, and each position gets ten inserts. Position 49's last insert is i = 499, with
  // price 509.
  for (int i = 0; i < 500; ++i)
    updates.push_back({i % 50, book::DepthOperation::Insert,
                       i % 2 == 0 ? book::Side::Bid : book::Side::Ask, 10.0 + i, 100 + i, "X"});
  // The delete is queued last, so the book ends with position 0 gone from the bids.
  updates.push_back({0, book::DepthOperation::Delete, book::Side::Bid, 0.0, 0, ""});
  run_to_end(app::forward_depth_updates(
      closed_channel_with(std::move(updates), tarnwell::feed::kDepthCapacity), v.order_book));
  auto b = v.order_book->lock();
  ASSERT_TRUE(b);
  // Every record counts, so the 500 inserts plus one delete give 501.
  EXPECT_EQ((*b)->update_count, 501u);
  EXPECT_EQ((*b)->bids.size(), 24u);  // 25 even positions, position 0 deleted last
  EXPECT_EQ((*b)->asks.size(), 25u);
  EXPECT_EQ((*b)->asks.at(49).price, 10.0 + 499);
}

TEST(ForwardTradeTicks, KeepsTheNewest300PricesAnd200TicksOldestFirst) {
  auto v = fresh_cells();
  std::vector<feed::TradeTick> trades;
  // Trades 1..301 carry prices 11..311. Keeping the newest 300 prices drops trade 1, so the front
  // is 12. Keeping the newest 200 ticks leaves sizes 102..301.
  for (int i = 1; i <= 301; ++i) trades.push_back(trade(i));
  run_to_end(app::forward_trade_ticks(
      closed_channel_with(std::move(trades), tarnwell::feed::kTradeCapacity), v.price_history,
      v.time_and_sales));
  const auto prices = value_of(v.price_history);
  ASSERT_EQ(prices.size(), 300u);
  EXPECT_EQ(prices.front(), 12.0);
  EXPECT_EQ(prices.back(), 311.0);
  const auto ticks = value_of(v.time_and_sales);
  ASSERT_EQ(ticks.size(), 200u);
  EXPECT_EQ(ticks.front().size, 102);
  EXPECT_EQ(ticks.back().size, 301);
  EXPECT_EQ(ticks.back().time, "09:30:301");
  EXPECT_EQ(ticks.back().exchange, "ARCA");
}

// `broker` picks the broker-mode task over the relay-mode one. `volume` and `vwap` are the values
// expected once every tick is taken.
struct VolumeCase {
  const char* name;
  bool broker;
  std::vector<feed::VolumeTick> ticks;
  double volume;
  double vwap;
};

// The case's name, so test names stay short and the same from build to build.
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class ForwardVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(ForwardVolume, StoresTheShownVolumeAndVwap) {
  const auto& c = GetParam();
  auto v = fresh_cells();
  // The ticks are copied because GetParam() is const.
  auto rx = closed_channel_with(c.ticks, tarnwell::feed::kVolumeCapacity);
  // Per the cases, the relay task stores both fields of every tick, zeros included. The broker
  // task leaves a cell alone when the tick's field is zero: {1e6,0}, {0,10.25}, {2e6,0} ends at
  // 2e6 and 10.25.
  run_to_end(c.broker ? app::forward_broker_volume_ticks(std::move(rx), v.total_volume, v.vwap)
                      : app::forward_volume_ticks(std::move(rx), v.total_volume, v.vwap));
  EXPECT_EQ(value_of(v.total_volume), c.volume);
  EXPECT_EQ(value_of(v.vwap), c.vwap);
}

// Each instance is named after its case, through the name generator below.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardVolume,
    ::testing::Values(
        VolumeCase{"RelaySetsBoth", false, {{1e6, 10.25}}, 1e6, 10.25},
        VolumeCase{"RelayStoresZerosToo", false, {{1e6, 10.25}, {0.0, 0.0}}, 0.0, 0.0},
        VolumeCase{
            "BrokerKeepsTheOtherValue", true, {{1e6, 0.0}, {0.0, 10.25}, {2e6, 0.0}}, 2e6, 10.25},
        VolumeCase{"BrokerVwapBeforeAnyVolume", true, {{0.0, 10.25}}, 0.0, 10.25}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ForwardContractSummary, APresentItemReplacesTheWholeSummaryAndAnAbsentOneNothing) {
  auto v = fresh_cells();
  // The absent second item is taken after Alpha Corp and must leave it in place.
  std::vector<std::optional<feed::ContractSummary>> items = {
      feed::ContractSummary{"Alpha Corp", "Tech", "Software"}, std::nullopt};
  run_to_end(app::forward_contract_summary(
      closed_channel_with(items, tarnwell::feed::kContractCapacity), v.contract));
  auto shown = value_of(v.contract);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->long_name, "Alpha Corp");

  // Beta Inc has empty industry and category. The checks below show that it replaces the earlier
  // Tech/Software instead of merging with them.
  items = {feed::ContractSummary{"Beta Inc", "", ""}};
  run_to_end(app::forward_contract_summary(
      closed_channel_with(items, tarnwell::feed::kContractCapacity), v.contract));
  shown = value_of(v.contract);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->long_name, "Beta Inc");
  EXPECT_EQ(shown->industry, "");
  EXPECT_EQ(shown->category, "");
}

TEST(ForwardFeedStatus, EachStatusReplacesTheTextAndAnEmptyOneClearsIt) {
  auto v = fresh_cells();
  run_to_end(app::forward_feed_status(
      closed_channel_with(std::vector<feed::FeedStatus>{{"Depth feed delayed"}},
                          tarnwell::feed::kStatusCapacity),
      v.status_text));
  EXPECT_EQ(value_of(v.status_text), "Depth feed delayed");
  // The empty status comes after "x", so the cell ends empty rather than holding "x".
  run_to_end(
      app::forward_feed_status(closed_channel_with(std::vector<feed::FeedStatus>{{"x"}, {""}},
                                                   tarnwell::feed::kStatusCapacity),
                               v.status_text));
  EXPECT_EQ(value_of(v.status_text), "");
}

TEST(ForwardLuldBands, StoresBothLimitsZerosIncluded) {
  auto v = fresh_cells();
  // The last record {11, 0} wins, and its zero lower limit is stored, not skipped.
  run_to_end(app::forward_luld_bands(
      closed_channel_with(std::vector<feed::LuldBands>{{10.5, 9.5}, {0.0, 0.0}, {11.0, 0.0}},
                          tarnwell::feed::kLuldCapacity),
      v.luld_up, v.luld_down));
  EXPECT_EQ(value_of(v.luld_up), 11.0);
  EXPECT_EQ(value_of(v.luld_down), 0.0);
  EXPECT_FALSE(v.luld_connected->load());  // the broker-mode task leaves it to the LULD client
}

// `relay_connected_at_close` is the relay flag's value when the channel closes.
// `luld_connected_after` is the line state expected once the task ends.
struct RelayLuldCase {
  const char* name;
  std::vector<feed::LuldBands> bands;
  bool luld_connected_before;
  bool relay_connected_at_close;
  bool luld_connected_after;
};

void PrintTo(const RelayLuldCase& c, std::ostream* os) { *os << c.name; }

class ForwardRelayLuldBands : public ::testing::TestWithParam<RelayLuldCase> {};

TEST_P(ForwardRelayLuldBands, MarksTheLineLiveAndEndsItWithTheRelayConnection) {
  const auto& c = GetParam();
  auto v = fresh_cells();
  // Non-zero starting values make a stored pair of zeros visible.
  set_value(v.luld_up, 7.0);
  set_value(v.luld_down, 6.0);
  v.luld_connected->store(c.luld_connected_before);
  // The task reads this flag when its channel closes, to decide whether the LULD line stays live.
  auto relay_connected = feed::make_flag(c.relay_connected_at_close);
  run_to_end(
      app::forward_relay_luld_bands(closed_channel_with(c.bands, tarnwell::feed::kLuldCapacity),
                                    v.luld_connected, v.luld_up, v.luld_down, relay_connected));
  EXPECT_EQ(v.luld_connected->load(), c.luld_connected_after);
  if (!c.bands.empty()) {
    EXPECT_EQ(value_of(v.luld_up), c.bands.back().limit_up);
    EXPECT_EQ(value_of(v.luld_down), c.bands.back().limit_down);
  }
}

// In the first case, zero bands still turn the line on while the relay is up. In the second, a
// relay that is down at close turns the line off even after bands arrived. In the third, no bands
// and a relay that is up leave an already-live line as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardRelayLuldBands,
    ::testing::Values(
        RelayLuldCase{"ZeroBandsStillMarkLiveWhileRelayIsUp", {{0.0, 0.0}}, false, true, true},
        RelayLuldCase{"RelayGoneAtCloseEndsTheLine", {{12.0, 10.0}}, false, false, false},
        RelayLuldCase{"RelayUpAtCloseLeavesItAsItWas", {}, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- poisoned cells --------------------------------------------------------------------------

// Each task with its channel still open and two records queued, against a poisoned cell: the
// task must end by itself and release its receiver.
template <class T>
void expect_ends_at_poisoned_cell(T first, T second,
                                  std::function<asio::awaitable<void>(core::Receiver<T>)> task) {
  // Capacity 8 holds both records. `tx` is kept alive to the end, so the channel never closes, and
  // only the poisoned cell can end the task.
  auto [tx, rx] = core::make_channel<T>(8);
  asio::io_context io;
  asio::co_spawn(
      io,
      [](core::Sender<T>& tx, T a, T b) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await tx.send(std::move(a)));
        EXPECT_TRUE(co_await tx.send(std::move(b)));
      }(tx, std::move(first), std::move(second)),
      asio::detached);
  io.run();
  io.restart();
  // If the task waited for a third record instead of ending, `run_to_end` would find it
  // unfinished.
  run_to_end(task(std::move(rx)));
  // False here means the task dropped its receiver as it ended.
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(PoisonedCell, EndsEveryTaskQuietlyAndReleasesItsChannel) {
  // `luld_up` and `total_volume` stay unpoisoned, so the checks at the end can see the two-cell
  // tasks write their first cell.
  auto v = fresh_cells();
  v.order_book->poison_for_test();
  v.status_text->poison_for_test();
  v.contract->poison_for_test();
  v.luld_down->poison_for_test();
  v.vwap->poison_for_test();

  expect_ends_at_poisoned_cell<book::DepthUpdate>(
      {0, book::DepthOperation::Insert, book::Side::Bid, 10.0, 1, ""},
      {1, book::DepthOperation::Insert, book::Side::Bid, 10.0, 1, ""},
      [&](auto rx) { return app::forward_depth_updates(std::move(rx), v.order_book); });
  expect_ends_at_poisoned_cell<feed::FeedStatus>({"a"}, {"b"}, [&](auto rx) {
    return app::forward_feed_status(std::move(rx), v.status_text);
  });
  expect_ends_at_poisoned_cell<std::optional<feed::ContractSummary>>(
      feed::ContractSummary{"A", "", ""}, std::nullopt,
      [&](auto rx) { return app::forward_contract_summary(std::move(rx), v.contract); });
  expect_ends_at_poisoned_cell<feed::LuldBands>({10.0, 9.0}, {11.0, 8.0}, [&](auto rx) {
    return app::forward_luld_bands(std::move(rx), v.luld_up, v.luld_down);
  });
  // With `vwap` poisoned, the volume is stored before the task reaches the poisoned cell.
  expect_ends_at_poisoned_cell<feed::VolumeTick>({100.0, 1.0}, {200.0, 2.0}, [&](auto rx) {
    return app::forward_broker_volume_ticks(std::move(rx), v.total_volume, v.vwap);
  });

  // Both records were queued together and taken as one batch: the first cell of each two-cell
  // task got the batch's last value, then the task ended at the poisoned second cell.
  EXPECT_EQ(value_of(v.luld_up), 11.0);
  EXPECT_EQ(value_of(v.total_volume), 200.0);
}

TEST(PoisonedCell, ATradeStopsAfterItsPriceWhenTimeAndSalesIsPoisoned) {
  auto v = fresh_cells();
  v.time_and_sales->poison_for_test();
  // Only time and sales is poisoned. The price history must still take the trades' prices, 11 and
  // 12, before the task ends.
  expect_ends_at_poisoned_cell<feed::TradeTick>(trade(1), trade(2), [&](auto rx) {
    return app::forward_trade_ticks(std::move(rx), v.price_history, v.time_and_sales);
  });
  // Both trades were queued together: their prices went in as one batch before the poisoned
  // time and sales ended the task.
  EXPECT_THAT(value_of(v.price_history), ElementsAre(11.0, 12.0));
}

// --- on the runtime, against a screen holding locks ------------------------------------------

template <class Predicate>
bool eventually(Predicate p) {
  // This polls every millisecond for five seconds. It then checks once more, so a condition that
  // comes true at the deadline still counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return p();
}

TEST(ForwardTradeTicks, ReleasesThePriceLockBeforeWaitingForTimeAndSales) {
  // Two threads let the task run while this thread holds the time and sales lock. The strand keeps
  // the task on one thread at a time.
  core::Runtime runtime(2);
  auto v = fresh_cells();
  auto [tx, rx] = core::make_channel<feed::TradeTick>(tarnwell::feed::kTradeCapacity);
  auto done = asio::co_spawn(
      asio::make_strand(runtime.executor()),
      app::forward_trade_ticks(std::move(rx), v.price_history, v.time_and_sales), asio::use_future);
  {
    // The screen holds time and sales for a frame: the price must still get through, and its
    // lock must be free again while the task waits.
    auto held = v.time_and_sales->lock();
    ASSERT_TRUE(held);
    // `block_on` waits for the send itself, not for the task to take the tick.
    core::block_on(runtime.executor(),
                   [](core::Sender<feed::TradeTick>& tx) -> asio::awaitable<void> {
                     EXPECT_TRUE(co_await tx.send(trade(5)));
                   }(tx));
    // `value_of` locks the price history, so reaching size 1 here shows the task stored the price
    // and is not holding that lock while it waits for time and sales.
    EXPECT_TRUE(eventually([&] { return value_of(v.price_history).size() == 1; }));
    // The tick cannot reach time and sales while this guard is held.
    EXPECT_TRUE((*held)->empty());
  }
  // Once the guard is released at the end of the block, the waiting tick goes in.
  EXPECT_TRUE(eventually([&] { return value_of(v.time_and_sales).size() == 1; }));
  // Dropping the last sender closes the channel, which is what lets the task end and its future
  // become ready.
  tx.reset();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(ForwardingTasks, RelayModeFamilyFillsTheViewCellsOnTheRuntime) {
  core::Runtime runtime(2);
  auto v = fresh_cells();
  // The handle carries one receiver per record type plus the relay's `connected` flag. The senders
  // go to the producing coroutine below.
  auto [senders, handle] = tarnwell::relay::make_relay_channels();
  // The flag is up before the channels close, so the LULD task must leave the line live.
  handle.connected->store(true);
  auto ex = runtime.executor();
  std::vector<std::future<void>> ended;
  // Each task gets its own strand and a future, so the test can wait for all of them to end.
  auto start = [&](asio::awaitable<void> task) {
    ended.push_back(asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_future));
  };
  start(app::forward_depth_updates(std::move(handle.depth_rx), v.order_book));
  start(app::forward_trade_ticks(std::move(handle.trade_rx), v.price_history, v.time_and_sales));
  start(app::forward_volume_ticks(std::move(handle.volume_rx), v.total_volume, v.vwap));
  start(app::forward_contract_summary(std::move(handle.contract_rx), v.contract));
  start(app::forward_feed_status(std::move(handle.status_rx), v.status_text));
  start(app::forward_relay_luld_bands(std::move(handle.luld_rx), v.luld_connected, v.luld_up,
                                      v.luld_down, handle.connected));

  core::block_on(ex, [](tarnwell::relay::RelaySenders s) -> asio::awaitable<void> {
    // Records are built as named values first: g++ 12 mishandles braced temporaries inside a
    // co_await expression.
    for (int i = 0; i < 2000; ++i) {
      // The 2000 updates cycle over bid positions 0..99 with size i + 1. Position 99's last update
      // is i = 1999, with size 2000.
      book::DepthUpdate update{i % 100, book::DepthOperation::Update, book::Side::Bid, 10.0, i + 1,
                               "X"};
      EXPECT_TRUE(co_await s.depth.send(std::move(update)));
    }
    // The 1500 trades run i = 0..1499, so the last tick's size is 1499 and the price history is
    // cut to its newest 300.
    for (int i = 0; i < 1500; ++i) {
      auto tick = trade(i);
      EXPECT_TRUE(co_await s.trade.send(std::move(tick)));
    }
    feed::VolumeTick volume{5e5, 10.1};
    EXPECT_TRUE(co_await s.volume.send(volume));
    std::optional<feed::ContractSummary> contract =
        feed::ContractSummary{"Alpha Corp", "Tech", "Software"};
    EXPECT_TRUE(co_await s.contract.send(std::move(contract)));
    feed::FeedStatus status{"Live"};
    EXPECT_TRUE(co_await s.status.send(std::move(status)));
    feed::LuldBands bands{11.0, 9.0};
    EXPECT_TRUE(co_await s.luld.send(bands));
  }(std::move(senders)));  // the senders end with this coroutine: every channel closes

  // Every task must end, since each channel closed when the senders were destroyed.
  for (auto& f : ended) ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    auto b = v.order_book->lock();
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->update_count, 2000u);
    EXPECT_EQ((*b)->bids.at(99).size, 2000);
  }
  EXPECT_EQ(value_of(v.time_and_sales).back().size, 1499);
  EXPECT_EQ(value_of(v.price_history).size(), 300u);
  EXPECT_EQ(value_of(v.total_volume), 5e5);
  EXPECT_EQ(value_of(v.vwap), 10.1);
  EXPECT_EQ(value_of(v.contract)->category, "Software");
  EXPECT_EQ(value_of(v.status_text), "Live");
  EXPECT_EQ(value_of(v.luld_up), 11.0);
  EXPECT_TRUE(v.luld_connected->load());  // the relay connection is still up
}

}  // namespace
