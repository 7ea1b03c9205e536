// The relays' subscription commands, shared by the QUIC control stream and the WebSocket clients.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarnwell::relay {

// {"action":"<action>","symbol":"<symbol>"}: compact, the keys in that order, the symbol a JSON
// string ('"', '\' and control characters escaped, every other valid byte unchanged). Bytes that
// are not UTF-8 become U+FFFD: a WebSocket text frame must be UTF-8, a relay refuses one that is
// not, and the control stream's lines are UTF-8 too.
inline std::string symbol_command(std::string_view action, std::string_view symbol) {
  nlohmann::json command = nlohmann::json::object();  // its keys are kept sorted
  command["action"] = action;
  command["symbol"] = symbol;
  return command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarnwell::relay
