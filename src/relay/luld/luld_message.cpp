/*
 * Builds the two outgoing commands and sorts incoming text frames into the LuldMessage
 * alternatives. Parsing goes through ws_client::read_json_text with a fixed list of paths, so only
 * those five members are looked at, and the outcome of that bounded read picks between Ignored,
 * Refused and the checks on "type" and "data".
 */
#include "relay/luld/luld_message.hpp"

#include "relay/shared/symbol_command.hpp"
#include "relay/ws_client/ws_json_text.hpp"

#include <nlohmann/json.hpp>

namespace tarnwell::luld {

namespace {

std::string compact(const nlohmann::json& value) {
  // With replace, invalid UTF-8 in a string is replaced during dumping instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double number_or_zero(const ws_client::JsonMember& member) {
  return member.kind == ws_client::JsonMember::Kind::Number ? member.number : 0.0;
}

}  // namespace

std::string subscription_text(std::string_view symbol) {
  return relay::symbol_command("subscribe", symbol);
}

std::string pong_text() { return compact(nlohmann::json{{"action", "pong"}}); }

LuldMessage parse_luld_message(std::string_view text) {
  using Kind = ws_client::JsonMember::Kind;
  // read.members[i] answers kPaths[i]; the empty path is the whole document.
  static const ws_client::JsonPath kPaths[] = {
      {}, {"type"}, {"data"}, {"data", "limit_up"}, {"data", "limit_down"}};
  auto read = ws_client::read_json_text(text, kPaths);
  switch (read.outcome) {
    case ws_client::JsonTextRead::Outcome::NotJson: return IgnoredMessage{};
    case ws_client::JsonTextRead::Outcome::Refused: return RefusedMessage{std::move(read.refusal)};
    case ws_client::JsonTextRead::Outcome::Read: break;
  }
  const auto& top = read.members[0];
  const auto& type = read.members[1];
  const auto& data = read.members[2];
  if (top.kind != Kind::Object || type.kind != Kind::String) return IgnoredMessage{};
  // Ping is recognised before "data" is looked at, so a Ping needs no data.
  if (type.text == "Ping") return PingMessage{};
  if (type.text != "Luld" || data.kind == Kind::Absent) return IgnoredMessage{};
  // Members of a "data" that is no object are never picked, so both are 0 then.
  return feed::LuldBands{number_or_zero(read.members[3]), number_or_zero(read.members[4])};
}

}  // namespace tarnwell::luld
