#include "relay/quic_client/quic_stream_message.hpp"

#include <algorithm>
#include <utility>

namespace tarnwell::quic_client {

namespace {
// The payload's room grows by at least this much, and at least doubles what has arrived.
constexpr std::size_t kGrowStep = 16 * 1024;
}  // namespace

std::span<std::uint8_t> StreamMessage::room() {
  if (!has_length()) return std::span<std::uint8_t>(prefix_).subspan(prefix_have_);
  if (have_ == payload_.size() && have_ < length_) {
    const std::size_t grown = std::max(have_ * 2, have_ + kGrowStep);
    payload_.resize(std::min<std::size_t>(length_, grown));
  }
  return std::span<std::uint8_t>(payload_).subspan(have_);
}

StreamMessage::Step StreamMessage::took(std::size_t n) {
  if (!has_length()) {
    prefix_have_ += n;
    if (!has_length()) return Step::NeedMore;
    length_ = (std::uint32_t{prefix_[0]} << 24) | (std::uint32_t{prefix_[1]} << 16) |
              (std::uint32_t{prefix_[2]} << 8) | std::uint32_t{prefix_[3]};
    if (length_ > max_payload_) {
      payload_ = {};
      return Step::TooLarge;
    }
    payload_.clear();
    have_ = 0;
    return length_ == 0 ? Step::Complete : Step::NeedMore;
  }
  have_ += n;
  return have_ == length_ ? Step::Complete : Step::NeedMore;
}

std::vector<std::uint8_t> StreamMessage::take_payload() {
  payload_.resize(have_);
  have_ = 0;
  return std::exchange(payload_, {});
}

void StreamMessage::reuse(std::vector<std::uint8_t> buffer) {
  if (has_length()) return;  // the payload has begun in a buffer of its own
  buffer.clear();
  payload_ = std::move(buffer);
}

}  // namespace tarnwell::quic_client
