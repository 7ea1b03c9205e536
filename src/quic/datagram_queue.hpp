// Received datagrams on their way to the application, kept in one reused buffer: a connection
// hands over everything queued in one go, and in steady state no datagram costs an allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwell::quic {

// A run of datagrams in arrival order, their bytes back to back in one buffer.
class DatagramBatch {
 public:
  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    return {bytes_.data() + spans_[i].offset, spans_[i].size};
  }
  // Bytes of all datagrams together.
  std::size_t bytes() const { return bytes_.size(); }
  // How many datagrams the connection had queued before the first of this batch: with
  // RecvStream::datagrams_before, where each stream opened among them.
  std::uint64_t first_arrival() const { return first_arrival_; }

  void push(std::span<const std::uint8_t> datagram);
  // Empties the batch and keeps its memory for the next one.
  void clear();
  // Forgets the first `n` datagrams.
  void drop_front(std::size_t n);
  void swap(DatagramBatch& other) noexcept;

 private:
  struct Span {
    std::size_t offset;
    std::size_t size;
  };
  friend class InboundDatagrams;
  std::vector<std::uint8_t> bytes_;
  std::vector<Span> spans_;
  std::uint64_t first_arrival_ = 0;
};

// The datagrams a connection holds for the application, bounded in bytes: when a new one does not
// fit, the oldest make way (at least the newest is always kept), as the network would lose them.
class InboundDatagrams {
 public:
  explicit InboundDatagrams(std::size_t limit_bytes) : limit_(limit_bytes) {}

  bool empty() const { return head_ == queue_.size(); }
  std::size_t size() const { return queue_.size() - head_; }
  // Datagrams dropped for want of room, ever.
  std::size_t dropped() const { return dropped_; }
  // Datagrams queued, ever (dropped ones too).
  std::uint64_t arrived() const { return arrived_; }

  void push(std::span<const std::uint8_t> datagram);
  // Every queued datagram into `out` (emptied first); the queue keeps the memory `out` had.
  void take_all(DatagramBatch& out);
  // The oldest datagram alone; nothing when none is queued.
  std::optional<std::vector<std::uint8_t>> take_one();

 private:
  void compact();

  DatagramBatch queue_;  // queued datagrams are queue_[head_, size)
  std::size_t head_ = 0;
  std::size_t held_ = 0;  // bytes of the queued datagrams
  std::size_t limit_;
  std::size_t dropped_ = 0;
  std::uint64_t arrived_ = 0;
};

}  // namespace tarnwell::quic
