#include "book/order_book.hpp"

#include "book/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <time.h>

namespace tarnwell::book {

namespace {

// Largest size first; venues of equal size keep their order. A level rarely has more than a
// handful of venues, so an insertion sort (stable, no scratch buffer) serves them; longer lists
// take the library's stable sort.
void sort_venues(std::vector<LevelVenue>& venues) {
  constexpr std::size_t kInsertionSortLimit = 16;
  if (venues.size() > kInsertionSortLimit) {
    std::stable_sort(venues.begin(), venues.end(),
                     [](const LevelVenue& a, const LevelVenue& b) { return a.size > b.size; });
    return;
  }
  for (std::size_t i = 1; i < venues.size(); ++i) {
    if (venues[i].size <= venues[i - 1].size) continue;
    LevelVenue moving = std::move(venues[i]);
    std::size_t j = i;
    for (; j > 0 && venues[j - 1].size < moving.size; --j) venues[j] = std::move(venues[j - 1]);
    venues[j] = std::move(moving);
  }
}

PriceLevel level_from_group(PriceGroup group) {
  sort_venues(group.venues);
  return PriceLevel{group.price, group.size, std::move(group.venues)};
}

void add_row(PriceGroup& group, const BookLevel& row) {
  group.size = saturating_add(group.size, row.size);
  group.venues.push_back(LevelVenue{row.exchange, row.size});
}

// The stamp of a change. On virtual machines steady_clock::now() costs more than the map work of
// an update itself; the coarse monotonic clock reads the same time base (steady_clock is
// CLOCK_MONOTONIC) at the kernel's tick of a few milliseconds, which is ample for "time of the
// last change", for a fraction of the cost. Its value is never later than steady_clock::now().
OrderBook::Clock::time_point stamp_now() {
#if defined(__linux__) && defined(CLOCK_MONOTONIC_COARSE)
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) {
    return OrderBook::Clock::time_point(std::chrono::duration_cast<OrderBook::Clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }
#endif
  return OrderBook::Clock::now();
}

}  // namespace

OrderBook::OrderBook(std::string symbol_) : symbol(std::move(symbol_)), last_update(stamp_now()) {}

void OrderBook::apply_update(DepthUpdate update) {
  BookSide& rows = update.side == Side::Bid ? bids : asks;
  if (places_row(update)) {
    // Fields are assigned in place: no temporary row is built, moved and destroyed.
    BookLevel& level = rows.try_emplace(update.position).first->second;
    level.exchange = std::move(update.exchange);
    level.price = update.price;
    level.size = update.size;
  } else {
    rows.erase(update.position);
  }
  last_update = stamp_now();
  ++update_count;
}

std::optional<double> OrderBook::spread() const {
  std::optional<double> best_ask;
  for (const auto& [position, row] : asks) {
    if (std::isnan(row.price)) continue;
    if (!best_ask || row.price < *best_ask) best_ask = row.price;
  }
  if (!best_ask) return std::nullopt;
  const double bid = best_bid();
  if (std::isnan(bid)) return std::nullopt;
  return *best_ask - bid;
}

double OrderBook::best_bid() const {
  double best = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [position, row] : bids) {
    // `!(best >= price)` also takes the first real price while `best` is still NaN.
    if (!std::isnan(row.price) && !(best >= row.price)) best = row.price;
  }
  return best;
}

std::int64_t price_grouping_key(double price) {
  if (std::isnan(price)) return 0;
  const double scaled = std::round(price * 10000.0);  // std::round: halves away from zero
  // 2^63 is exact as a double; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (scaled >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (scaled < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

std::vector<PriceLevel> collect_price_levels(PriceGrouping groups) {
  std::vector<PriceLevel> levels;
  levels.reserve(groups.size());
  for (auto& [key, group] : groups) levels.push_back(level_from_group(std::move(group)));
  return levels;
}

std::vector<PriceLevel> OrderBook::price_levels(const BookSide& rows, std::size_t depth,
                                                bool descending) {
  if (depth == 0 || rows.empty()) return {};

  PriceGrouping groups;
  groups.reserve(rows.size());
  std::optional<PriceGroup> unpriced;  // every NaN row of the side
  for (const auto& [position, row] : rows) {
    if (std::isnan(row.price)) {
      if (!unpriced) unpriced.emplace(PriceGroup{row.price, 0, {}});
      add_row(*unpriced, row);
      continue;
    }
    auto [it, inserted] =
        groups.try_emplace(price_grouping_key(row.price), PriceGroup{row.price, 0, {}});
    // Room for a few venues up front spares the first regrowths of a busy level.
    if (inserted) it->second.venues.reserve(4);
    add_row(it->second, row);
  }

  std::vector<PriceLevel> levels = collect_price_levels(std::move(groups));
  // NaN sorts after every price in both directions, so the order stays a strict weak order
  // even for levels that did not come from the grouping above.
  auto before = [descending](const PriceLevel& a, const PriceLevel& b) {
    if (std::isnan(a.price)) return false;
    if (std::isnan(b.price)) return true;
    return descending ? a.price > b.price : a.price < b.price;
  };
  // Distinct grouping keys mean distinct prices, so no two levels compare equal and ordering
  // only the kept ones gives exactly what a full stable sort followed by the cut would.
  if (levels.size() > depth) {
    const auto kept = levels.begin() + static_cast<std::ptrdiff_t>(depth);
    std::partial_sort(levels.begin(), kept, levels.end(), before);
    levels.erase(kept, levels.end());
  } else {
    std::sort(levels.begin(), levels.end(), before);
    if (unpriced && levels.size() < depth) levels.push_back(level_from_group(std::move(*unpriced)));
  }
  return levels;
}

}  // namespace tarnwell::book
