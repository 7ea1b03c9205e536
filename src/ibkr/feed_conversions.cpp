/*
 * Turns gateway depth rows, trade ticks and RT Volume texts into the program's book and feed
 * records, and builds the gateway address from the arguments with its defaults. Both depth row
 * kinds pass through one template over their shared fields, and the L2 form then adds its market
 * maker as the exchange. An RT Volume's VWAP text must match a strict number grammar before it
 * reaches the client library's parser.
 */
#include "ibkr/feed_conversions.hpp"

#include "core/ascii.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace tarnwell::ibkr {

namespace {

template <class Row>
book::DepthUpdate depth_update_of(const Row& row) {
  book::DepthUpdate u;
  u.position = row.position;
  using book::DepthOperation;
  u.operation = row.operation == 0   ? DepthOperation::Insert
                : row.operation == 2 ? DepthOperation::Delete
                                     : DepthOperation::Update;
  u.side = row.side == 1 ? book::Side::Bid : book::Side::Ask;
  u.price = row.price;
  u.size = size_from_gateway(row.size);
  return u;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The accepted number forms, checked before conversion (from_chars alone also takes forms such
// as hexadecimal-free "1e" prefixes that leave characters over, and no leading "+").
bool is_number_text(std::string_view t) {
  std::size_t i = 0;
  // The sign may also precede the word forms, so "-inf" passes.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::string_view rest = t.substr(i);
  if (core::equals_ascii_lower(rest, "inf") || core::equals_ascii_lower(rest, "infinity") ||
      core::equals_ascii_lower(rest, "nan")) {
    return true;
  }
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  // An empty text or a lone "." has no digits and fails, while "5." and ".5" pass.
  if (int_digits + frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    // An exponent mark without digits, as in "1e", fails.
    if (exp_digits == 0) return false;
  }
  // Anything left over, such as a trailing space, fails.
  return i == t.size();
}

}  // namespace

std::int64_t size_from_gateway(double size) {
  if (std::isnan(size)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact in a double
  // The bounds are checked before the cast because converting an out-of-range double, infinity
  // included, to int64 is undefined; -2^63 itself is exactly the minimum.
  if (size >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (size <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(size));
}

book::DepthUpdate depth_update_from_ibkr_row(const ibkr_client::MarketDepthL2Row& row) {
  auto u = depth_update_of(row);
  u.exchange = row.market_maker;
  return u;
}

book::DepthUpdate depth_update_from_plain_row(const ibkr_client::MarketDepthRow& row) {
  return depth_update_of(row);
}

std::string utc_time_of_day(std::int64_t unix_seconds) {
  constexpr std::int64_t kDay = 86400;
  // Adding kDay after the remainder keeps times before 1970 in range: -1 gives 86399, shown as
  // "23:59:59".
  const std::int64_t of_day = ((unix_seconds % kDay) + kDay) % kDay;
  return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, (of_day / 60) % 60, of_day % 60);
}

feed::TradeTick trade_tick_from_ibkr(const ibkr_client::TickByTickTrade& trade) {
  feed::TradeTick t;
  t.time = utc_time_of_day(trade.time);
  t.exchange = trade.exchange;
  t.price = trade.price;
  t.size = size_from_gateway(trade.size);
  return t;
}

std::optional<double> parse_rt_volume_vwap(std::string_view text) {
  std::size_t field = 0, start = 0;
  std::string_view vwap;
  bool found = false;
  for (;;) {
    const std::size_t end = text.find(';', start);
    // Field 4 is the fifth; when it is the last field, end is npos and the substring runs to the
    // text's end. For example, "1.5;100;123;1000;1.49;true" gives "1.49".
    if (field == 4) {
      vwap =
          text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      found = true;
      break;
    }
    // With fewer than five fields the loop ends with found still false.
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++field;
  }
  if (!found || !is_number_text(vwap)) return std::nullopt;

  return ibkr_client::parse_number(vwap);
}

std::string gateway_address(const feed::Args& args) {
  return fmt::format("{}:{}", args.host.value_or("127.0.0.1"), args.port.value_or(4001));
}

}  // namespace tarnwell::ibkr
