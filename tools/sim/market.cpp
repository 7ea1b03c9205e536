/*
 * Generates a synthetic market for one symbol as a numbered stream of envelopes. Prices are whole
 * cents. Each side is a fixed array of slots, where a used slot is one venue's row at one price,
 * and the slot index is the position sent on the wire. next drives everything: it first empties a
 * queue of messages left by price moves and trades, then follows a fixed schedule, then rolls for
 * a depth change, a trade or a price move. All randomness comes from one seeded generator, so a
 * given seed reproduces the same stream.
 */
#include "sim/market.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarnwell::sim {

namespace {

constexpr const char* kVenueNames[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};
constexpr const char* kSideNames[] = {"bid", "ask"};
constexpr const char* kStatusTexts[] = {"Depth feed live", "Depth feed resynchronised",
                                        "Depth feed live: 5 venues"};

double dollars(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

}  // namespace

Market::Market(MarketConfig config)
    : config_(std::move(config)),
      rng_(config_.seed),
      best_bid_(std::max<std::int64_t>(config_.start_price_cents, 50)) {
  config_.levels = std::clamp(config_.levels, 1, 16);
  clock_ms_ = static_cast<std::int64_t>(config_.start_time_seconds) * 1000;
  // Two to four venues on each level.
  for (int side = 0; side < 2; ++side) {
    int slot = 0;
    for (int k = 0; k < config_.levels; ++k) {
      // Each level gets 2 to 4 rows. Their venues are consecutive, starting at a random one and
      // wrapping modulo kVenues, so no venue repeats within a level.
      const int count = 2 + static_cast<int>(below(3));
      int first = static_cast<int>(below(kVenues));
      for (int v = 0; v < count; ++v) {
        sides_[side][slot++] = Row{true, level_price(side, k), lot_size(),
                                   static_cast<std::uint8_t>((first + v) % kVenues)};
      }
    }
  }
  // The day so far: some volume traded a little below the opening price.
  total_volume_ = 250000.0 + static_cast<double>(below(1000)) * 1000.0;
  // This puts the starting VWAP 1% below the opening bid.
  price_volume_ = total_volume_ * dollars(best_bid_) * 0.99;
}

std::uint64_t Market::random() {  // splitmix64: fast, and the same on every platform
  std::uint64_t z = (rng_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::uint32_t Market::below(std::uint32_t n) {
  // Scales the top 32 random bits into [0, n) by multiplying and shifting instead of taking a
  // remainder. With n = 3, top bits of 0x80000000 give (2^31 * 3) >> 32 = 1.
  return static_cast<std::uint32_t>(((random() >> 32) * n) >> 32);
}

bool Market::chance(std::uint32_t per_thousand) { return below(1000) < per_thousand; }

std::int64_t Market::lot_size() {
  // One lot in ten is odd, 1 to 99 shares; the others are round lots of 100 to 2000.
  if (chance(100)) return 1 + below(99);  // an odd lot now and then
  return 100 * (1 + static_cast<std::int64_t>(below(20)));
}

bool Market::in_range(int side, std::int64_t price) const {
  const std::int64_t inside = best(side);
  // With 5 levels and a best bid of 1000 cents, bids from 996 to 1000 are in range. Asks run
  // upward from the best ask in the same way.
  return side == 0 ? (price <= inside && price > inside - config_.levels)
                   : (price >= inside && price < inside + config_.levels);
}

int Market::free_slot(const Side& rows) const {
  for (int i = 0; i < kSlots; ++i)
    if (!rows[i].used) return i;
  return -1;
}

bool Market::venue_at(const Side& rows, std::int64_t price, int venue) const {
  for (const auto& r : rows)
    if (r.used && r.price == price && r.venue == venue) return true;
  return false;
}

// Below, operation 0 marks a new row, 1 a size change and 2 a removal, which reports size 0. The
// position sent is the slot, not the level.
wire::L2Message Market::depth(int side, int slot, std::int32_t operation) {
  const Row& r = sides_[side][slot];
  return wire::Depth{config_.symbol,      slot,
                     operation,           kSideNames[side],
                     dollars(r.price),    operation == 2 ? 0 : r.size,
                     kVenueNames[r.venue]};
}

wire::L2Message Market::depth_change() {
  const int side = static_cast<int>(below(2));
  // Levels near the inside change most often.
  const auto span = static_cast<std::uint32_t>(config_.levels);
  // The product of two draws over span is skewed toward 0. With 10 levels, draws of 3 and 4 give
  // level 1.
  const int k = static_cast<int>((below(span) * below(span)) / span);
  const std::int64_t price = level_price(side, k);
  Side& rows = sides_[side];

  int at_level[kSlots];
  int n = 0;
  for (int i = 0; i < kSlots; ++i)
    if (rows[i].used && rows[i].price == price) at_level[n++] = i;

  const int slot = free_slot(rows);
  // Adds a row when the level has fewer rows than there are venues and a slot is free. It always
  // adds to an empty level, and otherwise adds 25% of the time.
  if (n < kVenues && slot >= 0 && (n == 0 || chance(250))) {
    int venue = static_cast<int>(below(kVenues));
    while (venue_at(rows, price, venue)) venue = (venue + 1) % kVenues;
    rows[slot] = Row{true, price, lot_size(), static_cast<std::uint8_t>(venue)};
    return depth(side, slot, 0);
  }
  if (n == 0) {  // an empty level and no free position: change the inside row instead
    // Takes the first used row, then lets any row at the inside price replace it, so the last
    // inside row wins. If no row is used at all, a status message is sent instead.
    for (int i = 0; i < kSlots; ++i)
      if (rows[i].used && (n == 0 || rows[i].price == best(side))) at_level[0] = i, n = 1;
    if (n == 0) return depth_status();
  }
  const int pick = at_level[below(static_cast<std::uint32_t>(n))];
  // A row is removed only when its level keeps another row, 15% of the time. The message is built
  // before the slot is freed, so it still carries the row's price and venue.
  if (n > 1 && chance(150)) {
    wire::L2Message m = depth(side, pick, 2);
    rows[pick].used = false;
    return m;
  }
  Row& r = rows[pick];
  const std::int64_t change = 100 * (1 + static_cast<std::int64_t>(below(5)));
  // The size grows or shrinks by 100 to 500 shares with even odds, and never drops below 100.
  r.size = chance(500) ? r.size + change : std::max<std::int64_t>(100, r.size - change);
  return depth(side, pick, 1);
}

void Market::queue_rebalance() {
  // Rows that the move put out of range go first (crossed rows before far ones, by the scan),
  // then the empty levels inside the range are filled.
  for (int side = 0; side < 2; ++side) {
    for (int i = 0; i < kSlots; ++i) {
      Row& r = sides_[side][i];
      if (r.used && !in_range(side, r.price)) {
        pending_.push_back(depth(side, i, 2));
        r.used = false;
      }
    }
  }
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < config_.levels; ++k) {
      const std::int64_t price = level_price(side, k);
      bool filled = false;
      for (const auto& r : sides_[side]) filled = filled || (r.used && r.price == price);
      if (filled) continue;
      const int count = 1 + static_cast<int>(below(3));
      int venue = static_cast<int>(below(kVenues));
      for (int v = 0; v < count; ++v) {
        const int slot = free_slot(sides_[side]);
        if (slot < 0) break;
        sides_[side][slot] =
            Row{true, price, lot_size(), static_cast<std::uint8_t>((venue + v) % kVenues)};
        pending_.push_back(depth(side, slot, 0));
      }
    }
  }
}

void Market::move_price() {
  // A random walk pulled back towards the opening price.
  const std::int64_t away = best_bid_ - config_.start_price_cents;
  // The chance of a tick up falls by 25 per thousand for each cent above the opening price: 4
  // cents above gives 400 per thousand. The clamp keeps the chance between 100 and 900 per
  // thousand, and the bid never falls below 10 cents.
  const std::int64_t up_per_thousand = std::clamp<std::int64_t>(500 - away * 25, 100, 900);
  if (chance(static_cast<std::uint32_t>(up_per_thousand))) ++best_bid_;
  else if (best_bid_ > 10) --best_bid_;
  // One time in five, the spread is redrawn as 1 to 3 cents.
  if (chance(200)) spread_ = 1 + below(3);
  queue_rebalance();
}

std::string Market::clock_text() const {
  // The clock wraps at one day: 90061 seconds prints as 01:01:01.
  const std::int64_t s = (clock_ms_ / 1000) % 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  return buf;
}

wire::L2Message Market::trade() {
  const bool at_ask = chance(500);
  // Half of all trades print at the ask, which is the best bid plus the spread. The two volume
  // sums updated here are what rt_volume divides to get its VWAP.
  const std::int64_t cents = at_ask ? best_bid_ + spread_ : best_bid_;
  const std::int64_t size =
      chance(150) ? 1 + below(99) : 100 * (1 + static_cast<std::int64_t>(below(10)));
  total_volume_ += static_cast<double>(size);
  price_volume_ += dollars(cents) * static_cast<double>(size);
  return wire::Trade{config_.symbol, clock_text(), dollars(cents), size,
                     kVenueNames[below(kVenues)]};
}

wire::L2Message Market::rt_volume() const {
  // total_volume_ starts at 250000 or more and only grows, so the divisor is never zero.
  return wire::RtVolume{config_.symbol, total_volume_, price_volume_ / total_volume_};
}

wire::L2Message Market::luld() {
  // Bands 10% either side of the price, rounded to the cent.
  const double mid = (dollars(best_bid_) + dollars(best_bid_ + spread_)) / 2.0;
  // With a bid of 1999 cents and a 2-cent spread, the mid is 20.00 and the bands are 22.00 and
  // 18.00.
  return wire::Luld{config_.symbol, std::round(mid * 110.0) / 100.0, std::round(mid * 90.0) / 100.0,
                    std::nullopt};
}

wire::L2Message Market::contract_info() const {
  return wire::ContractInfo{config_.symbol, config_.long_name, config_.industry, config_.category};
}

wire::L2Message Market::depth_status() {
  // Cycles through the three status texts in turn.
  return wire::DepthStatus{config_.symbol, kStatusTexts[status_count_++ % std::size(kStatusTexts)]};
}

wire::Snapshot Market::snapshot() const {
  wire::Snapshot s;
  s.symbol = config_.symbol;
  for (int side = 0; side < 2; ++side) {
    auto& list = side == 0 ? s.bids : s.asks;
    // Rows come out in slot order, not price order, and each uses its slot as its position, the
    // same positions that later depth messages use.
    for (int i = 0; i < kSlots; ++i) {
      const Row& r = sides_[side][i];
      if (r.used)
        list.push_back(wire::SnapshotEntry{i, kSideNames[side], dollars(r.price), r.size,
                                           kVenueNames[r.venue]});
    }
  }
  return s;
}

wire::L2Envelope Market::next() {
  // seq_ is bumped first, so the first envelope is 1 and every call, whether queued or not, takes
  // the next number.
  ++seq_;
  clock_ms_ += config_.milliseconds_per_message;
  // Queued messages come before the schedule, so a scheduled contract info or LULD message is
  // skipped when its sequence number falls on a queued message.
  if (!pending_.empty()) {
    wire::L2Message m = std::move(pending_.front());
    pending_.pop_front();
    return {seq_, std::move(m)};
  }
  // The stream opens with the whole book, then the contract info, then the LULD bands.
  switch (seq_) {
    case 1: return {seq_, snapshot()};
    case 2: return {seq_, contract_info()};
    case 3: return {seq_, luld()};
    default: break;
  }
  if (seq_ % 1500 == 0) return {seq_, contract_info()};
  if (seq_ % 400 == 0) return {seq_, luld()};
  if (seq_ % 2500 == 7) return {seq_, depth_status()};

  // Out of each thousand rolls: 650 give a depth change; 150 give a trade, 60% of which also queue
  // an RtVolume for the next call; 30 give a price move. The rest, and any price move that queued
  // nothing, fall through to a depth change.
  const std::uint32_t roll = below(1000);
  if (roll < 650) return {seq_, depth_change()};
  if (roll < 800) {
    wire::L2Message t = trade();
    if (chance(600)) pending_.push_back(rt_volume());
    return {seq_, std::move(t)};
  }
  if (roll < 830) {
    move_price();
    if (!pending_.empty()) {
      wire::L2Message m = std::move(pending_.front());
      pending_.pop_front();
      return {seq_, std::move(m)};
    }
  }
  return {seq_, depth_change()};
}

}  // namespace tarnwell::sim
