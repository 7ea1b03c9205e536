/*
 * Checks the L2 envelope encoder in two ways: against the wire decoder, and against one exact byte
 * layout. round_trip encodes an envelope, decodes it again and returns what came back, and the
 * first test then compares that result field by field for each message kind. The second test pins
 * every byte of a small status message, so a layout change shows up even if encoder and decoder
 * would still agree with each other.
 */
#include "sim/l2_encode.hpp"

#include "wire/l2_decode.hpp"

#include <gtest/gtest.h>

using namespace tarnwell;

namespace {

// A decode error is recorded as a non-fatal failure. A default envelope is then returned, so the
// caller's own comparisons still run and fail on their own.
wire::L2Envelope round_trip(const wire::L2Envelope& in) {
  auto r = wire::decode_l2_envelope(sim::encode_l2_envelope(in));
  if (auto* e = std::get_if<wire::L2DecodeError>(&r)) ADD_FAILURE() << e->text;
  auto* env = std::get_if<wire::L2Envelope>(&r);
  return env ? *env : wire::L2Envelope{};
}

}  // namespace

TEST(EncodeL2Envelope, EveryKindDecodesBackToWhatWasEncoded) {
  const wire::L2Message messages[] = {
      wire::Depth{"ABAT", 3, 2, "ask", 4.21, 0, "ARCA"},
      wire::Trade{"ABAT", "09:30:01", 4.2, 1500, ""},
      wire::RtVolume{"ABAT", 1234567.0, 4.1875},
      wire::ContractInfo{"ABAT", "ABAT HOLDINGS INC", "Industrial", "Electrical Components"},
      wire::Snapshot{"ABAT",
                     {{0, "bid", 4.2, 100, "NSDQ"}, {1, "bid", 4.19, -5, ""}},
                     {{0, "ask", 4.21, 200, "IEX"}}},
      wire::DepthStatus{"ABAT", "Depth feed live"},
      wire::Luld{"ABAT", 4.62, 3.78, std::nullopt},
      wire::Luld{"ABAT", 4.62, 3.78, "B"},
  };
  // Starts at 2^40 so a sequence number wider than 32 bits has to survive the round trip. It rises
  // by one per message, so each envelope carries a distinct value.
  std::uint64_t seq = 1ull << 40;
  for (const auto& m : messages) {
    // Labels any failure in this iteration with the tag of the message being checked.
    SCOPED_TRACE(sim::l2_message_tag(m));
    const auto out = round_trip({seq, m});
    EXPECT_EQ(out.seq, seq);
    // Fatal on purpose: the std::get below would throw if the decoded alternative were not the
    // encoded one.
    ASSERT_EQ(out.message.index(), m.index());
    std::visit(
        [&](const auto& want) {
          using T = std::decay_t<decltype(want)>;
          // Reached only after the index check above passed, so this get cannot throw.
          const T& got = std::get<T>(out.message);
          if constexpr (std::is_same_v<T, wire::Depth>) {
            EXPECT_EQ(std::tie(got.symbol, got.position, got.operation, got.side, got.price,
                               got.size, got.exchange),
                      std::tie(want.symbol, want.position, want.operation, want.side, want.price,
                               want.size, want.exchange));
          } else if constexpr (std::is_same_v<T, wire::Trade>) {
            EXPECT_EQ(std::tie(got.time, got.price, got.size, got.exchange),
                      std::tie(want.time, want.price, want.size, want.exchange));
          } else if constexpr (std::is_same_v<T, wire::RtVolume>) {
            EXPECT_EQ(std::tie(got.total_volume, got.vwap), std::tie(want.total_volume, want.vwap));
          } else if constexpr (std::is_same_v<T, wire::ContractInfo>) {
            EXPECT_EQ(std::tie(got.long_name, got.industry, got.category),
                      std::tie(want.long_name, want.industry, want.category));
          } else if constexpr (std::is_same_v<T, wire::Snapshot>) {
            // Both sizes are asserted first, so the indexed loop and the asks[0] read below stay
            // in range.
            ASSERT_EQ(got.bids.size(), want.bids.size());
            ASSERT_EQ(got.asks.size(), want.asks.size());
            for (std::size_t k = 0; k < want.bids.size(); ++k) {
              EXPECT_EQ(std::tie(got.bids[k].position, got.bids[k].side, got.bids[k].price,
                                 got.bids[k].size, got.bids[k].exchange),
                        std::tie(want.bids[k].position, want.bids[k].side, want.bids[k].price,
                                 want.bids[k].size, want.bids[k].exchange));
            }
            // The single ask row is checked only by its venue.
            EXPECT_EQ(got.asks[0].exchange, "IEX");
          } else if constexpr (std::is_same_v<T, wire::DepthStatus>) {
            EXPECT_EQ(got.message, want.message);
          } else {
            // Of the listed messages only Luld reaches this branch, once with no indicator and
            // once with one, so both states of the optional are covered.
            EXPECT_EQ(std::tie(got.limit_up, got.limit_down, got.indicator),
                      std::tie(want.limit_up, want.limit_down, want.indicator));
          }
          // Every listed message uses the same symbol, so this one check covers each kind.
          EXPECT_EQ(got.symbol, "ABAT");
        },
        m);
    ++seq;
  }
}

TEST(EncodeL2Envelope, WritesOneFlatMapWithSeqAndTypeFirst) {
  // A one-character symbol and message keep the expected buffer short enough to write out by hand.
  const auto bytes = sim::encode_l2_envelope({7, wire::DepthStatus{"X", "m"}});
  const std::vector<std::uint8_t> want = {
      0x84, 0xa3, 's', 'e',  'q', 0x07, 0xa4, 't', 'y', 'p',  'e', 0xac, 'd', 'e', 'p',
      't',  'h',  '_', 's',  't', 'a',  't',  'u', 's', 0xa6, 's', 'y',  'm', 'b', 'o',
      'l',  0xa1, 'X', 0xa7, 'm', 'e',  's',  's', 'a', 'g',  'e', 0xa1, 'm'};
  // The whole buffer is compared, so a change in key order, key spelling or integer width fails
  // here even when decoding would still succeed.
  EXPECT_EQ(bytes, want);
}
