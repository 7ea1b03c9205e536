// The WebSocket relay's text protocol: the commands the client writes and the kinds of text
// message the relay sends, plus the sequence check of the binary frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::ws_client {

// Every line of the WebSocket relay client is logged under this target.
inline constexpr std::string_view kTarget = "tarnwell::ws_client";

// Compact JSON, keys sorted: {"action":"subscribe","symbol":"<symbol>"}.
std::string subscribe_command(std::string_view symbol);
// {"action":"subscribe_luld","symbol":"<symbol>"}.
std::string luld_subscribe_command(std::string_view symbol);
// {"action":"pong"}: the answer to a "Ping" text message.
std::string pong_command();

enum class TextMessageKind {
  NotJson,  // ignored without a line
  Ping,     // answered with the pong command
  Status,   // logged at debug
  Unknown,  // any other JSON: logged at debug as unrecognised
  Refused,  // too long or too deeply nested to be read: logged at debug as undecodable
};

struct TextMessage {
  TextMessageKind kind = TextMessageKind::NotJson;
  std::string refusal;  // why a Refused text was not read
};

// Classifies one text frame by its "type" member (a string in a top-level object; exact match),
// reading it within the bounds of relay::read_json_text.
TextMessage classify_text_message(std::string_view text);

// The binary frames' sequence check. When last is not 0 and seq is more than last + 1, warns
// "L2 seq gap: ..." and returns the number of messages missed; in every case last becomes seq.
std::optional<std::uint64_t> check_ws_seq_gap(std::uint64_t seq, std::uint64_t& last);

}  // namespace tarnwell::ws_client
