// Which rows of the book a feed has placed and not removed, so that when their source is void (the
// gateway resets a depth request's book, error 317, or drops the request; a relay session is lost
// and a new one starts) the feed can remove them through the depth channel like any other change
// (the book keeps its one writer). It follows the book's own rule: an insert or update of a size
// other than 0 places the row at its side and position, anything else removes it.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "book/order_book.hpp"

namespace tarnwell::book {

class PlacedRows {
 public:
  // A change the feed is about to send.
  void note(const DepthUpdate& update);

  // A delete for every row still placed, bids first, each side by position; nothing is placed
  // afterwards.
  std::vector<DepthUpdate> take_deletes();

  bool empty() const;

 private:
  // Positions feeds use (0 up to the rows asked for) are bits; any other position, which only a
  // feed out of step would send, is kept aside.
  static constexpr std::int32_t kDensePositions = 1024;

  struct Side {
    std::vector<std::uint64_t> dense;
    std::set<std::int32_t> sparse;
  };

  Side sides_[2];  // bids, asks
};

}  // namespace tarnwell::book
