// The broker feed's conversions of gateway values into the program's records, and the small
// rules of its connection loop. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "book/order_book.hpp"
#include "feed/args.hpp"
#include "feed/records.hpp"
#include "ibkr_client/tws_protocol.hpp"

namespace tarnwell::ibkr {

// A gateway size as a whole number: truncated toward zero; NaN gives 0; values beyond the 64-bit
// range give its largest or smallest value.
std::int64_t size_from_gateway(double size);

// A depth row with its market maker as a book change: operation 0 and 2 kept, anything else an
// update; gateway side 1 is the bid (0), anything else the ask (1); the market maker is the
// exchange.
book::DepthUpdate depth_update_from_ibkr_row(const ibkr_client::MarketDepthL2Row& row);
// The same for a row without a market maker: the exchange is empty.
book::DepthUpdate depth_update_from_plain_row(const ibkr_client::MarketDepthRow& row);

// "HH:MM:SS" of a Unix time in UTC; the date is dropped.
std::string utc_time_of_day(std::int64_t unix_seconds);

// A tick-by-tick trade as a time-and-sales record.
feed::TradeTick trade_tick_from_ibkr(const ibkr_client::TickByTickTrade& trade);

// The VWAP of an RT Volume text ("price;size;time;volume;vwap;single"): its fifth ";" field
// parsed as a whole as a number (sign, digits with an optional point and exponent, or inf,
// infinity, nan in any letter case); nothing with fewer than five fields or when it does not parse.
std::optional<double> parse_rt_volume_vwap(std::string_view text);

// "host:port" of the gateway: host "127.0.0.1" and port 4001 when absent; an empty host is kept.
std::string gateway_address(const feed::Args& args);

}  // namespace tarnwell::ibkr
