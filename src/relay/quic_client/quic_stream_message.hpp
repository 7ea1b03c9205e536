// One relay message on a unidirectional stream, put together from the stream's bytes as they
// come: a 4-byte big-endian length, then that many bytes of payload. No sockets: the reader hands
// it what each read took.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwell::quic_client {

class StreamMessage {
 public:
  enum class Step {
    NeedMore,  // give it the next bytes in room()
    Complete,  // the payload is whole: take_payload()
    TooLarge,  // the length is above the limit; nothing of the payload is kept
  };

  explicit StreamMessage(std::uint32_t max_payload) : max_payload_(max_payload) {}

  // Where the next bytes go: the rest of the length, or room in the payload. Never empty while
  // more is needed. The payload's room grows with what has arrived, so a stream that announces
  // a large payload and sends little of it holds little memory.
  std::span<std::uint8_t> room();
  // `n` bytes were read into room().
  Step took(std::size_t n);

  bool has_length() const { return prefix_have_ == prefix_.size(); }
  std::uint32_t length() const { return length_; }

  // Once Complete: the payload, exactly length() bytes.
  std::vector<std::uint8_t> take_payload();
  // A buffer whose memory the payload may use (its bytes are not kept).
  void reuse(std::vector<std::uint8_t> buffer);

 private:
  std::uint32_t max_payload_;
  std::array<std::uint8_t, 4> prefix_{};
  std::size_t prefix_have_ = 0;
  std::uint32_t length_ = 0;
  std::vector<std::uint8_t> payload_;  // [0, have_) arrived; [have_, size) is room
  std::size_t have_ = 0;
};

}  // namespace tarnwell::quic_client
