/*
 * Builds the gateway's outgoing TWS messages as lists of text fields, frames them for the wire,
 * and parses what a client sends. Each builder returns a Fields vector in the exact positional
 * order the client reads, adding or dropping fields by server version. frame turns any such vector
 * into one length-prefixed payload. read_client_message splits a client payload back into fields,
 * and request_symbol and escape_non_ascii serve the builders and the simulator.
 */
#include "gateway-sim/gateway_messages.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "ibkr_client/tws_protocol.hpp"

namespace tarnwell::gateway_sim {

namespace sv = ibkr_client::server_version;

namespace {

// Formats with fmt's shortest round-trip form, so 12.5 becomes "12.5" and 100.0 becomes "100",
// with no fixed precision.
std::string num(double v) { return fmt::format("{}", v); }
std::string num(std::int64_t v) { return fmt::format("{}", v); }
std::string num(std::int32_t v) { return fmt::format("{}", v); }

}  // namespace

// Each field is followed by a NUL, and the body length goes first as four big-endian bytes. For
// example, {"9","1","7"} gives the body "9\01\07\0" of 6 bytes, so the output starts 00 00 00 06.
std::string frame(const Fields& fields) {
  std::string body;
  for (const auto& f : fields) {
    body.append(f);
    body.push_back('\0');
  }
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(body);
  return out;
}

std::string size_text(int server_version, double size) {
  if (server_version < sv::kFractionalSize && std::isfinite(size)) {
    return num(static_cast<std::int64_t>(std::trunc(size)));
  }
  return num(size);
}

Fields server_hello(int server_version, const std::string& connection_time) {
  return {num(server_version), connection_time};
}

Fields error_message(int server_version, std::int32_t id, std::int32_t code,
                     const std::string& text) {
  // The text is escaped only from kEncodeAscii7 on, and the extra empty field from
  // kAdvancedOrderReject on. The client reads fields by position, so a version mismatch shifts
  // every later field.
  Fields f{"4", "2", num(id), num(code),
           server_version >= sv::kEncodeAscii7 ? escape_non_ascii(text) : text};
  if (server_version >= sv::kAdvancedOrderReject) f.emplace_back("");
  return f;
}

Fields next_valid_id(std::int32_t order_id) { return {"9", "1", num(order_id)}; }

Fields current_time(std::int64_t unix_time) { return {"49", "1", num(unix_time)}; }

Fields managed_accounts(const std::string& accounts) { return {"15", "1", accounts}; }

Fields market_depth(int server_version, std::int32_t request_id, std::int32_t position,
                    std::int32_t operation, std::int32_t side, double price, double size) {
  return {"12",           "1",       num(request_id), num(position),
          num(operation), num(side), num(price),      size_text(server_version, size)};
}

Fields market_depth_l2(int server_version, std::int32_t request_id, std::int32_t position,
                       const std::string& market_maker, std::int32_t operation, std::int32_t side,
                       double price, double size, bool smart_depth) {
  Fields f{"13",          "1",          num(request_id),
           num(position), market_maker, num(operation),
           num(side),     num(price),   size_text(server_version, size)};
  if (server_version >= sv::kSmartDepth) f.emplace_back(smart_depth ? "1" : "0");
  return f;
}

Fields tick_by_tick_trade(int server_version, std::int32_t request_id, std::int64_t unix_time,
                          double price, double size, const std::string& exchange,
                          const std::string& special_conditions, std::int32_t tick_type) {
  // Tick-by-tick messages carry no version field, so the request id follows the message id
  // directly. The "0" is a fixed attribute field, placed between size and exchange.
  return {"99",
          num(request_id),
          num(tick_type),
          num(unix_time),
          num(price),
          size_text(server_version, size),
          "0",
          exchange,
          special_conditions};
}

Fields tick_by_tick_midpoint(std::int32_t request_id, std::int64_t unix_time, double midpoint) {
  // The tick type is fixed at "4" here, unlike the trade builder, which takes it as a parameter.
  return {"99", num(request_id), "4", num(unix_time), num(midpoint)};
}

Fields tick_price(int server_version, std::int32_t request_id, std::int32_t tick_type, double price,
                  double size) {
  return {"1", "6", num(request_id), num(tick_type), num(price), size_text(server_version, size),
          "0"};
}

Fields tick_size(int server_version, std::int32_t request_id, std::int32_t tick_type, double size) {
  return {"2", "6", num(request_id), num(tick_type), size_text(server_version, size)};
}

Fields tick_string(std::int32_t request_id, std::int32_t tick_type, const std::string& value) {
  return {"46", "6", num(request_id), num(tick_type), value};
}

Fields tick_generic(std::int32_t request_id, std::int32_t tick_type, double value) {
  return {"45", "6", num(request_id), num(tick_type), num(value)};
}

Fields tick_req_params(std::int32_t request_id) {
  return {"81", num(request_id), "0.01", "9c0001", "3"};
}

Fields market_data_type(std::int32_t request_id, std::int32_t type) {
  return {"58", "1", num(request_id), num(type)};
}

// The client reads this record strictly by position, so every version-gated field must stay
// exactly where it is. The record fields come from r. Tick size, order types, exchanges, time
// zone, trading hours and the security id are fixed text shared by every record.
Fields contract_data(int server_version, std::int32_t request_id, const ContractRecord& r) {
  const int s = server_version;
  Fields f{"10"};
  // From kSizeRules on, the version field is no longer sent, so the request id moves up to the
  // second field.
  if (s < sv::kSizeRules) f.emplace_back("8");
  f.push_back(num(request_id));
  f.push_back(r.symbol);
  f.push_back(r.sec_type);
  f.emplace_back("");                               // last trade date or contract month
  if (s >= sv::kLastTradeDate) f.emplace_back("");  // last trade date
  f.emplace_back("0");                              // strike
  f.emplace_back("");                               // right
  f.push_back(r.exchange);
  f.push_back(r.currency);
  f.push_back(r.local_symbol);
  f.push_back(r.market_name);
  f.push_back(r.trading_class);
  f.push_back(num(r.con_id));
  f.emplace_back("0.01");  // minimum tick
  if (s >= sv::kMdSizeMultiplier && s < sv::kSizeRules) f.emplace_back("100");
  f.emplace_back("");  // multiplier
  f.emplace_back("ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,LMT,MKT,STP");
  f.emplace_back("SMART,AMEX,NYSE,ARCA,BATS,EDGX,IEX,NASDAQ");
  f.emplace_back("1");  // price magnifier
  f.emplace_back("0");  // underlying contract id
  f.push_back(s >= sv::kEncodeAscii7 ? escape_non_ascii(r.long_name) : r.long_name);
  f.push_back(r.primary_exchange);
  f.emplace_back("");  // contract month
  f.push_back(r.industry);
  f.push_back(r.category);
  f.push_back(r.subcategory);
  f.emplace_back("US/Eastern");
  f.emplace_back("20240614:0400-20240614:2000;20240615:CLOSED");
  f.emplace_back("20240614:0930-20240614:1600;20240615:CLOSED");
  f.emplace_back("");   // ev rule
  f.emplace_back("0");  // ev multiplier
  f.emplace_back("1");  // one sec id
  f.emplace_back("ISIN");
  f.emplace_back("US0000000001");
  f.emplace_back("1");   // agg group
  f.emplace_back("");    // underlying symbol
  f.emplace_back("");    // underlying security type
  f.emplace_back("26");  // market rule ids
  f.emplace_back("");    // real expiration date
  if (s >= 152) f.emplace_back("COMMON");
  if (s >= sv::kFractionalSize && s < sv::kSizeRules) f.emplace_back("0.0001");
  // kSizeRules replaces the single size field added under kFractionalSize with three fields.
  if (s >= sv::kSizeRules) {
    f.emplace_back("0.0001");
    f.emplace_back("0.0001");
    f.emplace_back("100");
  }
  if (s >= 186) f.emplace_back("0");  // no ineligibility reasons
  return f;
}

Fields contract_data_end(std::int32_t request_id) { return {"52", "1", num(request_id)}; }

// A payload must end in NUL, so find never returns npos inside the loop, and the loop yields one
// field per terminator. A non-empty payload always has a fields[0]. Only a fully numeric id is
// accepted: "9x" or an empty first field gives nullopt.
std::optional<ClientMessage> read_client_message(std::string_view payload) {
  if (payload.empty() || payload.back() != '\0') return std::nullopt;
  ClientMessage m;
  std::size_t start = 0;
  while (start < payload.size()) {
    const auto end = payload.find('\0', start);
    m.fields.emplace_back(payload.substr(start, end - start));
    start = end + 1;
  }
  const auto& id = m.fields[0];
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), m.message_id);
  if (id.empty() || ec != std::errc() || p != id.data() + id.size()) return std::nullopt;
  // at is the index of the request id. It is 2 when a version field follows the message id and 1
  // for the tick-by-tick messages, which have none. For START_API the value read is the client id.
  std::size_t at = 0;
  switch (m.message_id) {
    case ibkr_client::outgoing::kReqMktData:
    case ibkr_client::outgoing::kCancelMktData:
    case ibkr_client::outgoing::kReqContractData:
    case ibkr_client::outgoing::kReqMktDepth:
    case ibkr_client::outgoing::kCancelMktDepth:
    case ibkr_client::outgoing::kStartApi: at = 2; break;
    case ibkr_client::outgoing::kReqTickByTickData:
    case ibkr_client::outgoing::kCancelTickByTickData: at = 1; break;
    default: break;
  }
  if (at > 0 && at < m.fields.size()) {
    const auto& f = m.fields[at];
    // A parse failure leaves request_id at -1, since from_chars does not write on error and its
    // result is not checked.
    std::from_chars(f.data(), f.data() + f.size(), m.request_id);
  }
  return m;
}

// The symbol sits two fields after the request id in each of these layouts: 4 after a version
// field, 3 without one. An unlisted message, or one too short, gives an empty string.
std::string request_symbol(const ClientMessage& message) {
  std::size_t at = 0;
  switch (message.message_id) {
    case ibkr_client::outgoing::kReqMktData:
    case ibkr_client::outgoing::kReqContractData:
    case ibkr_client::outgoing::kReqMktDepth: at = 4; break;
    case ibkr_client::outgoing::kReqTickByTickData: at = 3; break;
    default: return {};
  }
  return at < message.fields.size() ? message.fields[at] : std::string();
}

std::string escape_non_ascii(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  while (i < utf8.size()) {
    const unsigned char c = s[i];
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < utf8.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
           (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < utf8.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < utf8.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    }
    i += len;
  }
  return out;
}

}  // namespace tarnwell::gateway_sim
