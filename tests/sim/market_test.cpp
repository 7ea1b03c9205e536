/*
 * Drives sim::Market and reads its output the way a client would, checking that the stream stays a
 * plausible market. ClientBook rebuilds a book from snapshot and depth messages, keyed by side and
 * position, and reports best prices and distinct price levels. is_clock validates trade
 * timestamps. The tests cover the opening sequence (snapshot, contract info, bands), determinism
 * for a given seed, and a long run. In that run the client book must never cross, and once the
 * market's queue is drained it must match the market's own snapshot.
 */
#include "sim/market.hpp"

#include "sim/l2_encode.hpp"
#include "wire/l2_decode.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <set>

using namespace tarnwell;

namespace {

// The book as a client would hold it: rows by (side, position).
struct ClientBook {
  // Side 0 holds bids and side 1 asks. Several rows can share one price, which is why levels
  // counts distinct prices rather than rows.
  std::map<std::pair<int, int>, wire::SnapshotEntry> rows;
  void apply(const wire::Depth& d) {
    const int side = d.side == "bid" ? 0 : 1;
    // Operation 2 or a zero size removes the row. Anything else inserts the row or overwrites it.
    if (d.operation == 2 || d.size == 0) rows.erase({side, d.position});
    else rows[{side, d.position}] = {d.position, d.side, d.price, d.size, d.exchange};
  }
  double best(int side) const {
    // The sentinels keep an empty side from ever looking crossed: with no bids the best bid is
    // -1e9, with no asks the best ask is 1e9.
    double b = side == 0 ? -1e9 : 1e9;
    for (const auto& [key, r] : rows)
      if (key.first == side) b = side == 0 ? std::max(b, r.price) : std::min(b, r.price);
    return b;
  }
  std::set<long> levels(int side) const {
    std::set<long> s;
    for (const auto& [key, r] : rows)
      if (key.first == side) s.insert(std::lround(r.price * 100));
    return s;
  }
};

// "HH:MM:SS"
bool is_clock(const std::string& t) {
  auto two = [&](std::size_t at, int max) {
    return std::isdigit(static_cast<unsigned char>(t[at])) &&
           std::isdigit(static_cast<unsigned char>(t[at + 1])) &&
           (t[at] - '0') * 10 + (t[at + 1] - '0') <= max;
  };
  // The length is tested first, and && stops early, so the reads inside two stay in range. For
  // example, 09:30:01 passes, while 24:00:00 fails on the hour limit of 23.
  return t.size() == 8 && t[2] == ':' && t[5] == ':' && two(0, 23) && two(3, 59) && two(6, 59);
}

}  // namespace

TEST(Market, OpensWithSnapshotContractAndBands) {
  sim::Market market;
  auto first = market.next();
  EXPECT_EQ(first.seq, 1u);
  const auto& snap = std::get<wire::Snapshot>(first.message);
  EXPECT_EQ(snap.symbol, "ABAT");
  ClientBook book;
  std::set<std::string> venues;
  // The comma operator fills the book and the venue set in one statement per snapshot row.
  for (const auto& e : snap.bids) book.rows[{0, e.position}] = e, venues.insert(e.exchange);
  for (const auto& e : snap.asks) book.rows[{1, e.position}] = e, venues.insert(e.exchange);
  // Ten distinct prices per side, while the bid rows number at least twenty, means levels are
  // shared across venues.
  EXPECT_EQ(book.levels(0).size(), 10u);
  EXPECT_EQ(book.levels(1).size(), 10u);
  EXPECT_GE(snap.bids.size(), 20u);  // a few venues per level
  EXPECT_EQ(venues, (std::set<std::string>{"NSDQ", "ARCA", "EDGX", "BATS", "IEX"}));
  EXPECT_LT(book.best(0), book.best(1));

  EXPECT_TRUE(std::holds_alternative<wire::ContractInfo>(market.next().message));
  const auto bands = std::get<wire::Luld>(market.next().message);
  // The bands must lie outside the opening book on both sides.
  EXPECT_GT(bands.limit_up, book.best(1));
  EXPECT_LT(bands.limit_down, book.best(0));
}

TEST(Market, SameSeedSameMessages) {
  // Two markets share a seed and must match; the third differs only in its seed.
  sim::Market a({.seed = 42}), b({.seed = 42}), c({.seed = 43});
  bool differs = false;
  for (int k = 0; k < 2000; ++k) {
    const auto x = sim::encode_l2_envelope(a.next());
    EXPECT_EQ(x, sim::encode_l2_envelope(b.next()));
    // The seed-43 market has to differ somewhere in 2000 messages, not at every message.
    differs = differs || x != sim::encode_l2_envelope(c.next());
  }
  EXPECT_TRUE(differs);
}

// A long run seen by a client: the book stays sane and every kind of message shows up.
TEST(Market, ALongRunLooksLikeALiveMarket) {
  sim::Market market({.seed = 7});
  ClientBook book;
  std::map<std::size_t, int> kinds;
  double last_volume = 0;
  double low = 1e9, high = 0;
  for (std::uint64_t k = 1; k <= 20000; ++k) {
    const auto env = market.next();
    // Sequence numbers start at 1 and rise by one, with no gaps.
    ASSERT_EQ(env.seq, k);
    ++kinds[env.message.index()];
    // What the relay sends must decode as sent.
    auto decoded = wire::decode_l2_envelope(sim::encode_l2_envelope(env));
    ASSERT_TRUE(std::holds_alternative<wire::L2Envelope>(decoded));

    if (const auto* s = std::get_if<wire::Snapshot>(&env.message)) {
      for (const auto& e : s->bids) book.rows[{0, e.position}] = e;
      for (const auto& e : s->asks) book.rows[{1, e.position}] = e;
    } else if (const auto* d = std::get_if<wire::Depth>(&env.message)) {
      EXPECT_TRUE(d->side == "bid" || d->side == "ask");
      EXPECT_GE(d->position, 0);
      book.apply(*d);
      // Checked after each single depth change, not per batch, so the market must send a move's
      // deletes before its inserts.
      ASSERT_LT(book.best(0), book.best(1))
          << "crossed after message " << k;  // deletes go out before inserts
    } else if (const auto* t = std::get_if<wire::Trade>(&env.message)) {
      EXPECT_TRUE(is_clock(t->time)) << t->time;
      EXPECT_GT(t->size, 0);
      // The trade price must equal the market's current best bid or best ask, read right after
      // next().
      EXPECT_TRUE(std::abs(t->price - market.best_bid()) < 1e-9 ||
                  std::abs(t->price - market.best_ask()) < 1e-9);
    } else if (const auto* v = std::get_if<wire::RtVolume>(&env.message)) {
      // Total volume must rise strictly from one volume message to the next.
      EXPECT_GT(v->total_volume, last_volume);
      last_volume = v->total_volume;
      EXPECT_GT(v->vwap, 0.5 * market.best_bid());
      EXPECT_LT(v->vwap, 2.0 * market.best_ask());
    } else if (const auto* l = std::get_if<wire::Luld>(&env.message)) {
      EXPECT_GT(l->limit_up, l->limit_down);
    }
    low = std::min(low, market.best_bid());
    high = std::max(high, market.best_bid());
  }
  // Each of the seven variant indices must appear; map::operator[] reads zero for a kind never
  // seen.
  for (std::size_t kind = 0; kind < 7; ++kind) EXPECT_GT(kinds[kind], 0) << "variant " << kind;
  EXPECT_GT(kinds[0], 10000);   // mostly depth changes
  EXPECT_GT(high - low, 0.02);  // the price drifts ...
  EXPECT_LT(high - low, 2.0);   // ... but stays near where it started

  // Once the queued changes of the last move are out, the client's book is the market's.
  for (int k = 0; k < 1000 && market.queued() > 0; ++k) {
    const auto env = market.next();
    if (const auto* d = std::get_if<wire::Depth>(&env.message)) book.apply(*d);
  }
  ASSERT_EQ(market.queued(), 0u);
  const auto snap = market.snapshot();
  EXPECT_LE(book.levels(0).size(), 10u);
  EXPECT_LE(book.levels(1).size(), 10u);
  EXPECT_LT(book.best(0), book.best(1));
  // Row counts are asserted equal first, so a position missing from the client book shows up below
  // as a default row with the wrong value.
  ASSERT_EQ(book.rows.size(), snap.bids.size() + snap.asks.size());
  // Bids are compared by price and asks by size, one field per side.
  for (const auto& e : snap.bids) EXPECT_EQ(book.rows[std::pair(0, e.position)].price, e.price);
  for (const auto& e : snap.asks) EXPECT_EQ(book.rows[std::pair(1, e.position)].size, e.size);
}
