/*
 * Checks parse_ws_endpoint on a table of ws and wss URLs, comparing the security flag, host, port,
 * Host header value, request target and literal-address flag it derives. It also checks that other
 * schemes, a missing scheme or host, an empty string and an out-of-range port each give an error.
 */
#include "relay/ws_client/url_ws_endpoint.hpp"

#include <gtest/gtest.h>

namespace {

using tarnwell::ws_client::parse_ws_endpoint;

TEST(WsEndpoint, ReadsSchemeHostPortAndTarget) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* target;
    bool is_address;
  };
  // The port defaults to 443 for wss and 80 for ws, and it appears in host_header only when the
  // URL writes it. An empty path becomes "/", a fragment is dropped, and IPv6 brackets stay only
  // in host_header.
  const Case cases[] = {
      {"wss://relay.example/api/ws/l2?api_key=K", true, "relay.example", 443, "relay.example",
       "/api/ws/l2?api_key=K", false},
      {"ws://127.0.0.1:8080/api/ws/luld", false, "127.0.0.1", 8080, "127.0.0.1:8080",
       "/api/ws/luld", true},
      {"ws://relay.example", false, "relay.example", 80, "relay.example", "/", false},
      {"ws://relay.example?x=1", false, "relay.example", 80, "relay.example", "/?x=1", false},
      {"wss://[::1]:9443/p", true, "::1", 9443, "[::1]:9443", "/p", true},
      {"wss://relay.example/p#frag", true, "relay.example", 443, "relay.example", "/p", false},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_ws_endpoint(c.url);
    ASSERT_TRUE(endpoint.ok()) << c.url << ": " << endpoint.error().message;
    EXPECT_EQ(endpoint->secure, c.secure) << c.url;
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->host_header, c.host_header) << c.url;
    EXPECT_EQ(endpoint->target, c.target) << c.url;
    EXPECT_EQ(endpoint->host_is_address, c.is_address) << c.url;
  }
}

TEST(WsEndpoint, RejectsOtherSchemesAndUnreadableUrls) {
  // 99999 does not fit the 16-bit port field, so it is rejected rather than wrapped.
  for (const char* url :
       {"http://relay.example/api/ws/l2", "quic://relay.example:4433", "relay.example/api/ws/l2",
        "", "ws:///nohost", "ws://relay.example:99999/p"}) {
    EXPECT_FALSE(parse_ws_endpoint(url).ok()) << url;
  }
  // A rejected scheme is named in quotes in the error message.
  EXPECT_NE(parse_ws_endpoint("http://relay.example/").error().message.find("\"http\""),
            std::string::npos);
}

}  // namespace
