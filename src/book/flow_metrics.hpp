// Rolling windows behind the metrics line: pressure and its Z score, bid/ask imbalance sums
// over 100, 20 and 5 samples, and best-bid up/down moves among the last 20.
#pragma once

#include "book/order_book.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwell::book {

// The values the metrics line shows.
struct FlowSnapshot {
  std::optional<double> z;   // Z score of the newest pressure; absent with fewer than 5 values
  double pressure = 1.0;     // bid total / ask total of the displayed levels
  double cum100 = 0.0;       // imbalance sum over the last 100 samples
  double cum20 = 0.0;        // ... over the last 20
  double cum5 = 0.0;         // ... over the last 5
  std::uint32_t ticks_up = 0;    // best-bid up moves among the last 20 moves
  std::uint32_t ticks_down = 0;  // best-bid down moves among the last 20 moves
};

class FlowMetrics {
 public:
  FlowMetrics();

  // Takes one sample from the displayed levels of a frame and the book's best bid.
  FlowSnapshot update(const std::vector<PriceLevel>& bids, const std::vector<PriceLevel>& asks,
                      std::optional<double> best_bid);

  // Window contents, oldest first (for tests and inspection).
  std::vector<double> pressure_history() const;
  std::vector<std::int8_t> tick_history() const;
  std::optional<double> last_best_bid() const { return last_best_bid_; }

  // (fields chosen by the implementation; see flow_metrics.cpp)
 private:
  std::optional<double> last_best_bid_;
};

}  // namespace tarnwell::book
