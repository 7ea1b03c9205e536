// The broker feed's conversions and connection rules, without a gateway.
#include "ibkr/feed_conversions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tarnwell;
using namespace tarnwell::ibkr;

namespace {
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// Sizes truncate toward zero (12.9 gives 12, -12.9 gives -12), NaN gives 0, and anything at or
// past 2^63 in size, infinities included, clamps to the int64 limits; 9223372036854775808.0 is
// exactly 2^63, one above the maximum, so it clamps.
TEST(SizeFromGateway, TruncatesAndSaturates) {
  const std::pair<double, std::int64_t> cases[] = {
      {12.9, 12},
      {-0.5, 0},
      {-12.9, -12},
      {99.99, 99},
      {kNan, 0},
      {1e300, kMax},
      {-1e300, kMin},
      {kInf, kMax},
      {-kInf, kMin},
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63 stays exact
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(size_from_gateway(in), out) << in;
}

TEST(DepthUpdateFromRow, MapsOperationSideAndMarketMaker) {
  struct Case {
    std::int32_t operation, side;
    book::DepthOperation want_operation;
    book::Side want_side;
  };
  using enum book::DepthOperation;
  using enum book::Side;
  // Operation codes 0, 1 and 2 map to Insert, Update and Delete, and any other code, such as 5 or
  // -1, to Update; side 1 is Bid and every other side, 0, 2 or -1, is Ask.
  const Case cases[] = {
      {0, 1, Insert, Bid},  {1, 1, Update, Bid}, {2, 1, Delete, Bid}, {5, 1, Update, Bid},
      {-1, 1, Update, Bid}, {0, 0, Insert, Ask}, {0, 2, Insert, Ask}, {0, -1, Insert, Ask},
  };
  for (const auto& c : cases) {
    // The size 1200.7 is expected back as 1200, so row sizes pass through the same truncation.
    ibkr_client::MarketDepthL2Row row{7, 3, "ARCA", c.operation, c.side, 25.13, 1200.7};
    const auto u = depth_update_from_ibkr_row(row);
    EXPECT_EQ(u.operation, c.want_operation) << c.operation;
    EXPECT_EQ(u.side, c.want_side) << c.side;
    EXPECT_EQ(u.position, 3);
    EXPECT_DOUBLE_EQ(u.price, 25.13);
    EXPECT_EQ(u.size, 1200);
    EXPECT_EQ(u.exchange, "ARCA");
    EXPECT_EQ(row.market_maker, "ARCA");  // copied, not moved out

    // A plain row carries no market maker, so its exchange is empty, and its NaN size becomes 0.
    const auto plain = depth_update_from_plain_row({7, 3, c.operation, c.side, 25.13, kNan});
    EXPECT_EQ(plain.operation, c.want_operation);
    EXPECT_EQ(plain.side, c.want_side);
    EXPECT_EQ(plain.size, 0);
    EXPECT_EQ(plain.exchange, "");
  }
}

TEST(TradeTickFromGateway, TimeOfDayInUtc) {
  // Times are Unix seconds and 1718409600 falls on a UTC midnight, so each offset is the expected
  // time of day; -1 gives 23:59:59, wrapping to the day before instead of going negative.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1718409600 + 22 * 3600 + 13 * 60 + 20, "22:13:20"},  // 2024-06-15 00:00:00 UTC + 22:13:20
      {1718409600 + 9 * 3600 + 5 * 60 + 3, "09:05:03"},
      {1718409600, "00:00:00"},
      {0, "00:00:00"},
      {-1, "23:59:59"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(utc_time_of_day(t), text) << t;

  ibkr_client::TickByTickTrade trade;
  // 3723 seconds is 1 h 2 min 3 s, hence 01:02:03, and the 99.99 size truncates to 99.
  trade.time = 1718409600 + 3723;
  trade.price = 25.12;
  trade.size = 99.99;
  trade.exchange = "";
  const auto tick = trade_tick_from_ibkr(trade);
  EXPECT_EQ(tick.time, "01:02:03");
  EXPECT_EQ(tick.exchange, "");
  EXPECT_DOUBLE_EQ(tick.price, 25.12);
  EXPECT_EQ(tick.size, 99);
}

TEST(ParseRtVolumeVwap, FifthFieldAsAWholeNumber) {
  struct Case {
    const char* text;
    std::optional<double> vwap;
  };
  // Only the fifth semicolon-separated field is read and later fields are ignored; it must be a
  // whole number with nothing around it, so signs, a leading or trailing dot, exponents, overflow
  // to infinity and a spelled infinity parse, while spaces, hex, a comma, a cut-off word, a lone
  // dot or a bare e, fewer than five fields or an empty fifth field give nullopt.
  const Case cases[] = {
      {"150.25;100;1718400800000;5000;150.1234;true", 150.1234},
      {";;;;150.1234", 150.1234},
      {"1;2;3;4;-2.5e3", -2500.0},
      {"1;2;3;4;+.5", 0.5},
      {"1;2;3;4;5.", 5.0},
      {"1;2;3;4;1E+2", 100.0},
      {"1;2;3;4;1e999", kInf},
      {"1;2;3;4;Infinity", kInf},
      {"1;2;3;4;-inf", -kInf},
      {"1;2;3;4;150.1234;x;y;z", 150.1234},
      {"1;2;3;4", std::nullopt},
      {"1;2;3;4;", std::nullopt},
      {"1;2;3;4;150.1 ", std::nullopt},
      {"1;2;3;4; 150.1", std::nullopt},
      {"1;2;3;4;.", std::nullopt},
      {"1;2;3;4;1e", std::nullopt},
      {"1;2;3;4;0x10", std::nullopt},
      {"1;2;3;4;1,5", std::nullopt},
      {"1;2;3;4;infinit", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rt_volume_vwap(c.text), c.vwap) << c.text;
  }
  // NaN parses to a value; it is checked with isnan because NaN never compares equal.
  const auto nan = parse_rt_volume_vwap("1;2;3;4;NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(GatewayAddress, DefaultsAndGivenValues) {
  feed::Args args;
  EXPECT_EQ(gateway_address(args), "127.0.0.1:4001");
  args.host = "gw.local";
  args.port = 7497;
  EXPECT_EQ(gateway_address(args), "gw.local:7497");
  // An empty host is kept as given, giving ":7497" rather than falling back to the default host.
  args.host = "";
  EXPECT_EQ(gateway_address(args), ":7497");
}
