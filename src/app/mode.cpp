/*
 * Mode checks the direct flag first, then compares the protocol text exactly; any unmatched text,
 * the empty one included, falls to the WebSocket relay.
 */
#include "app/mode.hpp"

namespace tarnwell::app {

Mode mode_from_protocol(std::string_view protocol) {
  if (protocol == "quic") return Mode::QuicRelay;
  if (protocol == "quic-tunnel") return Mode::QuicTunnel;
  if (protocol == "direct") return Mode::Direct;
  return Mode::WebSocketRelay;
}

Mode mode_of(const feed::Args& args) {
  return args.direct ? Mode::Direct : mode_from_protocol(args.protocol);
}

std::string protocol_text(const feed::Args& args) {
  return args.direct ? std::string("direct") : args.protocol;
}

}  // namespace tarnwell::app
