// The relay's QUIC endpoint address: "quic://host:port" into a socket address and a TLS name.
#pragma once

#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwell::quic {

// Where a QUIC client connects and the name its TLS layer checks the certificate against.
struct QuicTarget {
  boost::asio::ip::udp::endpoint address;  // first resolved address, or the literal's
  std::string
      server_name;  // literal: the address text (IPv6 without brackets); else the host as written
};

// A host that still needs name resolution.
struct QuicHostPort {
  std::string host;  // text before the last colon, exactly as written (may be empty)
  std::uint16_t port = 0;
};

// The URL after the steps that need no network: a literal address, or a host to resolve.
using ParsedQuicUrl = std::variant<QuicTarget, QuicHostPort>;

// The prefix checks, the socket-address literal and the port; no name resolution.
core::Result<ParsedQuicUrl> parse_quic_url_text(std::string_view url);

// Parses a port the way the URL accepts it: digits only, one optional leading '+', at most 65535.
// The error message is the parser's reason ("cannot parse integer from empty string", ...).
core::Result<std::uint16_t> parse_port(std::string_view text);

// An address and port in standard text form, as log lines show them: "127.0.0.1:4433",
// "[::1]:4433".
std::string address_text(const boost::asio::ip::address& address, unsigned short port);
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

// The whole of the URL step: literal addresses directly, host names through the system's
// resolver (awaited on the caller's executor).
boost::asio::awaitable<core::Result<QuicTarget>> parse_quic_url(std::string url);

}  // namespace tarnwell::quic
