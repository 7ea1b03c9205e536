// A stream message put together from its bytes in pieces of any size.
#include "relay/quic_client/quic_stream_message.hpp"
#include "relay/quic_client/quic_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using tarnwell::quic_client::StreamMessage;
using Step = StreamMessage::Step;
using tarnwell::quic_test::length_prefixed;

// Feeds `bytes` in pieces of at most `piece`, as reads would take them; the last step.
Step feed(StreamMessage& message, const std::vector<std::uint8_t>& bytes, std::size_t piece) {
  Step step = Step::NeedMore;
  std::size_t at = 0;
  while (at < bytes.size() && step == Step::NeedMore) {
    auto room = message.room();
    EXPECT_FALSE(room.empty());
    const std::size_t n = std::min({room.size(), piece, bytes.size() - at});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    at += n;
    step = message.took(n);
  }
  return step;
}

TEST(StreamMessage, PiecesOfAnySizeMakeTheSamePayload) {
  std::vector<std::uint8_t> payload(100'000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const auto bytes = length_prefixed(static_cast<std::uint32_t>(payload.size()), payload);
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, bytes.size()}) {
    SCOPED_TRACE(piece);
    StreamMessage message(1'000'000);
    ASSERT_EQ(feed(message, bytes, piece), Step::Complete);
    EXPECT_EQ(message.take_payload(), payload);
  }
}

TEST(StreamMessage, TheLengthDecides) {
  struct Case {
    std::uint32_t length;
    Step after_prefix;
  };
  const Case cases[] = {
      {0, Step::Complete},          // an empty payload, whole at once
      {1'000'000, Step::NeedMore},  // the limit itself is allowed
      {1'000'001, Step::TooLarge},  // one byte more is not
      {0xffffffff, Step::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    StreamMessage message(1'000'000);
    EXPECT_EQ(feed(message, length_prefixed(c.length, {}), 1), c.after_prefix);
    EXPECT_TRUE(message.has_length());
    EXPECT_EQ(message.length(), c.length);
  }
}

// A stream that announces the largest payload and sends little of it holds little memory, and a
// reused buffer keeps no bytes of the message before.
TEST(StreamMessage, MemoryFollowsWhatArrived) {
  StreamMessage message(1'000'000);
  ASSERT_EQ(feed(message, length_prefixed(1'000'000, std::vector<std::uint8_t>(10, 1)), 4096),
            Step::NeedMore);
  EXPECT_LE(message.room().size(), 64u * 1024);

  StreamMessage next(1'000'000);
  next.reuse(std::vector<std::uint8_t>(500, 9));
  ASSERT_EQ(feed(next, length_prefixed(3, {1, 2, 3}), 2), Step::Complete);
  EXPECT_EQ(next.take_payload(), (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
