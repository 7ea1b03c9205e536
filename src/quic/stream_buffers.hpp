// The two byte stores of a stream: what arrived and the application has not read yet, and what
// the application wrote and the peer has not acknowledged yet. No sockets, no locks: the
// connection guards them.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwell::quic {

// Received bytes in arrival order. Reading moves a cursor; the storage is compacted now and then
// rather than on every read, so reading a large message in small pieces stays linear.
class ReceiveBuffer {
 public:
  void append(const std::uint8_t* data, std::size_t size);
  std::size_t unread() const { return bytes_.size() - pos_; }
  // Copies up to out.size() unread bytes out; how many.
  std::size_t take(std::span<std::uint8_t> out);
  // Forgets every unread byte; how many there were.
  std::size_t discard();
  // Discards and gives the memory back (the application let go of the stream).
  std::size_t release();

 private:
  std::vector<std::uint8_t> bytes_;  // unread bytes are bytes_[pos_, end)
  std::size_t pos_ = 0;
};

// Written bytes by stream offset, [acked, written). ngtcp2 reads them in place (it copies
// nothing) until the peer acknowledges them, so a chunk lives until then.
class SendBuffer {
 public:
  // Queues a copy of the bytes after those written before.
  void append(std::span<const std::uint8_t> data);
  // Up to out.size() runs of the bytes from `sent` on; how many runs, and whether they reach the
  // last byte written.
  struct Unsent {
    std::size_t runs = 0;
    bool to_end = false;
  };
  Unsent unsent(std::span<ngtcp2_vec> out) const;
  // `n` more bytes went into packets.
  void mark_sent(std::uint64_t n) { sent_ += n; }
  // The peer acknowledged every byte before `offset`: chunks wholly before it are freed.
  void acked_to(std::uint64_t offset);
  // The stream is gone: ngtcp2 holds no more pointers into the chunks.
  void drop();

  std::uint64_t written() const { return written_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t acked() const { return acked_; }
  std::uint64_t unacked() const { return written_ - acked_; }
  bool all_sent() const { return sent_ >= written_; }

 private:
  struct Chunk {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };
  // Oldest first. A vector, not a deque: most streams (every one the peer opens) never send, and
  // an empty vector costs no allocation, where a deque allocates at its construction.
  std::vector<Chunk> chunks_;
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace tarnwell::quic
