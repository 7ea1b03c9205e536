/*
 * Builds the one-line service request each tunnel stream sends and tests the relay's one-line
 * answer for the quoted word "connected".
 */
#include "relay/tunnel_client/tunnel_service.hpp"

#include "relay/quic_client/quic_control_stream.hpp"

#include <fmt/format.h>

namespace tarnwell::tunnel_client {

std::string service_request_line(std::string_view service) {
  // Doubled braces are fmt's escape for literal braces around the JSON object.
  return fmt::format("{{\"service\":\"{}\"}}\n", quic_client::json_string_content(service));
}

bool reply_connected(std::string_view reply) {
  return reply.find("\"connected\"") != std::string_view::npos;
}

}  // namespace tarnwell::tunnel_client
