// The client's side of the WebSocket opening handshake, over text: the upgrade request and the
// check of the relay's answer. The request carries what the handshake needs and nothing more
// (no header of our own, no sub-protocol, no extension).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::ws_client {

// The Sec-WebSocket-Key for 16 random bytes: their base64 form.
std::string ws_key(const std::array<std::uint8_t, 16>& nonce);

// The Sec-WebSocket-Accept the relay must answer `key` with.
std::string ws_accept(std::string_view key);

// GET `target` with the upgrade headers, for the relay at `host_header` (the URL's host, with
// its port when the URL names one).
std::string ws_upgrade_request(std::string_view host_header, std::string_view target,
                               std::string_view key);

// Longest answer header taken; a longer one is refused.
inline constexpr std::size_t kWsAnswerHeaderLimit = 8 * 1024;

struct WsUpgradeAnswer {
  enum class Outcome {
    Incomplete,  // the header has not all arrived
    Accepted,    // switched to WebSocket: the frames begin after `header_bytes`
    Refused,     // `refusal` says why
  };
  Outcome outcome = Outcome::Incomplete;
  std::size_t header_bytes = 0;
  std::string refusal;
};

// Reads the relay's answer to the request made with `key` from the bytes received so far.
WsUpgradeAnswer read_ws_upgrade_answer(std::string_view received, std::string_view key);

}  // namespace tarnwell::ws_client
