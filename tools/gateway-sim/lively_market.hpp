// A generated market for one symbol: a mid price on a random walk, a book of rows on each side
// (even positions with a venue, odd ones without), and trades near the touch. Socket-free: the
// simulator turns each step into gateway messages.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tarnwell::gateway_sim {

struct BookRowChange {
  std::int32_t position = 0;
  std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
  std::int32_t side = 0;       // gateway convention: 0 ask, 1 bid
  double price = 0.0;
  double size = 0.0;
  std::optional<std::string> market_maker;  // set: an L2 row
};

struct MarketTrade {
  double price = 0.0;
  double size = 0.0;
  std::string exchange;
  double total_volume = 0.0;  // the day's volume after this trade
  double vwap = 0.0;          // the day's VWAP after this trade
};

struct MarketStep {
  std::vector<BookRowChange> depth;
  std::optional<MarketTrade> trade;
};

class LivelyMarket {
 public:
  explicit LivelyMarket(std::uint64_t seed, double start_price = 25.0, int rows = 10);

  // Inserts for every row of both sides, bids first; `rows` caps the rows per side.
  std::vector<BookRowChange> snapshot(int rows) const;

  // One moment of trading: a few row updates and, most of the time, a trade.
  MarketStep step(int rows);

 private:
  struct Row {
    double price = 0.0;
    double size = 0.0;
  };
  BookRowChange change_of(std::int32_t side, std::int32_t position, std::int32_t operation) const;
  void reprice();

  std::mt19937_64 rng_;
  double mid_;
  int rows_;
  std::vector<Row> bids_;
  std::vector<Row> asks_;
  double volume_ = 0.0;
  double notional_ = 0.0;
};

}  // namespace tarnwell::gateway_sim
