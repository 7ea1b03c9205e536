#include "core/log.hpp"
#include "relay/quic_client/quic_relay_client.hpp"
#include "support/no_folding.hpp"

#include <gtest/gtest.h>

namespace {

using tarnwell::quic_client::check_quic_seq_gap;

TEST(QuicSeqGap, GapsAreReportedAndLastAlwaysMoves) {
  const tarnwell::test::NoFolding no_folding;  // each of the repeated lines is checked
  auto capture = tarnwell::core::install_capture();
  struct Step {
    std::uint64_t seq;
    const char* warning;  // nullptr: no line
  };
  const Step steps[] = {
      {5, nullptr},  // the first envelope after a subscription never reports a gap
      {9, "L2 QUIC seq gap: 3 messages missed (last=5, got=9)"},
      {7, nullptr},  // older: silent, and last moves back
      {8, nullptr},
      {8, nullptr},  // repeated
      {10, "L2 QUIC seq gap: 1 messages missed (last=8, got=10)"},
      {0, nullptr},
      {100, nullptr},  // after seq 0 nothing counts as a gap
  };
  std::uint64_t last = 0;
  for (const auto& s : steps) {
    capture->clear();
    check_quic_seq_gap(s.seq, last);
    EXPECT_EQ(last, s.seq);
    const auto lines = capture->messages("tarnwell::quic_client");
    if (s.warning) {
      ASSERT_EQ(lines.size(), 1u) << s.seq;
      EXPECT_EQ(lines[0], s.warning);
      EXPECT_EQ(capture->events()[0].level, tarnwell::core::Level::Warn);
    } else {
      EXPECT_TRUE(lines.empty()) << s.seq;
    }
  }
  tarnwell::core::uninstall();
}

TEST(QuicClientText, ReconnectDelay) {
  using namespace std::chrono_literals;
  EXPECT_EQ(tarnwell::quic_client::delay_text(3s), "3s");
  EXPECT_EQ(tarnwell::quic_client::delay_text(50ms), "0.05s");
}

}  // namespace
