// Hostile text messages cost the WebSocket clients' readers little: no value tree of the text is
// built, so a deep nesting takes neither memory in proportion nor a deep recursion (which the
// sanitizer build would catch), and a text past the size limit is not parsed at all.
#include "relay/luld/luld_message.hpp"
#include "relay/ws_client/ws_messages.hpp"
#include "support/counted_allocations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using tarnwell::test_support::bytes_allocated_on_this_thread;
using tarnwell::test_support::kCountsAllocations;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Bytes the calling thread asked the heap for while `read` ran.
template <class Read>
std::size_t bytes_taken_by(Read read) {
  const std::size_t before = bytes_allocated_on_this_thread;
  read();
  return bytes_allocated_on_this_thread - before;
}

TEST(WsTextBounds, NestedAndOversizedTextsAreRefusedWithoutTakingMemoryInProportion) {
  // Whatever the text, the readers' own state: a few members and one frame per open level.
  constexpr std::size_t kBound = 16 * 1024;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"nested arrays", std::string(60000, '[')},
      {"nested arrays, closed", std::string(30000, '[') + std::string(30000, ']')},
      {"nested objects", repeated(R"({"a":)", 12000)},
      {"nesting inside a Ping", R"({"type":"Ping","x":)" + std::string(60000, '[')},
      {"nesting inside Luld data",
       R"({"type":"Luld","data":{"limit_up":1,"x":)" + repeated(R"([{"b":)", 9000)},
      {"oversized", std::string(1 << 20, '[')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarnwell::ws_client::TextMessage classified;
    const std::size_t classify_bytes =
        bytes_taken_by([&] { classified = tarnwell::ws_client::classify_text_message(c.text); });
    EXPECT_EQ(classified.kind, tarnwell::ws_client::TextMessageKind::Refused);
    tarnwell::luld::LuldMessage message;
    const std::size_t parse_bytes =
        bytes_taken_by([&] { message = tarnwell::luld::parse_luld_message(c.text); });
    if (kCountsAllocations) {
      EXPECT_LE(classify_bytes, kBound);
      EXPECT_LE(parse_bytes, kBound);
    }
    EXPECT_TRUE(std::holds_alternative<tarnwell::luld::RefusedMessage>(message));
  }
}

}  // namespace
