/*
 * Turns each frame's displayed book levels into the metrics line. update sums each side, stores
 * the bid/ask pressure in a 20-sample window and scores the newest one against it, adds the signed
 * imbalance to 100-, 20- and 5-sample running sums, and records best-bid moves as +1 or -1 in a
 * 20-move window. All windows live inside FlowMetrics and persist across calls, so the snapshot
 * depends on every earlier sample.
 */
#include "book/flow_metrics.hpp"

#include "book/saturating.hpp"

#include <cmath>
#include <limits>

namespace tarnwell::book {

namespace {

// Saturating, so huge sizes pin at the int64 limit instead of wrapping; an empty side sums to 0.
std::int64_t total_size(const std::vector<PriceLevel>& levels) {
  std::int64_t total = 0;
  for (const auto& level : levels) total = saturating_add(total, level.size);
  return total;
}

}  // namespace

FlowMetrics::FlowMetrics() = default;

FlowSnapshot FlowMetrics::update(const std::vector<PriceLevel>& bids,
                                 const std::vector<PriceLevel>& asks,
                                 std::optional<double> best_bid) {
  const std::int64_t bid_total = total_size(bids);
  const std::int64_t ask_total = total_size(asks);

  // With no ask size the pressure is a neutral 1.0; bids 300 against asks 100 give 3.0.
  const double pressure =
      ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total) : 1.0;
  pressure_history_.push_back(pressure);

  FlowSnapshot snapshot;
  snapshot.pressure = pressure;
  const std::size_t n = pressure_history_.size();
  // The mean and deviation include the newest pressure; with fewer than 5 values `z` stays absent.
  if (n >= kMinPressuresForZ) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += pressure_history_[i];
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = pressure_history_[i] - mean;
      squares += d * d;
    }
    // Population variance: the window is the whole population the score is taken against.
    const double deviation = std::sqrt(squares / static_cast<double>(n));
    // A flat window (all pressures equal) scores 0 rather than dividing by a near-zero deviation.
    snapshot.z = deviation > kMinDeviation ? (pressure - mean) / deviation : 0.0;
  }

  const std::int64_t both = saturating_add(bid_total, ask_total);
  // An empty book adds no sample, leaving all three sums unchanged; bids 300 and asks 100 add (300
  // - 100) / 400 = 0.5.
  if (both > 0) {
    const double imbalance =
        static_cast<double>(saturating_sub(bid_total, ask_total)) / static_cast<double>(both);
    imbalance_5_.add(imbalance);
    imbalance_20_.add(imbalance);
    imbalance_100_.add(imbalance);
  }

  if (best_bid && !std::isnan(*best_bid)) {
    const double b = *best_bid;
    if (last_best_bid_) {
      const double last = *last_best_bid_;
      // With a last bid of 10.00, a new bid of 10.01 records +1; a change within 1e-5 records
      // nothing.
      if (b > last + kTickThreshold) {
        tick_history_.push_back(+1);
      } else if (b < last - kTickThreshold) {
        tick_history_.push_back(-1);
      }
    }
    // The reference follows every sample, so a slow creep never adds up to a move.
    last_best_bid_ = b;
  }

  snapshot.cum100 = imbalance_100_.sum;
  snapshot.cum20 = imbalance_20_.sum;
  snapshot.cum5 = imbalance_5_.sum;
  // Only +1 and -1 are stored, so every other entry is a down move; the two counts add up to at
  // most 20.
  for (std::size_t i = 0; i < tick_history_.size(); ++i) {
    if (tick_history_[i] > 0) {
      ++snapshot.ticks_up;
    } else {
      ++snapshot.ticks_down;
    }
  }
  return snapshot;
}

std::vector<double> FlowMetrics::pressure_history() const { return pressure_history_.to_vector(); }

std::vector<std::int8_t> FlowMetrics::tick_history() const { return tick_history_.to_vector(); }

}  // namespace tarnwell::book
