// The tunnel's per-stream handshake: the service request line and the relay's one-line answer.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::tunnel_client {

// {"service":"<name>"} and a line feed; the name goes in as a JSON string, so a quote or a
// control character in it cannot change the request.
std::string service_request_line(std::string_view service);

// True when the answer holds "connected" with both double quotes, anywhere in the line.
bool reply_connected(std::string_view reply);

}  // namespace tarnwell::tunnel_client
