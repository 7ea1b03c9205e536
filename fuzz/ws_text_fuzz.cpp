// libFuzzer target: any byte string as a WebSocket text message, read by both of its readers:
// the depth feed's classifier and the LULD feed's parser. Neither may crash, throw or hang; both
// refuse the same texts, and only texts past the size or nesting limit. Every text they read
// means what it means when parsed whole into a value tree, which is checked against such a
// reading here.
#include "relay/luld/luld_message.hpp"
#include "relay/ws_client/ws_json_text.hpp"
#include "relay/ws_client/ws_messages.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

namespace {

using tarnwell::ws_client::TextMessageKind;
using Json = nlohmann::json;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what,
               static_cast<int>(std::min<std::size_t>(text.size(), 400)), text.data());
  std::abort();
}

const Json* string_member(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto member = value.find(name);
  return member != value.end() && member->is_string() ? &*member : nullptr;
}

TextMessageKind tree_kind(const Json& value) {
  const Json* type = string_member(value, "type");
  if (type == nullptr) return TextMessageKind::Unknown;
  if (*type == "Ping") return TextMessageKind::Ping;
  if (*type == "Status") return TextMessageKind::Status;
  return TextMessageKind::Unknown;
}

double tree_number(const Json& data, const char* name) {
  if (!data.is_object()) return 0.0;
  const auto member = data.find(name);
  return member != data.end() && member->is_number() ? member->get<double>() : 0.0;
}

tarnwell::luld::LuldMessage tree_luld(const Json& value) {
  const Json* type = string_member(value, "type");
  if (type == nullptr) return tarnwell::luld::IgnoredMessage{};
  if (*type == "Ping") return tarnwell::luld::PingMessage{};
  if (*type != "Luld" || !value.contains("data")) return tarnwell::luld::IgnoredMessage{};
  const Json& data = value["data"];
  return tarnwell::feed::LuldBands{tree_number(data, "limit_up"), tree_number(data, "limit_down")};
}

// Whether a refusal is possible at all: a text past the size limit, or one with more openings of
// objects and arrays than the depth limit allows at once.
bool may_be_refused(std::string_view text) {
  const tarnwell::ws_client::JsonTextLimits limits;
  if (text.size() > limits.max_bytes) return true;
  const auto openings =
      std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; });
  return static_cast<std::size_t>(openings) > limits.max_depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace luld = tarnwell::luld;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto classified = tarnwell::ws_client::classify_text_message(text);
  const luld::LuldMessage message = luld::parse_luld_message(text);

  const bool refused = classified.kind == TextMessageKind::Refused;
  if (refused != std::holds_alternative<luld::RefusedMessage>(message))
    fail("readers disagree on a refusal", text);
  if (refused) {
    if (!may_be_refused(text)) fail("refused within the limits", text);
    return 0;
  }

  const Json tree = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded()) {
    if (classified.kind != TextMessageKind::NotJson) fail("no JSON, classified as JSON", text);
    if (!std::holds_alternative<luld::IgnoredMessage>(message))
      fail("no JSON, taken by the LULD reader", text);
    return 0;
  }
  if (classified.kind != tree_kind(tree)) fail("classified otherwise than the tree", text);
  const luld::LuldMessage expected = tree_luld(tree);
  if (message.index() != expected.index()) fail("LULD reader differs from the tree", text);
  if (const auto* bands = std::get_if<tarnwell::feed::LuldBands>(&message)) {
    const auto& want = std::get<tarnwell::feed::LuldBands>(expected);
    if (bands->limit_up != want.limit_up || bands->limit_down != want.limit_down)
      fail("LULD bands differ from the tree", text);
  }
  return 0;
}
