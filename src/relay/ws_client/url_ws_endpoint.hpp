// What a WebSocket URL says about where to connect.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::ws_client {

struct WsEndpoint {
  bool secure = false;  // "wss": TLS over TCP; "ws": plain TCP
  std::string host;     // to resolve and to verify the certificate against; IPv6 without brackets
  std::uint16_t port = 0;   // the URL's port, or 80 / 443 by scheme
  std::string host_header;  // the Host header: the URL's host and port as written
  std::string target;       // path and query of the opening handshake; "/" when the path is empty
  bool host_is_address = false;  // an IP literal: no SNI, the certificate must hold the address
};

// Reads a "ws" or "wss" URL; any other scheme, a missing host or an unreadable URL is an error.
core::Result<WsEndpoint> parse_ws_endpoint(std::string_view url);

}  // namespace tarnwell::ws_client
