// Which feed a mode run uses, read once from the arguments.
#pragma once

#include "feed/args.hpp"

#include <string>
#include <string_view>

namespace tarnwell::app {

enum class Mode {
  WebSocketRelay,  // "ws", and every text not named below
  QuicRelay,       // "quic"
  QuicTunnel,      // "quic-tunnel"
  Direct,          // "direct", or the direct flag
};

// The mode a protocol text names, by exact match: another letter case is the WebSocket relay.
Mode mode_from_protocol(std::string_view protocol);

// The mode of the arguments: the direct flag wins over the protocol text.
Mode mode_of(const feed::Args& args);

// The arguments' protocol as the log names it: "direct" when the direct flag is set, otherwise
// the protocol text as given.
std::string protocol_text(const feed::Args& args);

}  // namespace tarnwell::app
