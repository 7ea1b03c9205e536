// The LULD endpoint's text protocol.
#pragma once

#include "feed/records.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace tarnwell::luld {

// {"action":"subscribe","symbol":"<symbol>"}, compact.
std::string subscription_text(std::string_view symbol);
// {"action":"pong"}: the answer to a "Ping" message.
std::string pong_text();

struct IgnoredMessage {};  // not JSON, no or another "type", or "Luld" without "data"
struct PingMessage {};
struct RefusedMessage {  // too long or too deeply nested to be read
  std::string reason;
};

using LuldMessage = std::variant<IgnoredMessage, PingMessage, feed::LuldBands, RefusedMessage>;

// Reads one text frame within the bounds of relay::read_json_text. "Luld" gives the bands in
// "data": "limit_up" and "limit_down" as numbers of any JSON kind, 0 when absent or not numbers,
// both 0 when "data" is no object.
LuldMessage parse_luld_message(std::string_view text);

}  // namespace tarnwell::luld
