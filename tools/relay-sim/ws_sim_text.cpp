/*
 * Helpers for the simulator's text protocol. They split a request target into its path and query,
 * percent-decode query values, read client JSON commands and build the Ping, Status and Luld text
 * messages. All JSON goes through nlohmann::json: input is parsed without exceptions and output is
 * written compactly.
 */
#include "relay-sim/ws_sim_text.hpp"

#include <nlohmann/json.hpp>

namespace tarnwell::relay_sim {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Indent -1 gives compact output. The replace handler writes U+FFFD in place of invalid UTF-8
// instead of throwing, so a message with stray bytes still becomes a frame.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Without a '?', find gives npos and substr(0, npos) keeps the whole target.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two more characters after it. If it is too close to the end, or a following
    // character is not hex, the '%' is copied as it is and the scan moves on to the next
    // character.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    const auto eq = parameter.find('=');
    // Names are compared before decoding and the first match wins. For "?a=1&api_key=K%20x", the
    // name "api_key" gives "K x". A bare "api_key" with no '=' gives an empty string, not nullopt.
    if (parameter.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string()
                                          : percent_decode(parameter.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<ClientCommand> parse_client_command(std::string_view text) {
  // With allow_exceptions false, bad JSON gives a discarded value instead of throwing. A member of
  // the wrong type is treated like a missing one, so {"action":1} gives an empty action.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  ClientCommand command;
  if (auto it = value.find("action"); it != value.end() && it->is_string())
    command.action = it->get<std::string>();
  if (auto it = value.find("symbol"); it != value.end() && it->is_string())
    command.symbol = it->get<std::string>();
  return command;
}

std::string ping_text() { return dump({{"type", "Ping"}}); }

std::string status_text(std::string_view message) {
  nlohmann::json value = nlohmann::json::object();
  value["type"] = "Status";
  value["message"] = message;
  return dump(value);
}

std::string luld_text(std::string_view symbol, double limit_up, double limit_down) {
  nlohmann::json data = nlohmann::json::object();
  data["symbol"] = symbol;
  data["limit_up"] = limit_up;
  data["limit_down"] = limit_down;
  return dump({{"type", "Luld"}, {"data", data}});
}

}  // namespace tarnwell::relay_sim
