// A generated market for one symbol: a deterministic (seeded) source of relay messages that looks
// lively on screen. It opens with a snapshot of the book (a few venues on each of 10 price levels
// a side), then a contract_info and LULD bands, and goes on with depth changes around a drifting
// mid price, trades, rt_volume with growing volume and its VWAP, LULD bands around the price and
// now and then a contract_info or a depth_status again.
//
// The caller asks for the next message and paces it; a message costs well under a microsecond.
#pragma once

#include "wire/l2_message.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <string>

namespace tarnwell::sim {

struct MarketConfig {
  std::string symbol = "ABAT";                  // the instrument every message names
  std::uint64_t seed = 1;                       // the same seed gives the same messages
  std::int64_t start_price_cents = 420;         // best bid at the start, in cents
  int levels = 10;                              // price levels kept on each side (at most 16)
  std::string long_name = "ABAT HOLDINGS INC";  // contract_info texts
  std::string industry = "Industrial";
  std::string category = "Electrical Components";
  int start_time_seconds = 9 * 3600 + 30 * 60;  // trade clock at the start, seconds after midnight
  int milliseconds_per_message = 40;            // how far the trade clock moves per message
};

class Market {
 public:
  explicit Market(MarketConfig config = {});

  // The next message, with sequence numbers 1, 2, 3, ...
  wire::L2Envelope next();

  // The book as it stands, as a relay would send it to a new subscriber.
  wire::Snapshot snapshot() const;

  // Messages already decided (the book changes of a price move) but not yet handed out; the
  // snapshot above already includes them.
  std::size_t queued() const { return pending_.size(); }

  double best_bid() const { return static_cast<double>(best_bid_) / 100.0; }
  double best_ask() const { return static_cast<double>(best_bid_ + spread_) / 100.0; }

 private:
  static constexpr int kSlots = 64;  // row positions per side
  static constexpr int kVenues = 5;

  struct Row {
    bool used = false;
    std::int64_t price = 0;  // cents
    std::int64_t size = 0;
    std::uint8_t venue = 0;
  };
  using Side = std::array<Row, kSlots>;

  std::uint64_t random();
  std::uint32_t below(std::uint32_t n);  // uniform in [0, n)
  bool chance(std::uint32_t per_thousand);
  std::int64_t lot_size();

  std::int64_t best(int side) const { return side == 0 ? best_bid_ : best_bid_ + spread_; }
  // The price of level k (0 the inside) of a side.
  std::int64_t level_price(int side, int k) const {
    return side == 0 ? best_bid_ - k : best_bid_ + spread_ + k;
  }
  bool in_range(int side, std::int64_t price) const;
  int free_slot(const Side& rows) const;
  bool venue_at(const Side& rows, std::int64_t price, int venue) const;

  wire::L2Message depth(int side, int slot, std::int32_t operation);
  wire::L2Message depth_change();
  void move_price();
  void queue_rebalance();
  wire::L2Message trade();
  wire::L2Message rt_volume() const;
  wire::L2Message luld();
  wire::L2Message contract_info() const;
  wire::L2Message depth_status();
  std::string clock_text() const;

  MarketConfig config_;
  std::uint64_t rng_;
  std::uint64_t seq_ = 0;
  std::int64_t best_bid_;    // cents
  std::int64_t spread_ = 1;  // cents
  std::array<Side, 2> sides_{};
  std::deque<wire::L2Message> pending_;
  double total_volume_ = 0.0;
  double price_volume_ = 0.0;  // sum of price * size behind the VWAP
  std::int64_t clock_ms_ = 0;
  std::uint32_t status_count_ = 0;
};

}  // namespace tarnwell::sim
