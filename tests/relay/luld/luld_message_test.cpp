/*
 * Tests the LULD helpers: deriving the LULD WebSocket URL from the relay URL, building the
 * subscribe and pong texts, and parsing relay texts into bands, ping, ignored or refused messages.
 * Each test runs a table of inputs through one function. The parser tables pin down how loosely
 * numbers are read, that the last of a repeated member wins, and where the nesting and size limits
 * fall.
 */
#include "relay/luld/luld_message.hpp"
#include "relay/luld/luld_url.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tarnwell::luld;

// Only a URL ending exactly in "/l2" has that ending swapped for "/luld". Any other URL has its
// trailing slashes stripped and "/api/ws/luld" appended. So ".../l2/" becomes
// ".../l2/api/ws/luld", the query string gets no special handling, and "xl2" does not match
// because the slash is required.
TEST(LuldUrl, IsDerivedFromTheEndOfTheRelayUrl) {
  struct Case {
    const char* relay;
    const char* luld;
  };
  const Case cases[] = {
      {"wss://relay.example/api/ws/l2", "wss://relay.example/api/ws/luld"},
      {"wss://relay.example/feeds/l2", "wss://relay.example/feeds/luld"},
      {"wss://relay.example/", "wss://relay.example/api/ws/luld"},
      {"wss://relay.example///", "wss://relay.example/api/ws/luld"},
      {"wss://relay.example:9000", "wss://relay.example:9000/api/ws/luld"},
      {"", "/api/ws/luld"},
      {"/l2", "/luld"},
      {"wss://relay.example/api/ws/l2/", "wss://relay.example/api/ws/l2/api/ws/luld"},
      {"wss://relay.example/api/ws/l2?api_key=K",
       "wss://relay.example/api/ws/l2?api_key=K/api/ws/luld"},
      {"wss://relay.example/xl2", "wss://relay.example/xl2/api/ws/luld"},
  };
  for (const auto& c : cases) EXPECT_EQ(luld_url_from_relay_url(c.relay), c.luld) << c.relay;
}

TEST(LuldMessages, SubscriptionAndPongAreCompactJson) {
  // The texts are compact, with no spaces, and the members come in the order action, then symbol.
  EXPECT_EQ(subscription_text("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
  EXPECT_EQ(pong_text(), R"({"action":"pong"})");
}

TEST(LuldMessages, BandsAreReadLenientlyAndOtherTextIsIgnored) {
  struct Case {
    const char* text;
    std::optional<std::pair<double, double>> bands;  // absent: no bands
    // Set only for the Ping row; every other row without bands must come back as IgnoredMessage.
    bool ping = false;
  };
  // Integers, negatives, exponents and the largest 64-bit unsigned integer are all read as
  // doubles. A limit that is a string, null or missing reads as 0, and data that is not an object
  // gives 0 for both. A missing data member, a lowercase or non-string type, a top-level array,
  // bad JSON or unterminated text is ignored.
  const Case cases[] = {
      {R"({"type":"Luld","data":{"limit_up":4.62,"limit_down":3.78,"symbol":"ABAT"}})",
       std::pair{4.62, 3.78}},
      {R"({"type":"Luld","data":{"limit_up":12,"limit_down":-3}})", std::pair{12.0, -3.0}},
      {R"({"type":"Luld","data":{"limit_up":18446744073709551615,"limit_down":1e3}})",
       std::pair{18446744073709551615.0, 1000.0}},
      {R"({"type":"Luld","data":{"limit_up":"12.5","limit_down":null}})", std::pair{0.0, 0.0}},
      {R"({"type":"Luld","data":{"limit_up":5}})", std::pair{5.0, 0.0}},
      {R"({"type":"Luld","data":[1,2]})", std::pair{0.0, 0.0}},
      {R"({"type":"Luld","data":7})", std::pair{0.0, 0.0}},
      {R"({"type":"Luld"})", std::nullopt},
      {R"({"type":"luld","data":{"limit_up":1,"limit_down":1}})", std::nullopt},
      {R"({"type":"Ping"})", std::nullopt, true},
      {R"({"type":"Status"})", std::nullopt},
      {R"({"type":2})", std::nullopt},
      {R"([{"type":"Ping"}])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"type":"Luld","data":{"limit_up":1,"limit_down":2})", std::nullopt},
      // Of a member given twice the last one counts, with what lies beneath it.
      {R"({"type":"Luld","data":{"limit_up":1,"limit_up":"x","limit_down":2}})",
       std::pair{0.0, 2.0}},
      {R"({"type":"Luld","data":{"limit_up":1},"data":{"limit_down":2}})", std::pair{0.0, 2.0}},
      {R"({"type":"Luld","data":{"limit_up":1,"limit_down":2},"data":[]})", std::pair{0.0, 0.0}},
      {R"({"data":{"limit_up":3,"limit_down":1},"type":"Ping","type":"Luld"})",
       std::pair{3.0, 1.0}},
      {R"({"type":"Luld","data":{"limit_up":1,"limit_down":2},"type":null})", std::nullopt},
      {R"({"type":"Luld","data":[{"limit_up":1,"limit_down":2}]})", std::pair{0.0, 0.0}},
      {R"({"type":"Luld","data":{"x":{"limit_up":1},"limit_down":2}})", std::pair{0.0, 2.0}},
  };
  for (const auto& c : cases) {
    const auto message = parse_luld_message(c.text);
    if (c.bands) {
      const auto* bands = std::get_if<tarnwell::feed::LuldBands>(&message);
      ASSERT_NE(bands, nullptr) << c.text;
      EXPECT_DOUBLE_EQ(bands->limit_up, c.bands->first) << c.text;
      EXPECT_DOUBLE_EQ(bands->limit_down, c.bands->second) << c.text;
    } else {
      // Checking both alternatives shows that exactly one of ping or ignored was produced.
      EXPECT_EQ(std::holds_alternative<PingMessage>(message), c.ping) << c.text;
      EXPECT_EQ(std::holds_alternative<IgnoredMessage>(message), !c.ping) << c.text;
    }
  }
}

// `levels` objects, each the member "a" of the one around it.
std::string nested_objects(std::size_t levels) {
  // nested_objects(2) gives {"a":{"a":1}}: the opening braces are built first, then the same
  // number of closing braces.
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  return text + "1" + std::string(levels, '}');
}

TEST(LuldMessages, TextsPastTheNestingOrSizeLimitAreRefused) {
  const std::string bands = R"({"type":"Luld","data":{"limit_up":2,"limit_down":1}})";
  struct Case {
    std::string text;
    const char* reason;  // absent: read
  };
  const Case cases[] = {
      {R"({"type":"Luld","x":)" + std::string(31, '[') + std::string(31, ']') +
           R"(,"data":{"limit_up":2,"limit_down":1}})",
       nullptr},
      {R"({"type":"Luld","x":)" + nested_objects(32) + "}",
       "nesting exceeds the limit of 32 levels"},
      {bands + std::string(64 * 1024 - bands.size(), ' '), nullptr},
      {bands + std::string(64 * 1024 - bands.size() + 1, ' '),
       "text of 65537 bytes exceeds the limit of 65536"},
  };
  for (const auto& c : cases) {
    const auto message = parse_luld_message(c.text);
    if (c.reason == nullptr) {
      EXPECT_TRUE(std::holds_alternative<tarnwell::feed::LuldBands>(message))
          << c.text.substr(0, 80);
    } else {
      const auto* refused = std::get_if<RefusedMessage>(&message);
      ASSERT_NE(refused, nullptr) << c.text.substr(0, 80);
      EXPECT_EQ(refused->reason, c.reason);
    }
  }
}

}  // namespace
