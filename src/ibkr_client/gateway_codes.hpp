// The gateway's error codes this client acts on, in one table: what kind of message each is, how
// loudly it is logged and what it makes the client do. Codes not in the table follow the rule of
// the place they arrive in (see the functions below). Socket-free: the connection's reader, the
// start-up and the feed's tasks act on the answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/log.hpp"

namespace tarnwell::ibkr_client {

enum class CodeKind : std::uint8_t {
  ConnectionNotice,  // connection-wide (id -1): the gateway's link to IB or one of its data farms
  StartupRefusal,    // any other error during start-up, not a notice: the reason given when the
                     // gateway then closes (no row needs to name one)
  ClientIdConflict,  // start-up refused because the client id is taken
  RequestRefusal,    // an error about one request, carried on that request's stream
};

enum class CodeEffect : std::uint8_t {
  None,
  IbLinkLost,              // the feed shows the link to IB as lost, and the notice until it is back
  IbLinkBack,              // ... as back
  IbLinkBackRequestsLost,  // back, and the gateway dropped every streaming request: ask again
  NextClientId,            // start-up fails at once; the connect loop tries the next client id
  VoidRequestRows,         // every row the depth request placed is void; nothing else is shown
  FarmBroken,              // the notice is shown with the book until its farm's OK notice
  FarmBack,                // the OK notice that ends the shown notice of `pairs_with`
};

// What a gateway that closes the connection during start-up without an error "said"; some
// gateways refuse a taken client id so.
inline constexpr std::string_view kClosedWithoutError = "early eof";

struct GatewayCode {
  std::int32_t code = 0;
  CodeKind kind = CodeKind::RequestRefusal;
  core::Level level = core::Level::Warn;  // the level of the line that reports it
  CodeEffect effect = CodeEffect::None;
  // Besides the code's number, the words that name this code in what the gateway said about a
  // failed start-up (case-sensitive; empty entries unused).
  std::array<std::string_view, 2> also_named_by{};
  std::int32_t pairs_with = 0;  // FarmBack: the code of the broken notice it ends
};

inline constexpr GatewayCode kGatewayCodes[] = {
    {326,
     CodeKind::ClientIdConflict,
     core::Level::Warn,
     CodeEffect::NextClientId,
     {"already in use", kClosedWithoutError}},
    {317, CodeKind::RequestRefusal, core::Level::Warn, CodeEffect::VoidRequestRows},  // reset
    {1100, CodeKind::ConnectionNotice, core::Level::Warn, CodeEffect::IbLinkLost},
    {1101, CodeKind::ConnectionNotice, core::Level::Warn, CodeEffect::IbLinkBackRequestsLost},
    {1102, CodeKind::ConnectionNotice, core::Level::Info, CodeEffect::IbLinkBack},  // kept
    // market data farm broken, OK
    {2103, CodeKind::ConnectionNotice, core::Level::Warn, CodeEffect::FarmBroken},
    {2104, CodeKind::ConnectionNotice, core::Level::Info, CodeEffect::FarmBack, {}, 2103},
    // historical data farm broken, OK
    {2105, CodeKind::ConnectionNotice, core::Level::Warn, CodeEffect::FarmBroken},
    {2106, CodeKind::ConnectionNotice, core::Level::Info, CodeEffect::FarmBack, {}, 2105},
    // The gateway's link to the broker's servers broken: the state of 1100 by another name, which
    // ends with the same restored notices (1101, 1102).
    {2110, CodeKind::ConnectionNotice, core::Level::Warn, CodeEffect::IbLinkLost},
    // sec-def data farm broken, OK
    {2157, CodeKind::ConnectionNotice, core::Level::Warn, CodeEffect::FarmBroken},
    {2158, CodeKind::ConnectionNotice, core::Level::Info, CodeEffect::FarmBack, {}, 2157},
};

// The table's row of a code, or none.
const GatewayCode* find_gateway_code(std::int32_t code);

// Codes 2100-2199 are the gateway's warnings and status notices rather than failures: on a
// request they leave it running, during start-up they are no reason for a close.
bool is_notice_code(std::int32_t code);

// A connection-wide message: its row when the table holds it as a connection notice; any other
// code is logged at info (the default log keeps a trace of it) and does nothing.
struct ConnectionNotice {
  core::Level level = core::Level::Info;     // how the message is logged
  std::optional<bool> ib_connectivity_lost;  // set: the link to IB went (true) or came back
  bool subscriptions_lost = false;  // the gateway dropped every market data request: ask again
};
ConnectionNotice connection_notice_of(std::int32_t code);

// An error during start-up that refuses the client id: start-up fails at once.
bool refuses_client_id(std::int32_t code);

// True when what the gateway said about a failed start-up (ConnectResult::gateway_said) means
// the client id is taken: it contains a conflict code's number anywhere, also inside a longer
// number ("326"), or one of the words that name it ("already in use", "early eof"), all
// case-sensitive.
bool is_client_id_conflict(std::string_view gateway_said);
// The same, giving the conflict's row (its level is the connect loop's "in use" line), or none.
const GatewayCode* client_id_conflict_in(std::string_view gateway_said);

// How an error or notice on one request's stream is logged: its row's level for a request
// refusal, otherwise warn.
core::Level request_message_level(std::int32_t code);

// True when the error voids the rows its depth request placed (a reset of the request's book).
bool voids_request_rows(std::int32_t code);

}  // namespace tarnwell::ibkr_client
