/*
 * Tests FlowMetrics, which turns each sample of displayed bid and ask levels plus an optional best
 * bid into a FlowSnapshot. The snapshot holds a pressure value with a Z score against recent
 * pressures, running imbalance sums over windows of 5, 20 and 100 samples, and counts of best-bid
 * up and down ticks. The helpers build one-level sides whose totals give a chosen pressure or
 * imbalance, so each test can drive one quantity alone. The tests cover window wrapping,
 * saturating totals, NaN best bids and updates that allocate nothing on their thread.
 */
#include "book/flow_metrics.hpp"
#include "book/order_book.hpp"
#include "support/counted_allocations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <numeric>
#include <ostream>
#include <vector>

namespace {

using tarnwell::book::DepthOperation;
using tarnwell::book::DepthUpdate;
using tarnwell::book::FlowMetrics;
using tarnwell::book::FlowSnapshot;
using tarnwell::book::OrderBook;
using tarnwell::book::PriceLevel;
using tarnwell::book::Side;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Levels = std::vector<PriceLevel>;

// Displayed levels whose sizes are the given values.
Levels levels(std::initializer_list<std::int64_t> sizes) {
  // Prices start at 10.01 and rise by 0.01 per level; the metrics tests only look at the sizes,
  // and each level gets an empty venue list.
  Levels out;
  double price = 10.0;
  for (auto s : sizes) out.push_back(PriceLevel{price += 0.01, s, {}});
  return out;
}

// One sample whose pressure is `p` (bid total p*100 against an ask total of 100).
FlowSnapshot sample_pressure(FlowMetrics& m, double p) {
  // llround turns p * 100 into a whole size; for example, p = 2.5 gives a bid total of 250 against
  // 100. Any fraction finer than 0.01 is lost.
  return m.update(levels({static_cast<std::int64_t>(std::llround(p * 100))}), levels({100}),
                  std::nullopt);
}

// One sample whose imbalance is `x`, from totals (1 + x) * 1000 and (1 - x) * 1000.
FlowSnapshot sample_imbalance(FlowMetrics& m, double x) {
  // The two sides always total 2000. For example, x = 0.3 gives 1300 against 700, and 600 / 2000 =
  // 0.3.
  const auto bid = static_cast<std::int64_t>(std::llround((1 + x) * 1000));
  return m.update(levels({bid}), levels({2000 - bid}), std::nullopt);
}

// Sides of 100 each keep pressure and imbalance fixed, so only the best bid changes from one
// sample to the next.
FlowSnapshot sample_best_bid(FlowMetrics& m, std::optional<double> best_bid) {
  return m.update(levels({100}), levels({100}), best_bid);
}

// --- pressure and Z score --------------------------------------------------------------------

TEST(FlowMetrics, ZScoreAppearsWithTheFifthPressureAndUsesThePopulationDeviation) {
  FlowMetrics m;
  // Four pressures are too few for a score; the fifth is the first sample that carries one.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(sample_pressure(m, 1.0).z.has_value()) << "sample " << i;
  const auto fifth = sample_pressure(m, 2.0);  // 1, 1, 1, 1, 2: mean 1.2, deviation 0.4
  ASSERT_TRUE(fifth.z.has_value());
  // The score is (2 - 1.2) / 0.4 = 2. Dividing the squares (total 0.8) by 4 instead of 5 would
  // give a deviation of about 0.447 and a score of about 1.79.
  EXPECT_NEAR(*fifth.z, 2.0, 1e-12);
  EXPECT_DOUBLE_EQ(fifth.pressure, 2.0);
}

// A history with no spread at all yields a present score of exactly 0.
TEST(FlowMetrics, IdenticalPressuresGiveAZeroScoreNotAnAbsentOne) {
  FlowMetrics m;
  FlowSnapshot s;
  for (int i = 0; i < 5; ++i) s = sample_pressure(m, 0.5);
  ASSERT_TRUE(s.z.has_value());
  EXPECT_EQ(*s.z, 0.0);
}

TEST(FlowMetrics, PressureHistoryKeepsTheNewestTwentyAndScoresAgainstThem) {
  FlowMetrics m;
  FlowSnapshot s;
  for (int p = 1; p <= 25; ++p) s = sample_pressure(m, p);
  std::vector<double> expected(20);
  // Pressures 1 to 25 were fed, so the newest twenty are 6 through 25, oldest first.
  std::iota(expected.begin(), expected.end(), 6.0);
  EXPECT_THAT(m.pressure_history(), ElementsAreArray(expected));

  const double mean = std::accumulate(expected.begin(), expected.end(), 0.0) / 20;
  double squares = 0;
  for (double v : expected) squares += (v - mean) * (v - mean);
  ASSERT_TRUE(s.z.has_value());
  // The newest pressure, 25, is scored against a history that includes itself. That history has a
  // mean of 15.5 and a population deviation of about 5.77.
  EXPECT_NEAR(*s.z, (25 - mean) / std::sqrt(squares / 20), 1e-12);
}

// One parameter case: both sides, the pressure they should give, and the imbalance if they should
// give one.
struct TotalsCase {
  const char* name;
  Levels bids;
  Levels asks;
  double pressure;
  std::optional<double> imbalance;  // absent: no imbalance sample is taken
};

// The case's name, so test names stay short and the same from build to build.
void PrintTo(const TotalsCase& c, std::ostream* os) { *os << c.name; }

class FlowMetricsTotals : public ::testing::TestWithParam<TotalsCase> {};

TEST_P(FlowMetricsTotals, GivePressureAndImbalance) {
  const auto& c = GetParam();
  FlowMetrics m;
  // This is the first sample on a fresh object, so every imbalance window holds just this sample
  // and all three sums equal it.
  const auto s = m.update(c.bids, c.asks, std::nullopt);
  EXPECT_DOUBLE_EQ(s.pressure, c.pressure);
  EXPECT_THAT(m.pressure_history(), ElementsAre(c.pressure));
  if (c.imbalance) {
    EXPECT_DOUBLE_EQ(s.cum5, *c.imbalance);
    EXPECT_DOUBLE_EQ(s.cum20, *c.imbalance);
    EXPECT_DOUBLE_EQ(s.cum100, *c.imbalance);
  } else {
    // Tell "no sample" from a sample of 0 by a later sample of +1 that alone fills the sums.
    const auto next = m.update(levels({100}), Levels{}, std::nullopt);
    // A sum of exactly 1 shows that the first update added nothing to any window.
    EXPECT_DOUBLE_EQ(next.cum5, 1.0);
    EXPECT_DOUBLE_EQ(next.cum100, 1.0);
  }
}

// The largest int64 size, used to show that side totals saturate rather than wrap.
constexpr std::int64_t kMaxTotal = std::numeric_limits<std::int64_t>::max();

// 300 against 100 gives pressure 3 and imbalance 200 / 400 = 0.5. A lone side gives imbalance +1
// or -1; with no asks the pressure is 1, and with no bids it is 0. An empty book, or a negative
// total, records no imbalance sample. Two maximal bid sizes saturate to the same total as the one
// maximal ask, so pressure is 1 and imbalance is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowMetricsTotals,
    ::testing::Values(TotalsCase{"BidsThreeTimesAsks", levels({100, 200}), levels({100}), 3.0, 0.5},
                      TotalsCase{"BidsWithoutAsks", levels({100}), Levels{}, 1.0, 1.0},
                      TotalsCase{"AsksWithoutBids", Levels{}, levels({50}), 0.0, -1.0},
                      TotalsCase{"BothSidesEmpty", Levels{}, Levels{}, 1.0, std::nullopt},
                      TotalsCase{"NegativeTotal", levels({-50}), levels({20}), -2.5, std::nullopt},
                      TotalsCase{"OverflowingSizesSaturate", levels({kMaxTotal, kMaxTotal}),
                                 levels({kMaxTotal}), 1.0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlowMetrics, OnlyTheDisplayedLevelsCount) {
  OrderBook book("ABAT");
  for (std::int32_t p = 0; p < 3; ++p) {
    // Bids sit at 10.00, 9.99 and 9.98 with sizes 100, 200 and 300; asks sit at 10.01, 10.02 and
    // 10.03 with 100 each.
    book.apply_update(
        DepthUpdate{p, DepthOperation::Insert, Side::Bid, 10.0 - p * 0.01, 100 * (p + 1), ""});
    book.apply_update(DepthUpdate{p, DepthOperation::Insert, Side::Ask, 10.01 + p * 0.01, 100, ""});
  }
  FlowMetrics shallow, deep;
  // The same book cut to one level per side gives a different pressure, so only the level lists
  // passed in count.
  const auto one = shallow.update(OrderBook::price_levels(book.bids, 1, true),
                                  OrderBook::price_levels(book.asks, 1, false), book.best_bid());
  const auto three = deep.update(OrderBook::price_levels(book.bids, 3, true),
                                 OrderBook::price_levels(book.asks, 3, false), book.best_bid());
  EXPECT_DOUBLE_EQ(one.pressure, 1.0);    // 100 against 100
  EXPECT_DOUBLE_EQ(three.pressure, 2.0);  // 600 against 300
}

// --- imbalance windows -----------------------------------------------------------------------

TEST(FlowMetrics, ImbalanceSumsCoverTheirWindows) {
  FlowMetrics m;
  FlowSnapshot s;
  // The last five samples, 0.2 to 0.6, sum to 2.0; all six fit both longer windows, giving 2.1.
  for (double x : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}) s = sample_imbalance(m, x);
  EXPECT_NEAR(s.cum5, 2.0, 1e-12);
  EXPECT_NEAR(s.cum20, 2.1, 1e-12);
  EXPECT_NEAR(s.cum100, 2.1, 1e-12);
}

TEST(FlowMetrics, RunningSumsMatchTheWindowsAtEverySample) {
  FlowMetrics m;
  std::vector<double> seen;
  for (int i = 0; i < 250; ++i) {
    // Rounding to thousandths makes (1 + x) * 1000 a whole number, so the bid size carries x with
    // no rounding loss.
    const double x = std::round(std::sin(i * 0.7) * 1000) / 1000;  // exact in thousandths
    const auto s = sample_imbalance(m, x);
    seen.push_back(x);
    // The sum of the newest n values seen, or of all of them while fewer than n exist.
    auto last = [&](std::size_t n) {
      const std::size_t from = seen.size() > n ? seen.size() - n : 0;
      return std::accumulate(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end(), 0.0);
    };
    // ASSERT stops at the first sample that drifts, so one error does not repeat for every later
    // sample.
    ASSERT_NEAR(s.cum5, last(5), 1e-9) << "sample " << i;
    ASSERT_NEAR(s.cum20, last(20), 1e-9) << "sample " << i;
    ASSERT_NEAR(s.cum100, last(100), 1e-9) << "sample " << i;
  }
}

// --- best-bid ticks --------------------------------------------------------------------------

TEST(FlowMetrics, TicksCountMovesBeyondTheThresholdFromThePreviousBestBid) {
  FlowMetrics m;
  FlowSnapshot s;
  // 10.00 sets the reference and the move of 0.000005 does not tick. From 10.000005, 10.01 ticks
  // up, and the return to 10.00 ticks down.
  for (double b : {10.00, 10.000005, 10.01, 10.00}) s = sample_best_bid(m, b);
  EXPECT_THAT(m.tick_history(), ElementsAre(1, -1));
  EXPECT_EQ(s.ticks_up, 1u);
  EXPECT_EQ(s.ticks_down, 1u);
  EXPECT_EQ(m.last_best_bid(), 10.00);
}

TEST(FlowMetrics, ACreepBelowTheThresholdNeverTicks) {
  FlowMetrics m;
  FlowSnapshot s;
  double b = 10.0;
  // Each step of 0.000009 stays below the threshold. The reference follows every sample, so 2000
  // steps drift by 0.018 in total without a single tick.
  for (int i = 0; i < 2000; ++i) s = sample_best_bid(m, b += 0.000009);
  EXPECT_EQ(s.ticks_up + s.ticks_down, 0u);
  EXPECT_NEAR(*m.last_best_bid(), 10.018, 1e-9);
}

TEST(FlowMetrics, TickHistoryKeepsTheLastTwentyMoves) {
  FlowMetrics m;
  FlowSnapshot s;
  // The first best bid only sets the reference; it records no move.
  sample_best_bid(m, 10.0);
  // 25 moves: up, down, up, ... (13 up, 12 down); the last 20 start with a down move.
  for (int i = 0; i < 25; ++i) s = sample_best_bid(m, i % 2 == 0 ? 10.01 : 10.0);
  const auto history = m.tick_history();
  ASSERT_EQ(history.size(), 20u);
  // The newest twenty moves alternate, starting with a down move, which leaves ten up and ten down
  // in the counts.
  for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i], i % 2 == 0 ? -1 : 1) << i;
  EXPECT_EQ(s.ticks_up, 10u);
  EXPECT_EQ(s.ticks_down, 10u);
}

TEST(FlowMetrics, WithoutABestBidTheReferenceStays) {
  FlowMetrics m;
  sample_best_bid(m, 10.0);
  // With no best bid there is no tick and the reference stays at 10.0, so the move to 10.5 is
  // measured from 10.0.
  const auto empty = m.update(Levels{}, Levels{}, std::nullopt);
  EXPECT_EQ(m.last_best_bid(), 10.0);
  EXPECT_EQ(empty.ticks_up + empty.ticks_down, 0u);
  EXPECT_EQ(sample_best_bid(m, 10.5).ticks_up, 1u);
}

TEST(FlowMetrics, ANaNBestBidIsNoBestBid) {
  // A bid side of only NaN prices has a NaN best bid; the move 10.00 -> 10.01 across it still
  // counts, and the NaN itself never ticks or becomes the reference.
  FlowMetrics m;
  sample_best_bid(m, 10.0);
  // A NaN best bid is treated like no best bid: no tick, and the reference is kept.
  const auto nan = sample_best_bid(m, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(nan.ticks_up + nan.ticks_down, 0u);
  EXPECT_EQ(m.last_best_bid(), 10.0);
  EXPECT_EQ(sample_best_bid(m, 10.01).ticks_up, 1u);

  FlowMetrics fresh;
  // When the first sample is NaN, no reference exists at all.
  sample_best_bid(fresh, std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(fresh.last_best_bid().has_value());
}

// --- no allocation ---------------------------------------------------------------------------

TEST(FlowMetrics, ASampleAllocatesNothing) {
  FlowMetrics m;
  const Levels bids = levels({100, 200, 300});
  const Levels asks = levels({150, 250});
  double sink = 0;
  // The thread's allocation counter is read before and after the loop; any heap use inside update
  // would raise it.
  const std::size_t before = tarnwell::test_support::allocations_on_this_thread;
  // Enough samples to fill and wrap every window.
  for (int i = 0; i < 300; ++i) {
    // Alternating the side inputs and the best bid keeps every quantity changing. 300 samples
    // exceed the longest window of 100.
    const auto s = m.update(i % 3 ? bids : asks, i % 2 ? asks : bids, 10.0 + (i % 7) * 0.01);
    // Using each result keeps the loop's work observable.
    sink += s.z.value_or(0) + s.cum100 + s.ticks_up;
  }
  const std::size_t after = tarnwell::test_support::allocations_on_this_thread;
  EXPECT_EQ(after, before);
  EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
