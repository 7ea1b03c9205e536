/*
 * Tests OrderBook, which keeps each side as a map from position to a row of price, size and
 * exchange, and changes it through depth updates. Displayed price levels are built by grouping
 * rows under an integer key derived from the price, summing sizes with saturation and sorting
 * venues largest first. The tests cover insert, update and delete by position, the key's rounding
 * and limits, level order and cuts from the spread outward, and best bid and spread taken over
 * every row. They also show NaN prices being skipped for best prices and grouped into one last
 * level.
 */
#include "book/order_book.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using tarnwell::book::BookSide;
using tarnwell::book::DepthOperation;
using tarnwell::book::DepthUpdate;
using tarnwell::book::LevelVenue;
using tarnwell::book::OrderBook;
using tarnwell::book::price_grouping_key;
using tarnwell::book::PriceLevel;
using tarnwell::book::Side;
using ::testing::ElementsAre;

// NaN is used as a price; the int64 limits are what grouping keys and level sizes saturate to.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Side and operation as the bytes a record carries, so that values no feed writes can be tried.
DepthUpdate row(std::int32_t position, std::uint8_t side, double price, std::int64_t size,
                std::string exchange = "", std::uint8_t operation = 0) {
  // The casts let bytes outside the named values reach apply_update, such as side 7 or operation
  // 9. The defaults are operation 0 (insert) and no exchange.
  return DepthUpdate{position,
                     static_cast<DepthOperation>(operation),
                     static_cast<Side>(side),
                     price,
                     size,
                     std::move(exchange)};
}

// A side's rows as an ordered map, so whole sides compare in one expectation.
using Rows = std::map<std::int32_t, std::tuple<std::string, double, std::int64_t>>;

// Gathers each row's exchange, price and size by position, so that whole sides compare with one
// ==.
Rows rows_of(const BookSide& side) {
  Rows out;
  for (const auto& [position, level] : side)
    out[position] = {level.exchange, level.price, level.size};
  return out;
}

// The levels' prices only, in the order price_levels returned them.
std::vector<double> prices_of(const std::vector<PriceLevel>& levels) {
  std::vector<double> out;
  for (const auto& l : levels) out.push_back(l.price);
  return out;
}

// --- apply_update ----------------------------------------------------------------------------

struct ApplyCase {
  const char* name;
  // The updates are applied in order to a fresh book; bids and asks are the rows expected by
  // position afterwards.
  std::vector<DepthUpdate> updates;
  Rows bids;
  Rows asks;
};

// The case's name, so test names stay short and the same from build to build.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class ApplyUpdate : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyUpdate, StoresReplacesAndRemovesRowsAndCountsEveryUpdate) {
  const auto& c = GetParam();
  OrderBook book("ABAT");
  // update_count rises with every update, including those that change nothing.
  for (const auto& u : c.updates) book.apply_update(u);
  EXPECT_EQ(rows_of(book.bids), c.bids);
  EXPECT_EQ(rows_of(book.asks), c.asks);
  EXPECT_EQ(book.update_count, c.updates.size());
}

// Operations 0 and 1 both store the row at its position, replacing whatever was there. A size of 0
// removes the row, or does nothing on an empty position. Operation 2 and anything above delete by
// position, whatever price they carry. Side 0 is the bid side and every other byte is the ask
// side. Negative sizes are stored as given.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyUpdate,
    ::testing::Values(
        ApplyCase{
            "InsertStoresTheRow", {row(3, 0, 10.5, 100, "ARCA")}, {{3, {"ARCA", 10.5, 100}}}, {}},
        ApplyCase{"UpdateOfAbsentPositionCreatesIt",
                  {row(2, 1, 11.0, 50, "IEX", 1)},
                  {},
                  {{2, {"IEX", 11.0, 50}}}},
        ApplyCase{"InsertOnOccupiedPositionReplacesIt",
                  {row(0, 0, 10.0, 100, "ARCA"), row(0, 0, 9.9, 300, "EDGX", 0)},
                  {{0, {"EDGX", 9.9, 300}}},
                  {}},
        ApplyCase{
            "SizeZeroRemovesTheRow", {row(1, 0, 10.0, 100), row(1, 0, 10.0, 0, "", 1)}, {}, {}},
        ApplyCase{"SizeZeroOnEmptyPositionChangesNothing", {row(4, 1, 10.0, 0)}, {}, {}},
        ApplyCase{"DeleteOfAbsentPositionChangesNothing",
                  {row(0, 0, 10.0, 100), row(7, 0, 0.0, 0, "", 2)},
                  {{0, {"", 10.0, 100}}},
                  {}},
        ApplyCase{"DeleteRemovesWhateverItsPriceSays",
                  {row(0, 1, 10.0, 100), row(0, 1, 99.0, 5, "", 2)},
                  {},
                  {}},
        ApplyCase{"OperationAboveTwoDeletes",
                  {row(0, 0, 10.0, 100), row(0, 0, 10.0, 100, "", 9)},
                  {},
                  {}},
        ApplyCase{"AnySideButZeroIsTheAskSide", {row(0, 7, 10.0, 100)}, {}, {{0, {"", 10.0, 100}}}},
        ApplyCase{"SamePositionOnTwoSidesIsTwoRows",
                  {row(0, 0, 10.0, 100, "A"), row(0, 1, 10.1, 200, "B")},
                  {{0, {"A", 10.0, 100}}},
                  {{0, {"B", 10.1, 200}}}},
        ApplyCase{"NegativeSizeIsStored", {row(5, 0, 10.0, -40)}, {{5, {"", 10.0, -40}}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrderBook, NewBookIsEmptyAndKeepsItsSymbol) {
  // Two clock readings bracket the construction so that the book's stamp can be placed between
  // them.
  const auto before = OrderBook::Clock::now();
  OrderBook book("abat.X");
  const auto after = OrderBook::Clock::now();
  EXPECT_EQ(book.symbol, "abat.X");
  EXPECT_TRUE(book.bids.empty());
  EXPECT_TRUE(book.asks.empty());
  EXPECT_EQ(book.update_count, 0u);
  // The stamp comes from a clock with a tick of a few milliseconds.
  EXPECT_GE(book.last_update, before - std::chrono::milliseconds(50));
  EXPECT_LE(book.last_update, after);
}

TEST(OrderBook, EveryUpdateStampsTheTimeEvenWhenNothingWasRemoved) {
  OrderBook book("ABAT");
  // Setting the stamp to the epoch shows that the delete below writes a fresh one.
  book.last_update = OrderBook::Clock::time_point{};
  book.apply_update(row(3, 0, 0.0, 0, "", 2));  // delete of an absent row
  const auto now = OrderBook::Clock::now();
  EXPECT_LE(book.last_update, now);
  EXPECT_GE(book.last_update, now - std::chrono::seconds(1));
  EXPECT_EQ(book.update_count, 1u);
}

// --- grouping key ----------------------------------------------------------------------------

TEST(PriceGroupingKey, RoundsHalvesAwayFromZeroAndSaturates) {
  // The key is the price times 10^4, rounded half away from zero. For example, 1.23455 becomes
  // 12345.5 and then 12346, and 10.00014 becomes 100001.4 and then 100001. Products beyond int64,
  // and infinities, clamp to the limits; NaN and -0.0 both give 0.
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {1.23455, 12346},
      {1.2346, 12346},
      {10.0001, 100001},
      {10.00014, 100001},
      {10.00016, 100002},
      {10.00004, 100000},
      {10.00006, 100001},
      {-1.23455, -12346},
      {-10.00004, -100000},
      {0.0, 0},
      {-0.0, 0},
      {1e15, kMax},
      {-1e15, kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {kNaN, 0}};
  for (const auto& [price, key] : cases)
    EXPECT_EQ(price_grouping_key(price), key) << "price " << price;
}

// --- price_levels ----------------------------------------------------------------------------

TEST(PriceLevels, RowsSharingAKeyFormOneLevelShowingTheFirstRowsPrice) {
  OrderBook book("ABAT");
  // The first two rows share key 12346, 10.0001 and 10.00014 share 100001, and 10.00016 alone has
  // 100002, so five rows make three levels.
  book.apply_update(row(0, 0, 1.23455, 100, "ARCA"));
  book.apply_update(row(1, 0, 1.2346, 200, "EDGX"));
  book.apply_update(row(2, 0, 10.0001, 10, "A"));
  book.apply_update(row(3, 0, 10.00014, 20, "B"));
  book.apply_update(row(4, 0, 10.00016, 40, "C"));

  // Bids are descending, so the highest key comes first.
  const auto levels = OrderBook::price_levels(book.bids, 10, true);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0].size, 40);   // 10.00016 alone
  EXPECT_EQ(levels[1].size, 30);   // 10.0001 and 10.00014
  EXPECT_EQ(levels[2].size, 300);  // 1.23455 and 1.2346

  // Whichever row of a key the map visits first names the level.
  auto first_price_with_key = [&](std::int64_t key) {
    for (const auto& [position, r] : book.bids) {
      if (price_grouping_key(r.price) == key) return r.price;
    }
    return kNaN;
  };
  EXPECT_EQ(levels[1].price, first_price_with_key(100001));
  EXPECT_EQ(levels[2].price, first_price_with_key(12346));
}

TEST(PriceLevels, VenuesAreLargestFirstAndEqualSizesKeepTheirVisitOrder) {
  OrderBook book("ABAT");
  book.apply_update(row(0, 1, 20.0, 300, "ARCA"));
  book.apply_update(row(1, 1, 20.0, 500, "EDGX"));
  book.apply_update(row(2, 1, 20.0, 300, "IEX"));
  book.apply_update(row(3, 1, 20.0, 300, "IEX"));  // same venue twice: two venues
  book.apply_update(row(4, 1, 20.0, -50, "NEG"));

  // These are the three rows of size 300 in the map's visit order, which is the order ties must
  // keep among the venues.
  std::vector<std::string> equal_in_visit_order;
  for (const auto& [position, r] : book.asks) {
    if (r.size == 300) equal_in_visit_order.push_back(r.exchange);
  }
  const auto levels = OrderBook::price_levels(book.asks, 5, false);
  ASSERT_EQ(levels.size(), 1u);
  // 300 + 500 + 300 + 300 - 50 = 1350; the negative row still adds and sorts last.
  EXPECT_EQ(levels[0].size, 1350);
  ASSERT_EQ(levels[0].venues.size(), 5u);
  EXPECT_EQ(levels[0].venues[0].exchange, "EDGX");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(levels[0].venues[1 + i].exchange, equal_in_visit_order[i]);
    EXPECT_EQ(levels[0].venues[1 + i].size, 300);
  }
  EXPECT_EQ(levels[0].venues[4].size, -50);
}

TEST(PriceLevels, LongVenueListsSortTheSameWay) {
  // More venues than the small-list sort handles: the library's stable sort takes over.
  OrderBook book("ABAT");
  // Sizes cycle through 100, 200, 300 and 400 across forty venues at one price, so each size has
  // ten venues.
  for (std::int32_t p = 0; p < 40; ++p)
    book.apply_update(row(p, 0, 5.0, (p % 4) * 100 + 100, "V" + std::to_string(p)));
  std::vector<std::string> expected;
  // The expected order is the largest size first, with ties in the map's visit order.
  for (std::int64_t size = 400; size >= 100; size -= 100) {
    for (const auto& [position, r] : book.bids) {
      if (r.size == size) expected.push_back(r.exchange);
    }
  }
  const auto levels = OrderBook::price_levels(book.bids, 1, true);
  ASSERT_EQ(levels.size(), 1u);
  std::vector<std::string> got;
  for (const auto& v : levels[0].venues) got.push_back(v.exchange);
  EXPECT_EQ(got, expected);
}

TEST(PriceLevels, KeepsTheLevelsNearestTheSpreadInOrder) {
  OrderBook book("ABAT");
  // Positions deliberately unrelated to price order.
  const std::vector<double> prices = {10.03, 10.11, 10.00, 10.07, 10.05, 10.10,
                                      10.01, 10.09, 10.02, 10.08, 10.06, 10.04};
  for (std::size_t i = 0; i < prices.size(); ++i) {
    // Multiplying by 7 or 5 modulo 12 visits each of the twelve positions once, since neither
    // shares a factor with 12. This scatters the prices across positions.
    book.apply_update(row(static_cast<std::int32_t>(i * 7 % 12), 0, prices[i], 100));
    book.apply_update(row(static_cast<std::int32_t>(i * 5 % 12), 1, prices[i], 100));
  }
  // The bids keep the five highest prices in descending order; the asks keep the five lowest in
  // ascending order.
  EXPECT_THAT(prices_of(OrderBook::price_levels(book.bids, 5, true)),
              ElementsAre(10.11, 10.10, 10.09, 10.08, 10.07));
  EXPECT_THAT(prices_of(OrderBook::price_levels(book.asks, 5, false)),
              ElementsAre(10.00, 10.01, 10.02, 10.03, 10.04));
  // A cut larger than the number of levels returns every level; a cut of 0, or an empty side,
  // returns none.
  EXPECT_EQ(OrderBook::price_levels(book.asks, 50, false).size(), 12u);
  EXPECT_TRUE(OrderBook::price_levels(book.bids, 0, true).empty());
  EXPECT_TRUE(OrderBook::price_levels(BookSide{}, 10, true).empty());
}

// kMax + kMax stays at kMax on the bid level, and kMin + (-1) stays at kMin on the ask level.
TEST(PriceLevels, LevelSizeSticksAtTheLimitInsteadOfWrapping) {
  OrderBook book("ABAT");
  book.apply_update(row(0, 0, 1.0, kMax));
  book.apply_update(row(1, 0, 1.0, kMax));
  book.apply_update(row(2, 1, 2.0, kMin));
  book.apply_update(row(3, 1, 2.0, -1));
  EXPECT_EQ(OrderBook::price_levels(book.bids, 1, true).at(0).size, kMax);
  EXPECT_EQ(OrderBook::price_levels(book.asks, 1, false).at(0).size, kMin);
}

TEST(CollectPriceLevels, TurnsEveryGroupIntoALevelWithSortedVenues) {
  // Each group is filled by hand under its key with a price, a total size and its venues.
  tarnwell::book::PriceGrouping groups;
  groups[100000] = {10.0, 30, {{"A", 10}, {"B", 20}}};
  groups[100100] = {10.01, 5, {{"C", 5}}};
  auto levels = tarnwell::book::collect_price_levels(std::move(groups));
  ASSERT_EQ(levels.size(), 2u);
  // The order of the returned levels is not checked, so the level at 10.0 is found by its price;
  // its venues come back largest first.
  const auto& ten = levels[0].price == 10.0 ? levels[0] : levels[1];
  EXPECT_EQ(ten.size, 30);
  ASSERT_EQ(ten.venues.size(), 2u);
  EXPECT_EQ(ten.venues[0].exchange, "B");
  EXPECT_EQ(ten.venues[1].exchange, "A");
}

// --- spread and best bid ---------------------------------------------------------------------

TEST(Spread, IsAbsentWhileASideIsEmptyAndUsesEveryRow) {
  OrderBook book("ABAT");
  EXPECT_FALSE(book.spread().has_value());
  book.apply_update(row(0, 0, 10.00, 100));
  EXPECT_FALSE(book.spread().has_value());
  // Asks at 10.51 to 10.79 fill positions 1 to 29, and the best ask, 10.05, is added last at
  // position 30.
  for (std::int32_t p = 1; p < 30; ++p) book.apply_update(row(p, 1, 10.50 + p * 0.01, 100));
  book.apply_update(row(30, 1, 10.05, 100));  // the best ask sits at the far end of the positions
  for (std::int32_t p = 1; p < 30; ++p) book.apply_update(row(p, 0, 10.00 - p * 0.01, 100));
  book.apply_update(row(40, 0, 10.02, 100));
  // The best bid is the highest price over all rows, 10.02 at position 40, not the row at the
  // lowest position. The spread is 10.05 - 10.02 = 0.03.
  EXPECT_DOUBLE_EQ(book.best_bid(), 10.02);
  ASSERT_TRUE(book.spread().has_value());
  EXPECT_NEAR(*book.spread(), 0.03, 1e-12);
}

TEST(Spread, IsNegativeWhenTheBookIsCrossed) {
  OrderBook book("ABAT");
  // The ask is below the bid, so best ask minus best bid is 10.00 - 10.02 = -0.02.
  book.apply_update(row(0, 1, 10.00, 100));
  book.apply_update(row(0, 0, 10.02, 100));
  ASSERT_TRUE(book.spread().has_value());
  EXPECT_NEAR(*book.spread(), -0.02, 1e-12);
}

// --- prices that are not numbers -------------------------------------------------------------

TEST(NaNPrices, AreSkippedByBestBidAndSpread) {
  OrderBook book("ABAT");
  // Enough rows that NaN lands both before and after real prices in the map's order.
  for (std::int32_t p = 0; p < 20; ++p) {
    // Odd positions hold NaN on both sides; the even positions give bids of 10.00 to 10.18 and
    // asks of 11.00 to 11.18.
    book.apply_update(row(p, 0, p % 2 ? kNaN : 10.0 + p * 0.01, 100));
    book.apply_update(row(p, 1, p % 2 ? kNaN : 11.0 + p * 0.01, 100));
  }
  // The highest real bid is 10.18 at position 18, and the lowest real ask is 11.00 at position 0.
  EXPECT_DOUBLE_EQ(book.best_bid(), 10.18);
  ASSERT_TRUE(book.spread().has_value());
  EXPECT_NEAR(*book.spread(), 11.0 - 10.18, 1e-12);
}

TEST(NaNPrices, ASideOfOnlyNaNRowsHasNoBestPrice) {
  OrderBook book("ABAT");
  book.apply_update(row(0, 0, kNaN, 100));
  book.apply_update(row(1, 0, kNaN, 200));
  book.apply_update(row(0, 1, 11.0, 100));
  // With only NaN bids, best_bid returns NaN and there is no spread; a side of only NaN asks also
  // removes the spread.
  EXPECT_TRUE(std::isnan(book.best_bid()));
  EXPECT_FALSE(book.spread().has_value());

  OrderBook asks_nan("ABAT");
  asks_nan.apply_update(row(0, 0, 10.0, 100));
  asks_nan.apply_update(row(0, 1, kNaN, 100));
  EXPECT_DOUBLE_EQ(asks_nan.best_bid(), 10.0);
  EXPECT_FALSE(asks_nan.spread().has_value());
}

TEST(NaNPrices, GroupIntoOneLevelAfterEveryPricedLevel) {
  OrderBook book("ABAT");
  // Three NaN rows, one with its sign flipped, and two priced rows, with positions mixing NaN
  // between real prices.
  book.apply_update(row(0, 0, kNaN, 100, "X"));
  book.apply_update(row(1, 0, 10.0, 10));
  book.apply_update(row(2, 0, -kNaN, 300, "Y"));
  book.apply_update(row(3, 0, 9.0, 20));
  book.apply_update(row(4, 0, kNaN, 200, "Z"));
  // Each bid row is copied to the asks at positions 10 to 14, so both directions group the same
  // rows.
  for (std::int32_t p = 0; p < 5; ++p) {
    auto u = book.bids.at(p);
    book.apply_update(row(p + 10, 1, u.price, u.size, u.exchange));
  }

  for (bool descending : {true, false}) {
    const BookSide& side = descending ? book.bids : book.asks;
    const auto levels = OrderBook::price_levels(side, 10, descending);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].price, descending ? 10.0 : 9.0);
    EXPECT_EQ(levels[1].price, descending ? 9.0 : 10.0);
    EXPECT_TRUE(std::isnan(levels[2].price));
    // The NaN level's size is 100 + 300 + 200 = 600. Its venues sort by size as Y, Z, X.
    EXPECT_EQ(levels[2].size, 600);
    ASSERT_EQ(levels[2].venues.size(), 3u);
    EXPECT_EQ(levels[2].venues[0].exchange, "Y");
    EXPECT_EQ(levels[2].venues[2].exchange, "X");

    // The cut drops the NaN level first.
    EXPECT_EQ(OrderBook::price_levels(side, 3, descending).size(), 3u);
    // With a cut of 2, only the two priced levels remain, still in the order of the direction
    // asked for.
    EXPECT_THAT(prices_of(OrderBook::price_levels(side, 2, descending)),
                descending ? ElementsAre(10.0, 9.0) : ElementsAre(9.0, 10.0));
  }
}

}  // namespace
