/*
 * Turns a ws or wss URL into what the transport needs to connect. It parses the URI, sets TLS by
 * scheme, and takes the host without IPv6 brackets for resolving. It then checks or defaults the
 * port and builds the Host header and the request target.
 */
#include "relay/ws_client/url_ws_endpoint.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <charconv>

namespace tarnwell::ws_client {

core::Result<WsEndpoint> parse_ws_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return core::Error(fmt::format("invalid WebSocket URL: {}", parsed.error().message()));
  const boost::urls::url_view& u = *parsed;

  WsEndpoint endpoint;
  const std::string_view scheme = u.scheme();
  if (scheme == "wss") {
    endpoint.secure = true;
  } else if (scheme != "ws") {
    return core::Error(
        fmt::format("unsupported WebSocket URL scheme \"{}\" (expected ws or wss)", scheme));
  }

  endpoint.host = u.host_address();
  if (endpoint.host.empty()) return core::Error("WebSocket URL has no host");
  const auto type = u.host_type();
  endpoint.host_is_address =
      type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;

  if (u.has_port() && !u.port().empty()) {
    const std::string_view text = u.port();
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc{} || end != text.data() + text.size() || number == 0 || number > 65535) {
      return core::Error(fmt::format("invalid port \"{}\" in WebSocket URL", text));
    }
    endpoint.port = static_cast<std::uint16_t>(number);
  } else {
    endpoint.port = endpoint.secure ? 443 : 80;
  }
  // The Host header keeps the URL's own spelling, e.g. "[::1]:9000" with brackets, and carries a
  // port only when the URL wrote one.
  endpoint.host_header = u.encoded_host_and_port();

  endpoint.target = u.encoded_target();
  if (endpoint.target.empty() || endpoint.target.front() != '/')
    endpoint.target = std::string(1, '/').append(endpoint.target);
  return endpoint;
}

}  // namespace tarnwell::ws_client
