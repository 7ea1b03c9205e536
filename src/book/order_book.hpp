// The order book of one symbol, stored as the feeds address it, and its grouping into the
// price levels that the screen draws.
//
// Prices that are not numbers (NaN) can arrive from a feed, since the relay's reader accepts any
// number. They are stored like any other row, and the read-outs treat them so that nothing fails
// or misorders:
// - `spread` and `best_bid` skip NaN rows; a side holding only NaN rows counts as empty for the
//   spread, and `best_bid` of such a side is NaN (FlowMetrics takes a NaN best bid as "no best
//   bid", so no tick ever comes from one);
// - `price_levels` groups every NaN row of a side into one level of its own, placed after every
//   priced level (so the depth cut drops it first).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwell::book {

// The side of the book a row is on. Feeds name it in their own words ("bid"/"ask", the gateway's
// numbers) and convert at their edge.
enum class Side : std::uint8_t { Bid = 0, Ask = 1 };

// What a change does to its row. Insert and update both store the row, whether or not one was
// there.
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

// One change of one row of the book, as every feed delivers it.
struct DepthUpdate {
  std::int32_t position = 0;  // the row's slot on its side; the key of the row in the book
  DepthOperation operation = DepthOperation::Insert;
  Side side = Side::Bid;
  double price = 0.0;     // the row's price
  std::int64_t size = 0;  // the row's size; 0 removes the row
  std::string exchange;   // venue, or the broker's market maker; empty when none is given
};

// True when the change leaves its row in the book: an insert or an update of a size other than
// 0. Anything else, a delete or a value no feed writes, removes the row.
inline bool places_row(const DepthUpdate& update) {
  return (update.operation == DepthOperation::Insert ||
          update.operation == DepthOperation::Update) &&
         update.size != 0;
}

// One stored row; its position is the map key.
struct BookLevel {
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;
};

// One exchange's or market maker's share of a displayed level.
struct LevelVenue {
  std::string exchange;
  std::int64_t size = 0;
};

// One displayed level of one side.
struct PriceLevel {
  double price = 0.0;              // price of the first row met that falls into the level
  std::int64_t size = 0;           // sum of the sizes of the level's rows
  std::vector<LevelVenue> venues;  // one per row, largest size first
};

using BookSide = std::unordered_map<std::int32_t, BookLevel>;

class OrderBook {
 public:
  using Clock = std::chrono::steady_clock;

  // A new, empty book for the (already upper-cased) symbol.
  explicit OrderBook(std::string symbol);

  // Applies one change in place; never fails.
  void apply_update(DepthUpdate update);

  // Lowest ask minus highest bid over every stored row; absent when a side is empty.
  std::optional<double> spread() const;

  // Highest bid price over every stored row; call only when the bid side holds a row.
  double best_bid() const;

  // The displayed levels of one side: grouped by price (to 0.0001), best first, cut to depth.
  static std::vector<PriceLevel> price_levels(const BookSide& rows, std::size_t depth,
                                              bool descending);

  std::string symbol;             // as given at creation; never changed
  Clock::time_point last_update;  // last applied update (creation until then), to the kernel's tick
  BookSide bids;                  // rows by position; no row has size 0
  BookSide asks;
  std::uint64_t update_count = 0;  // updates applied since creation
};

// The grouping key of a price: price x 10000, halves away from zero, saturated to 64 bits.
// NaN gives 0, as a saturating conversion does; price_levels never uses the key of a NaN row.
std::int64_t price_grouping_key(double price);

// One group of rows sharing a grouping key, before it becomes a PriceLevel.
struct PriceGroup {
  double price = 0.0;
  std::int64_t size = 0;
  std::vector<LevelVenue> venues;
};

using PriceGrouping = std::unordered_map<std::int64_t, PriceGroup>;

// Second step of price_levels: every group becomes a level with its venues sorted (stable,
// largest first).
std::vector<PriceLevel> collect_price_levels(PriceGrouping groups);

}  // namespace tarnwell::book
