/*
 * Tracks, per side, which positions a feed has placed and not removed, and turns them into
 * deletes. `note` follows each outgoing change by `places_row`: positions 0 to 1023 are bits in a
 * word vector that only grows, and any other position goes to an ordered set. `take_deletes` emits
 * one Delete per tracked position, bids then asks, each in ascending order, and clears both sides.
 */
#include "book/placed_rows.hpp"

#include <bit>

namespace tarnwell::book {

void PlacedRows::note(const book::DepthUpdate& update) {
  Side& side = sides_[update.side == book::Side::Bid ? 0 : 1];
  const bool placed = book::places_row(update);
  const std::int32_t position = update.position;
  if (position < 0 || position >= kDensePositions) {
    if (placed) {
      side.sparse.insert(position);
    } else {
      side.sparse.erase(position);
    }
    return;
  }
  const auto word = static_cast<std::size_t>(position) / 64;
  // Position 70 gives word 1, bit 6.
  const std::uint64_t bit = std::uint64_t{1} << (static_cast<unsigned>(position) % 64);
  if (placed) {
    // Only a placement grows the vector; a removal beyond it has no bit to clear.
    if (word >= side.dense.size()) side.dense.resize(word + 1, 0);
    side.dense[word] |= bit;
  } else if (word < side.dense.size()) {
    side.dense[word] &= ~bit;
  }
}

std::vector<book::DepthUpdate> PlacedRows::take_deletes() {
  std::vector<book::DepthUpdate> deletes;
  auto remove = [&](book::Side side, std::int32_t position) {
    book::DepthUpdate d;
    d.position = position;
    d.operation = book::DepthOperation::Delete;
    d.side = side;
    deletes.push_back(std::move(d));
  };
  for (const book::Side s : {book::Side::Bid, book::Side::Ask}) {
    Side& side = sides_[s == book::Side::Bid ? 0 : 1];
    auto sparse = side.sparse.begin();
    // Negative positions first, then the bits, then the positions beyond them: in order.
    for (; sparse != side.sparse.end() && *sparse < 0; ++sparse) remove(s, *sparse);
    for (std::size_t word = 0; word < side.dense.size(); ++word) {
      // `bits &= bits - 1` drops the lowest set bit, so positions within a word come out
      // ascending.
      for (std::uint64_t bits = side.dense[word]; bits != 0; bits &= bits - 1) {
        remove(s, static_cast<std::int32_t>(word * 64 +
                                            static_cast<std::size_t>(std::countr_zero(bits))));
      }
    }
    for (; sparse != side.sparse.end(); ++sparse) remove(s, *sparse);
    side.dense.clear();
    side.sparse.clear();
  }
  return deletes;
}

bool PlacedRows::empty() const {
  for (const Side& side : sides_) {
    if (!side.sparse.empty()) return false;
    // Removals can leave zero words behind, so each word is checked.
    for (std::uint64_t word : side.dense) {
      if (word != 0) return false;
    }
  }
  return true;
}

}  // namespace tarnwell::book
