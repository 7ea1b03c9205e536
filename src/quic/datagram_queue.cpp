/*
 * Received datagrams are kept in one DatagramBatch whose bytes sit back to back, and head_ marks
 * the first datagram not yet taken or dropped. push evicts from the head when held_ goes over the
 * limit, and take_one copies the head datagram out. take_all swaps the whole batch with the
 * caller's, so the two buffers are traded rather than reallocated. compact erases the dead prefix
 * only once it is large, so each erase covers many datagrams.
 */
#include "quic/datagram_queue.hpp"

#include <algorithm>
#include <utility>

namespace tarnwell::quic {

void DatagramBatch::push(std::span<const std::uint8_t> datagram) {
  // The new offset is the current end of bytes_, recorded before the bytes are appended.
  spans_.push_back({bytes_.size(), datagram.size()});
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
}

void DatagramBatch::clear() {
  bytes_.clear();
  spans_.clear();
  first_arrival_ = 0;
}

void DatagramBatch::drop_front(std::size_t n) {
  n = std::min(n, spans_.size());
  if (n == 0) return;
  if (n == spans_.size()) {
    clear();
    return;
  }
  // This is the offset of the first kept datagram. With sizes 3, 5 and 4 and n = 2, cut is 8, and
  // the kept span's offset goes from 8 to 0.
  const std::size_t cut = spans_[n].offset;
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(cut));
  spans_.erase(spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(n));
  for (auto& s : spans_) s.offset -= cut;
}

void DatagramBatch::swap(DatagramBatch& other) noexcept {
  bytes_.swap(other.bytes_);
  spans_.swap(other.spans_);
  std::swap(first_arrival_, other.first_arrival_);
}

void InboundDatagrams::push(std::span<const std::uint8_t> datagram) {
  queue_.push(datagram);
  ++arrived_;
  held_ += datagram.size();
  // The size() > 1 test keeps the newest datagram even when it alone is over the limit.
  while (held_ > limit_ && size() > 1) {
    held_ -= queue_[head_].size();
    ++head_;
    ++dropped_;
  }
  compact();
}

void InboundDatagrams::take_all(DatagramBatch& out) {
  queue_.drop_front(head_);
  head_ = 0;
  held_ = 0;
  out.clear();
  out.swap(queue_);
  // arrived_ counts every push, dropped ones included. With 10 arrived and 3 in the batch, the
  // batch's first datagram had 7 before it.
  out.first_arrival_ = arrived_ - out.size();
}

std::optional<std::vector<std::uint8_t>> InboundDatagrams::take_one() {
  if (empty()) return std::nullopt;
  const auto front = queue_[head_];
  std::vector<std::uint8_t> out(front.begin(), front.end());
  held_ -= front.size();
  ++head_;
  // Resetting once empty lets the next push start at offset 0 without waiting for compact's
  // threshold.
  if (empty()) {
    queue_.clear();
    head_ = 0;
  }
  compact();
  return out;
}

// With head_ at 64 and 128 datagrams in queue_, the first 64 are erased. With head_ at 64 and 200
// in queue_, nothing is erased yet.
void InboundDatagrams::compact() {
  // Taken or dropped datagrams at the front go once they are the larger part.
  if (head_ >= 64 && head_ * 2 >= queue_.size()) {
    queue_.drop_front(head_);
    head_ = 0;
  }
}

}  // namespace tarnwell::quic
