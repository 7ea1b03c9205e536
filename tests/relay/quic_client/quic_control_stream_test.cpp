/*
 * Tests the control-stream helpers of the QUIC client: reading the relay's reply line from a
 * receive half, deciding whether a reply accepts authentication, and building the
 * newline-terminated JSON command lines. FakeRecv hands scripted bytes to read_reply_line, and
 * read_line runs that coroutine to completion on its own io_context. The command-line tests check
 * that the escaping keeps the JSON structure intact and turns invalid UTF-8 into replacement
 * characters.
 */
#include "relay/quic_client/quic_control_stream.hpp"
#include "relay/quic_client/quic_relay_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace {

namespace asio = boost::asio;

// A receive half that hands out scripted bytes, then ends the way the test says.
struct FakeRecv {
  // Bytes are consumed from the front, so what is left after a test shows how far the reader went.
  std::deque<std::uint8_t> bytes;
  std::string ending = "stream finished early";
  // Counts calls. LengthLimit uses it to show that the reader asks for one byte per call.
  std::size_t reads = 0;

  asio::awaitable<tarnwell::core::Status> read_exact(std::span<std::uint8_t> out) {
    ++reads;
    // A read that cannot be filled completely fails and consumes nothing.
    if (bytes.size() < out.size()) co_return tarnwell::core::Error(ending);
    for (auto& b : out) {
      b = bytes.front();
      bytes.pop_front();
    }
    co_return tarnwell::core::Status{};
  }
};

FakeRecv fake(std::string_view text) {
  FakeRecv f;
  f.bytes.assign(text.begin(), text.end());
  return f;
}

// The io_context runs out of work once the spawned coroutine ends, so out is set when run returns.
tarnwell::core::Result<std::string> read_line(FakeRecv& recv) {
  asio::io_context io;
  std::optional<tarnwell::core::Result<std::string>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await tarnwell::quic_client::read_reply_line(recv));
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

// The line feed is consumed but not returned, and the carriage return is kept. The bytes after it
// stay unread for whoever uses the stream next.
TEST(ReplyLine, ReadsUpToTheLineFeedAndNoFurther) {
  auto recv = fake("{\"status\":\"ok\"}\r\nraw tunnel bytes");
  auto line = read_line(recv);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "{\"status\":\"ok\"}\r");  // the carriage return stays
  EXPECT_EQ(std::string(recv.bytes.begin(), recv.bytes.end()), "raw tunnel bytes");
}

// Up to 4096 bytes before the line feed are accepted. The 4097th byte that is not a line feed
// fails the read straight away.
TEST(ReplyLine, LengthLimit) {
  auto exact = fake(std::string(4096, 'a') + "\n");
  auto line = read_line(exact);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->size(), 4096u);

  auto over = fake(std::string(4097, 'a') + "\n");
  auto too_large = read_line(over);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().message, "Response too large");
  EXPECT_EQ(over.reads, 4097u);  // it stops at the 4097th byte, whatever follows
}

TEST(ReplyLine, StreamEndingsBeforeTheLineFeed) {
  auto finished = fake("{\"sta");
  auto r1 = read_line(finished);
  ASSERT_FALSE(r1.ok());
  // The receive half's own error text is passed on after the prefix "read_line failed: ".
  EXPECT_EQ(r1.error().message, "read_line failed: stream finished early");

  auto reset = fake("");
  reset.ending = "stream reset by peer: error code 7";
  auto r2 = read_line(reset);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message, "read_line failed: stream reset by peer: error code 7");
}

TEST(ReplyLine, InvalidUtf8IsRefused) {
  auto recv = fake("ok\xff\n");
  auto line = read_line(recv);
  ASSERT_FALSE(line.ok());
  // The error names the offset of the first byte that is not UTF-8, here the third byte.
  EXPECT_NE(line.error().message.find("index 2"), std::string::npos) << line.error().message;
}

// A reply is accepted when "ok", quotes included, appears anywhere, even as another member's
// value. A bare ok or "okay" is rejected.
TEST(AuthCheck, OkMustCarryBothQuotes) {
  struct Case {
    const char* reply;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"status":"ok"})", true},
      {R"({"result":"fine","note":"ok"})", true},
      {R"("ok")", true},
      {R"({"status":ok})", false},
      {R"({"status":"okay"})", false},
      {"ok", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarnwell::quic_client::reply_accepts(c.reply), c.accepted) << c.reply;
}

TEST(CommandLines, OrdinaryValuesAreSentByteForByte) {
  using namespace tarnwell;
  EXPECT_EQ(quic_client::auth_line(std::string("k3y-ABC_123")),
            "{\"action\":\"auth\",\"api_key\":\"k3y-ABC_123\"}\n");
  // An absent key is sent as an empty string. The line is 31 bytes long, including its line feed.
  const std::string no_key = quic_client::auth_line(std::nullopt);
  EXPECT_EQ(no_key, "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  EXPECT_EQ(no_key.size(), 31u);
  EXPECT_EQ(quic_client::subscribe_line("ABAT"),
            "{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n");
  EXPECT_EQ(quic_client::luld_subscribe_line("ABAT"),
            "{\"action\":\"subscribe_luld\",\"symbol\":\"ABAT\"}\n");
}

TEST(CommandLines, QuotesAndControlCharactersCannotChangeTheCommand) {
  using namespace tarnwell;
  EXPECT_EQ(quic_client::auth_line(std::string(R"(x","action":"admin)")),
            "{\"action\":\"auth\",\"api_key\":\"x\\\",\\\"action\\\":\\\"admin\"}\n");
  EXPECT_EQ(quic_client::subscribe_line("A\\B\nC"),
            "{\"action\":\"subscribe\",\"symbol\":\"A\\\\B\\nC\"}\n");
  EXPECT_EQ(quic_client::json_string_content(std::string("\x01\xc3\xa9", 3)), "\\u0001\xc3\xa9");
}

// The lines must stay UTF-8, as the WebSocket client's commands do.
TEST(CommandLines, BytesThatAreNotUtf8InTheSymbolBecomeReplacementCharacters) {
  using namespace tarnwell;
  // Each invalid byte or cut-short sequence becomes U+FFFD (EF BF BD); a following byte that is
  // valid on its own is kept.
  const struct {
    std::string symbol;
    std::string sent;
  } cases[] = {
      {"A\xFF", "A\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},          // a sequence cut short at the end
      {"\xC3\x41", "\xEF\xBF\xBD\x41"},  // one cut short by an "A", which is kept
      {"\xC3\xA9", "\xC3\xA9"},          // valid: byte for byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quic_client::subscribe_line(c.symbol),
              "{\"action\":\"subscribe\",\"symbol\":\"" + c.sent + "\"}\n")
        << c.symbol;
  }
}

}  // namespace
