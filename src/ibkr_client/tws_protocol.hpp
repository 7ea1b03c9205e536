// The TWS API socket protocol as bytes: the framing, the requests the feed sends and the gateway
// messages it reads. Nothing here touches a socket.
//
// Framing: after the opening ("API\0" and the client's version range), every message in either
// direction is a 4-byte big-endian length followed by that many bytes of fields, each field
// ending in a NUL. The first field is the message id. The gateway answers the opening with a
// message of two fields, its server version and its connection time; from then on both sides
// encode each message for that server version.
//
// Decoding reads only the fields the feed uses and ignores whatever follows them, so newer
// trailing fields never break us; a message id we do not use is skipped whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace tarnwell::ibkr_client {

// The client versions we announce; the gateway picks its server version inside this range.
inline constexpr int kMinClientVersion = 100;
inline constexpr int kMaxClientVersion = 193;

// A gateway message longer than this ends the connection (a sound one is far smaller).
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

// Server versions at which a field that we send or read appears or goes away.
namespace server_version {
inline constexpr int kOptionalCapabilities = 72;  // START_API carries the capabilities text
inline constexpr int kContractDataPrimaryExchange =
    75;                                            // contract details request: primary exchange
inline constexpr int kMdSizeMultiplier = 110;      // contract data: md size multiplier (until 164)
inline constexpr int kRegulatorySnapshot = 114;    // market data request: regulatory snapshot flag
inline constexpr int kTickByTick = 137;            // tick-by-tick requests exist
inline constexpr int kTickByTickIgnoreSize = 140;  // ...with number of ticks and ignore size
inline constexpr int kSmartDepth = 146;            // depth requests and L2 rows: SMART depth flag
inline constexpr int kMarketDepthPrimaryExchange = 149;  // depth request: primary exchange
inline constexpr int kEncodeAscii7 = 153;                // long names, error texts: \uXXXX escapes
inline constexpr int kFractionalSize = 163;              // sizes are decimal texts
inline constexpr int kSizeRules = 164;                   // contract data: no version field
inline constexpr int kAdvancedOrderReject = 166;  // error messages: a JSON field after the text
inline constexpr int kBondIssuerId = 176;         // contract details request: issuer id
inline constexpr int kLastTradeDate = 182;        // contract data: last trade date
}  // namespace server_version

// Ids of the messages we send.
namespace outgoing {
inline constexpr int kReqMktData = 1;
inline constexpr int kCancelMktData = 2;
inline constexpr int kReqContractData = 9;
inline constexpr int kReqMktDepth = 10;
inline constexpr int kCancelMktDepth = 11;
inline constexpr int kReqCurrentTime = 49;
inline constexpr int kStartApi = 71;
inline constexpr int kReqTickByTickData = 97;
inline constexpr int kCancelTickByTickData = 98;
}  // namespace outgoing

// Ids of the gateway messages we read.
namespace incoming {
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kErrMsg = 4;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kMarketDepth = 12;
inline constexpr int kMarketDepthL2 = 13;
inline constexpr int kManagedAccts = 15;
inline constexpr int kTickGeneric = 45;
inline constexpr int kTickString = 46;
inline constexpr int kCurrentTime = 49;  // the answer to a probe: its arrival is what counts
inline constexpr int kContractDataEnd = 52;
inline constexpr int kTickByTick = 99;
}  // namespace incoming

// Tick types of the market data stream that the feed reads.
inline constexpr int kTickTypeVolume = 8;     // size tick: the day's volume
inline constexpr int kTickTypeRtVolume = 48;  // text tick: "price;size;time;volume;vwap;single"
// Tick-by-tick kinds that carry a trade.
inline constexpr int kTickByTickLast = 1;
inline constexpr int kTickByTickAllLast = 2;

// An instrument as the requests describe it. Unset optional fields go out as empty fields.
struct Contract {
  std::optional<std::int32_t> con_id;  // the gateway's contract id; unset: look up by symbol
  std::string symbol;                  // ticker
  std::string sec_type;                // "STK" for a stock
  std::string last_trade_date_or_contract_month;  // derivatives only
  std::optional<double> strike;                   // options only
  std::string right;                              // options only
  std::string multiplier;                         // derivatives only
  std::string exchange;                           // "SMART": the gateway routes across venues
  std::string primary_exchange;                   // listing venue; empty: any
  std::string currency;                           // "USD"
  std::string local_symbol;                       // venue's own symbol; empty: from the ticker
  std::string trading_class;                      // empty: any
  std::optional<bool> include_expired;            // contract details: expired derivatives too
  std::string sec_id_type;                        // e.g. "ISIN"; empty: none
  std::string sec_id;                             // value of sec_id_type
  std::string issuer_id;                          // bonds only
};

// A stock on "SMART" in "USD"; every other field unset.
Contract stock_contract(std::string symbol);

// ---- Requests -------------------------------------------------------------------------------

// Bytes of one framed message.
using Frame = std::string;

// Frames the given fields. Fails when a field holds a NUL, which would split it on the wire.
core::Result<Frame> encode_fields(const std::vector<std::string>& fields);

// The opening: "API\0" and the framed version range "v100..193".
std::string encode_opening();

core::Result<Frame> encode_start_api(int server_version, std::int32_t client_id);

// Market depth with `rows` rows; SMART depth needs server version 146.
core::Result<Frame> encode_market_depth_request(int server_version, std::int32_t request_id,
                                                const Contract& contract, std::int32_t rows,
                                                bool smart_depth);
Frame encode_cancel_market_depth(int server_version, std::int32_t request_id, bool smart_depth);

// Tick-by-tick data of `tick_type` ("AllLast", ...); needs server version 137, and 140 for a
// number of ticks other than 0 or ignore size on.
core::Result<Frame> encode_tick_by_tick_request(int server_version, std::int32_t request_id,
                                                const Contract& contract,
                                                std::string_view tick_type,
                                                std::int32_t number_of_ticks, bool ignore_size);
Frame encode_cancel_tick_by_tick(int server_version, std::int32_t request_id);

// Streaming (or snapshot) market data with a comma-separated generic tick list.
core::Result<Frame> encode_market_data_request(int server_version, std::int32_t request_id,
                                               const Contract& contract,
                                               std::string_view generic_ticks, bool snapshot,
                                               bool regulatory_snapshot);
Frame encode_cancel_market_data(int server_version, std::int32_t request_id);

core::Result<Frame> encode_contract_details_request(int server_version, std::int32_t request_id,
                                                    const Contract& contract);

// The gateway's clock; any gateway answers it, so it tells whether a quiet gateway still listens.
Frame encode_current_time_request();

// ---- Framing of what the gateway sends --------------------------------------------------------

// Cuts the byte stream from the gateway into message payloads (without their length prefix).
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message_bytes = kMaxMessageBytes)
      : max_(max_message_bytes) {}

  void feed(std::string_view bytes);

  // The next whole payload; nothing while more bytes are needed; an error once a length prefix
  // exceeds the cap (the reader is then spent).
  core::Result<std::optional<std::string>> next();
  // The same without a copy: a view into the reader's buffer, valid until the next `feed`.
  core::Result<std::optional<std::string_view>> next_view();

  // True while the bytes of an unfinished message are buffered.
  bool mid_message() const { return buffer_.size() > start_; }

 private:
  std::size_t max_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// The NUL-terminated fields of a payload, as views into it.
core::Result<std::vector<std::string_view>> split_fields(std::string_view payload);

// ---- Gateway messages ---------------------------------------------------------------------------

// The gateway's answer to the opening.
struct ServerHello {
  int server_version = 0;
  std::string connection_time;  // the gateway's own clock text, e.g. "20240614 09:30:00 EST"
};
core::Result<ServerHello> decode_server_hello(std::string_view payload);

// An error or notice; id is a request id, or -1 for the connection as a whole.
struct ErrorMessage {
  std::int32_t id = -1;
  std::int32_t code = 0;
  std::string text;
};

struct NextValidId {
  std::int32_t order_id = 0;
};

struct ManagedAccounts {
  std::string accounts;  // comma-separated account codes
};

// One change of a depth row without a market maker.
struct MarketDepthRow {
  std::int32_t request_id = 0;
  std::int32_t position = 0;
  std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
  std::int32_t side = 0;       // 0 ask, 1 bid
  double price = 0.0;
  double size = 0.0;
};

// One change of a depth row that names its market maker (or venue, with SMART depth).
struct MarketDepthL2Row {
  std::int32_t request_id = 0;
  std::int32_t position = 0;
  std::string market_maker;
  std::int32_t operation = 0;
  std::int32_t side = 0;
  double price = 0.0;
  double size = 0.0;
};

// One trade of a tick-by-tick "Last" or "AllLast" stream.
struct TickByTickTrade {
  std::int32_t request_id = 0;
  std::int32_t tick_type = 0;  // 1 Last, 2 AllLast
  std::int64_t time = 0;       // Unix time, whole seconds
  double price = 0.0;
  double size = 0.0;
  std::int32_t attributes = 0;  // bit mask: past limit, unreported
  std::string exchange;
  std::string special_conditions;
};

struct TickPrice {
  std::int32_t request_id = 0;
  std::int32_t tick_type = 0;
  double price = 0.0;
};

struct TickSize {
  std::int32_t request_id = 0;
  std::int32_t tick_type = 0;
  double size = 0.0;
};

struct TickString {
  std::int32_t request_id = 0;
  std::int32_t tick_type = 0;
  std::string value;
};

struct TickGeneric {
  std::int32_t request_id = 0;
  std::int32_t tick_type = 0;
  double value = 0.0;
};

// The part of a contract-details record that we read.
struct ContractDetails {
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  std::int32_t con_id = 0;
  std::string long_name;
  std::string primary_exchange;
  std::string industry;
  std::string category;
  std::string subcategory;
};

struct ContractData {
  std::int32_t request_id = 0;
  ContractDetails details;
};

struct ContractDataEnd {
  std::int32_t request_id = 0;
};

// A message we do not read, or a tick-by-tick message of another kind.
struct OtherMessage {
  int message_id = 0;
};

using IncomingMessage =
    std::variant<ErrorMessage, NextValidId, ManagedAccounts, MarketDepthRow, MarketDepthL2Row,
                 TickByTickTrade, TickPrice, TickSize, TickString, TickGeneric, ContractData,
                 ContractDataEnd, OtherMessage>;

// Decodes one payload for the given server version. Fails on a missing message id, a message too
// short for its layout, or a number that does not parse; an empty numeric field reads as 0.
core::Result<IncomingMessage> decode_message(int server_version, std::string_view payload);

// A decimal number text as the gateway writes one ("150.25", "1.7976931348623157E308",
// "Infinity", "-5"): an optional sign, then what std::from_chars reads, with nothing left over.
// Beyond double's range it gives an infinity of the sign (overflow) or a zero (underflow).
std::optional<double> parse_number(std::string_view text);

// "TWS error {code}: {text}": the display text of a gateway error.
std::string gateway_error_text(std::int32_t code, std::string_view text);

// ---- Start-up --------------------------------------------------------------------------------

// What the client has learnt between START_API and the moment the connection stands.
struct StartupState {
  std::int32_t client_id = 0;
  std::optional<std::int32_t> next_valid_id;
  std::string managed_accounts;
  std::optional<ErrorMessage> last_error;  // the latest error (not a notice), for the close report
  std::vector<ErrorMessage> notices;       // connection-wide messages seen before the end
};

enum class StartupStep { Waiting, Ready };

// One message during start-up: ready once the next valid id arrives; an error that refuses the
// client id (gateway_codes.hpp) fails at once.
core::Result<StartupStep> startup_step(StartupState& state, const IncomingMessage& message);

// The error for a gateway that closed the connection before start-up completed: its last error;
// "(early eof)" when it sent none, with its last notice when it sent one ("... (early eof) after
// its notice TWS error 2110: ..."), the only word of why it closed.
core::Error startup_closed_error(const StartupState& state);

// What the gateway itself said when it closed the connection during start-up: "early eof" when
// it sent no error first (some gateways refuse a taken client id so), otherwise its last error
// ("TWS error 502: ..."), which is then the reason.
std::string startup_close_said(const StartupState& state);

}  // namespace tarnwell::ibkr_client
