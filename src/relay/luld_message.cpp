/*
 * Builds the LULD commands and classifies incoming text, parsing with nlohmann directly. Parsing
 * is done with exceptions turned off, so text that is not JSON comes back as a discarded value and
 * counts as ignored.
 */
#include "relay/luld_message.hpp"

#include <nlohmann/json.hpp>

namespace tarnwell::luld {

namespace {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double number_or_zero(const nlohmann::json& data, const char* name) {
  // Checking for an object here lets a "data" of any other kind give 0 for both limits.
  if (!data.is_object()) return 0.0;
  const auto member = data.find(name);
  if (member == data.end() || !member->is_number()) return 0.0;
  // get<double> also converts integer and unsigned JSON numbers, so "limit_up":10 gives 10.0.
  return member->get<double>();
}

}  // namespace

std::string subscription_text(std::string_view symbol) {
  nlohmann::json command = nlohmann::json::object();
  command["action"] = "subscribe";
  // The symbol is stored as a JSON string, so the dump escapes any quotes or control characters in
  // it.
  command["symbol"] = symbol;
  return compact(command);
}

std::string pong_text() { return compact(nlohmann::json{{"action", "pong"}}); }

LuldMessage parse_luld_message(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return IgnoredMessage{};
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return IgnoredMessage{};
  const auto& name = type->get_ref<const std::string&>();
  if (name == "Ping") return PingMessage{};
  if (name != "Luld") return IgnoredMessage{};
  const auto data = value.find("data");
  // A "data" that is present but null still reaches the line below and yields 0 and 0.
  if (data == value.end()) return IgnoredMessage{};
  return feed::LuldBands{number_or_zero(*data, "limit_up"), number_or_zero(*data, "limit_down")};
}

}  // namespace tarnwell::luld
