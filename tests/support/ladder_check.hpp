// For the tests of a relay session that follows a lost one: the book holds exactly the ladder
// that sim::ladder_snapshot made, and none of the rows of the session before.
#pragma once

#include "book/order_book.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace tarnwell::test {

inline void expect_only_ladder(const book::OrderBook& book, std::size_t levels, double best_bid,
                               double best_ask) {
  EXPECT_EQ(book.bids.size(), levels);
  EXPECT_EQ(book.asks.size(), levels);
  for (const auto& [position, row] : book.bids)
    EXPECT_DOUBLE_EQ(row.price, best_bid - 0.01 * position);
  for (const auto& [position, row] : book.asks)
    EXPECT_DOUBLE_EQ(row.price, best_ask + 0.01 * position);
  ASSERT_TRUE(book.spread());
  EXPECT_NEAR(*book.spread(), best_ask - best_bid, 1e-9);
}

}  // namespace tarnwell::test
