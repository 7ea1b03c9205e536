/*
 * Holds a stream's byte stores. ReceiveBuffer appends arriving bytes and hands them out through a
 * read cursor. SendBuffer keeps written bytes as offset-tagged chunks, lends their unsent tail to
 * ngtcp2 as vectors, and frees chunks on acknowledgement.
 */
#include "quic/stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace tarnwell::quic {

namespace {
// Read bytes are dropped from the front once they are this many and at least half the store.
constexpr std::size_t kCompactAt = 64 * 1024;
}  // namespace

void ReceiveBuffer::append(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // If every stored byte is read, a plain reset is cheapest. Otherwise, with 100 KiB stored and 70
  // KiB read, the 70 KiB are erased; with 200 KiB stored they stay, since 140 < 200.
  if (pos_ > 0 && pos_ == bytes_.size()) {
    bytes_.clear();
    pos_ = 0;
  } else if (pos_ >= kCompactAt && pos_ * 2 >= bytes_.size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  bytes_.insert(bytes_.end(), data, data + size);
}

std::size_t ReceiveBuffer::take(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(unread(), out.size());
  if (n == 0) return 0;
  std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  if (pos_ == bytes_.size()) {
    bytes_.clear();
    pos_ = 0;
  }
  return n;
}

std::size_t ReceiveBuffer::discard() {
  const std::size_t n = unread();
  bytes_.clear();
  pos_ = 0;
  return n;
}

std::size_t ReceiveBuffer::release() {
  const std::size_t n = discard();
  bytes_.shrink_to_fit();
  return n;
}

void SendBuffer::append(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  chunks_.push_back({written_, std::vector<std::uint8_t>(data.begin(), data.end())});
  written_ += data.size();
}

SendBuffer::Unsent SendBuffer::unsent(std::span<ngtcp2_vec> out) const {
  Unsent result;
  // The walk starts at the sent mark. With chunks [0,10) and [10,30) and 15 sent, the first chunk
  // is skipped and the second gives one run of 15 bytes from skip 5. to_end holds if written is
  // 30. Later chunks start exactly at covered, so their skip is 0.
  std::uint64_t covered = sent_;
  for (const auto& chunk : chunks_) {
    const std::uint64_t end = chunk.offset + chunk.bytes.size();
    if (end <= covered) continue;
    if (result.runs == out.size()) break;
    const auto skip = static_cast<std::size_t>(covered - chunk.offset);
    // ngtcp2 takes the runs as const data; its vector type is not const-qualified.
    out[result.runs++] = {const_cast<std::uint8_t*>(chunk.bytes.data()) + skip,
                          chunk.bytes.size() - skip};
    covered = end;
  }
  result.to_end = covered == written_;
  return result;
}

void SendBuffer::acked_to(std::uint64_t offset) {
  // max keeps the mark from moving back when an older acknowledgement arrives late.
  acked_ = std::max(acked_, offset);
  auto done = chunks_.begin();
  while (done != chunks_.end() && done->offset + done->bytes.size() <= acked_) ++done;
  chunks_.erase(chunks_.begin(), done);
}

void SendBuffer::drop() { chunks_.clear(); }

}  // namespace tarnwell::quic
