// The client's WebSocket framing over bytes: frames written as RFC 6455 wants them from a client,
// and the relay's bytes read into messages however they are cut into pieces.
#include "relay/ws_client/ws_frames.hpp"

#include "relay/ws_client/ws_raw_relay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tarnwell::ws_client;
using Kind = WsFrameKind;

using tarnwell::test::kFin;
using tarnwell::test::server_frame;
// Short names for the table rows.
constexpr auto text = tarnwell::test::text_frame;
constexpr auto binary = tarnwell::test::binary_frame;
constexpr auto ping = tarnwell::test::ping_frame;
constexpr auto close_with = tarnwell::test::close_frame;

// What one reading yields: the messages in order, and whether the reader reports its stream as
// ended, which both a Close and a fault set.
struct Read {
  std::vector<WsFrame> frames;
  bool ended = false;
};

// Hands all the bytes to a single read call. max_message defaults to the reader's own limit, so
// only the oversize test passes a smaller one.
Read read_whole(const std::string& bytes, std::size_t max_message = kWsMaxMessage) {
  WsFrameReader reader(max_message);
  Read out;
  reader.read(bytes, out.frames);
  out.ended = reader.ended();
  return out;
}

// The same bytes a byte at a time: what a slow or oddly cut stream brings.
Read read_bytewise(const std::string& bytes, std::size_t max_message = kWsMaxMessage) {
  WsFrameReader reader(max_message);
  Read out;
  // One reader serves every call. The result can only equal read_whole's if the reader keeps
  // partial headers, payloads and fragments between calls.
  for (char c : bytes) reader.read(std::string_view(&c, 1), out.frames);
  out.ended = reader.ended();
  return out;
}

std::string kinds_and_payloads(const std::vector<WsFrame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    // Indexed by the kind's underlying value, so these names must stay in the order of
    // WsFrameKind's enumerators. Each frame comes out as Kind(payload) followed by a space.
    static const char* const names[] = {"Text", "Binary", "Ping", "Pong", "Close", "End", "Error"};
    out += names[static_cast<int>(f.kind)];
    out += "(" + f.payload + ") ";
  }
  return out;
}

TEST(WsFrameReader, ReadsEveryMessageOfThePiecesHoweverTheyAreCut) {
  const std::string long_binary(300, 'b'), huge_binary(70000, 'h');
  struct Case {
    const char* name;
    std::string bytes;
    std::string frames;
    bool ended = false;
  };
  // The 300-byte payload takes the 16-bit length form, and the 70000-byte one, above 0xFFFF, the
  // 64-bit form. In the fragmented cases the Ping comes out first because a message is handed out
  // only when its FIN fragment completes it. A Close stops the reading, so Binary(y) after it
  // never appears.
  const Case cases[] = {
      {"several small frames in one piece",
       binary("one") + text("two") + server_frame(kFin | 0xA, "pong") + binary("three"),
       "Binary(one) Text(two) Pong(pong) Binary(three) "},
      {"16- and 64-bit lengths", binary(long_binary) + binary(huge_binary),
       "Binary(" + long_binary + ") Binary(" + huge_binary + ") "},
      {"empty messages", text("") + binary(""), "Text() Binary() "},
      {"a fragmented text with a ping between its fragments",
       server_frame(0x1, "fra") + ping("p1") + server_frame(0x0, "gme") +
           server_frame(kFin | 0x0, "nted"),
       "Ping(p1) Text(fragmented) "},
      {"a fragmented binary", server_frame(0x2, "ab") + server_frame(kFin | 0x0, "cd"),
       "Binary(abcd) "},
      {"UTF-8 text whose characters fall across fragments",
       server_frame(0x1, "\xE2\x82") + server_frame(kFin | 0x0, "\xAC"), "Text(\xE2\x82\xAC) "},
      {"a close frame ends the reading", binary("x") + close_with("\x03\xE8going") + binary("y"),
       "Binary(x) Close(going) ", true},
      {"a close frame without a code", close_with(""), "Close() ", true},
      {"close codes of the registry up to 1014", close_with("\x03\xF6"), "Close() ", true},
      {"an incomplete frame waits", binary("done") + binary("cut").substr(0, 3), "Binary(done) "},
  };
  // In one case the close payload is 0x03F6 = 1014, accepted with an empty reason. In another,
  // binary("cut") cut to 3 bytes leaves 0x82, length 3 and one payload byte; that must yield
  // nothing and must not end the reading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = read_whole(c.bytes), bytewise = read_bytewise(c.bytes);
    EXPECT_EQ(kinds_and_payloads(whole.frames), c.frames);
    EXPECT_EQ(kinds_and_payloads(bytewise.frames), c.frames);
    EXPECT_EQ(whole.ended, c.ended);
    EXPECT_EQ(bytewise.ended, c.ended);
  }
}

TEST(WsFrameReader, EchoesAndDescribesTheCodeOfTheRelaysClose) {
  WsFrameReader reader;
  std::vector<WsFrame> frames;
  // 0x0FA1 = 4001, then the reason. The reader keeps the code for close_code, while the Close
  // frame's payload holds the reason alone.
  reader.read(close_with("\x0F\xA1"
                         "bad key"),
              frames);  // 4001, an application's code
  EXPECT_EQ(reader.close_code(), 4001);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(describe_close(frames[0]), "4001 bad key");
  // With no reason the description is the code alone, and a code of 0 describes a close that
  // carried none.
  EXPECT_EQ(describe_close({Kind::Close, "", 1000}), "1000");
  EXPECT_EQ(describe_close({Kind::Close, "", 0}), "no status code");
  // close_payload writes the code back as two big-endian bytes, so the client's answering Close
  // can echo the relay's code. Without a code the payload is empty.
  EXPECT_EQ(close_payload(reader.close_code()), "\x0F\xA1");
  EXPECT_EQ(close_payload(std::nullopt), "");
}

// A fault is one Error and the end of the reading, whatever came before it in the piece.
TEST(WsFrameReader, ProtocolFaultsEndTheReadingWithAnError) {
  struct Case {
    std::string bytes;
    const char* error;
    std::uint16_t code = 1002;  // of the Close frame that tells the relay
  };
  // 0x82 is FIN with Binary, and 0x81 sets the mask bit with length 1; then come the 4-byte key
  // and one payload byte. server_frame cannot build this, since it never masks.
  const std::string masked = std::string("\x82\x81\x01\x02\x03\x04", 6) + "x";
  // Faults expect 1002 unless stated; invalid UTF-8 in text or in a close reason expects 1007. The
  // length case has 127 followed by a top byte of 0x80. A 1-byte close payload cannot hold a code,
  // and 0x03ED is code 1005.
  const Case cases[] = {
      {masked, "a masked frame from the server"},
      {server_frame(kFin | 0x40 | 0x2, "x"), "a frame with reserved bits set"},
      {server_frame(kFin | 0x3, "x"), "a frame of unknown opcode 3"},
      {server_frame(0x9, "x"), "a fragmented control frame"},
      {ping(std::string(126, 'p')), "a control frame of 126 bytes"},
      {server_frame(kFin | 0x0, "x"), "a continuation outside a message"},
      {server_frame(0x1, "a") + text("b"), "a new message inside a fragmented one"},
      {text("\xC3\x28"), "a text message that is not UTF-8", 1007},
      // Text fails as soon as what makes it invalid is there, the rest of its message or frame
      // still to come.
      {server_frame(0x1, "ok\xFF"), "a text message that is not UTF-8", 1007},
      {server_frame(0x1, "\xCE") + server_frame(0x0, "x"), "a text message that is not UTF-8",
       1007},
      {text(std::string(100, 'a')).substr(0, 40) + "\xC0", "a text message that is not UTF-8",
       1007},
      {server_frame(0x1, "\xF0\x9F") + server_frame(kFin | 0x0, "\x98"),
       "a text message that is not UTF-8", 1007},  // ends inside a character
      {std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10),
       "a frame length with its top bit set"},
      {close_with("\x03"), "a close frame of 1 byte"},
      {close_with("\x03\xED"), "a close frame with code 1005"},
      {close_with("\x03\xE8\xFF"), "a close reason that is not UTF-8", 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    for (const bool bytewise : {false, true}) {
      WsFrameReader reader;
      std::vector<WsFrame> frames;
      // Wrapping each fault between two good frames checks that what came before is still
      // delivered and that nothing after the fault is read.
      const std::string bytes = binary("ok") + c.bytes + binary("never");
      if (bytewise) {
        for (char b : bytes) reader.read(std::string_view(&b, 1), frames);
      } else {
        reader.read(bytes, frames);
      }
      EXPECT_EQ(kinds_and_payloads(frames),
                std::string("Binary(ok) Error(WebSocket protocol error: ") + c.error + ") ");
      EXPECT_TRUE(reader.ended());
      // Checked for both ways of feeding, since a fault found partway through a frame byte by byte
      // must give the same code.
      EXPECT_EQ(reader.fault_code(), c.code);
    }
  }
}

TEST(WsFrameReader, RefusesAnOversizedMessageFromItsHeaderAlone) {
  // Only the header of a frame longer than allowed: refused before any payload is waited for.
  auto header_only = binary(std::string(2000, 'x')).substr(0, 4);
  // header_only is 0x82, 126 and the 16-bit length 2000: four bytes and no payload, which is
  // enough to refuse against a limit of 1000.
  WsFrameReader reader(1000);
  std::vector<WsFrame> frames;
  reader.read(header_only, frames);
  EXPECT_EQ(kinds_and_payloads(frames),
            "Error(WebSocket protocol error: a message of more than 1000 bytes) ");
  // An oversized message expects 1009, not the 1002 of the other faults.
  EXPECT_EQ(reader.fault_code(), 1009);
  // Fragments count together.
  auto read = read_whole(
      server_frame(0x2, std::string(600, 'a')) + server_frame(kFin | 0x0, std::string(600, 'b')),
      1000);
  // Two fragments of 600 bytes are each under the limit but 1200 together.
  EXPECT_EQ(kinds_and_payloads(read.frames),
            "Error(WebSocket protocol error: a message of more than 1000 bytes) ");
  // Exactly 1000 bytes passes, so the limit is inclusive.
  read = read_whole(binary(std::string(1000, 'a')), 1000);
  ASSERT_EQ(read.frames.size(), 1u);
  EXPECT_EQ(read.frames[0].kind, Kind::Binary);
}

TEST(WsClientFrames, AreMaskedWithTheLengthInTheShortestForm) {
  // The example of RFC 6455 5.7: "Hello" masked with 37 fa 21 3d.
  EXPECT_EQ(encode_client_frame(WsOpcode::Text, "Hello", {0x37, 0xfa, 0x21, 0x3d}),
            std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));
  // An empty Close still carries the mask bit and key: 0x88 is FIN with Close, and 0x80 is the
  // mask bit with length 0.
  EXPECT_EQ(encode_client_frame(WsOpcode::Close, "", {1, 2, 3, 4}),
            std::string("\x88\x80\x01\x02\x03\x04", 6));
  const auto medium = encode_client_frame(WsOpcode::Binary, std::string(126, 'x'), {0, 0, 0, 0});
  // 126 is the first length needing the 16-bit form: 0xFE is the mask bit plus 126, then 0x007E.
  EXPECT_EQ(medium.substr(0, 4), std::string("\x82\xFE\x00\x7E", 4));
  EXPECT_EQ(medium.size(), 4 + 4 + 126u);
  const auto large = encode_client_frame(WsOpcode::Binary, std::string(65536, 'x'), {0, 0, 0, 0});
  // 65536 is the first length past 0xFFFF, so 0xFF (mask bit plus 127) is followed by eight
  // big-endian bytes 0x0000000000010000.
  EXPECT_EQ(large.substr(0, 10), std::string("\x82\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  // The mask runs over the payload in turn.
  const auto masked = encode_client_frame(WsOpcode::Pong, "abcde", {1, 2, 3, 4});
  // After the 2 header bytes and the 4 key bytes, each byte is XORed with key[i % 4]. 'a' 0x61^1,
  // 'b' 0x62^2, 'c' 0x63^3 and 'd' 0x64^4 all give 0x60, and 'e' 0x65^1 wraps back to the first
  // key byte, giving 0x64.
  EXPECT_EQ(masked.substr(6), std::string("\x60\x60\x60\x60\x64", 5));
}

}  // namespace
