/*
 * Generates a reproducible market for one symbol from a seeded 64-bit Mersenne Twister that is the
 * only source of randomness. The constructor draws every row's size and then lays out the prices
 * around the mid. snapshot() reports the whole book as inserts, and step() moves it on by one
 * moment. Both build their rows through change_of(), so a row's venue is the same in a snapshot
 * and in later updates.
 */
#include "gateway-sim/lively_market.hpp"

#include <algorithm>
#include <cmath>

namespace tarnwell::gateway_sim {

namespace {

// Exactly six venues, which every `% 6` below relies on.
const char* const kVenues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE"};

double round_cent(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace

LivelyMarket::LivelyMarket(std::uint64_t seed, double start_price, int rows)
    : rng_(seed), mid_(start_price), rows_(std::max(rows, 1)) {
  std::uniform_int_distribution<int> size(1, 40);
  for (int i = 0; i < rows_; ++i) {
    bids_.push_back({0.0, static_cast<double>(size(rng_) * 100)});
    asks_.push_back({0.0, static_cast<double>(size(rng_) * 100)});
  }
  // Prices are set only once both sides are filled, because reprice() indexes every row.
  reprice();
}

void LivelyMarket::reprice() {
  for (int i = 0; i < rows_; ++i) {
    // Rows sit a cent apart outward from the mid: with a mid of 25.00, row 0 is 24.99/25.01 and
    // row 2 is 24.97/25.03.
    bids_[i].price = round_cent(mid_ - 0.01 * (i + 1));
    asks_[i].price = round_cent(mid_ + 0.01 * (i + 1));
  }
}

BookRowChange LivelyMarket::change_of(std::int32_t side, std::int32_t position,
                                      std::int32_t operation) const {
  // Side 1 is the bid and any other value is the ask; `position` must be below rows_.
  const auto& row = side == 1 ? bids_[position] : asks_[position];
  BookRowChange c{position, operation, side, row.price, row.size, std::nullopt};
  // Only even positions carry a venue: bid position 2 gives (1 + 1) % 6 = 2, "BATS", and ask
  // position 0 gives "NSDQ".
  if (position % 2 == 0) c.market_maker = kVenues[(position / 2 + side) % 6];
  return c;
}

std::vector<BookRowChange> LivelyMarket::snapshot(int rows) const {
  // A negative cap yields nothing, and a cap above the book yields every row.
  const int n = std::clamp(rows, 0, rows_);
  std::vector<BookRowChange> out;
  for (int side : {1, 0}) {
    for (int i = 0; i < n; ++i) out.push_back(change_of(side, i, 0));
  }
  return out;
}

MarketStep LivelyMarket::step(int rows) {
  const int n = std::clamp(rows, 0, rows_);
  MarketStep out;
  std::uniform_int_distribution<int> coin(0, 9);
  const int move = coin(rng_);
  // A draw of 0 or 1 (two in ten) moves the mid; any other draw changes three row sizes instead.
  if (move == 0 || move == 1) {
    // The mid moves a cent: every row reprices.
    mid_ = round_cent(mid_ + (move == 0 ? 0.01 : -0.01));
    // The floor keeps the mid at 1.00 or above.
    if (mid_ < 1.0) mid_ = 1.0;
    reprice();
    for (int side : {1, 0}) {
      for (int i = 0; i < n; ++i) out.depth.push_back(change_of(side, i, 1));
    }
  } else if (n > 0) {
    std::uniform_int_distribution<int> pos(0, n - 1), size(1, 40);
    // The three draws may hit the same row more than once, and each hit is reported.
    for (int k = 0; k < 3; ++k) {
      const int side = coin(rng_) % 2;
      const int p = pos(rng_);
      auto& row = side == 1 ? bids_[p] : asks_[p];
      row.size = static_cast<double>(size(rng_) * 100);
      out.depth.push_back(change_of(side, p, 1));
    }
  }
  // Draws 0 to 6 give a trade, so seven steps in ten carry one.
  if (coin(rng_) < 7) {
    std::uniform_int_distribution<int> lots(1, 20);
    const bool at_ask = coin(rng_) % 2 == 0;
    MarketTrade t;
    t.price = at_ask ? asks_[0].price : bids_[0].price;
    t.size = static_cast<double>(lots(rng_) * 100);
    t.exchange = kVenues[coin(rng_) % 6];
    // The totals run since construction, and volume_ is at least 100 here, so the division never
    // meets zero.
    volume_ += t.size;
    notional_ += t.size * t.price;
    t.total_volume = volume_;
    t.vwap = notional_ / volume_;
    out.trade = t;
  }
  return out;
}

}  // namespace tarnwell::gateway_sim
