// Rolling windows behind the metrics line: pressure and its Z score, bid/ask imbalance sums
// over 100, 20 and 5 samples, and best-bid up/down moves among the last 20.
#pragma once

#include "book/order_book.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwell::book {

// The values the metrics line shows.
struct FlowSnapshot {
  std::optional<double> z;       // Z score of the newest pressure; absent with fewer than 5 values
  double pressure = 1.0;         // bid total / ask total of the displayed levels
  double cum100 = 0.0;           // imbalance sum over the last 100 samples
  double cum20 = 0.0;            // ... over the last 20
  double cum5 = 0.0;             // ... over the last 5
  std::uint32_t ticks_up = 0;    // best-bid up moves among the last 20 moves
  std::uint32_t ticks_down = 0;  // best-bid down moves among the last 20 moves
};

// The last N values, oldest first, in storage fixed at construction: the metrics run on every
// frame of the screen thread, so a sample must never allocate.
template <class T, std::size_t N>
class SampleWindow {
 public:
  // Appends at the back; when the window was full, its oldest value drops out and is returned.
  std::optional<T> push_back(T value) {
    if (count_ < N) {
      values_[slot(count_)] = value;
      ++count_;
      return std::nullopt;
    }
    const T dropped = values_[head_];
    values_[head_] = value;
    head_ = slot(1);
    return dropped;
  }

  std::size_t size() const { return count_; }

  // The i-th value from the oldest.
  T operator[](std::size_t i) const { return values_[slot(i)]; }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
    return out;
  }

 private:
  // Storage slot of the i-th value from the oldest (i < N); a compare, not a division.
  std::size_t slot(std::size_t i) const {
    const std::size_t s = head_ + i;
    return s >= N ? s - N : s;
  }

  std::array<T, N> values_{};
  std::size_t head_ = 0;   // slot of the oldest value
  std::size_t count_ = 0;  // values held, at most N
};

// An imbalance window with its running sum, kept incrementally and never recomputed.
template <std::size_t N>
struct ImbalanceWindow {
  SampleWindow<double, N> samples;
  double sum = 0.0;

  void add(double imbalance) {
    const auto dropped = samples.push_back(imbalance);
    sum += imbalance;
    if (dropped) sum -= *dropped;
  }
};

class FlowMetrics {
 public:
  static constexpr std::size_t kPressureWindow = 20;
  static constexpr std::size_t kTickWindow = 20;
  static constexpr std::size_t kMinPressuresForZ = 5;
  static constexpr double kTickThreshold = 1e-5;  // smallest best-bid change that counts as a move
  static constexpr double kMinDeviation = 1e-9;   // below it the Z score is 0

  FlowMetrics();

  // Takes one sample from the displayed levels of a frame and the book's best bid. A NaN best
  // bid (a bid side holding only NaN prices) counts as no best bid.
  FlowSnapshot update(const std::vector<PriceLevel>& bids, const std::vector<PriceLevel>& asks,
                      std::optional<double> best_bid);

  // Window contents, oldest first (for tests and inspection).
  std::vector<double> pressure_history() const;
  std::vector<std::int8_t> tick_history() const;
  std::optional<double> last_best_bid() const { return last_best_bid_; }

 private:
  std::optional<double> last_best_bid_;
  SampleWindow<double, kPressureWindow> pressure_history_;
  ImbalanceWindow<5> imbalance_5_;
  ImbalanceWindow<20> imbalance_20_;
  ImbalanceWindow<100> imbalance_100_;
  SampleWindow<std::int8_t, kTickWindow> tick_history_;  // +1 up, -1 down
};

}  // namespace tarnwell::book
