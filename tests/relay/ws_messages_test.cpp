/*
 * Checks three pure helpers of the WebSocket client: the compact JSON commands it sends, the
 * sorting of relay texts by their "type", and the sequence-gap check that keeps the last seq in a
 * caller's variable and logs each gap it finds.
 */
#include "relay/ws_messages.hpp"
#include "core/log.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tarnwell::ws_client;

// Keys come out in sorted order, so "action" always precedes "symbol", and the symbol is escaped
// as a JSON string.
TEST(WsCommands, AreCompactJsonWithSortedKeysAndEscapedSymbol) {
  EXPECT_EQ(subscribe_command("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
  EXPECT_EQ(luld_subscribe_command("ABAT"), R"({"action":"subscribe_luld","symbol":"ABAT"})");
  EXPECT_EQ(pong_command(), R"({"action":"pong"})");
  EXPECT_EQ(subscribe_command("A\"B\\C"), R"({"action":"subscribe","symbol":"A\"B\\C"})");
  // Invalid UTF-8 is replaced instead of failing the command.
  EXPECT_EQ(subscribe_command("A\xFF"), "{\"action\":\"subscribe\",\"symbol\":\"A\xEF\xBF\xBD\"}");
}

// Only a string "type" equal to "Ping" or "Status", case included, picks a kind; other valid JSON
// is Unknown, and text that does not parse, even an empty one, is NotJson.
TEST(WsTextMessages, AreClassifiedByAStringTypeMatchedExactly) {
  struct Case {
    const char* text;
    TextMessageKind kind;
  };
  const Case cases[] = {
      {R"({"type":"Ping"})", TextMessageKind::Ping},
      {R"({"type":"Status","message":"feed up"})", TextMessageKind::Status},
      {R"({"type":"ping"})", TextMessageKind::Unknown},
      {R"({"type":"Other"})", TextMessageKind::Unknown},
      {R"({"type":1})", TextMessageKind::Unknown},
      {R"({"kind":"Ping"})", TextMessageKind::Unknown},
      {R"(["Ping"])", TextMessageKind::Unknown},
      {R"("Ping")", TextMessageKind::Unknown},
      {"Ping", TextMessageKind::NotJson},
      {"", TextMessageKind::NotJson},
      {R"({"type":"Ping")", TextMessageKind::NotJson},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_text_message(c.text), c.kind) << c.text;
}

// `last` is updated through the reference on each call, and 0 stands for no known last; a gap is
// got - last - 1, so last=5, got=9 gives 3 missed.
TEST(WsSeqGap, WarnsOnlyWhenSeqJumpsAheadOfAKnownLast) {
  auto capture = tarnwell::logging::install_capture();
  std::uint64_t last = 0;
  EXPECT_EQ(check_ws_seq_gap(40, last), std::nullopt);  // the first of a connection
  EXPECT_EQ(check_ws_seq_gap(41, last), std::nullopt);
  EXPECT_EQ(check_ws_seq_gap(41, last), std::nullopt);  // repeated
  last = 5;
  EXPECT_EQ(check_ws_seq_gap(9, last), 3u);
  EXPECT_EQ(check_ws_seq_gap(7, last), std::nullopt);  // older: moves last back silently
  EXPECT_EQ(last, 7u);
  EXPECT_EQ(check_ws_seq_gap(8, last), std::nullopt);
  // Seq 0 sets `last` to 0, so 100 afterwards is taken as a first and reports nothing.
  EXPECT_EQ(check_ws_seq_gap(0, last), std::nullopt);  // seq 0 makes the next one a first
  EXPECT_EQ(check_ws_seq_gap(100, last), std::nullopt);
  last = 1;
  // With last=1 and got=UINT64_MAX the difference minus one is UINT64_MAX - 2, which fits without
  // wrapping.
  EXPECT_EQ(check_ws_seq_gap(UINT64_MAX, last), UINT64_MAX - 2);
  // Only the two gaps are logged; repeats, first messages and older seqs leave no line.
  EXPECT_EQ(
      capture->messages("tarnwell::ws_client"),
      (std::vector<std::string>{
          "L2 seq gap: 3 messages missed (last=5, got=9)",
          "L2 seq gap: 18446744073709551613 messages missed (last=1, got=18446744073709551615)"}));
  tarnwell::logging::uninstall();
}

}  // namespace
