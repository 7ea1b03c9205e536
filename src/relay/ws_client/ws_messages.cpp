/*
 * Writes the client's JSON commands, sorts incoming text frames by their "type" member, and checks
 * the binary frames' sequence numbers. Text is read through read_json_text, so it is bounded in
 * size and depth. Sequence gaps are found by relay::seq_gap and logged under kTarget.
 */
#include "relay/ws_client/ws_messages.hpp"

#include "core/log.hpp"
#include "relay/shared/seq_gap.hpp"
#include "relay/shared/symbol_command.hpp"
#include "relay/ws_client/ws_json_text.hpp"

#include <nlohmann/json.hpp>

namespace tarnwell::ws_client {

namespace {

// nlohmann's objects keep their keys sorted.
std::string compact(const nlohmann::json& value) {
  // -1 gives no indentation and false leaves non-ASCII characters unescaped. Invalid UTF-8 is
  // replaced instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string subscribe_command(std::string_view symbol) {
  return relay::symbol_command("subscribe", symbol);
}

std::string luld_subscribe_command(std::string_view symbol) {
  return relay::symbol_command("subscribe_luld", symbol);
}

std::string pong_command() { return compact(nlohmann::json{{"action", "pong"}}); }

TextMessage classify_text_message(std::string_view text) {
  using Kind = JsonMember::Kind;
  // Paths are answered in order: members[0] is the whole value and members[1] is its "type".
  static const JsonPath kPaths[] = {{}, {"type"}};
  auto read = read_json_text(text, kPaths);
  switch (read.outcome) {
    case JsonTextRead::Outcome::NotJson: return {TextMessageKind::NotJson, {}};
    case JsonTextRead::Outcome::Refused: return {TextMessageKind::Refused, std::move(read.refusal)};
    case JsonTextRead::Outcome::Read: break;
  }
  const auto& top = read.members[0];
  const auto& type = read.members[1];
  // For example, a top-level array or {"type":5} is Unknown.
  if (top.kind != Kind::Object || type.kind != Kind::String) return {TextMessageKind::Unknown, {}};
  if (type.text == "Ping") return {TextMessageKind::Ping, {}};
  if (type.text == "Status") return {TextMessageKind::Status, {}};
  return {TextMessageKind::Unknown, {}};
}

std::optional<std::uint64_t> check_ws_seq_gap(std::uint64_t seq, std::uint64_t& last) {
  // The old value is kept because relay::seq_gap updates last before the warning needs it.
  const std::uint64_t before = last;
  const auto missed = relay::seq_gap(seq, last);
  if (missed) {
    TW_WARN_FOLDED(kTarget, "L2 seq gap: {} messages missed (last={}, got={})", *missed, before,
                   seq);
  }
  return missed;
}

}  // namespace tarnwell::ws_client
