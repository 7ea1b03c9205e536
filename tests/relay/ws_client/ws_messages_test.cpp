#include "relay/ws_client/ws_messages.hpp"
#include "core/log.hpp"
#include "support/no_folding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tarnwell::ws_client;

TEST(WsCommands, AreCompactJsonWithSortedKeysAndEscapedSymbol) {
  EXPECT_EQ(subscribe_command("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
  EXPECT_EQ(luld_subscribe_command("ABAT"), R"({"action":"subscribe_luld","symbol":"ABAT"})");
  EXPECT_EQ(pong_command(), R"({"action":"pong"})");
  EXPECT_EQ(subscribe_command("A\"B\\C"), R"({"action":"subscribe","symbol":"A\"B\\C"})");
  // Invalid UTF-8 is replaced instead of failing the command.
  EXPECT_EQ(subscribe_command("A\xFF"), "{\"action\":\"subscribe\",\"symbol\":\"A\xEF\xBF\xBD\"}");
}

// A Ping whose member "x" holds arrays nested so that `levels` containers are open at the
// deepest point, the message's own object included.
std::string ping_nested(std::size_t levels) {
  return R"({"type":"Ping","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
         "}";
}

// A Ping padded to `bytes` in all.
std::string ping_of_size(std::size_t bytes) {
  const std::string head = R"({"type":"Ping","pad":")", tail = R"("})";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST(WsTextMessages, AreClassifiedByAStringTypeMatchedExactly) {
  struct Case {
    std::string text;
    TextMessageKind kind;
  };
  const Case cases[] = {
      {R"({"type":"Ping"})", TextMessageKind::Ping},
      {R"({"type":"Status","message":"feed up"})", TextMessageKind::Status},
      {R"({"type":"ping"})", TextMessageKind::Unknown},
      {R"({"type":"Other"})", TextMessageKind::Unknown},
      {R"({"type":1})", TextMessageKind::Unknown},
      {R"({"kind":"Ping"})", TextMessageKind::Unknown},
      {R"({"data":{"type":"Ping"}})", TextMessageKind::Unknown},
      {R"(["Ping"])", TextMessageKind::Unknown},
      {R"([{"type":"Ping"}])", TextMessageKind::Unknown},
      {R"("Ping")", TextMessageKind::Unknown},
      // Of a member given twice the last one counts, as in the whole document.
      {R"({"type":"Ping","type":"Status"})", TextMessageKind::Status},
      {R"({"type":"Ping","type":{"type":"Ping"}})", TextMessageKind::Unknown},
      {" {\"type\" : \"Ping\"}\n", TextMessageKind::Ping},
      {"Ping", TextMessageKind::NotJson},
      {"", TextMessageKind::NotJson},
      {R"({"type":"Ping")", TextMessageKind::NotJson},
      {R"({"type":"Ping"} {})", TextMessageKind::NotJson},
      {R"({"type":"Ping","x":1e999})", TextMessageKind::NotJson},
      {"{\"type\":\"Ping\",\"x\":\"\xFF\"}", TextMessageKind::NotJson},
      // The bounds: nesting and size up to the limits are read, one past them refused.
      {ping_nested(32), TextMessageKind::Ping},
      {ping_nested(33), TextMessageKind::Refused},
      {ping_of_size(64 * 1024), TextMessageKind::Ping},
      {ping_of_size(64 * 1024 + 1), TextMessageKind::Refused},
      {std::string(100000, '['), TextMessageKind::Refused},
  };
  for (const auto& c : cases) {
    const auto got = classify_text_message(c.text);
    EXPECT_EQ(got.kind, c.kind) << c.text.substr(0, 80);
    EXPECT_EQ(got.refusal.empty(), c.kind != TextMessageKind::Refused) << got.refusal;
  }
  EXPECT_EQ(classify_text_message(ping_nested(33)).refusal,
            "nesting exceeds the limit of 32 levels");
  EXPECT_EQ(classify_text_message(ping_of_size(65537)).refusal,
            "text of 65537 bytes exceeds the limit of 65536");
}

TEST(WsSeqGap, WarnsOnlyWhenSeqJumpsAheadOfAKnownLast) {
  const tarnwell::test::NoFolding no_folding;  // each of the repeated lines is checked
  auto capture = tarnwell::core::install_capture();
  std::uint64_t last = 0;
  EXPECT_EQ(check_ws_seq_gap(40, last), std::nullopt);  // the first of a connection
  EXPECT_EQ(check_ws_seq_gap(41, last), std::nullopt);
  EXPECT_EQ(check_ws_seq_gap(41, last), std::nullopt);  // repeated
  last = 5;
  EXPECT_EQ(check_ws_seq_gap(9, last), 3u);
  EXPECT_EQ(check_ws_seq_gap(7, last), std::nullopt);  // older: moves last back silently
  EXPECT_EQ(last, 7u);
  EXPECT_EQ(check_ws_seq_gap(8, last), std::nullopt);
  EXPECT_EQ(check_ws_seq_gap(0, last), std::nullopt);  // seq 0 makes the next one a first
  EXPECT_EQ(check_ws_seq_gap(100, last), std::nullopt);
  last = 1;
  EXPECT_EQ(check_ws_seq_gap(UINT64_MAX, last), UINT64_MAX - 2);
  EXPECT_EQ(
      capture->messages("tarnwell::ws_client"),
      (std::vector<std::string>{
          "L2 seq gap: 3 messages missed (last=5, got=9)",
          "L2 seq gap: 18446744073709551613 messages missed (last=1, got=18446744073709551615)"}));
  tarnwell::core::uninstall();
}

}  // namespace
