// Costs of the book work done for every depth update and on every frame of the screen thread.
#include "book/flow_metrics.hpp"
#include "book/order_book.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using tarnwell::book::BookLevel;
using tarnwell::book::DepthOperation;
using tarnwell::book::DepthUpdate;
using tarnwell::book::FlowMetrics;
using tarnwell::book::OrderBook;
using tarnwell::book::places_row;
using tarnwell::book::PriceLevel;
using tarnwell::book::Side;

constexpr int kPositions = 1000;
// Must stay a power of two, because the benchmarks wrap their index with `& (kSequenceLength -
// 1)`: 65,536 gives the mask 65,535, so index 65,535 is followed by 0.
constexpr std::size_t kSequenceLength = 1 << 16;

// random_row picks one of these uniformly for each row; book_of_1000_rows cycles through them by
// position.
const std::array<const char*, 6> kVenues = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"};

// A steady book of 1,000 positions per side and a feed of changes to it: 70% updates,
// 15% inserts, 15% deletes, on random sides and positions, prices within a dollar of 100.
struct UpdateFeed {
  std::vector<DepthUpdate> prefill;
  std::vector<DepthUpdate> sequence;
};

// Prices run from 99.00 to 101.00 in cent steps, and sizes are multiples of 100 from 100 to 5,000.
DepthUpdate random_row(std::mt19937_64& rng, Side side, std::int32_t position,
                       DepthOperation operation) {
  std::uniform_int_distribution<int> ticks(-100, 100);
  std::uniform_int_distribution<std::int64_t> size(1, 50);
  std::uniform_int_distribution<std::size_t> venue(0, kVenues.size() - 1);
  return DepthUpdate{position,        operation,          side, 100.0 + ticks(rng) * 0.01,
                     size(rng) * 100, kVenues[venue(rng)]};
}

const UpdateFeed& update_feed() {
  // Built once, on the first call, from the fixed seed 42, so every benchmark and every run sees
  // the same prefill and sequence.
  static const UpdateFeed feed = [] {
    UpdateFeed f;
    std::mt19937_64 rng(42);
    for (const Side side : {Side::Bid, Side::Ask}) {
      // Positions 0 to 999 on each side, 2,000 rows in all.
      for (std::int32_t p = 0; p < kPositions; ++p)
        f.prefill.push_back(random_row(rng, side, p, DepthOperation::Insert));
    }
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<std::int32_t> position(0, kPositions - 1);
    std::uniform_int_distribution<int> side(0, 1);
    f.sequence.reserve(kSequenceLength);
    for (std::size_t i = 0; i < kSequenceLength; ++i) {
      const int roll = percent(rng);
      // Rolls 0–69 give Update, 70–84 Insert and 85–99 Delete.
      const DepthOperation op = roll < 70   ? DepthOperation::Update
                                : roll < 85 ? DepthOperation::Insert
                                            : DepthOperation::Delete;
      f.sequence.push_back(random_row(rng, static_cast<Side>(side(rng)), position(rng), op));
    }
    return f;
  }();
  return feed;
}

void BM_ApplyUpdate(benchmark::State& state) {
  const auto& feed = update_feed();
  OrderBook book("ABAT");
  // The prefill runs before the timed loop, so only the sequence is measured.
  for (const auto& u : feed.prefill) book.apply_update(u);
  std::size_t i = 0;
  for (auto _ : state) {
    book.apply_update(feed.sequence[i]);
    i = (i + 1) & (kSequenceLength - 1);
  }
  // Keeps the book's work observable so the loop is not optimised away.
  benchmark::DoNotOptimize(book.update_count);
}
BENCHMARK(BM_ApplyUpdate);

// The same sequence applied to bare hash maps: the floor the book is measured against.
void BM_ApplyUpdate_BareMap(benchmark::State& state) {
  const auto& feed = update_feed();
  std::unordered_map<std::int32_t, BookLevel> sides[2];
  // The by-value parameter copies the const feed row, so moving its exchange name into the map
  // leaves the shared feed intact.
  auto apply = [&](DepthUpdate u) {
    auto& rows = sides[u.side == Side::Bid ? 0 : 1];
    // Rows that places_row accepts are stored or replaced under their position; all others erase
    // that position.
    if (places_row(u)) {
      rows.insert_or_assign(u.position, BookLevel{std::move(u.exchange), u.price, u.size});
    } else {
      rows.erase(u.position);
    }
  };
  for (const auto& u : feed.prefill) apply(u);
  std::size_t i = 0;
  for (auto _ : state) {
    apply(feed.sequence[i]);
    i = (i + 1) & (kSequenceLength - 1);
  }
  benchmark::DoNotOptimize(sides[0].size());
}
BENCHMARK(BM_ApplyUpdate_BareMap);

// 1,000 bid rows over 200 price keys, five rows per key from mixed venues.
OrderBook book_of_1000_rows() {
  OrderBook book("ABAT");
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> size(1, 50);
  // `p % 200` gives 200 prices from 100.00 down to 98.01; positions p, p+200, …, p+800 share a
  // price, and `p % 6` spreads them over the venues.
  for (std::int32_t p = 0; p < 1000; ++p) {
    book.apply_update(DepthUpdate{p, DepthOperation::Insert, Side::Bid, 100.0 - (p % 200) * 0.01,
                                  size(rng) * 100, kVenues[p % kVenues.size()]});
  }
  return book;
}

void BM_PriceLevels1000(benchmark::State& state) {
  const OrderBook book = book_of_1000_rows();
  for (auto _ : state) {
    // The book is never changed inside the loop, so each iteration does the same aggregation over
    // the 1,000 rows.
    auto levels = OrderBook::price_levels(book.bids, 10, true);
    benchmark::DoNotOptimize(levels.data());
  }
}
BENCHMARK(BM_PriceLevels1000);

// One sample of full windows, from ten displayed levels per side whose sizes move each frame.
void BM_FlowMetricsUpdate(benchmark::State& state) {
  std::vector<PriceLevel> bids(10), asks(10);
  for (int i = 0; i < 10; ++i) {
    // Bids fall from 100.00 and asks rise from 100.01, a one-cent spread, with sizes from 100 to
    // 1,000.
    bids[i] = PriceLevel{100.0 - i * 0.01, 100 * (i + 1), {}};
    asks[i] = PriceLevel{100.01 + i * 0.01, 100 * (10 - i), {}};
  }
  FlowMetrics metrics;
  std::int64_t frame = 0;
  for (auto _ : state) {
    ++frame;
    // The moduli 37 and 23 keep both top sizes changing from frame to frame, and `frame % 5` moves
    // the best price between 100.00 and 100.04.
    bids[0].size = 100 + (frame % 37) * 10;
    asks[0].size = 100 + (frame % 23) * 10;
    const double best = 100.0 + static_cast<double>(frame % 5) * 0.01;
    benchmark::DoNotOptimize(metrics.update(bids, asks, best));
  }
}
BENCHMARK(BM_FlowMetricsUpdate);

}  // namespace
