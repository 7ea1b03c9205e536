// The relay simulator's side of the WebSocket text protocol: request targets, the clients'
// commands and the messages it writes as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::relay_sim {

// The path of a request target ("/api/ws/l2?api_key=K" gives "/api/ws/l2").
std::string_view target_path(std::string_view target);

// The decoded value of the first query parameter called `name`, if any ("%XX" decoded).
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

// "%XX" sequences turned into bytes; a malformed one is kept as it is.
std::string percent_decode(std::string_view text);

// One command of a client: {"action": ..., "symbol": ...}; absent members are empty.
struct ClientCommand {
  std::string action;
  std::string symbol;
};
std::optional<ClientCommand> parse_client_command(std::string_view text);

// {"type":"Ping"}: the relay's keep-alive text message.
std::string ping_text();
// {"type":"Status","message":...}.
std::string status_text(std::string_view message);
// {"type":"Luld","data":{"symbol":...,"limit_up":...,"limit_down":...}}: the LULD endpoint's bands.
std::string luld_text(std::string_view symbol, double limit_up, double limit_down);

}  // namespace tarnwell::relay_sim
