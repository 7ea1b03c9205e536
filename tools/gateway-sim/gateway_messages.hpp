// The gateway's side of the TWS API messages: the fields of what a gateway sends, laid out for a
// given server version, and the reading of what a client sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::gateway_sim {

using Fields = std::vector<std::string>;

// Framed bytes of a message (length prefix, NUL-terminated fields). Fields may hold anything.
std::string frame(const Fields& fields);

// Size text as the server version writes it: whole numbers before 163, decimals from 163 on.
std::string size_text(int server_version, double size);

Fields server_hello(int server_version, const std::string& connection_time);
// The text is \u-escaped from 153 on, as the long name is.
Fields error_message(int server_version, std::int32_t id, std::int32_t code,
                     const std::string& text);
Fields next_valid_id(std::int32_t order_id);
// The answer to a current-time request.
Fields current_time(std::int64_t unix_time);
Fields managed_accounts(const std::string& accounts);

Fields market_depth(int server_version, std::int32_t request_id, std::int32_t position,
                    std::int32_t operation, std::int32_t side, double price, double size);
Fields market_depth_l2(int server_version, std::int32_t request_id, std::int32_t position,
                       const std::string& market_maker, std::int32_t operation, std::int32_t side,
                       double price, double size, bool smart_depth = true);

// A tick-by-tick trade (tick type 2, "AllLast").
Fields tick_by_tick_trade(int server_version, std::int32_t request_id, std::int64_t unix_time,
                          double price, double size, const std::string& exchange,
                          const std::string& special_conditions = "", std::int32_t tick_type = 2);
// A tick-by-tick midpoint (tick type 4), which a trade stream never asks for.
Fields tick_by_tick_midpoint(std::int32_t request_id, std::int64_t unix_time, double midpoint);

Fields tick_price(int server_version, std::int32_t request_id, std::int32_t tick_type, double price,
                  double size);
Fields tick_size(int server_version, std::int32_t request_id, std::int32_t tick_type, double size);
Fields tick_string(std::int32_t request_id, std::int32_t tick_type, const std::string& value);
Fields tick_generic(std::int32_t request_id, std::int32_t tick_type, double value);
Fields tick_req_params(std::int32_t request_id);
Fields market_data_type(std::int32_t request_id, std::int32_t type);

// One contract-details record as the gateway describes a stock.
struct ContractRecord {
  std::string symbol = "ABAT";
  std::string sec_type = "STK";
  std::string exchange = "SMART";
  std::string currency = "USD";
  std::string local_symbol = "ABAT";
  std::string market_name = "NMS";
  std::string trading_class = "NMS";
  std::int32_t con_id = 265598;
  std::string long_name = "ABAT Holdings Inc";
  std::string primary_exchange = "NASDAQ";
  std::string industry = "Technology";
  std::string category = "Computers";
  std::string subcategory = "Computer Services";
};

// The full record layout of the server version (long name \u-escaped from 153 on).
Fields contract_data(int server_version, std::int32_t request_id, const ContractRecord& record);
Fields contract_data_end(std::int32_t request_id);

// A message as a client sent it.
struct ClientMessage {
  int message_id = 0;
  Fields fields;                 // every field, the message id first
  std::int32_t request_id = -1;  // the request's id (START_API: the client id); -1 when none
};

// Reads a payload's fields; nothing when it is not NUL-terminated fields with a numeric id.
std::optional<ClientMessage> read_client_message(std::string_view payload);

// The symbol of a request that carries a contract; empty when there is none.
std::string request_symbol(const ClientMessage& message);

// Non-ASCII characters of a UTF-8 text as \uXXXX escapes (surrogate pairs above U+FFFF).
std::string escape_non_ascii(std::string_view utf8);

}  // namespace tarnwell::gateway_sim
