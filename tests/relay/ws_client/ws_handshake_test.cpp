// The client's side of the WebSocket opening handshake, over text.
#include "relay/ws_client/ws_handshake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace {

using namespace tarnwell::ws_client;
using Outcome = WsUpgradeAnswer::Outcome;

// The key and answer of the example in RFC 6455 1.3.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WsHandshake, KeyAndAcceptAreThoseOfTheStandard) {
  const std::string nonce = "the sample nonce";
  // "the sample nonce" is exactly 16 characters, so it fills the array. ws_key base64-encodes
  // those bytes to the standard's key, and ws_accept derives the standard's answer from that key.
  std::array<std::uint8_t, 16> bytes{};
  std::copy(nonce.begin(), nonce.end(), bytes.begin());
  EXPECT_EQ(ws_key(bytes), kKey);
  EXPECT_EQ(ws_accept(kKey), kAccept);
}

TEST(WsHandshake, RequestAsksForTheUpgradeAndNothingMore) {
  // The path and query go out as given and the Host as host:port. No extension or sub-protocol
  // field is sent, which the refusals below rely on.
  EXPECT_EQ(ws_upgrade_request("relay.example:8443", "/api/ws/l2?api_key=K", kKey),
            "GET /api/ws/l2?api_key=K HTTP/1.1\r\n"
            "Host: relay.example:8443\r\n"
            "Upgrade: websocket\r\n"
            "Connection: upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n");
}

TEST(WsHandshake, AnswerIsAcceptedOnlyWhenItSwitchesWithTheRightAccept) {
  // Kept without the closing blank line so that cases can append a field. Its Upgrade value
  // differs in case and its Connection is a list, and both are expected to pass.
  const std::string accepted_header = std::string(
                                          "HTTP/1.1 101 Switching Protocols\r\n"
                                          "Upgrade: WebSocket\r\n"
                                          "Connection: keep-alive, Upgrade\r\n"
                                          "Sec-WebSocket-Accept: ") +
                                      kAccept + "\r\n";
  const std::string accepted = accepted_header + "\r\n";
  struct Case {
    const char* name;
    std::string received;
    Outcome outcome;
    std::string refusal = {};
  };
  // Cutting the final CRLF, or receiving nothing, yields Incomplete, because the answer is judged
  // only once the header's blank line arrives. An empty Sec-WebSocket-Extensions value names
  // nothing and is accepted. A header still open after 9000 bytes is refused rather than waited
  // on.
  const Case cases[] = {
      {"accepted", accepted, Outcome::Accepted},
      {"the header not all there", accepted.substr(0, accepted.size() - 2), Outcome::Incomplete},
      {"nothing yet", "", Outcome::Incomplete},
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nrefused", Outcome::Refused,
       "the relay answered 403 Forbidden"},
      {"no upgrade",
       std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n"
                   "Sec-WebSocket-Accept: ") +
           kAccept + "\r\n\r\n",
       Outcome::Refused, "the answer does not upgrade to websocket"},
      {"no connection upgrade",
       std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Accept: ") +
           kAccept + "\r\n\r\n",
       Outcome::Refused, "the answer's Connection is no upgrade"},
      {"wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       Outcome::Refused, "the answer's Sec-WebSocket-Accept does not match the key"},
      {"no HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", Outcome::Refused},
      // Nothing of either was offered: a relay that names one would speak what is not read.
      {"an extension", accepted_header + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       Outcome::Refused,
       "the relay names an extension that was not asked for (permessage-deflate)"},
      {"a sub-protocol", accepted_header + "Sec-WebSocket-Protocol: l2.v2\r\n\r\n",
       Outcome::Refused, "the relay names a sub-protocol that was not asked for (l2.v2)"},
      {"an empty extension field", accepted_header + "Sec-WebSocket-Extensions: \r\n\r\n",
       Outcome::Accepted},
      {"an endless header", "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(9000, 'x'),
       Outcome::Refused, "answer header too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = read_ws_upgrade_answer(c.received, kKey);
    EXPECT_EQ(answer.outcome, c.outcome);
    // An empty expected refusal leaves the text unchecked, as in the case with no HTTP status
    // line.
    if (!c.refusal.empty()) {
      EXPECT_EQ(answer.refusal, c.refusal);
    }
  }
}

TEST(WsHandshake, BytesAfterTheAnswerAreTheFirstFrames) {
  const std::string header = std::string(
                                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                 "Connection: upgrade\r\nSec-WebSocket-Accept: ") +
                             kAccept + "\r\n\r\n";
  // A text frame holding "hi" (FIN with Text, length 2) that arrives in the same read as the
  // answer.
  const std::string frames = "\x81\x02hi";
  const auto answer = read_ws_upgrade_answer(header + frames, kKey);
  ASSERT_EQ(answer.outcome, Outcome::Accepted);
  // header_bytes counts through the blank line, so whatever follows it can be handed to the frame
  // reader.
  EXPECT_EQ(answer.header_bytes, header.size());
}

}  // namespace
