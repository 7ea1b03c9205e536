// The rows a feed has placed, against the book itself: after any changes, the deletes
// leave the book empty and name no row the book does not hold.
#include "book/placed_rows.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace tarnwell;

TEST(PlacedRows, TheirDeletesEmptyTheBookThatTheSameChangesBuilt) {
  // Positions where feeds put rows, and ones only a feed out of step would use.
  const std::int32_t positions[] = {0, 1, 5, 9, 63, 64, 65, 1023, 1024, 5000, -1, -7, 2147483647};
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    book::OrderBook book("ABAT");
    book::PlacedRows placed;
    for (int i = 0; i < 200; ++i) {
      book::DepthUpdate u;
      u.position = positions[random() % std::size(positions)];
      u.operation = static_cast<book::DepthOperation>(random() % 3);
      u.side = static_cast<book::Side>(random() % 2);
      u.price = 25.0;
      u.size = random() % 4 == 0 ? 0 : 100;  // a size of 0 removes the row too
      placed.note(u);
      book.apply_update(u);
    }
    const std::size_t rows = book.bids.size() + book.asks.size();
    const auto deletes = placed.take_deletes();
    EXPECT_EQ(deletes.size(), rows);
    for (const auto& d : deletes) {
      EXPECT_EQ(d.operation, book::DepthOperation::Delete);
      EXPECT_EQ((d.side == book::Side::Bid ? book.bids : book.asks).count(d.position), 1u)
          << d.position;
      book.apply_update(d);
    }
    EXPECT_TRUE(book.bids.empty());
    EXPECT_TRUE(book.asks.empty());
    EXPECT_TRUE(placed.empty());
    EXPECT_TRUE(placed.take_deletes().empty());
  }
}
