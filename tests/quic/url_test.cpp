/*
 * Checks the QUIC URL parser in two stages. The text parse gives a ready target when the host is a
 * literal address, a host and port left for resolution otherwise, or an error with an exact
 * message. The last test runs the resolving parse on a runtime, so host names go through DNS while
 * literals keep their own text as the server name.
 */
#include "quic/url.hpp"
#include "core/runtime.hpp"
#include "relay/quic_client/quic_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using tarnwell::core::block_on;
using tarnwell::core::Runtime;
using tarnwell::quic::parse_port;
using tarnwell::quic::parse_quic_url;
using tarnwell::quic::parse_quic_url_text;
using tarnwell::quic::QuicHostPort;
using tarnwell::quic::QuicTarget;

// An IPv6 zone such as %2 is accepted, and the server name leaves it out: "fe80::1%2" gives the
// server name "fe80::1".
TEST(QuicUrl, LiteralAddressesNeedNoResolution) {
  struct Case {
    const char* url;
    const char* address;
    unsigned short port;
    const char* server_name;
  };
  const Case cases[] = {
      {"quic://10.1.2.3:4433", "10.1.2.3", 4433, "10.1.2.3"},
      {"quic://[::1]:9000", "::1", 9000, "::1"},
      {"quic://[fe80::1%2]:443", "fe80::1", 443, "fe80::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_quic_url_text(c.url);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    auto* target = std::get_if<QuicTarget>(&*parsed);
    ASSERT_NE(target, nullptr);
    // Only as many leading characters as the expected text has are compared, so a zone that the
    // address formatter may print after "fe80::1" does not fail the case.
    EXPECT_EQ(target->address.address().to_string().substr(0, std::string(c.address).size()),
              c.address);
    EXPECT_EQ(target->address.port(), c.port);
    EXPECT_EQ(target->server_name, c.server_name);
  }
}

// The split is at the last colon, so "a:b:80" gives host "a:b" and port 80. An empty host still
// parses. A "+80" port is accepted, but then the text is not read as a literal and comes back as a
// host and port.
TEST(QuicUrl, HostTextAndPortAreSplitAtTheLastColon) {
  struct Case {
    const char* url;
    const char* host;
    unsigned short port;
  };
  const Case cases[] = {
      {"quic://relay.example:4433", "relay.example", 4433},
      {"quic://a:b:80", "a:b", 80},           // the host keeps its first colon
      {"quic://relay:+443", "relay", 443},    // a leading plus is accepted
      {"quic://1.2.3.4:+80", "1.2.3.4", 80},  // not a literal any more, so resolved as a host
      {"quic://:4433", "", 4433},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_quic_url_text(c.url);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    auto* hp = std::get_if<QuicHostPort>(&*parsed);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(QuicUrl, MalformedUrlsFailWithTheirTexts) {
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"QUIC://relay:4433", "QUIC URL must start with quic://"},
      {"quic:/", "QUIC URL must start with quic://"},
      {"", "QUIC URL must start with quic://"},
      {"https://relay:4433", "QUIC URL must start with quic://"},
      {"quic://relay.example", "QUIC URL must include port: relay.example"},
      {"quic://relay:", "Invalid port '': cannot parse integer from empty string"},
      {"quic://relay:65536", "Invalid port '65536': number too large to fit in target type"},
      {"quic://relay:4433/", "Invalid port '4433/': invalid digit found in string"},
      {"quic://relay:+", "Invalid port '+': invalid digit found in string"},
      {"quic://relay:-1", "Invalid port '-1': invalid digit found in string"},
      {"quic://relay: 80", "Invalid port ' 80': invalid digit found in string"},
      // The API key travels in a URL's query: no text quotes a query or a fragment.
      {"quic://relay:4433?api_key=SECRET",
       "Invalid port '4433?...': invalid digit found in string"},
      {"quic://relay:4433#SECRET", "Invalid port '4433#...': invalid digit found in string"},
      {"quic://relay?api_key=SECRET", "QUIC URL must include port: relay?..."},
      {"quic://relay:4433/x?api_key=SECRET&y=1",
       "Invalid port '4433/x?...': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_quic_url_text(c.url);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

// Leading zeros are allowed ("00080" is 80), and a value too large for any integer type fails as
// well.
TEST(QuicUrl, PortBounds) {
  EXPECT_EQ(*parse_port("65535"), 65535);
  EXPECT_EQ(*parse_port("0"), 0);
  EXPECT_EQ(*parse_port("00080"), 80);
  EXPECT_FALSE(parse_port("99999999999999999999").ok());
}

// localhost resolves to a loopback address and keeps "localhost" as its server name. "a:b", which
// the text parse accepts, fails here at DNS.
TEST(QuicUrl, HostNamesAreResolvedAndKeepTheirText) {
  Runtime rt(2);
  auto target = tarnwell::quic_test::run(rt.executor(), parse_quic_url("quic://localhost:4433"));
  ASSERT_TRUE(target.ok()) << target.error().message;
  EXPECT_TRUE(target->address.address().is_loopback());
  EXPECT_EQ(target->address.port(), 4433);
  EXPECT_EQ(target->server_name, "localhost");

  auto literal = tarnwell::quic_test::run(rt.executor(), parse_quic_url("quic://127.0.0.1:5000"));
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(literal->server_name, "127.0.0.1");

  auto unknown = tarnwell::quic_test::run(rt.executor(), parse_quic_url("quic://a:b:80"));
  ASSERT_FALSE(unknown.ok());
  // rfind with position 0 returns 0 only when the message starts with this prefix, so the
  // resolver's own reason after it is not pinned.
  EXPECT_EQ(unknown.error().message.rfind("DNS resolution failed for 'a:b': ", 0), 0u)
      << unknown.error().message;
}

}  // namespace
